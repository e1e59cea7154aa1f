#include "gateway/http/pages.hpp"

#include <gtest/gtest.h>

namespace {

using namespace quillmoor::gateway;

std::string bodyOf(const std::string& response) { return response.substr(response.find("\r\n\r\n") + 4); }

TEST(HtmlEscape, EscapesEveryCharacterThatCanLeaveText) {
  EXPECT_EQ(htmlEscape(R"(<a href="x" onclick='y'>&</a>)"),
            "&lt;a href=&quot;x&quot; onclick=&#39;y&#39;&gt;&amp;&lt;/a&gt;");
  EXPECT_EQ(htmlEscape("plain ✓"), "plain ✓");
}

TEST(PageResponse, LocksThePageDownAndClosesTheConnection) {
  const std::string response = pageResponse(404, "<p>x</p>", "n0nce");
  EXPECT_TRUE(response.starts_with("HTTP/1.1 404 Not Found\r\n"));
  for (const char* header :
       {"\r\nContent-Type: text/html; charset=utf-8\r\n", "\r\nContent-Length: 8\r\n",
        "\r\nContent-Security-Policy: default-src 'none'; style-src 'nonce-n0nce'; form-action 'self'; "
        "frame-ancestors 'none'; base-uri 'none'\r\n",
        "\r\nX-Frame-Options: DENY\r\n", "\r\nX-Content-Type-Options: nosniff\r\n", "\r\nCache-Control: no-store\r\n",
        "\r\nConnection: close\r\n\r\n<p>x</p>"})
    EXPECT_NE(response.find(header), std::string::npos) << header;
  EXPECT_NE(pageResponse(405, "", "n", "Allow: GET, POST\r\n").find("\r\nAllow: GET, POST\r\n"), std::string::npos);
}

TEST(ErrorResponse, EscapesTheMessageAndCarriesTheStatus) {
  const std::string response = errorResponse(404, "No tunnel is online at <x>.localhost.", "n");
  EXPECT_TRUE(response.starts_with("HTTP/1.1 404 Not Found\r\n"));
  const std::string body = bodyOf(response);
  EXPECT_NE(body.find("No tunnel is online at &lt;x&gt;.localhost."), std::string::npos);
  EXPECT_EQ(body.find("<x>"), std::string::npos);
  EXPECT_NE(response.find("Content-Length: " + std::to_string(body.size()) + "\r\n"), std::string::npos);
  EXPECT_NE(body.find("<style nonce=\"n\">"), std::string::npos);
  EXPECT_EQ(body.find("http"), std::string::npos) << "no external assets";
}

TEST(AuthorizationPage, ShowsTheTunnelAndPostsTheDecisionWithTheCsrfToken) {
  const AuthorizationView view{"5e55", "c5rf", "quiet-otter-1234", "random", "http://quiet-otter-1234.localhost:8080",
                               "127.0.0.1:5000"};
  const std::string page = authorizationPage(view, "n");
  for (const char* part : {"quiet-otter-1234", "(requested as <code>random</code>)",
                           "http://quiet-otter-1234.localhost:8080", "127.0.0.1:5000",
                           "<form method=\"post\" action=\"/developer-tunnels/auth\">",
                           "name=\"session\" value=\"5e55\"", "name=\"csrf\" value=\"c5rf\"",
                           "name=\"decision\" value=\"authorize\">Authorize</button>",
                           "name=\"decision\" value=\"deny\">Deny</button>"})
    EXPECT_NE(page.find(part), std::string::npos) << part;
  EXPECT_EQ(page.find("<script"), std::string::npos);

  AuthorizationView named = view;
  named.subdomain = named.requested = "app";
  EXPECT_EQ(authorizationPage(named, "n").find("requested as"), std::string::npos);

  AuthorizationView hostile = view;
  hostile.client = "\"><script>alert(1)</script>";
  const std::string escaped = authorizationPage(hostile, "n");
  EXPECT_EQ(escaped.find("<script>"), std::string::npos);
  EXPECT_NE(escaped.find("&quot;&gt;&lt;script&gt;"), std::string::npos);
}

TEST(DecisionPage, SaysWhatHappened) {
  EXPECT_NE(decisionPage(true, "http://app.localhost:8080", "n").find("Tunnel authorized"), std::string::npos);
  EXPECT_NE(decisionPage(true, "http://app.localhost:8080", "n").find("http://app.localhost:8080"), std::string::npos);
  EXPECT_NE(decisionPage(false, "http://app.localhost:8080", "n").find("Tunnel denied"), std::string::npos);
}

}  // namespace
