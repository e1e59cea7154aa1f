/*
 * Checks how the host and target of a plain HTTP request become the Location of a redirect to
 * https. httpsLocation either builds the whole URL or returns nothing when a part could not stand
 * in a header line, and httpsRedirectResponse puts that URL into a complete response or passes the
 * refusal on. Tables of cases cover the URLs that are built, the inputs that are refused and
 * absolute targets without a path; the last test fixes the response text byte for byte.
 */
#include "gateway/public/redirect.hpp"

#include <gtest/gtest.h>

namespace {

using namespace quillmoor::gateway;

TEST(HttpsRedirect, PointsAtTheSameHostAndTargetOnHttps) {
  struct Case {
    const char* behaviour;
    const char* host;
    const char* target;
    std::uint16_t httpsPort;
    const char* location;
  };
  const Case cases[] = {
      {"port 443 is left out", "app.example.com", "/", 443, "https://app.example.com/"},
      {"another port is named", "app.example.com", "/", 8443, "https://app.example.com:8443/"},
      {"the host's own port is replaced", "app.example.com:8080", "/a/b?c=d&e", 443, "https://app.example.com/a/b?c=d&e"},
      {"and replaced by a named one", "App.Example.com:80", "/x", 8443, "https://App.Example.com:8443/x"},
      {"an empty port after the colon", "app.example.com:", "/", 443, "https://app.example.com/"},
      {"an IPv6 literal keeps its brackets", "[::1]:8080", "/p", 8443, "https://[::1]:8443/p"},
      {"an IPv4 literal", "127.0.0.1:8080", "/p", 443, "https://127.0.0.1/p"},
      {"the query and escapes stay as sent", "a.example.test", "/%2e%2E/q?x=%20&y", 443,
       "https://a.example.test/%2e%2E/q?x=%20&y"},
      {"absolute form keeps its path", "app.example.com", "http://app.example.com:8080/p?q", 443,
       "https://app.example.com/p?q"},
      {"absolute form in capitals", "app.example.com", "HTTP://app.example.com", 443, "https://app.example.com/"},
      {"asterisk form goes to the root", "app.example.com", "*", 443, "https://app.example.com/"},
  };
  for (const Case& c : cases) {
    const auto location = httpsLocation(c.host, c.target, c.httpsPort);
    // Has to be an ASSERT: the next line reads through the optional, which is undefined when it is
    // empty.
    ASSERT_TRUE(location) << c.behaviour;
    EXPECT_EQ(*location, c.location) << c.behaviour;
  }
}

TEST(HttpsRedirect, RefusesWhatCouldNotStandInALocation) {
  struct Case {
    const char* behaviour;
    std::string host, target;
  };
  // Such input is refused whole, not escaped or trimmed. A CR LF copied into the Location would
  // end that header line and begin another one chosen by the sender of the request.
  const Case cases[] = {
      {"empty host", "", "/"},
      {"only a port", ":8080", "/"},
      {"a header injected through Host", "a.example.com\r\nSet-Cookie: x=1", "/"},
      {"a space in Host", "a example.com", "/"},
      {"user info in Host", "user@a.example.com", "/"},
      {"a letter in the port", "a.example.com:80a", "/"},
      {"an unclosed IPv6 literal", "[::1:8080", "/"},
      {"an empty IPv6 literal", "[]", "/"},
      {"a name in brackets", "[a.example.com]", "/"},
      {"junk after the IPv6 literal", "[::1]x", "/"},
      {"a header injected through the target", "a.example.com", "/\r\nSet-Cookie: x=1"},
      {"a space in the target", "a.example.com", "/a b"},
      {"a byte above ASCII in the target", "a.example.com", "/\xc3\xa9"},
      {"a relative target", "a.example.com", "a/b"},
      {"another scheme", "a.example.com", "ftp://a.example.com/"},
      {"an empty target", "a.example.com", ""},
  };
  for (const Case& c : cases) EXPECT_FALSE(httpsLocation(c.host, c.target, 443)) << c.behaviour;
  // A refused location means no response text at all, not a redirect with an empty Location.
  EXPECT_FALSE(httpsRedirectResponse("a b", "/", 443));
}

// An absolute target with a query and no path names the root page with that query; the
// redirect keeps the query there or refuses, and never takes a path out of the query.
TEST(HttpsRedirect, AQueryWithoutAPathStaysOnTheRootPageOrIsRefused) {
  struct Case {
    const char* target;
    const char* kept;  // the only Location allowed besides a refusal
  };
  const Case cases[] = {
      {"http://app.example.com?next=/admin", "https://app.example.com/?next=/admin"},
      {"HTTPS://app.example.com:8080?next=/admin/x&y=%2F", "https://app.example.com/?next=/admin/x&y=%2F"},
      {"http://app.example.com?/admin", "https://app.example.com/?/admin"},
  };
  for (const Case& c : cases) {
    // Taking the first slash after the host as the start of the path would find the one inside the
    // query and turn "?next=/admin" into the page "/admin". An accepted result must have its own
    // slash before the question mark.
    const auto location = httpsLocation("app.example.com", c.target, 443);
    if (location) {
      EXPECT_EQ(*location, c.kept) << c.target;
    }
  }
}

TEST(HttpsRedirect, AnswersWith308AndNoBody) {
  // A 308 tells the client to repeat the request with the same method and body, which a 301 does
  // not guarantee for a POST. The zero length marks the response as complete after the blank line.
  EXPECT_EQ(httpsRedirectResponse("app.example.com:8080", "/path?q=1", 8443),
            "HTTP/1.1 308 Permanent Redirect\r\n"
            "Location: https://app.example.com:8443/path?q=1\r\n"
            "Content-Length: 0\r\n"
            "Connection: close\r\n"
            "\r\n");
}

}  // namespace
