#pragma once
#include "common/net.hpp"

namespace quillmoor::gateway {

struct Gateway;

// A public HTTP connection: reads the request head, routes it by Host to a tunnel,
// announces the stream, waits for the client's data connection and relays both ways.
asio::awaitable<void> handlePublicConnection(tcp::socket socket, Gateway& gateway);

}  // namespace quillmoor::gateway
