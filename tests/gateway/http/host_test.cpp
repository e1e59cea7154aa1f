#include "gateway/http/host.hpp"

#include <gtest/gtest.h>

#include <string>

#include "gateway/http/request_head.hpp"
#include "gateway/public/redirect.hpp"

namespace {

using namespace quillmoor::gateway;

TEST(SplitHost, SplitsNameAndPort) {
  struct Case {
    std::string host, name;
    std::optional<std::string> port;
  };
  const Case cases[] = {
      {"app.example.com", "app.example.com", std::nullopt},
      {"App.Example.com:8080", "App.Example.com", "8080"},
      {"app.example.com:", "app.example.com", ""},
      {"127.0.0.1:80", "127.0.0.1", "80"},
      {"a_b-c~d", "a_b-c~d", std::nullopt},
      {"[::1]:8443", "[::1]", "8443"},
      {"[::FFFF:1.2.3.4]", "[::FFFF:1.2.3.4]", std::nullopt},
      {"[]:", "[]", ""},
      {"a:" + std::string(30, '9'), "a", std::string(30, '9')},  // the port's value is not read
  };
  for (const auto& c : cases) {
    const auto parts = splitHost(c.host);
    ASSERT_TRUE(parts) << c.host;
    EXPECT_EQ(parts->name, c.name) << c.host;
    EXPECT_EQ(parts->port, c.port) << c.host;
  }
}

TEST(SplitHost, RefusesWhatIsNotAHost) {
  for (const char* host : {"", ":80", "a b", "user@a.example", "a/b", "a%41", "a\xC3\xA9", "a.example\r\nX: y",
                           "a:b", "a:1:2", "a:80a", "a:-1", "a: 80", "a[b]", "[::1", "[::1]x", "[::1]:x",
                           "[a.example]", "[g::1]", "[::1]]"})
    EXPECT_FALSE(splitHost(host)) << host;
}

// The request head and the HTTPS redirect each narrow the grammar a little, differently;
// these are the hosts on which they part.
TEST(SplitHost, TheHeadAndTheRedirectKeepTheirOwnNarrowing) {
  struct Case {
    const char* host;
    bool head, redirect;
  };
  const Case cases[] = {
      {"a.example:80", true, true},
      {"a~b.example", false, true},  // a name character host names never hold
      {"a.example:", false, true},   // a colon without a port
      {"[]", true, false},           // an empty IPv6 literal: no host for the Location
      {"a b", false, false},
  };
  for (const auto& c : cases) {
    const auto parsed = parseRequestHead("GET / HTTP/1.1\r\nHost: " + std::string(c.host) + "\r\n\r\n");
    ASSERT_TRUE(parsed.head) << c.host;
    EXPECT_EQ(requestHost(*parsed.head).error.empty(), c.head) << c.host;
    EXPECT_EQ(httpsLocation(c.host, "/", 443).has_value(), c.redirect) << c.host;
  }
}

}  // namespace
