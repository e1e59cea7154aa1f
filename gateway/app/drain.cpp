#include "gateway/app/drain.hpp"

namespace quillmoor::gateway {
namespace {

std::size_t openConnections(const std::vector<Connections*>& services) {
  std::size_t open = 0;
  for (const Connections* connections : services) open += connections->size();
  return open;
}

}  // namespace

asio::awaitable<void> drainThenStop(asio::io_context& io, Listeners& listeners, Registry& registry,
                                    std::vector<Connections*> services, RateLimitedLog& log,
                                    std::chrono::milliseconds budget) {
  listeners.close();
  // All of the node's names in one round trip, before the tunnels end one by one.
  co_await registry.leave();
  for (Connections* connections : services) connections->endAll();
  // Connections leave their set as their tasks end, a turn or two of the loop after the
  // close; a TLS goodbye takes a round of writes. Looking every few milliseconds is plenty.
  asio::steady_timer tick(io);
  const auto deadline = std::chrono::steady_clock::now() + budget;
  while (openConnections(services) > 0 && std::chrono::steady_clock::now() < deadline) {
    tick.expires_after(std::chrono::milliseconds(5));
    co_await tick.async_wait(nothrow);
  }
  log.flush();
  io.stop();
}

}  // namespace quillmoor::gateway
