/*
 * Pins both directions of the sign-in cookie: cookieValues picks values out of a request's Cookie
 * header, and signInCookieHeader writes the exact Set-Cookie line.
 */
#include "gateway/auth/sign_in.hpp"

#include <gtest/gtest.h>

namespace {

using namespace quillmoor::gateway;

TEST(CookieValues, FindsEveryValueOfTheNamedCookie) {
  using Values = std::vector<std::string_view>;
  struct Case {
    std::string_view header, name;
    Values values;
  };
  // Duplicates come back in header order, stale one first, so a caller can try each. A name
  // without "=" yields nothing, while "name=" yields one empty value.
  const Case cases[] = {
      {"quillmoor_signin=abc", "quillmoor_signin", {"abc"}},
      {"a=1; quillmoor_signin=abc; b=2", "quillmoor_signin", {"abc"}},
      {"a=1;quillmoor_signin=\"abc\"", "quillmoor_signin", {"abc"}},
      {"quillmoor_signin=stale; a=1; quillmoor_signin=abc", "quillmoor_signin", {"stale", "abc"}},
      {"xquillmoor_signin=abc", "quillmoor_signin", {}},
      {"quillmoor_signin", "quillmoor_signin", {}},
      {"quillmoor_signin=", "quillmoor_signin", {""}},
      {"", "quillmoor_signin", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(cookieValues(c.header, c.name), c.values) << c.header;
}

TEST(SignInCookie, IsHttpOnlyStrictAndScopedToThePage) {
  EXPECT_EQ(signInCookieHeader("abc"),
            "Set-Cookie: quillmoor_signin=abc; Path=/developer-tunnels; HttpOnly; SameSite=Strict; Max-Age=43200\r\n");
  // An empty value turns Max-Age from 43200 seconds (12 hours) into 0, which makes the browser
  // drop the cookie.
  EXPECT_EQ(signInCookieHeader(""),
            "Set-Cookie: quillmoor_signin=; Path=/developer-tunnels; HttpOnly; SameSite=Strict; Max-Age=0\r\n");
}

}  // namespace
