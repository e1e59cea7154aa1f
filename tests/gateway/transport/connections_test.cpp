// The set of a service's connections that a stopping gateway ends.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "gateway/transport/connections.hpp"

namespace {

using quillmoor::gateway::Connections;

TEST(Connections, EndAllEndsEachHeldConnectionOnceAndRefusesNewcomers) {
  Connections set;
  std::vector<std::string> ended;
  auto first = set.track([&] { ended.push_back("first"); });
  auto second = set.track([&] { ended.push_back("second"); });
  {
    auto gone = set.track([&] { ended.push_back("gone"); });
  }
  second.onEnd([&] { ended.push_back("second, relaying"); });
  EXPECT_EQ(set.size(), 2u) << "a connection leaves the set when its task lets go";

  set.endAll();
  EXPECT_EQ(ended, (std::vector<std::string>{"first", "second, relaying"})) << "each as its phase says";
  auto late = set.track([&] { ended.push_back("late"); });
  EXPECT_TRUE(set.ending());
  EXPECT_EQ(set.size(), 2u) << "a connection accepted while ending is not kept; its task closes it";
}

TEST(Connections, AMovedPlaceLeavesOnceAndAnEndMayLetAnotherGo) {
  Connections set;
  Connections::Tracked kept;
  {
    auto tracked = set.track([] {});
    kept = std::move(tracked);
  }
  EXPECT_EQ(set.size(), 1u);
  // An end that lets its own connection go while the set is being ended.
  Connections::Tracked self = set.track([&] { self = {}; });
  set.endAll();
  EXPECT_EQ(set.size(), 1u);
  kept = {};
  EXPECT_EQ(set.size(), 0u);
}

}  // namespace
