#include "gateway/admission/connection_rate.hpp"

#include <gtest/gtest.h>

namespace {

using namespace quillmoor::gateway;
using namespace std::chrono_literals;

// A burst of twice the rate passes at once; then new connections pass at the rate, each
// address (an IPv6 network counting as one) in a bucket of its own.
TEST(ConnectionRate, BurstsOfTwiceTheRateThenTheRate) {
  ConnectionRate rate(5);
  const auto start = AdmissionClock::time_point{} + 1h;
  for (int i = 0; i < 10; ++i) EXPECT_TRUE(rate.allow("10.0.0.1", start)) << i;
  EXPECT_FALSE(rate.allow("10.0.0.1", start));
  EXPECT_TRUE(rate.allow("10.0.0.2", start)) << "another address has its own";
  EXPECT_FALSE(rate.allow("10.0.0.1", start + 150ms)) << "less than a fifth of a second later";
  EXPECT_TRUE(rate.allow("10.0.0.1", start + 200ms));
  EXPECT_FALSE(rate.allow("10.0.0.1", start + 200ms));
  int passed = 0;
  for (int i = 1; i <= 100; ++i) passed += rate.allow("10.0.0.1", start + 200ms + i * 10ms);
  EXPECT_EQ(passed, 5) << "one second at the rate";

  for (int i = 0; i < 10; ++i) rate.allow("2001:db8:1:2::" + std::to_string(i + 1), start);
  EXPECT_FALSE(rate.allow("2001:db8:1:2::ff", start)) << "one network, one bucket";
  EXPECT_TRUE(rate.allow("2001:db8:1:3::1", start));
}

TEST(ConnectionRate, QuietAddressesAreForgotten) {
  ConnectionRate rate(5);
  const auto start = AdmissionClock::time_point{} + 1h;
  for (int i = 0; i < 20'000; ++i)
    rate.allow("10.1." + std::to_string(i / 256) + "." + std::to_string(i % 256), start + i * 10ms);
  EXPECT_LT(rate.tracked(), 10'000u);
}

}  // namespace
