#pragma once
// New connections per address, as a token bucket: a steady rate, and bursts of twice as many,
// so a browser opening its six connections at once is never slowed while a peer opening
// thousands a second is. Addresses count by addressKey (an IPv6 network as one).
#include <cstddef>
#include <string>
#include <string_view>
#include <unordered_map>

#include "gateway/admission/limits.hpp"

namespace quillmoor::gateway {

// Owned by main for the whole run, on the io_context's thread.
class ConnectionRate {
 public:
  explicit ConnectionRate(std::size_t perSecond) : perSecond_(static_cast<double>(perSecond)) {}

  // True when a new connection from `address` is within the rate, and counts it.
  bool allow(std::string_view address, AdmissionClock::time_point now);
  std::size_t perSecond() const { return static_cast<std::size_t>(perSecond_); }
  std::size_t tracked() const { return buckets_.size(); }

 private:
  struct Bucket {
    double tokens;
    AdmissionClock::time_point last;
  };
  double burst() const { return 2 * perSecond_; }

  double perSecond_;
  std::unordered_map<std::string, Bucket> buckets_;
  std::size_t pruneAt_ = 4096;
};

}  // namespace quillmoor::gateway
