/*
 * Keeps sign-in ids with their expiry times; expired entries leave lazily, on a lookup or in a
 * sweep when an opening finds the map full.
 */
#include "gateway/registry/sign_ins.hpp"

#include <algorithm>

#include "gateway/admission/secrets.hpp"

namespace quillmoor::gateway {

std::string SignIns::open(Clock::time_point now) {
  if (signIns_.size() >= capacity) {
    std::erase_if(signIns_, [&](const auto& entry) { return entry.second <= now; });
    if (signIns_.size() >= capacity) {
      // Still full of valid ids. The lifetime is the same for each entry, so the earliest expiry
      // marks the oldest sign-in.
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
  // An id is already invalid at the exact instant of its expiry, as in the sweep in open().
  if (it->second <= now) {
    signIns_.erase(it);
    return false;
  }
  return true;
}

void SignIns::close(std::string_view id) { signIns_.erase(std::string(id)); }

}  // namespace quillmoor::gateway
