#include "gateway/admission/descriptors.hpp"

#include <gtest/gtest.h>

namespace {

using quillmoor::gateway::DescriptorBudget;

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

}  // namespace
