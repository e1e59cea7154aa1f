#pragma once
// A log line for a kind of event that an attacker can repeat thousands of times a second
// (a crowded control port, silent connections timing out): the first of a burst is logged
// at once, the rest are counted and logged as one summary a period while the burst lasts.
#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "common/net.hpp"

namespace quillmoor::gateway {

// Owned by the gateway for the whole run; lives on the io_context thread. The summary's
// timer task refers to it, so it must outlive the io_context's tasks (the gateway does).
class BurstLog {
 public:
  // `summary(n)` words the line for n events since the last line.
  BurstLog(std::chrono::milliseconds period, std::function<std::string(std::size_t)> summary)
      : period_(period), summary_(std::move(summary)) {}
  BurstLog(const BurstLog&) = delete;
  BurstLog& operator=(const BurstLog&) = delete;

  // `count` events happened; `firstLine` is logged only when they begin a burst.
  void note(const asio::any_io_executor& executor, std::string_view firstLine, std::size_t count = 1);
  std::size_t unlogged() const { return unlogged_; }

 private:
  asio::awaitable<void> summarise();

  std::chrono::milliseconds period_;
  std::function<std::string(std::size_t)> summary_;
  std::size_t unlogged_ = 0;
  bool inBurst_ = false;
};

}  // namespace quillmoor::gateway
