#pragma once
// Who may decide on the authorization page: a person signed in with an authtoken from
// the tokens file. The browser keeps only a random sign-in id in an HttpOnly,
// SameSite=Strict cookie; the token itself is checked once and never stored, sent back
// or logged. The store lives on the io_context thread and owns every sign-in.
#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace quillmoor::gateway {

inline constexpr std::string_view signInCookieName = "quillmoor_signin";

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

// The value of cookie `name` in a Cookie header ("a=1; b=2"), if present.
std::optional<std::string_view> cookieValue(std::string_view cookieHeader, std::string_view name);

// The Set-Cookie header line (with CRLF) that stores the sign-in id, or clears it when empty.
std::string signInCookieHeader(std::string_view id);

}  // namespace quillmoor::gateway
