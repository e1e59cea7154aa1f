/*
 * Checks the helpers that make secrets and compare them, and the token list built on top. Random
 * values are judged by shape and spread over many draws, comparisons by a table of near misses. A
 * token list comes from text or from a file; the file loader hands back an error string beside the
 * list.
 */
#include "gateway/admission/secrets.hpp"

#include <unistd.h>

#include <fstream>
#include <regex>
#include <set>

#include <gtest/gtest.h>

namespace {

using namespace quillmoor::gateway;

TEST(RandomHex, Is128BitsOfLowerCaseHexAndDoesNotRepeat) {
  std::set<std::string> seen;
  for (int i = 0; i < 1000; ++i) {
    const std::string id = randomHex();
    ASSERT_TRUE(std::regex_match(id, std::regex("[0-9a-f]{32}"))) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 1000u);
}

TEST(RandomBelow, StaysBelowTheBoundAndReachesEveryValue) {
  std::set<std::uint32_t> seen;
  // With an even spread, a given value is missed by all 2000 draws with probability 0.9^2000,
  // about 10^-92, so chance does not fail this.
  for (int i = 0; i < 2000; ++i) {
    const auto value = randomBelow(10);
    ASSERT_LT(value, 10u);
    seen.insert(value);
  }
  EXPECT_EQ(seen.size(), 10u);
}

TEST(ConstantTimeEquals, MatchesOnlyTheSameBytes) {
  struct Case {
    const char* secret;
    const char* candidate;
    bool equal;
  };
  const Case cases[] = {
      {"s3cret", "s3cret", true},
      {"s3cret", "s3cre", false},
      {"s3cret", "s3cret!", false},
      {"s3cret", "s3creT", false},
      {"ab", "abab", false},  // the secret repeated must not match
      {"s3cret", "", false},
      {"", "", false},        // an empty secret admits nobody
  };
  for (const auto& c : cases) EXPECT_EQ(constantTimeEquals(c.secret, c.candidate), c.equal) << c.candidate;
}

TEST(TokenList, OneTokenPerLineIgnoringBlankLinesAndSurroundingWhiteSpace) {
  const TokenList tokens = TokenList::parse("  alpha \r\n\n\tbeta\t\n   \ngamma delta\nlast-without-feed");
  EXPECT_EQ(tokens.size(), 4u);
  for (const char* accepted : {"alpha", "beta", "gamma delta", "last-without-feed"})
    EXPECT_TRUE(tokens.accepts(accepted)) << accepted;
  for (const char* refused : {"", " alpha", "alpha\r", "gamma", "ALPHA"}) EXPECT_FALSE(tokens.accepts(refused)) << refused;
  // Blank lines must yield no token at all; an empty one would match an empty candidate.
  EXPECT_FALSE(TokenList::parse("\n \n").accepts(""));
}

TEST(LoadTokens, ReadsTheFileAndReportsAnUnreadableOne) {
  // mkstemp writes the real name over the X's, so this has to be a writable array.
  char path[] = "/tmp/gateway-tokens-XXXXXX";
  const int fd = ::mkstemp(path);
  ASSERT_GE(fd, 0);
  ::close(fd);
  // The unnamed stream closes at the end of this statement, so the tokens are in the file before
  // it is loaded.
  std::ofstream(path) << "one\ntwo\n";
  const LoadedTokens loaded = loadTokens(path);
  EXPECT_EQ(loaded.error, "");
  EXPECT_TRUE(loaded.tokens.accepts("two"));
  ::unlink(path);

  const LoadedTokens missing = loadTokens(path);
  EXPECT_NE(missing.error.find(path), std::string::npos) << missing.error;
  EXPECT_NE(missing.error.find("No such file"), std::string::npos) << missing.error;
  EXPECT_NE(loadTokens("/").error, "") << "a directory is not a tokens file";
}

}  // namespace
