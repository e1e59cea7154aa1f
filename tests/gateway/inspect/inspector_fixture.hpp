#pragma once
// The inspector's service on a loopback port of its own, run on a thread of the test, and fed
// request events as the public path reports them; a test talks to it over real connections.
#include <future>
#include <optional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>

#include "gateway/inspect/inspector.hpp"
#include "tests/support/support.hpp"

namespace inspector_testing {

using namespace quillmoor;
using namespace quillmoor::gateway;
using namespace testing_support;

// One request and its response as the public path reports them.
struct Exchange {
  std::uint64_t id = 0;
  std::string method = "POST", target = "/hook";
  HeaderLines requestHeaders;  // Host and Content-Length come first by themselves
  std::string requestBody;
  bool requestCut = false;
  int status = 200;
  HeaderLines responseHeaders = {{"Content-Length", "2"}};
  std::string responseBody = "ok";
  bool ended = true;  // false: the exchange is still under way
  std::optional<std::uint64_t> replayOf;
};

// Reports the exchange to the store; on the io_context's thread.
inline void report(CaptureStore& store, const Exchange& e) {
  RequestStarted r;
  r.id = e.id;
  r.tunnel = "app";
  r.method = e.method;
  r.host = "app.localhost:8080";
  r.target = e.target;
  r.visitor = "127.0.0.1:5555";
  r.startedAt = std::chrono::system_clock::now();
  r.replayOf = e.replayOf;
  r.headers = {{"Host", "app.localhost:8080"}, {"Content-Length", std::to_string(e.requestBody.size())}};
  r.headers.insert(r.headers.end(), e.requestHeaders.begin(), e.requestHeaders.end());
  r.head = e.method + " " + e.target + " HTTP/1.1\r\n";
  for (const auto& [name, value] : r.headers) r.head += name + ": " + value + "\r\n";
  r.head += "X-Forwarded-For: 127.0.0.1\r\n\r\n";
  store.requestStarted(r);
  if (!e.requestBody.empty() || e.requestCut) store.bodyBytes({e.id, false, e.requestBody, e.requestCut});
  store.responseStarted({e.id, e.status, "", e.responseHeaders});
  if (!e.responseBody.empty()) store.bodyBytes({e.id, true, e.responseBody, false});
  RequestEnded end;
  end.id = e.id;
  end.status = e.status;
  end.duration = std::chrono::microseconds(2500);
  end.requestBytes = r.head.size() + e.requestBody.size();
  end.responseBytes = 100 + e.responseBody.size();
  end.replayOf = e.replayOf;
  if (e.ended) store.requestEnded(end);
}

// Records what the inspector asked to send again; answers as told, and with `store` set, the
// new request is reported as the public path would (answered 200, as its original).
class RecordedReplays final : public Replays {
 public:
  asio::awaitable<Started> replay(std::string tunnel, std::string request, std::uint64_t replayOf) override {
    calls.push_back({std::move(tunnel), std::move(request), replayOf});
    if (store && answer.outcome == Outcome::started) {
      Exchange again;
      again.id = answer.id;
      again.replayOf = replayOf;
      if (const CapturedRequest* original = store->find(replayOf)) {
        again.method = original->method;
        again.target = original->target;
        again.requestBody = original->requestBody;
      }
      report(*store, again);
      co_return Started{answer.outcome, answer.id++};
    }
    co_return answer;
  }
  CaptureStore* store = nullptr;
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

  // Bodies are kept to `bodyBytes`, small by default so a test can cut one.
  void start(std::string token, std::size_t bodyBytes = 16) {
    store.emplace(CaptureLimits{10, 1 << 20, bodyBytes});
    inspector = std::make_unique<Inspector>(std::move(token), *store, counters, &replays, events);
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

  // A POST /hook with this body as the public path reports it, over unless `ended` is false.
  void capture(std::uint64_t id, std::string body, bool cut = false, bool ended = true) {
    Exchange e;
    e.id = id;
    e.requestBody = std::move(body);
    e.requestCut = cut;
    e.ended = ended;
    capture(e);
  }
  void capture(const Exchange& e) {
    onIoThread([&] { report(*store, e); });
  }

  struct Reply {
    int status = 0;
    std::string head, body;
  };
  // One request on a new connection, from `from` (another loopback address stands for
  // another peer) or the default source.
  Reply ask(const std::string& request, const std::string& from = {}) {
    Reply reply;
    auto conn = connectFrom(from, "127.0.0.1", port());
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
  std::optional<CaptureStore> store;
  RecordedReplays replays;
  std::unique_ptr<Inspector> inspector;
  std::thread runner;
};

}  // namespace inspector_testing
