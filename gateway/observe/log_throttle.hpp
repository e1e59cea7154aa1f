#pragma once
// Keeps one kind of log line from flooding the log: a scanner or a misconfigured load
// balancer can cause thousands a second.
#include <chrono>
#include <cstddef>
#include <string>

#include "common/output.hpp"

namespace quillmoor::gateway {

// At most `perMinute` lines a minute; the lines left out are counted, and the next line
// that gets through says how many. Used from the io_context's thread only.
class LogThrottle {
 public:
  explicit LogThrottle(std::size_t perMinute = 20) : perMinute_(perMinute) {}

  void log(const std::string& line) {
    const auto now = std::chrono::steady_clock::now();
    if (now - windowStart_ >= std::chrono::minutes(1)) {
      windowStart_ = now;
      logged_ = 0;
    }
    if (logged_ >= perMinute_) {
      ++leftOut_;
      return;
    }
    ++logged_;
    if (leftOut_ == 0) return logLine(line);
    logLine(line + " (" + std::to_string(leftOut_) + " more like it left out of the log before)");
    leftOut_ = 0;
  }

 private:
  std::size_t perMinute_;
  std::chrono::steady_clock::time_point windowStart_{};
  std::size_t logged_ = 0;
  std::size_t leftOut_ = 0;
};

}  // namespace quillmoor::gateway
