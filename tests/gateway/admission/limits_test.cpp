/*
 * Checks the limits that admission sets by address: places held by tickets, unfinished connections
 * with the oldest evicted first, and blocks after failed tokens. A place lasts as long as the
 * object that holds it, so the tests keep tickets and places in variables and drop them on purpose
 * to see the counts fall. Time is an argument to the failed token calls, so minutes pass without
 * sleeping. The width that groups IPv6 addresses is a setting outside these objects and outlives
 * the call that changes it.
 */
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
    // The inner scope ends the moved ticket's life: the count stays 2 inside it and is 1 behind
    // it, and the emptied a1 gives nothing back later.
    PeerCounts::Ticket moved = std::move(a1);
    EXPECT_EQ(counts.count("10.0.0.1"), 2u) << "a move keeps the place";
  }
  EXPECT_EQ(counts.count("10.0.0.1"), 1u);
  // This ticket is a temporary, gone at the end of the statement, so a2 again holds the only place
  // when it is released below.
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
    // The callback takes i by value, since it may run long after this turn of the loop; closed
    // then lists the evicted in order.
    auto admitted = set.enter("10.0.0.1", [&closed, i] { closed.push_back(i); });
    EXPECT_EQ(admitted.evicted, 0u);
    // Kept beyond the loop's turn, or the place would go with admitted and the set would never
    // fill.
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
  // Still three: places 1 and 2 and the newcomer.
  EXPECT_EQ(set.size(), 3u);
  // A connection that spoke can no longer be evicted.
  places[1].finish();
  EXPECT_EQ(set.size(), 2u);
  auto another = set.enter("10.0.0.8", [] {});
  EXPECT_EQ(another.evicted, 0u);
  // The set is full again with place 2, the newcomer and another. Place 1 has finished, so place 2
  // is now the oldest.
  auto full = set.enter("10.0.0.7", [] {});
  EXPECT_EQ(full.evicted, 1u);
  EXPECT_EQ(closed, (std::vector<int>{0, 2})) << "the next oldest that has not spoken";
}

TEST(Unfinished, AnAddressPastItsLimitIsTurnedAwayWithoutClosingAnyone) {
  // With room for 100 in total, only the limit of two for one address can refuse here.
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
  // Neither limit is ever reached, so the evictions come from evictOldest alone.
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
    EXPECT_FALSE(failed.recordFailure("10.0.0.1", start + i * 1s).addressBlocked);
    EXPECT_FALSE(failed.blocked("10.0.0.1", start + i * 1s));
  }
  // The block begins with this failure at 5s and ends at 65s, which leaves 35s at 30s and nothing
  // at 66s.
  EXPECT_TRUE(failed.recordFailure("10.0.0.1", start + 5s).addressBlocked);
  EXPECT_TRUE(failed.blocked("10.0.0.1", start + 30s));
  EXPECT_EQ(failed.waitLeft("10.0.0.1", start + 30s), 35s) << "what Retry-After tells: the rest of the minute";
  EXPECT_EQ(failed.waitLeft("10.0.0.2", start + 30s), 0s);
  EXPECT_FALSE(failed.blocked("10.0.0.2", start + 30s));
  EXPECT_FALSE(failed.blocked("10.0.0.1", start + 66s)) << "a minute after the block began";
}

TEST(FailedTokens, SlowGuessingNeverBlocks) {
  FailedTokens failed;
  const auto start = AdmissionClock::time_point{} + 1h;
  // At 15s apart the fifth failure comes a full minute after the first, which must no longer count
  // by then.
  for (int i = 0; i < 20; ++i) EXPECT_FALSE(failed.recordFailure("10.0.0.1", start + i * 15s).addressBlocked);
}

