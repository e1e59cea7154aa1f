/*
 * Turns a flood of similar lines into one line at once and a periodic count. log() writes the
 * first line of a key and starts a summarise() task for it; later lines only update the entry in
 * bursts_, which that task and flush() drain through writeSummary(). The task erases its entry
 * when it ends, so a key has one task at a time.
 */
#include "gateway/observe/rate_limited_log.hpp"

#include <algorithm>
#include <vector>

namespace quillmoor::gateway {

RateLimitedLog::RateLimitedLog(asio::any_io_executor executor, Writer write)
    : executor_(std::move(executor)), write_(std::move(write)) {}

void RateLimitedLog::log(const std::string& key, std::string line, std::chrono::milliseconds period,
                         Summary summary, std::size_t count) {
  if (const auto it = bursts_.find(key); it != bursts_.end()) {
    it->second.unlogged += count;
    it->second.latest = std::move(line);
    return;
  }
  write_(line);
  // The line just written is not owed to the summary, so a call with a count of 5 starts at 4.
  bursts_.emplace(key, Burst{count - 1, std::move(line), std::move(summary), ++begun_});
  asio::co_spawn(executor_, summarise(key, period), asio::detached);
}

void RateLimitedLog::flush() {
  std::vector<Burst*> inOrder;
  for (auto& [key, burst] : bursts_) inOrder.push_back(&burst);
  std::sort(inOrder.begin(), inOrder.end(), [](const Burst* a, const Burst* b) { return a->order < b->order; });
  for (Burst* burst : inOrder) writeSummary(*burst);
}

void RateLimitedLog::writeSummary(Burst& burst) {
  if (burst.unlogged == 0) return;
  write_(burst.summary(burst.unlogged, burst.latest));
  burst.unlogged = 0;
}

// Takes the key by value because the coroutine runs on after log() and its caller's reference are
// gone.
asio::awaitable<void> RateLimitedLog::summarise(std::string key, std::chrono::milliseconds period) {
  asio::steady_timer timer(executor_);
  // The burst lasts while each period brings more of it; a quiet period ends it, and the
  // next line of the kind is logged at once again.
  for (;;) {
    timer.expires_after(period);
    co_await timer.async_wait(nothrow);
    const auto it = bursts_.find(key);
    if (it == bursts_.end()) co_return;
    if (it->second.unlogged == 0) {
      bursts_.erase(it);
      co_return;
    }
    writeSummary(it->second);
  }
}

}  // namespace quillmoor::gateway
