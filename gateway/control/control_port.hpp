#pragma once
#include "gateway/transport/arrival.hpp"
#include "common/net.hpp"

namespace quillmoor::gateway {

struct Gateway;

// A connection on the control port: "REGISTER ..." makes it a tunnel's control
// connection for as long as it lives, "DATA <stream id>" the data connection of a
// waiting public request.
asio::awaitable<void> handleControlPortConnection(Arrival arrival, Gateway& gateway);

}  // namespace quillmoor::gateway
