#include "gateway/admission/node_relays.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace {

using quillmoor::gateway::DescriptorBudget;
using quillmoor::gateway::NodeRelays;

// The visitors' half of 256 descriptors: a quarter of it is 16 relays, one address 4 of them.
TEST(NodeRelays, AnAddressAndAllTogetherKeepToTheirShareOfTheDescriptors) {
  DescriptorBudget budget(128);
  NodeRelays relays(budget);
  ASSERT_EQ(relays.total(), 16u);
  ASSERT_EQ(relays.perAddress(), 4u);

  std::vector<NodeRelays::Place> held;
  for (int i = 0; i < 4; ++i) held.push_back(std::move(relays.enter("192.0.2.1").place));
  for (const auto& place : held) ASSERT_TRUE(place);
  EXPECT_EQ(relays.enter("192.0.2.1").full, NodeRelays::Full::address);
  EXPECT_EQ(budget.held(), 8u) << "two descriptors each, the refused one none";

  for (int address = 2; address <= 4; ++address)
    for (int i = 0; i < 4; ++i) held.push_back(std::move(relays.enter("192.0.2." + std::to_string(address)).place));
  EXPECT_EQ(relays.size(), 16u);
  EXPECT_EQ(relays.enter("192.0.2.9").full, NodeRelays::Full::total);

  // A place given back, moved first, frees its address's place and both descriptors once.
  NodeRelays::Place moved = std::move(held.front());
  moved.leave();
  held.front().leave();
  EXPECT_EQ(budget.held(), 30u);
  EXPECT_TRUE(relays.enter("192.0.2.1").place) << "the address has room again";
  held.clear();
  EXPECT_EQ(budget.held(), 0u);
  EXPECT_EQ(relays.size(), 0u);
}

// Visitors' streams hold the same budget: with fewer than two descriptors left, no relay.
TEST(NodeRelays, NoRelayWithoutTwoDescriptorsLeft) {
  DescriptorBudget budget(128);
  NodeRelays relays(budget);
  std::vector<DescriptorBudget::Claim> visitors;
  while (budget.hasRoom(2)) visitors.push_back(budget.claim());
  EXPECT_EQ(relays.enter("192.0.2.1").full, NodeRelays::Full::descriptors);
  EXPECT_EQ(relays.size(), 0u);
  visitors.pop_back();
  EXPECT_TRUE(relays.enter("192.0.2.1").place);
}

// However small the budget, one relay may pass.
TEST(NodeRelays, ATinyBudgetStillLetsOneRelayThrough) {
  DescriptorBudget budget(4);
  NodeRelays relays(budget);
  EXPECT_EQ(relays.total(), 1u);
  EXPECT_EQ(relays.perAddress(), 1u);
  NodeRelays::Place place = relays.enter("192.0.2.1").place;
  EXPECT_TRUE(place);
  EXPECT_EQ(relays.enter("192.0.2.2").full, NodeRelays::Full::total);
}

}  // namespace
