#include "gateway/auth/sign_in.hpp"

#include <algorithm>

#include "gateway/admission/secrets.hpp"

namespace quillmoor::gateway {

std::string SignIns::open(Clock::time_point now) {
  if (signIns_.size() >= capacity) {
    std::erase_if(signIns_, [&](const auto& entry) { return entry.second <= now; });
    if (signIns_.size() >= capacity) {
      const auto oldest = std::min_element(signIns_.begin(), signIns_.end(),
                                           [](const auto& a, const auto& b) { return a.second < b.second; });
      signIns_.erase(oldest);
    }
  }
  std::string id;
  do id = randomHex();
  while (signIns_.contains(id));
  signIns_.emplace(id, now + lifetime);
  return id;
}

bool SignIns::isSignedIn(std::string_view id, Clock::time_point now) {
  if (id.empty()) return false;
  const auto it = signIns_.find(std::string(id));
  if (it == signIns_.end()) return false;
  if (it->second <= now) {
    signIns_.erase(it);
    return false;
  }
  return true;
}

void SignIns::close(std::string_view id) { signIns_.erase(std::string(id)); }

std::optional<std::string_view> cookieValue(std::string_view header, std::string_view name) {
  while (!header.empty()) {
    const std::size_t end = std::min(header.find(';'), header.size());
    std::string_view pair = header.substr(0, end);
    header.remove_prefix(std::min(end + 1, header.size()));
    while (!pair.empty() && (pair.front() == ' ' || pair.front() == '\t')) pair.remove_prefix(1);
    while (!pair.empty() && (pair.back() == ' ' || pair.back() == '\t')) pair.remove_suffix(1);
    const std::size_t equals = pair.find('=');
    if (equals == std::string_view::npos || pair.substr(0, equals) != name) continue;
    std::string_view value = pair.substr(equals + 1);
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
    return value;
  }
  return std::nullopt;
}

std::string signInCookieHeader(std::string_view id) {
  std::string header = "Set-Cookie: " + std::string(signInCookieName) + "=" + std::string(id) +
                       "; Path=/developer-tunnels; HttpOnly; SameSite=Strict";
  header += id.empty() ? "; Max-Age=0" : "; Max-Age=" + std::to_string(std::chrono::seconds(SignIns::lifetime).count());
  return header + "\r\n";
}

}  // namespace quillmoor::gateway
