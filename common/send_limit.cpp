#include "common/send_limit.hpp"

#include <algorithm>

namespace quillmoor {

asio::awaitable<const CopyProgress*> SendLimit::stalled(std::array<const CopyProgress*, 2> directions,
                                                        std::chrono::steady_clock::duration limit) {
  using Clock = std::chrono::steady_clock;
  while (!stopped_) {
    const Clock::time_point now = Clock::now();
    // Nothing waiting: bytes that come later wait at most a limit before the next look.
    Clock::time_point next = now + limit;
    for (const CopyProgress* direction : directions) {
      if (direction->unsent == 0) continue;
      const Clock::time_point due = direction->lastSent + limit;
      if (due <= now) co_return direction;
      next = std::min(next, due);
    }
    timer_.expires_at(next);
    co_await timer_.async_wait(nothrow);
  }
  co_return nullptr;
}

void SendLimit::stop() {
  stopped_ = true;
  timer_.cancel();
}

}  // namespace quillmoor
