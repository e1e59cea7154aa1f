/*
 * Draws 200 generated subdomains and checks each one's shape, its validity and how seldom they
 * repeat.
 */
#include "gateway/registry/tunnel_table.hpp"

#include <regex>
#include <set>

#include <gtest/gtest.h>

#include "gateway/http/request_head.hpp"

namespace {

using namespace quillmoor::gateway;

TEST(GeneratedSubdomain, IsAReadableValidLabel) {
  const std::regex shape("[a-z]+-[a-z]+-[1-9][0-9]{3}");
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    const std::string name = generatedSubdomain();
    EXPECT_TRUE(std::regex_match(name, shape)) << name;
    EXPECT_TRUE(isValidSubdomain(name)) << name;
    seen.insert(name);
  }
  // The set drops duplicates, so more than 190 left means at most 9 repeats.
  EXPECT_GT(seen.size(), 190u) << "names should rarely repeat";
}

}  // namespace
