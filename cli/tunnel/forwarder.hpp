#pragma once
#include <string>

#include <asio/awaitable.hpp>

namespace quillmoor {

// Serves one public request stream: connects to the local server, opens a data
// connection to the gateway, relays both ways and prints the stream's row.
asio::awaitable<void> handleProxyRequest(std::string gatewayAddress, std::string localAddress,
                                         std::string streamId);

}  // namespace quillmoor
