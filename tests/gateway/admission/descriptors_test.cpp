#include "gateway/admission/descriptors.hpp"

#include <gtest/gtest.h>

namespace {

using quillmoor::gateway::DescriptorBudget;
using quillmoor::gateway::greetingRoom;
using quillmoor::gateway::visitorsShare;

TEST(DescriptorBudget, ClaimsStopAtTheLimitAndEachComesBackOnce) {
  DescriptorBudget budget(2);
  DescriptorBudget::Claim first = budget.claim();
  DescriptorBudget::Claim second = budget.claim();
  ASSERT_TRUE(first && second);
  EXPECT_FALSE(budget.claim()) << "the budget is spent";
  EXPECT_FALSE(budget.hasRoom(1));

  DescriptorBudget::Claim moved = std::move(first);
  EXPECT_EQ(budget.held(), 2u) << "a moved claim is still one";
  moved = {};
  EXPECT_EQ(budget.held(), 1u);
  moved.release();
  EXPECT_EQ(budget.held(), 1u) << "given back once";

  // A newcomer in the place of a connection just closed may go over, until that one's claim goes.
  DescriptorBudget::Claim third = budget.claim();
  DescriptorBudget::Claim overBy = budget.claimInPlaceOfClosed();
  EXPECT_EQ(budget.held(), 3u);
  second.release();
  EXPECT_FALSE(budget.claim()) << "still at the limit";
  third.release();
  EXPECT_TRUE(budget.claim());
}

// The connections without a first line get a quarter of the open-file limit, one address a
// quarter of that; with visitors' half, a quarter stays for the tunnels whatever the options.
TEST(GreetingRoom, TheOptionsWithinAQuarterOfTheOpenFilesAndOneAddressWithinAQuarterOfThat) {
  struct Case {
    const char* behaviour;
    std::size_t maxUnidentified, maxPerAddress, openFiles;
    std::size_t total, perAddress;
  };
  const Case cases[] = {
      {"a large limit leaves the options as they are", 1024, 64, 20000, 1024, 64},
      {"the defaults just fit a limit of 1024", 1024, 64, 1024, 256, 64},
      {"a low limit lowers both", 1024, 64, 256, 64, 16},
      {"options within the share stay", 50, 8, 256, 50, 8},
      {"one address's room comes from the share, not from a lower total", 40, 64, 256, 40, 16},
      {"a tiny limit still takes one from each address", 1024, 64, 3, 1, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.behaviour);
    const auto room = greetingRoom(c.maxUnidentified, c.maxPerAddress, c.openFiles);
    EXPECT_EQ(room.total, c.total);
    EXPECT_EQ(room.perAddress, c.perAddress);
    if (c.openFiles >= 4) {
      EXPECT_LE(visitorsShare(c.openFiles) + room.total, c.openFiles - c.openFiles / 4);
    }
  }
}

}  // namespace
