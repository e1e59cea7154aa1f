// The inspector's service over a real loopback connection, fed request events directly as
// the public path reports them: the API, the live events, and replays with their guards.
#include "tests/gateway/inspect/inspector_fixture.hpp"

namespace {

using namespace inspector_testing;

TEST_F(InspectorService, ListsAndDetailsWhatWasCaptured) {
  capture(1, R"({"a":1})");
  capture(2, "second");
  const Reply list = get("/api/requests");
  EXPECT_EQ(list.status, 200);
  EXPECT_NE(list.head.find("Content-Type: application/json"), std::string::npos);
  EXPECT_TRUE(list.body.starts_with(R"({"requests":[{"id":2,)")) << list.body;
  EXPECT_NE(list.body.find(R"(},{"id":1,)"), std::string::npos) << list.body;
  EXPECT_EQ(get("/api/requests?tunnel=other").body, R"({"requests":[]})");

  const Reply detail = get("/api/requests/1");
  EXPECT_EQ(detail.status, 200);
  EXPECT_NE(detail.body.find(R"("requestBody":"eyJhIjoxfQ==")"), std::string::npos) << detail.body;
  EXPECT_NE(detail.body.find(R"("status":200,)"), std::string::npos) << detail.body;
  EXPECT_EQ(get("/api/requests/7").status, 404);
  EXPECT_EQ(get("/api/requests/x").status, 404);
  EXPECT_EQ(get("/nothing").status, 404);
  EXPECT_EQ(ask("DELETE /api/requests/1 HTTP/1.1\r\nHost: " + host() + "\r\n\r\n").status, 405);
}

TEST_F(InspectorService, AHostThatIsNotTheInspectorsGets403) {
  capture(1, "secret body");
  for (const std::string& name : {std::string("attacker.example:") + std::to_string(port()), std::string("127.0.0.1")}) {
    const Reply reply = ask("GET /api/requests/1 HTTP/1.1\r\nHost: " + name + "\r\n\r\n");
    EXPECT_EQ(reply.status, 403) << name;
    EXPECT_EQ(reply.body.find("secret"), std::string::npos);
  }
  EXPECT_EQ(ask("GET /api/requests/1 HTTP/1.1\r\nHost: localhost:" + std::to_string(port()) + "\r\n\r\n").status, 200);
}

TEST_F(InspectorService, AReplaySendsTheRequestAsItWentAndAnswers202WithTheNewId) {
  capture(4, "hello");
  const Reply reply = replay(4, fromPage());
  EXPECT_EQ(reply.status, 202) << reply.body;
  EXPECT_EQ(reply.body, R"({"id":99})");
  onIoThread([] {});
  ASSERT_EQ(replays.calls.size(), 1u);
  EXPECT_EQ(replays.calls[0].tunnel, "app");
  EXPECT_EQ(replays.calls[0].replayOf, 4u);
  EXPECT_EQ(replays.calls[0].request,
            "POST /hook HTTP/1.1\r\nHost: app.localhost:8080\r\nContent-Length: 5\r\nX-Forwarded-For: 127.0.0.1\r\n\r\nhello");
}

TEST_F(InspectorService, AReplayIsRefusedWithoutItsGuardsOrWhenTheRequestCannotBeSentWhole) {
  capture(1, "0123456789abcdefXYZ", true);  // longer than the 16 bytes kept
  capture(2, "still coming", false, false);
  capture(3, "fine");
  const std::string page = fromPage();
  const struct {
    std::string name;
    std::uint64_t id;
    std::string extra;
    int status;
  } cases[] = {
      {"no origin, no token", 3, "", 403},
      {"the token without the origin", 3, "X-CSRF-Token: " + csrfToken() + "\r\n", 403},
      {"a foreign origin", 3, "Origin: http://evil.example\r\nX-CSRF-Token: " + csrfToken() + "\r\n", 403},
      {"a wrong token", 3, "Origin: http://" + host() + "\r\nX-CSRF-Token: 0123\r\n", 403},
      {"a cut body", 1, page, 409},
      {"still under way", 2, page, 409},
      {"unknown", 8, page, 404},
  };
  for (const auto& c : cases) EXPECT_EQ(replay(c.id, c.extra).status, c.status) << c.name;
  onIoThread([] {});
  EXPECT_TRUE(replays.calls.empty()) << "nothing refused reached the tunnel";

  replays.answer = {Replays::Outcome::notLive, 0};
  EXPECT_EQ(replay(3, page).status, 503);
}

TEST_F(InspectorService, EventsStreamEachNewAndUpdatedRequest) {
  auto conn = connectTo("127.0.0.1", port());
  ASSERT_TRUE(conn);
  ASSERT_TRUE(conn->send("GET /api/events HTTP/1.1\r\nHost: " + host() + "\r\n\r\n"));
  const auto head = conn->readUntil("retry: 2000\n\n");
  ASSERT_TRUE(head);
  EXPECT_NE(head->find("Content-Type: text/event-stream"), std::string::npos) << *head;
  capture(5, "x", false, false);
  const auto first = conn->readUntil("\n\n");
  ASSERT_TRUE(first);
  EXPECT_TRUE(first->starts_with("event: request\ndata: {\"id\":5,")) << *first;
  EXPECT_NE(first->find(R"("status":null)"), std::string::npos) << "announced as it started: " << *first;
  const auto second = conn->readUntil("\n\n");
  ASSERT_TRUE(second);
  EXPECT_NE(second->find(R"("status":200)"), std::string::npos) << "its response head came: " << *second;
}

TEST_F(InspectorService, ThePageIsServedWithItsNonceAndNoPlaceholderLeft) {
  const Reply page = get("/");
  EXPECT_EQ(page.status, 200);
  EXPECT_NE(page.head.find("Content-Security-Policy: default-src 'none'; script-src 'nonce-"), std::string::npos);
  EXPECT_EQ(page.body.find("{{"), std::string::npos);
  EXPECT_NE(page.body.find("<script nonce=\""), std::string::npos);
  EXPECT_EQ(csrfToken().size(), 32u);
}

TEST_F(InspectorService, MetricsAreServedAsText) {
  capture(1, "abc");
  const Reply metrics = get("/metrics");
  EXPECT_EQ(metrics.status, 200);
  EXPECT_NE(metrics.head.find("Content-Type: text/plain; version=0.0.4"), std::string::npos);
  EXPECT_NE(metrics.body.find("\nquillmoor_gateway_inspector_entries 1\n"), std::string::npos) << metrics.body;
}

class InspectorWithToken : public InspectorService {
 protected:
  void SetUp() override { start("t0ken-of-the-inspector"); }
};

TEST_F(InspectorWithToken, EveryCallNeedsTheTokenAsBearerOrThroughTheLoginCookie) {
  capture(1, "abc");
  EXPECT_EQ(get("/api/requests").status, 401);
  EXPECT_EQ(get("/metrics").status, 401);
  EXPECT_EQ(get("/api/events").status, 401);
  const Reply loginForm = get("/");
  EXPECT_EQ(loginForm.status, 200);
  EXPECT_NE(loginForm.body.find("action=\"/login\""), std::string::npos);
  EXPECT_EQ(loginForm.body.find("csrf-token"), std::string::npos) << "the page itself needs the token";
  EXPECT_EQ(get("/api/requests", "Authorization: Bearer t0ken-of-the-inspector\r\n").status, 200);

  auto login = [&](const std::string& form) {
    return ask("POST /login HTTP/1.1\r\nHost: " + host() + "\r\nOrigin: http://" + host() +
               "\r\nContent-Type: application/x-www-form-urlencoded\r\nContent-Length: " + std::to_string(form.size()) +
               "\r\n\r\n" + form);
  };
  EXPECT_EQ(login("token=wrong").status, 403);
  const Reply signedIn = login("token=t0ken-of-the-inspector");
  ASSERT_EQ(signedIn.status, 303) << signedIn.head;
  const std::size_t at = signedIn.head.find("Set-Cookie: quillmoor_inspect=");
  ASSERT_NE(at, std::string::npos) << signedIn.head;
  const std::string cookie = signedIn.head.substr(at + 12, signedIn.head.find(';', at) - at - 12);
  EXPECT_EQ(cookie.find("t0ken"), std::string::npos) << "the cookie is not the token";
  EXPECT_NE(signedIn.head.find("HttpOnly; SameSite=Strict"), std::string::npos);
  EXPECT_EQ(get("/api/requests", "Cookie: " + cookie + "\r\n").status, 200);
  EXPECT_NE(get("/", "Cookie: " + cookie + "\r\n").body.find("csrf-token"), std::string::npos);
}

// A guesser gets the allowance of wrong tokens a minute from its address, as Bearer or on the
// form; past it every token from there, the right one too, is answered 429 with the wait,
// while another address and a page already signed in go on.
TEST_F(InspectorWithToken, WrongTokensPastTheAllowanceGet429ForThatAddressAlone) {
  onIoThread([&] { events.subscribe(counters); });
  const std::string token = "t0ken-of-the-inspector";
  auto login = [&](const std::string& form) {
    return ask("POST /login HTTP/1.1\r\nHost: " + host() +
               "\r\nContent-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
               std::to_string(form.size()) + "\r\n\r\n" + form);
  };
  const Reply signedIn = login("token=" + token);
  ASSERT_EQ(signedIn.status, 303);
  const std::size_t at = signedIn.head.find("quillmoor_inspect=");
  const std::string cookie = "Cookie: " + signedIn.head.substr(at, signedIn.head.find(';', at) - at) + "\r\n";

  for (std::size_t i = 0; i < FailedTokens::maxFailures; ++i) {
    if (i % 2 == 0)
      EXPECT_EQ(get("/api/requests", "Authorization: Bearer guess-" + std::to_string(i) + "\r\n").status, 401) << i;
    else
      EXPECT_EQ(login("token=guess-" + std::to_string(i)).status, 403) << i;
  }
  const auto retryAfter = [](const Reply& reply) {
    const std::size_t field = reply.head.find("\r\nRetry-After: ");
    return field == std::string::npos ? -1 : std::stoi(reply.head.substr(field + 15));
  };
  const Reply bearer = get("/api/requests", "Authorization: Bearer " + token + "\r\n");
  EXPECT_EQ(bearer.status, 429) << "the right token is not even weighed now";
  EXPECT_GT(retryAfter(bearer), 55) << bearer.head;
  EXPECT_LE(retryAfter(bearer), 60) << bearer.head;
  const Reply form = login("token=" + token);
  EXPECT_EQ(form.status, 429);
  EXPECT_GT(retryAfter(form), 0) << form.head;
  EXPECT_NE(form.body.find("try again in"), std::string::npos) << form.body;

  EXPECT_EQ(ask("GET /api/requests HTTP/1.1\r\nHost: " + host() + "\r\nAuthorization: Bearer " + token + "\r\n\r\n",
                "127.0.0.2")
                .status,
            200)
      << "another address";
  EXPECT_EQ(get("/api/requests", cookie).status, 200) << "a page signed in before is no guess";
  EXPECT_EQ(get("/api/requests").status, 401) << "nor is a request without a token";

  std::uint64_t refused = 0, waiting = 0;
  onIoThread([&] {
    refused = counters.refusals(Refusal::inspectorTokenRefused);
    waiting = counters.refusals(Refusal::inspectorTokenWaiting);
  });
  EXPECT_EQ(refused, FailedTokens::maxFailures);
  EXPECT_EQ(waiting, 2u);
}

}  // namespace

