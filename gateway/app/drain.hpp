#pragma once
// How the gateway stops: it drains first, so what ends asynchronously still can (a TLS
// close_notify, a name released, the log's last summaries).
#include <chrono>
#include <vector>

#include "common/net.hpp"
#include "gateway/app/listeners.hpp"
#include "gateway/observe/rate_limited_log.hpp"
#include "gateway/registry/registry.hpp"
#include "gateway/transport/connections.hpp"

namespace quillmoor::gateway {

// Closes the listeners, lets this node leave the registry (its names are free on every node
// at once), asks each service to end its connections, and waits, while the io_context runs
// on, until none is left or `budget` has passed; then logs what the rate-limited log still
// holds and stops the io_context. Everything referred to is main's.
asio::awaitable<void> drainThenStop(asio::io_context& io, Listeners& listeners, Registry& registry,
                                    std::vector<Connections*> services, RateLimitedLog& log,
                                    std::chrono::milliseconds budget);

}  // namespace quillmoor::gateway
