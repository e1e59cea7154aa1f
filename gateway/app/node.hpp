#pragma once
// Who this gateway node is to the other nodes of a shared registry.
#include <cstdint>
#include <string>

#include "gateway/registry/registry.hpp"

namespace quillmoor::gateway {

// "node-" and 8 hex digits, for a node not named with --node-id.
std::string generatedNodeId();

// Where the other nodes reach this node: `nodeAddress` ("host:port" of its public HTTP port,
// as --node-address gives it) with the control port on the same host; without it, the
// listen address with the ports as bound.
NodeIdentity nodeIdentity(std::string id, const std::string& nodeAddress, const std::string& listenAddress,
                          std::uint16_t httpPort, std::uint16_t controlPort);

// "host:port", the host in brackets when it is an IPv6 address.
std::string hostPort(const std::string& host, std::uint16_t port);

}  // namespace quillmoor::gateway
