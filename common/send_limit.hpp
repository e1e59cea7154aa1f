#pragma once
// The send limit of a stream: a direction whose destination has taken none of the bytes
// waiting for it for that long has stalled (a reader that stopped reading), as nginx's
// send_timeout counts the time between two writes that move something. The copies only
// note what they read and sent (CopyProgress); this watcher's timer wakes at most once a
// limit while nothing waits, so a quiet stream costs nearly nothing.
#include <array>
#include <chrono>

#include "common/copy.hpp"

namespace quillmoor {

// The stream's owner owns the watcher; stop() when the stream ends wakes its wait.
class SendLimit {
 public:
  explicit SendLimit(asio::any_io_executor executor) : timer_(std::move(executor)) {}

  // Waits until one of the directions has had bytes waiting, none of them taken, for
  // `limit`, and returns that direction; null once stop() is called.
  asio::awaitable<const CopyProgress*> stalled(std::array<const CopyProgress*, 2> directions,
                                               std::chrono::steady_clock::duration limit);
  void stop();

 private:
  asio::steady_timer timer_;
  bool stopped_ = false;
};

}  // namespace quillmoor
