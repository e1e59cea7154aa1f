/*
 * Checks a sign-in store on made-up time points, so expiry and the dropping of the oldest sign-in
 * are seen without sleeping.
 */
#include "gateway/registry/sign_ins.hpp"

#include <gtest/gtest.h>

namespace {

using namespace quillmoor::gateway;
using namespace std::chrono_literals;

TEST(SignIns, AnIdIsValidForItsLifetimeUntilClosed) {
  SignIns signIns;
  const auto now = SignIns::Clock::time_point{} + 1h;
  const std::string id = signIns.open(now);
  EXPECT_EQ(id.size(), 32u);
  EXPECT_TRUE(signIns.isSignedIn(id, now + 1h));
  EXPECT_FALSE(signIns.isSignedIn(id + "0", now));
  EXPECT_FALSE(signIns.isSignedIn("", now));
  // The end is exclusive: at exactly the lifetime the id is already refused.
  EXPECT_FALSE(signIns.isSignedIn(id, now + SignIns::lifetime)) << "expired";
  const std::string other = signIns.open(now);
  signIns.close(other);
  EXPECT_FALSE(signIns.isSignedIn(other, now));
}

TEST(SignIns, AFullStoreDropsTheOldest) {
  SignIns signIns;
  const auto now = SignIns::Clock::time_point{} + 1h;
  const std::string first = signIns.open(now);
  // Counting from 1 because `first` holds a place: this fills the store, and the next open is one
  // too many.
  for (std::size_t i = 1; i < SignIns::capacity; ++i) signIns.open(now + 1s);
  const std::string last = signIns.open(now + 2s);
  EXPECT_EQ(signIns.size(), SignIns::capacity);
  EXPECT_FALSE(signIns.isSignedIn(first, now + 3s));
  EXPECT_TRUE(signIns.isSignedIn(last, now + 3s));
}

}  // namespace
