// Who may use the inspector: the Host that names it (DNS rebinding), the token, and the
// same-origin and CSRF checks of a change.
#include "gateway/inspect/access.hpp"

#include <gtest/gtest.h>

namespace {

using namespace quillmoor::gateway;

RequestHead head(std::vector<std::pair<std::string, std::string>> fields) {
  return {"POST", "/api/requests/1/replay", "HTTP/1.1", std::move(fields)};
}

TEST(InspectorHost, OnlyTheInspectorsOwnNameIsAllowed) {
  const InspectorAccess loopback{"127.0.0.1", 4040, "", "", ""};
  const InspectorAccess v6{"::1", 4040, "", "", ""};
  const InspectorAccess any{"0.0.0.0", 4040, "t", "", ""};
  const struct {
    const InspectorAccess& access;
    std::string_view host;
    bool allowed;
  } cases[] = {
      {loopback, "127.0.0.1:4040", true},
      {loopback, "localhost:4040", true},
      {loopback, "LocalHost:4040", true},
      {loopback, "localhost", false},                // no port: not the inspector's origin
      {loopback, "localhost:4041", false},
      {loopback, "127.0.0.2:4040", false},
      {loopback, "attacker.example:4040", false},    // a rebound name
      {loopback, "127.0.0.1.nip.io:4040", false},
      {loopback, "x.localhost:4040", false},
      {loopback, "140.0.0.1:4040", false},
      {v6, "[::1]:4040", true},
      {v6, "::1:4040", false},
      {v6, "localhost:4040", true},
      {any, "192.0.2.10:4040", true},                // bound to all: any IP literal, never a name
      {any, "[2001:db8::1]:4040", true},
      {any, "gateway.example:4040", false},
      {any, "192.0.2.10:80", false},
  };
  for (const auto& c : cases) EXPECT_EQ(hostAllowed(c.access, c.host), c.allowed) << c.host << " bound to " << c.access.address;
}

// What a request shows decides both whether it gets in and whether it counts as a guess:
// only wrong Bearer tokens do, as a wrong cookie is a stale sign-in.
TEST(InspectorToken, BearerOrTheLoginCookieAndNothingElse) {
  const InspectorAccess access{"127.0.0.1", 4040, "s3cret", "cookie-value", "csrf"};
  const struct {
    std::string_view name;
    std::vector<std::pair<std::string, std::string>> fields;
    Credential shown;
  } cases[] = {
      {"none", {}, Credential::none},
      {"bearer", {{"Authorization", "Bearer s3cret"}}, Credential::token},
      {"bearer, any case", {{"authorization", "bearer s3cret"}}, Credential::token},
      {"wrong bearer", {{"Authorization", "Bearer s3cre"}}, Credential::wrongToken},
      {"longer bearer", {{"Authorization", "Bearer s3cretX"}}, Credential::wrongToken},
      {"basic", {{"Authorization", "Basic s3cret"}}, Credential::none},
      {"cookie", {{"Cookie", "a=1; quillmoor_inspect=cookie-value; b=2"}}, Credential::signedIn},
      {"a stale cookie", {{"Cookie", "quillmoor_inspect=from-before-a-restart"}}, Credential::none},
      {"the token as cookie", {{"Cookie", "quillmoor_inspect=s3cret"}}, Credential::none},
      {"empty cookie", {{"Cookie", "quillmoor_inspect="}}, Credential::none},
      {"a cookie of another name", {{"Cookie", "xquillmoor_inspect=cookie-value"}}, Credential::none},
      {"wrong then right", {{"Authorization", "Bearer nope"}, {"Authorization", "Bearer s3cret"}}, Credential::token},
      {"signed in, with a wrong bearer", {{"Authorization", "Bearer nope"}, {"Cookie", "quillmoor_inspect=cookie-value"}},
       Credential::signedIn},
  };
  for (const auto& c : cases) EXPECT_EQ(credentialOf(access, head(c.fields)), c.shown) << c.name;
  const InspectorAccess open{"127.0.0.1", 4040, "", "cookie-value", "csrf"};
  EXPECT_EQ(credentialOf(open, head({{"Authorization", "Bearer anything"}})), Credential::open)
      << "without a token, none is needed and none is a guess";
}

TEST(InspectorChange, NeedsItsOwnOriginAndTheCsrfToken) {
  const InspectorAccess access{"127.0.0.1", 4040, "", "", "csrf-123"};
  const std::string host = "127.0.0.1:4040";
  const struct {
    std::string_view name;
    std::vector<std::pair<std::string, std::string>> fields;
    bool allowed;
  } cases[] = {
      {"own page", {{"Origin", "http://127.0.0.1:4040"}, {"X-CSRF-Token", "csrf-123"}}, true},
      {"no origin", {{"X-CSRF-Token", "csrf-123"}}, false},
      {"foreign origin", {{"Origin", "http://evil.example"}, {"X-CSRF-Token", "csrf-123"}}, false},
      {"https origin", {{"Origin", "https://127.0.0.1:4040"}, {"X-CSRF-Token", "csrf-123"}}, false},
      {"null origin", {{"Origin", "null"}, {"X-CSRF-Token", "csrf-123"}}, false},
      {"two origins", {{"Origin", "http://127.0.0.1:4040"}, {"Origin", "http://127.0.0.1:4040"}, {"X-CSRF-Token", "csrf-123"}}, false},
      {"no token", {{"Origin", "http://127.0.0.1:4040"}}, false},
      {"wrong token", {{"Origin", "http://127.0.0.1:4040"}, {"X-CSRF-Token", "csrf-124"}}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(fromOwnPage(access, head(c.fields), host), c.allowed) << c.name;
}

}  // namespace
