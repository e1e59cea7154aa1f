#include "gateway/admission/limits.hpp"

#include <vector>

#include <gtest/gtest.h>

namespace {

using namespace quillmoor::gateway;
using namespace std::chrono_literals;

TEST(PeerCounts, HoldsEachAddressToItsLimitAndTicketsGiveThePlaceBack) {
  PeerCounts counts(2);
  auto a1 = counts.admit("10.0.0.1");
  auto a2 = counts.admit("10.0.0.1");
  EXPECT_TRUE(a1 && a2);
  EXPECT_FALSE(counts.admit("10.0.0.1")) << "a third place for the same address";
  EXPECT_TRUE(counts.admit("10.0.0.2")) << "other addresses are not affected";
  {
    PeerCounts::Ticket moved = std::move(a1);
    EXPECT_EQ(counts.count("10.0.0.1"), 2u) << "a move keeps the place";
  }
  EXPECT_EQ(counts.count("10.0.0.1"), 1u);
  EXPECT_TRUE(counts.admit("10.0.0.1"));
  a2.release();
  a2.release();
  EXPECT_EQ(counts.count("10.0.0.1"), 0u) << "released once, however often asked";
}

TEST(Unfinished, WhenFullTheOldestIsClosedToMakeRoom) {
  Unfinished set(3, 10);
  std::vector<int> closed;
  std::vector<Unfinished::Place> places;
  for (int i = 0; i < 3; ++i) {
    auto admitted = set.enter("10.0.0.1", [&closed, i] { closed.push_back(i); });
    EXPECT_EQ(admitted.evicted, 0u);
    places.push_back(std::move(admitted.place));
  }
  auto newcomer = set.enter("10.0.0.9", [&closed] { closed.push_back(9); });
  ASSERT_TRUE(newcomer.place);
  EXPECT_EQ(newcomer.evicted, 1u);
  EXPECT_EQ(closed, std::vector<int>{0}) << "the oldest is closed, not the newcomer";
  EXPECT_EQ(set.size(), 3u);
  EXPECT_EQ(set.count("10.0.0.1"), 2u);

  // The evicted connection's task ends later and drops its place: nothing is freed twice.
  places[0] = Unfinished::Place();
  EXPECT_EQ(set.size(), 3u);
  // A connection that spoke can no longer be evicted.
  places[1].finish();
  EXPECT_EQ(set.size(), 2u);
  auto another = set.enter("10.0.0.8", [] {});
  EXPECT_EQ(another.evicted, 0u);
  auto full = set.enter("10.0.0.7", [] {});
  EXPECT_EQ(full.evicted, 1u);
  EXPECT_EQ(closed, (std::vector<int>{0, 2})) << "the next oldest that has not spoken";
}

TEST(Unfinished, AnAddressPastItsLimitIsTurnedAwayWithoutClosingAnyone) {
  Unfinished set(100, 2);
  int closes = 0;
  auto a = set.enter("10.0.0.1", [&] { ++closes; });
  auto b = set.enter("10.0.0.1", [&] { ++closes; });
  auto c = set.enter("10.0.0.1", [&] { ++closes; });
  EXPECT_TRUE(a.place && b.place);
  EXPECT_FALSE(c.place);
  EXPECT_EQ(closes, 0);
  a.place.finish();
  EXPECT_TRUE(set.enter("10.0.0.1", [] {}).place);
}

TEST(Unfinished, EvictingTheOldestFreesItsPlaceOnceAndOnlyWhileThereIsOne) {
  Unfinished set(100, 100);
  std::vector<int> closed;
  auto first = set.enter("10.0.0.1", [&] { closed.push_back(1); });
  auto second = set.enter("10.0.0.2", [&] { closed.push_back(2); });
  EXPECT_TRUE(set.evictOldest());
  EXPECT_EQ(closed, std::vector<int>{1});
  EXPECT_EQ(set.count("10.0.0.1"), 0u);
  first.place.finish();  // its task ends later: nothing is freed twice
  EXPECT_EQ(set.size(), 1u);
  second.place.finish();
  EXPECT_FALSE(set.evictOldest()) << "a connection that spoke is never closed to make room";
  EXPECT_EQ(closed, std::vector<int>{1});
}

TEST(FailedTokens, FiveFailuresInAMinuteBlockTheAddressForAMinute) {
  FailedTokens failed;
  const auto start = AdmissionClock::time_point{} + 1h;
  for (std::size_t i = 1; i < FailedTokens::maxFailures; ++i) {
    EXPECT_FALSE(failed.recordFailure("10.0.0.1", start + i * 1s));
    EXPECT_FALSE(failed.blocked("10.0.0.1", start + i * 1s));
  }
  EXPECT_TRUE(failed.recordFailure("10.0.0.1", start + 5s));
  EXPECT_TRUE(failed.blocked("10.0.0.1", start + 30s));
  EXPECT_FALSE(failed.blocked("10.0.0.2", start + 30s));
  EXPECT_FALSE(failed.blocked("10.0.0.1", start + 66s)) << "a minute after the block began";
}

TEST(FailedTokens, SlowGuessingNeverBlocks) {
  FailedTokens failed;
  const auto start = AdmissionClock::time_point{} + 1h;
  for (int i = 0; i < 20; ++i) EXPECT_FALSE(failed.recordFailure("10.0.0.1", start + i * 15s));
}

TEST(FailedTokens, ManyAddressesDoNotGrowWithoutBound) {
  FailedTokens failed;
  const auto start = AdmissionClock::time_point{} + 1h;
  for (int i = 0; i < 20'000; ++i)
    failed.recordFailure("10.1." + std::to_string(i / 256) + "." + std::to_string(i % 256), start + i * 10ms);
  EXPECT_LT(failed.tracked(), 20'000u);
}

}  // namespace
