#pragma once
#include "gateway/transport/arrival.hpp"
#include "common/net.hpp"

namespace quillmoor::gateway {

struct Gateway;

// One request to the authorization page: GET shows a waiting tunnel with Authorize
// and Deny buttons, POST carries the decision back to the tunnel's control connection.
asio::awaitable<void> handleAuthPageConnection(Arrival arrival, Gateway& gateway);

}  // namespace quillmoor::gateway