// However many addresses a guesser has, all of them together get no more failures a minute
// than the total allowance; then every address waits for the rest of the minute.
TEST(FailedTokens, FailuresFromManyAddressesAreLimitedInTotal) {
  FailedTokens failed;
  const auto start = AdmissionClock::time_point{} + 1h;
  for (std::size_t i = 1; i < FailedTokens::maxTotalFailures; ++i) {
    // A new address for each failure keeps them all below their own limit, so only the total can
    // block.
    const FailedTokens::Recorded recorded = failed.recordFailure("10.2.0." + std::to_string(i), start + i * 100ms);
    ASSERT_FALSE(recorded.allBlocked || recorded.addressBlocked) << i;
  }
  EXPECT_FALSE(failed.blocked("10.9.9.9", start + 20s));
  EXPECT_TRUE(failed.recordFailure("10.3.0.1", start + 20s).allBlocked);
  EXPECT_TRUE(failed.blocked("10.9.9.9", start + 21s)) << "an address that never failed waits too";
  EXPECT_EQ(failed.waitLeft("10.9.9.9", start + 21s), 59s);
  // allBlocked reports the failure that starts the block, not that one is running; blocked() tells
  // the latter.
  EXPECT_FALSE(failed.recordFailure("10.3.0.2", start + 22s).allBlocked) << "the block begins once";
  EXPECT_FALSE(failed.blocked("10.9.9.9", start + 81s)) << "a minute after the block began";
}

// The addresses of one IPv6 network are one peer to every limit: an attacker with a /64 of
// its own has 2^64 addresses, and would otherwise have as many allowances.
TEST(AddressKey, IPv6AddressesCountByTheirNetwork) {
  struct Case {
    unsigned bits;
    const char* address;
    const char* key;
  };
  // A width inside a group masks its low bits: 60 bits keep the top 12 of the fourth group, so 1f
  // becomes 10. A full 128 bits adds no suffix, an IPv4-mapped address shares the key of its IPv4
  // form, and text that is no address stays as it is.
  for (const Case& c : {Case{64, "2001:db8:1:2:aaaa::1", "2001:db8:1:2::/64"}, Case{64, "2001:db8:1:2::", "2001:db8:1:2::/64"},
                        Case{48, "2001:db8:1:2::1", "2001:db8:1::/48"}, Case{60, "2001:db8:0:1f::1", "2001:db8:0:10::/60"},
                        Case{128, "2001:db8::1", "2001:db8::1"}, Case{64, "10.0.0.1", "10.0.0.1"},
                        Case{64, "::ffff:10.0.0.1", "10.0.0.1"}, Case{64, "unknown", "unknown"}}) {
    SCOPED_TRACE(c.address);
    groupIpv6By(c.bits);
    EXPECT_EQ(addressKey(c.address), c.key);
  }
  // The checks below need /64 networks, whatever width the last case left behind.
  groupIpv6By(64);
  PeerCounts counts(2);
  const auto first = counts.admit("2001:db8:1:2::1");
  const auto second = counts.admit("2001:db8:1:2:ffff::9");
  EXPECT_TRUE(first && second);
  EXPECT_FALSE(counts.admit("2001:db8:1:2::77")) << "the network holds its limit";
  EXPECT_TRUE(counts.admit("2001:db8:1:3::1")) << "the next network is another peer";
  Unfinished heads(10, 1);
  // One entry in a set of ten evicts nobody, so no callback is needed.
  const auto head = heads.enter("2001:db8:1:2::1", nullptr);
  EXPECT_TRUE(head.place);
  EXPECT_FALSE(heads.enter("2001:db8:1:2::2", nullptr).place);
  FailedTokens failed;
  const auto now = AdmissionClock::time_point{} + 1h;
  // Each address fails just once; the block comes from adding them up under their network's key,
  // and so covers ::99, which never failed.
  for (std::size_t i = 0; i < FailedTokens::maxFailures; ++i) failed.recordFailure("2001:db8:1:2::" + std::to_string(i + 1), now);
  EXPECT_TRUE(failed.blocked("2001:db8:1:2::99", now));
}

TEST(FailedTokens, ManyAddressesDoNotGrowWithoutBound) {
  FailedTokens failed;
  const auto start = AdmissionClock::time_point{} + 1h;
  // 20,000 different addresses 10ms apart span 200s, well over the minute that failures count for.
  for (int i = 0; i < 20'000; ++i)
    failed.recordFailure("10.1." + std::to_string(i / 256) + "." + std::to_string(i % 256), start + i * 10ms);
  EXPECT_LT(failed.tracked(), 20'000u);
}

}  // namespace
