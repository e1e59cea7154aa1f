// The inspector's service over a real loopback connection, fed request events directly as
// the public path reports them: the API, the live events, and replays with their guards.
#include "gateway/inspect/inspector.hpp"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>

#include "tests/support/support.hpp"

namespace {

using namespace quillmoor;
using namespace quillmoor::gateway;
using namespace testing_support;

// Records what the inspector asked to send again; answers as told.
class RecordedReplays final : public Replays {
 public:
  asio::awaitable<Started> replay(std::string tunnel, std::string request, std::uint64_t replayOf) override {
    calls.push_back({std::move(tunnel), std::move(request), replayOf});
    co_return answer;
  }
  struct Call {
    std::string tunnel, request;
    std::uint64_t replayOf;
  };
  std::vector<Call> calls;
  Started answer{Outcome::started, 99};
};

class InspectorService : public ::testing::Test {
 protected:
  void SetUp() override { start(""); }

  void start(std::string token) {
    inspector = std::make_unique<Inspector>(std::move(token), store, counters, &replays, events);
    inspector->listening("127.0.0.1", port());
    asio::co_spawn(io, acceptLoop(), asio::detached);
    runner = std::thread([this] { io.run(); });
  }
  // Every task ends once its connection is closed, so the io_context runs out of work and
  // no frame outlives the inspector it refers to.
  void TearDown() override {
    asio::post(io, [this] {
      acceptor.close();
      inspector->connections().endAll();
    });
    runner.join();
  }

  std::uint16_t port() const { return acceptor.local_endpoint().port(); }
  std::string host() const { return "127.0.0.1:" + std::to_string(port()); }

  asio::awaitable<void> acceptLoop() {
    for (;;) {
      tcp::endpoint peer;
      auto [ec, socket] = co_await acceptor.async_accept(peer, nothrow);
      if (ec) co_return;
      asio::co_spawn(io, inspector->handle(arrivalOf(std::move(socket), peer)), asio::detached);
    }
  }

  // Runs `change` on the io_context's thread, as the public path would report, and waits for it.
  void onIoThread(std::function<void()> change) {
    std::promise<void> done;
    asio::post(io, [&] {
      change();
      done.set_value();
    });
    done.get_future().wait();
  }

  // One request as the public path reports it, its exchange over unless `ended` is false.
  void capture(std::uint64_t id, std::string body, bool cut = false, bool ended = true) {
    onIoThread([&] {
      RequestStarted r;
      r.id = id;
      r.tunnel = "app";
      r.method = "POST";
      r.host = "app.localhost:8080";
      r.target = "/hook";
      r.visitor = "127.0.0.1:5555";
      r.headers = {{"Host", "app.localhost:8080"}, {"Content-Length", std::to_string(body.size())}};
      r.head = "POST /hook HTTP/1.1\r\nHost: app.localhost:8080\r\nContent-Length: " + std::to_string(body.size()) +
               "\r\nX-Forwarded-For: 127.0.0.1\r\n\r\n";
      store.requestStarted(r);
      store.bodyBytes({id, false, body, cut});
      store.responseStarted({id, 200, "OK", {{"Content-Length", "2"}}});
      store.bodyBytes({id, true, "ok", false});
      RequestEnded end;
      end.id = id;
      end.status = 200;
      end.duration = std::chrono::microseconds(2500);
      if (ended) store.requestEnded(end);
    });
  }

  struct Reply {
    int status = 0;
    std::string head, body;
  };
  Reply ask(const std::string& request) {
    Reply reply;
    auto conn = connectTo("127.0.0.1", port());
    if (!conn || !conn->send(request)) return reply;
    const auto all = conn->readToEnd();
    if (!all) return reply;
    const std::size_t end = all->find("\r\n\r\n");
    reply.head = all->substr(0, end);
    reply.body = end == std::string::npos ? "" : all->substr(end + 4);
    if (all->size() > 12) reply.status = std::stoi(all->substr(9, 3));
    return reply;
  }
  Reply get(const std::string& path, const std::string& extra = {}) {
    return ask("GET " + path + " HTTP/1.1\r\nHost: " + host() + "\r\n" + extra + "\r\n");
  }
  Reply replay(std::uint64_t id, const std::string& extra) {
    return ask("POST /api/requests/" + std::to_string(id) + "/replay HTTP/1.1\r\nHost: " + host() +
               "\r\nContent-Length: 0\r\n" + extra + "\r\n");
  }
  // The CSRF token the page carries.
  std::string csrfToken() {
    const std::string page = get("/").body;
    const std::string marker = "name=\"csrf-token\" content=\"";
    const std::size_t at = page.find(marker);
    return at == std::string::npos ? "" : page.substr(at + marker.size(), 32);
  }
  std::string fromPage() { return "Origin: http://" + host() + "\r\nX-CSRF-Token: " + csrfToken() + "\r\n"; }

  asio::io_context io{1};
  tcp::acceptor acceptor{io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
  EventFanOut events;
  Counters counters;
  CaptureStore store{{10, 1 << 20, 16}};
  RecordedReplays replays;
  std::unique_ptr<Inspector> inspector;
  std::thread runner;
};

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

}  // namespace
