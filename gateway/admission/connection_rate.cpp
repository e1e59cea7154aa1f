#include "gateway/admission/connection_rate.hpp"

#include <algorithm>
#include <chrono>

namespace quillmoor::gateway {

bool ConnectionRate::allow(std::string_view address, AdmissionClock::time_point now) {
  const auto refill = [&](Bucket& bucket) {
    const double seconds = std::chrono::duration<double>(now - bucket.last).count();
    bucket.tokens = std::min(burst(), bucket.tokens + seconds * perSecond_);
    bucket.last = now;
  };
  if (buckets_.size() > pruneAt_) {
    // A full bucket is the same as none, so the map holds only addresses busy just now.
    for (auto& [key, bucket] : buckets_) refill(bucket);
    std::erase_if(buckets_, [&](const auto& entry) { return entry.second.tokens >= burst(); });
    pruneAt_ = std::max<std::size_t>(4096, 2 * buckets_.size());
  }
  auto [it, added] = buckets_.try_emplace(addressKey(address), Bucket{burst(), now});
  Bucket& bucket = it->second;
  if (!added) refill(bucket);
  if (bucket.tokens < 1) return false;
  bucket.tokens -= 1;
  return true;
}

}  // namespace quillmoor::gateway
