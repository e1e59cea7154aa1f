#pragma once
// Who may decide on the authorization page, as one node keeps it in memory: random sign-in
// ids, each valid for `lifetime`. The browser keeps only the id; the authtoken it signed in
// with is checked once and never stored. Lives on the io_context thread.
#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <unordered_map>

namespace quillmoor::gateway {

class SignIns {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr auto lifetime = std::chrono::hours(12);
  static constexpr std::size_t capacity = 10'000;

  // A new sign-in id, valid for `lifetime`. The oldest goes when the store is full.
  std::string open(Clock::time_point now);
  bool isSignedIn(std::string_view id, Clock::time_point now);
  void close(std::string_view id);
  std::size_t size() const { return signIns_.size(); }

 private:
  std::unordered_map<std::string, Clock::time_point> signIns_;  // id -> expiry
};

}  // namespace quillmoor::gateway
