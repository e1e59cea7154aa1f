#pragma once
// Who this gateway node is to the other nodes of a shared registry.
#include <cstdint>
#include <string>

#include "gateway/registry/registry.hpp"

namespace quillmoor::gateway {

// A node named at random ("node-" and 8 hex digits), reached where it listens.
NodeIdentity nodeIdentity(const std::string& listenAddress, std::uint16_t httpPort, std::uint16_t controlPort);

// "host:port", the host in brackets when it is an IPv6 address.
std::string hostPort(const std::string& host, std::uint16_t port);

}  // namespace quillmoor::gateway
