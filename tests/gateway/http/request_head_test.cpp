#include "gateway/http/request_head.hpp"

#include <gtest/gtest.h>

namespace {

using namespace quillmoor::gateway;

TEST(FindHeadEnd, FindsTheBlankLineWithEitherLineEnding) {
  struct Case {
    const char* name;
    std::string bytes;
    std::size_t expected;
  };
  const Case cases[] = {
      {"crlf", "GET / HTTP/1.1\r\nHost: a\r\n\r\n", 27},
      {"bare lf", "GET / HTTP/1.1\nHost: a\n\n", 24},
      {"body bytes follow", "POST / HTTP/1.1\r\n\r\nbody", 19},
      {"incomplete", "GET / HTTP/1.1\r\nHost: a\r\n", std::string::npos},
      {"a lone cr line is not the end", "GET / HTTP/1.1\r\n\rX\r\n", std::string::npos},
      {"empty", "", std::string::npos},
  };
  for (const auto& c : cases) EXPECT_EQ(findHeadEnd(c.bytes), c.expected) << c.name;
}

TEST(ParseRequestHead, AcceptsAWellFormedHead) {
  const auto parsed = parseRequestHead("POST /a?b=c HTTP/1.1\r\nHost: app.localhost\r\nX-Odd:  spaced  \r\n\r\n");
  ASSERT_TRUE(parsed.head) << parsed.error;
  EXPECT_EQ(parsed.head->method, "POST");
  EXPECT_EQ(parsed.head->target, "/a?b=c");
  EXPECT_EQ(parsed.head->version, "HTTP/1.1");
  ASSERT_EQ(parsed.head->fields.size(), 2u);
  EXPECT_EQ(parsed.head->fields[1].first, "X-Odd");
  EXPECT_EQ(parsed.head->fields[1].second, "spaced");
}

TEST(ParseRequestHead, RefusesWhatCannotBeRoutedSafely) {
  const char* cases[] = {
      "\r\n\r\n",                                              // no request line
      "GET /\r\nHost: a\r\n\r\n",                              // two fields
      "GET  / HTTP/1.1\r\nHost: a\r\n\r\n",                    // empty field
      "GET / HTTP/2.0\r\nHost: a\r\n\r\n",                     // not HTTP/1.x
      "G(T / HTTP/1.1\r\nHost: a\r\n\r\n",                     // method is not a token
      "GET /\x01 HTTP/1.1\r\nHost: a\r\n\r\n",                 // control byte in the target
      "GET / HTTP/1.1\r\nHost: a\r\n folded\r\n\r\n",          // obsolete line folding
      "GET / HTTP/1.1\r\nHost : a\r\n\r\n",                    // blank before the colon
      "GET / HTTP/1.1\r\nno colon here\r\n\r\n",               // not a field
      "GET / HTTP/1.1\r\nX: a\x01b\r\n\r\n",                   // control byte in a value
  };
  for (const char* head : cases) EXPECT_FALSE(parseRequestHead(head).head) << head;
}

TEST(RequestHost, NeedsExactlyOneWellFormedUnambiguousHost) {
  struct Case {
    const char* head;
    const char* host;  // nullptr: refused
  };
  const Case cases[] = {
      {"GET / HTTP/1.1\r\nHost: app.localhost:8080\r\n\r\n", "app.localhost:8080"},
      {"GET / HTTP/1.1\r\nhOsT: app.localhost\r\n\r\n", "app.localhost"},
      {"GET / HTTP/1.1\r\nHost: [::1]:8080\r\n\r\n", "[::1]:8080"},
      {"GET http://app.localhost:8080/x HTTP/1.1\r\nHost: APP.localhost:8080\r\n\r\n", "APP.localhost:8080"},
      {"GET / HTTP/1.0\r\n\r\n", nullptr},
      {"GET / HTTP/1.1\r\nHost: a.localhost\r\nHost: b.localhost\r\n\r\n", nullptr},
      {"GET / HTTP/1.1\r\nHost: a.localhost\r\nhost: a.localhost\r\n\r\n", nullptr},
      {"GET / HTTP/1.1\r\nHost: a.localhost, b.localhost\r\n\r\n", nullptr},
      {"GET / HTTP/1.1\r\nHost: user@a.localhost\r\n\r\n", nullptr},
      {"GET / HTTP/1.1\r\nHost: a.localhost:80x\r\n\r\n", nullptr},
      {"GET / HTTP/1.1\r\nHost: \r\n\r\n", nullptr},
      {"GET http://b.localhost/ HTTP/1.1\r\nHost: a.localhost\r\n\r\n", nullptr},
  };
  for (const auto& c : cases) {
    const auto parsed = parseRequestHead(c.head);
    ASSERT_TRUE(parsed.head) << c.head;
    const HostLookup host = requestHost(*parsed.head);
    if (c.host) {
      EXPECT_EQ(host.host, c.host) << c.head;
      EXPECT_EQ(host.error, "") << c.head;
    } else {
      EXPECT_NE(host.error, "") << c.head;
    }
  }
}

TEST(SubdomainOfHost, RoutesOneLabelUnderTheDomainWithAnyPort) {
  struct Case {
    const char* host;
    const char* domain;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {"app.localhost:8080", "localhost", "app"},
      {"app.localhost", "localhost", "app"},
      {"App.LOCALHOST.:9", "localhost", "app"},
      {"my-app-2.tunnel.example", "tunnel.example", "my-app-2"},
      {"localhost:8080", "localhost", std::nullopt},
      {"a.b.localhost", "localhost", std::nullopt},
      {"app.localhostx", "localhost", std::nullopt},
      {"applocalhost", "localhost", std::nullopt},
      {"-app.localhost", "localhost", std::nullopt},
      {"app_1.localhost", "localhost", std::nullopt},
      {"[::1]:8080", "localhost", std::nullopt},
      {"127.0.0.1:8080", "localhost", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(subdomainOfHost(c.host, c.domain), c.expected) << c.host;
}

TEST(IsValidSubdomain, IsADnsLabel) {
  EXPECT_TRUE(isValidSubdomain("a"));
  EXPECT_TRUE(isValidSubdomain("my-app-2"));
  EXPECT_TRUE(isValidSubdomain(std::string(63, 'x')));
  EXPECT_FALSE(isValidSubdomain(std::string(64, 'x')));
  for (const char* bad : {"", "-a", "a-", "A", "a.b", "a_b", "a b", "ä"}) EXPECT_FALSE(isValidSubdomain(bad)) << bad;
}

TEST(FormFields, DecodesQueriesAndFormBodies) {
  EXPECT_EQ(splitTarget("/developer-tunnels/auth?session=ab"),
            (std::pair<std::string_view, std::string_view>{"/developer-tunnels/auth", "session=ab"}));
  EXPECT_EQ(splitTarget("/x").second, "");

  const auto fields = formFields("a=1+2&b=%41%zz&&flag&c=%e2%9c%93");
  ASSERT_EQ(fields.size(), 4u);
  EXPECT_EQ(fields[0], (std::pair<std::string, std::string>{"a", "1 2"}));
  EXPECT_EQ(fields[1].second, "A%zz");
  EXPECT_EQ(fields[2], (std::pair<std::string, std::string>{"flag", ""}));
  EXPECT_EQ(fields[3].second, "\xe2\x9c\x93");

  EXPECT_EQ(formValue("session=x&csrf=y", "csrf"), "y");
  EXPECT_EQ(formValue("session=x", "csrf"), std::nullopt);
  EXPECT_EQ(formValue("session=x&session=y", "session"), std::nullopt) << "a repeated field is ambiguous";
}

}  // namespace