namespace {

using namespace inspector_testing;

// Listening pages are bounded, a quarter of them from one address, and one that goes frees
// its place at once, long before the next heartbeat would have found it gone.
TEST_F(InspectorService, ListenersAreBoundedPerAddressAndInAllAndALeavingOneFreesItsPlaceAtOnce) {
  const InspectorLimits limits;
  const std::string ask = "GET /api/events HTTP/1.1\r\nHost: " + host() + "\r\n\r\n";
  const auto listen = [&](const std::string& from, Millis limit = defaultWait) -> std::optional<Conn> {
    auto conn = connectFrom(from, "127.0.0.1", port());
    if (!conn || !conn->send(ask) || !conn->readUntil("retry: 2000\n\n", limit)) return std::nullopt;
    return conn;
  };
  std::vector<Conn> listening;
  for (std::size_t i = 0; i < limits.maxEventStreamsPerAddress; ++i) {
    auto conn = listen("127.0.0.1");
    ASSERT_TRUE(conn) << i;
    listening.push_back(std::move(*conn));
  }
  EXPECT_EQ(this->ask(ask, "127.0.0.1").status, 503) << "the address has its share";
  for (int address = 2; listening.size() < limits.maxEventStreams; ++address) {
    auto conn = listen("127.0.0." + std::to_string(address));
    ASSERT_TRUE(conn) << address;
    listening.push_back(std::move(*conn));
  }
  EXPECT_EQ(this->ask(ask, "127.0.0.99").status, 503) << "every place is taken";
  listening.front().close();
  EXPECT_TRUE(eventually([&] { return listen("127.0.0.1", 500ms).has_value(); }, 3s));
}

// One address holds at most its share of the inspector's connections, so the owner's page
// still loads while someone holds the rest open.
TEST_F(InspectorService, OneAddressHoldsAtMostItsShareOfTheConnections) {
  onIoThread([&] { events.subscribe(counters); });
  std::vector<Conn> held;  // silent: each keeps its place while its head is awaited
  for (std::size_t i = 0; i < InspectorLimits{}.maxConnectionsPerAddress; ++i) {
    auto conn = connectFrom("127.0.0.3", "127.0.0.1", port());
    ASSERT_TRUE(conn) << i;
    held.push_back(std::move(*conn));
  }
  auto newcomer = connectFrom("127.0.0.3", "127.0.0.1", port());
  ASSERT_TRUE(newcomer);
  EXPECT_TRUE(newcomer->waitClosed(2s)) << "closed at once, with nothing said";
  EXPECT_EQ(get("/api/requests").status, 200) << "another address is served";
  std::uint64_t refused = 0;
  onIoThread([&] { refused = counters.refusals(Refusal::inspectorAddressFull); });
  EXPECT_EQ(refused, 1u);

  held.front().close();
  EXPECT_TRUE(eventually([&] { return ask("GET /api/requests HTTP/1.1\r\nHost: " + host() + "\r\n\r\n", "127.0.0.3")
                                          .status == 200; },
                         3s))
      << "a place given back is free again";
}

}  // namespace
