#include "gateway/auth/sign_in.hpp"

#include <gtest/gtest.h>

namespace {

using namespace quillmoor::gateway;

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
