#include "gateway/auth/sign_in.hpp"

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
  EXPECT_FALSE(signIns.isSignedIn(id, now + SignIns::lifetime)) << "expired";
  const std::string other = signIns.open(now);
  signIns.close(other);
  EXPECT_FALSE(signIns.isSignedIn(other, now));
}

TEST(SignIns, AFullStoreDropsTheOldest) {
  SignIns signIns;
  const auto now = SignIns::Clock::time_point{} + 1h;
  const std::string first = signIns.open(now);
  for (std::size_t i = 1; i < SignIns::capacity; ++i) signIns.open(now + 1s);
  const std::string last = signIns.open(now + 2s);
  EXPECT_EQ(signIns.size(), SignIns::capacity);
  EXPECT_FALSE(signIns.isSignedIn(first, now + 3s));
  EXPECT_TRUE(signIns.isSignedIn(last, now + 3s));
}

TEST(CookieValue, FindsTheNamedCookie) {
  struct Case {
    std::string_view header, name;
    std::optional<std::string_view> value;
  };
  const Case cases[] = {
      {"quillmoor_signin=abc", "quillmoor_signin", "abc"},
      {"a=1; quillmoor_signin=abc; b=2", "quillmoor_signin", "abc"},
      {"a=1;quillmoor_signin=\"abc\"", "quillmoor_signin", "abc"},
      {"xquillmoor_signin=abc", "quillmoor_signin", std::nullopt},
      {"quillmoor_signin", "quillmoor_signin", std::nullopt},
      {"quillmoor_signin=", "quillmoor_signin", ""},
      {"", "quillmoor_signin", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(cookieValue(c.header, c.name), c.value) << c.header;
}

TEST(SignInCookie, IsHttpOnlyStrictAndScopedToThePage) {
  EXPECT_EQ(signInCookieHeader("abc"),
            "Set-Cookie: quillmoor_signin=abc; Path=/developer-tunnels; HttpOnly; SameSite=Strict; Max-Age=43200\r\n");
  EXPECT_EQ(signInCookieHeader(""),
            "Set-Cookie: quillmoor_signin=; Path=/developer-tunnels; HttpOnly; SameSite=Strict; Max-Age=0\r\n");
}

}  // namespace
