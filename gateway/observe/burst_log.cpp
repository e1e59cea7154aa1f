#include "gateway/observe/burst_log.hpp"

#include "common/output.hpp"

namespace quillmoor::gateway {

void BurstLog::note(const asio::any_io_executor& executor, std::string_view firstLine, std::size_t count) {
  if (inBurst_) {
    unlogged_ += count;
    return;
  }
  logLine(firstLine);
  unlogged_ = count - 1;
  inBurst_ = true;
  asio::co_spawn(executor, summarise(), asio::detached);
}

asio::awaitable<void> BurstLog::summarise() {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  // The burst lasts while each period brings more of it; a quiet period ends it.
  for (;;) {
    timer.expires_after(period_);
    co_await timer.async_wait(nothrow);
    if (unlogged_ == 0) break;
    logLine(summary_(unlogged_));
    unlogged_ = 0;
  }
  inBurst_ = false;
}

}  // namespace quillmoor::gateway
