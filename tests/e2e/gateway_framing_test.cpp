// Requests one by one on the public path: each framed, routed by its own Host and given the
// gateway's X-Forwarded-* fields, ambiguous ones refused before they reach a tunnel, and the
// stream ended as soon as the visitor's last request is answered.
#include <regex>
#include <thread>

#include "tests/e2e/gateway_fixture.hpp"

namespace {

using namespace gateway_testing;
using Clock = std::chrono::steady_clock;

class Framing : public ::testing::Test {
 protected:
  // A half-closed limit far beyond every wait here, so only framing can end a stream in time.
  void SetUp() override {
    gateway = std::make_unique<GatewayProcess>(std::vector<std::string>{"--half-closed-timeout", "30"});
    ASSERT_TRUE(gateway->started()) << gateway->log();
    control = registerTunnel("app");
  }

  Conn registerTunnel(const std::string& name) {
    auto conn = connectTo("127.0.0.1", gateway->controlPort);
    EXPECT_TRUE(conn);
    conn->send("REGISTER " + name + "\n");
    EXPECT_EQ(conn->readLine(), "SUCCESS " + name + "\n");
    return std::move(*conn);
  }

  // The OPEN notice on `on`, or empty when none comes within the limit.
  static std::string nextOpen(Conn& on, Millis limit = defaultWait) {
    const auto line = on.readLine(limit);
    std::smatch match;
    if (!line || !std::regex_match(*line, match, std::regex("OPEN ([0-9a-f]{32})\n"))) return {};
    return match[1];
  }

  // A visitor that sent `bytes`, and the scripted client's data connection for its stream.
  std::pair<Conn, Conn> openStream(const std::string& bytes) {
    auto visitor = connectTo("127.0.0.1", gateway->httpPort);
    EXPECT_TRUE(visitor);
    visitor->send(bytes);
    const std::string id = nextOpen(control);
    EXPECT_FALSE(id.empty());
    auto data = connectTo("127.0.0.1", gateway->controlPort);
    EXPECT_TRUE(data);
    data->send("DATA " + id + "\n");
    return {std::move(*visitor), std::move(*data)};
  }

  std::unique_ptr<GatewayProcess> gateway;
  Conn control;
};

const std::string host = "app.localhost";

// The shapes of request smuggling, each once as the first request of a connection (then no
// stream is even opened) and once behind a request that goes through (then the first is
// answered, the shape gets 400, and the tunnel never sees a byte of it).
TEST_F(Framing, AmbiguousRequestsGet400AndNoByteOfThemReachesTheTunnel) {
  const std::string start = "POST /smuggle HTTP/1.1\r\nHost: " + host + "\r\n";
  const std::string hidden = "GET /hidden HTTP/1.1\r\nHost: " + host + "\r\n\r\n";
  struct Case {
    const char* name;
    std::string request;
  };
  const Case cases[] = {
      {"CL.TE", start + "Content-Length: 4\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n" + hidden},
      {"TE.CL", start + "Transfer-Encoding: chunked\r\nContent-Length: 60\r\n\r\n0\r\n\r\n" + hidden},
      {"two Content-Lengths", start + "Content-Length: 0\r\nContent-Length: 49\r\n\r\n" + hidden},
      {"a Transfer-Encoding other than a final chunked", start + "Transfer-Encoding: chunked, identity\r\n\r\n0\r\n\r\n" + hidden},
      {"a bare CR", start + "X-A: a\rTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n" + hidden},
      {"obs-fold", start + "X-A: a\r\n Transfer-Encoding: chunked\r\n\r\n0\r\n\r\n" + hidden},
      {"a NUL", start + std::string("X-A: a\0b\r\n", 10) + "\r\n" + hidden},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto refused = publicRequest(gateway->httpPort, c.request);
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 400) << refused->head;
    EXPECT_TRUE(nextOpen(control, 200ms).empty()) << "no stream was opened for it";

    const std::string first = getRequest(host, "/first");
    auto [visitor, data] = openStream(first + c.request);
    ASSERT_TRUE(data.valid());
    EXPECT_EQ(data.readExactly(forwarded(first).size()), forwarded(first));
    data.send("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
    EXPECT_EQ(readResponse(visitor).value_or(HttpResponse{}).body, "ok");
    const auto after = readResponse(visitor);
    ASSERT_TRUE(after);
    EXPECT_EQ(after->status, 400);
    EXPECT_TRUE(data.waitClosed(2000ms));
    EXPECT_EQ(data.readToEnd(100ms).value_or(""), "") << "no byte of the refused request went to the tunnel";
  }
}

// GET, POST with a JSON body, a chunked response with extensions and trailers, HEAD, 204
// and 304, all on one kept-alive connection and one stream; each request has its forged
// X-Forwarded-* replaced. The visitor's end then ends the stream at once.
TEST_F(Framing, KeptAliveRequestsAreFramedOneByOneAndTheStreamEndsWithTheLast) {
  const std::string json = R"({"event":"paid","amount":12})";
  const std::string forged = "X-Forwarded-For: 10.6.6.6\r\nX-Forwarded-Host: evil.example\r\n";
  struct Exchange {
    const char* name;
    std::string request;
    std::string response;
  };
  const Exchange exchanges[] = {
      {"GET", getRequest(host, "/a", forged), "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\none"},
      {"POST JSON",
       "POST /hook HTTP/1.1\r\nHost: " + host + "\r\nContent-Type: application/json\r\nContent-Length: " +
           std::to_string(json.size()) + "\r\n" + forged + "\r\n" + json,
       "HTTP/1.1 201 Created\r\nContent-Length: 0\r\n\r\n"},
      {"chunked both ways",
       "POST /up HTTP/1.1\r\nHost: " + host + "\r\nTransfer-Encoding: chunked\r\n\r\n3;x=y\r\nabc\r\n0\r\nT: 1\r\n\r\n",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n4;ext\r\nwxyz\r\n0\r\nTrailer: done\r\n\r\n"},
      {"HEAD", "HEAD /big HTTP/1.1\r\nHost: " + host + "\r\n\r\n", "HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n"},
      {"204", getRequest(host, "/none"), "HTTP/1.1 204 No Content\r\n\r\n"},
      {"304", getRequest(host, "/cached"), "HTTP/1.1 304 Not Modified\r\nContent-Length: 5000\r\n\r\n"},
  };
  std::string all;
  for (const auto& e : exchanges) all += e.request;
  // All sent at once: the gateway must find each request's end in the stream of bytes.
  auto [visitor, data] = openStream(all);
  ASSERT_TRUE(data.valid());
  for (const auto& e : exchanges) {
    SCOPED_TRACE(e.name);
    std::string expected = forwarded(std::regex_replace(e.request, std::regex("X-Forwarded-[A-Za-z]+: [^\r]*\r\n"), ""));
    EXPECT_EQ(data.readExactly(expected.size()), expected);
    data.send(e.response);
    EXPECT_EQ(visitor.readExactly(e.response.size()), e.response);
  }
  const auto ended = Clock::now();
  visitor.shutdownWrite();
  EXPECT_TRUE(data.waitClosed(2000ms)) << "the stream ends once the last request is answered";
  EXPECT_LT(Clock::now() - ended, 2000ms);
  EXPECT_TRUE(visitor.waitClosed(2000ms));
  EXPECT_TRUE(gateway->process().waitStderr("Request 6: GET app.localhost /cached -> 304")) << gateway->log();
  EXPECT_EQ(gateway->log().find("(cut off)"), std::string::npos) << gateway->log();
}

// Heads that arrive a piece at a time, in either direction, go on whole: the gateway reads
// each piece onto the ones before it until the head is complete.
TEST_F(Framing, HeadsThatArriveInPiecesAreRelayedWhole) {
  const std::string first = getRequest(host, "/first");
  const std::string second = getRequest(host, "/second");
  const std::string responses[] = {"HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 5\r\n\r\nfirst",
                                   "HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\nsecond"};
  auto [visitor, data] = openStream(first);
  ASSERT_TRUE(data.valid());
  EXPECT_EQ(data.readExactly(forwarded(first).size()), forwarded(first));
  // The first response head in three pieces, the last one cut inside its blank line.
  const std::string& one = responses[0];
  const std::size_t blank = one.find("\r\n\r\n");
  for (const auto& piece : {one.substr(0, 9), one.substr(9, blank + 3 - 9), one.substr(blank + 3)}) {
    data.send(piece);
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(visitor.readExactly(one.size()), one);
  // The second, on the same kept-alive stream, its request and its response in two.
  visitor.send(second.substr(0, 10));
  std::this_thread::sleep_for(50ms);
  visitor.send(second.substr(10));
  EXPECT_EQ(data.readExactly(forwarded(second).size()), forwarded(second));
  data.send(responses[1].substr(0, 20));
  std::this_thread::sleep_for(50ms);
  data.send(responses[1].substr(20));
  EXPECT_EQ(visitor.readExactly(responses[1].size()), responses[1]);
  EXPECT_EQ(gateway->log().find("(cut off)"), std::string::npos) << gateway->log();
}

// Bulk bodies of known length move spliced, bounded at the body's end: the request and
// the response behind each bulk body arrive whole and framed on the same stream.
TEST_F(Framing, ABulkBodyIsFollowedByTheNextMessageIntact) {
  const std::string body = patternBytes(3 << 20, 5);
  const std::string upload = "POST /upload HTTP/1.1\r\nHost: " + host + "\r\nContent-Length: " +
                             std::to_string(body.size()) + "\r\n\r\n";
  const std::string next = getRequest(host, "/next");
  auto [visitor, data] = openStream(upload + body + next);
  ASSERT_TRUE(data.valid());
  const std::string sent = forwarded(upload) + body + forwarded(next);
  const auto arrived = data.readExactly(sent.size(), 20000ms);
  ASSERT_TRUE(arrived);
  EXPECT_TRUE(*arrived == sent) << "the upload and the request behind it, each forwarded";
  const std::string download = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n";
  const std::string small = "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nnext";
  std::thread respond([&, &data = data] { data.send(download + body + small); });
  const auto got = visitor.readExactly(download.size() + body.size() + small.size(), 20000ms);
  respond.join();
  ASSERT_TRUE(got);
  EXPECT_TRUE(*got == download + body + small) << "both responses whole, in order";
  visitor.shutdownWrite();
  EXPECT_TRUE(data.waitClosed(2000ms));
}

// Connection: close from either side ends the stream once that exchange is over.
TEST_F(Framing, ConnectionCloseEndsTheStreamAfterItsExchange) {
  struct Case {
    const char* name;
    std::string request;
    std::string response;
  };
  const Case cases[] = {
      {"the visitor's", getRequest(host, "/", "Connection: close\r\n"), "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"},
      {"the local server's", getRequest(host, "/"), "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 2\r\n\r\nok"},
      {"HTTP/1.0", "GET / HTTP/1.0\r\nHost: " + host + "\r\n\r\n", "HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\nok"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [visitor, data] = openStream(c.request);
    ASSERT_TRUE(data.valid());
    EXPECT_EQ(data.readExactly(forwarded(c.request).size()), forwarded(c.request));
    data.send(c.response);
    EXPECT_EQ(visitor.readToEnd(2000ms), c.response) << "the visitor sees the response, then the end";
    EXPECT_TRUE(data.waitClosed(2000ms));
  }
}

// A later request on the connection names another tunnel, or none: 421 once the earlier
// request is answered, then the end; neither tunnel sees it.
TEST_F(Framing, ALaterRequestForAnotherHostGets421AndTheConnectionCloses) {
  Conn other = registerTunnel("other");
  for (const std::string& elsewhere : {std::string("other.localhost"), std::string("nobody.localhost")}) {
    SCOPED_TRACE(elsewhere);
    const std::string first = getRequest(host, "/mine");
    auto [visitor, data] = openStream(first + getRequest(elsewhere, "/theirs"));
    ASSERT_TRUE(data.valid());
    EXPECT_EQ(data.readExactly(forwarded(first).size()), forwarded(first));
    data.send("HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nmine");
    EXPECT_EQ(readResponse(visitor).value_or(HttpResponse{}).body, "mine");
    const auto misdirected = readResponse(visitor);
    ASSERT_TRUE(misdirected);
    EXPECT_EQ(misdirected->status, 421);
    EXPECT_NE(misdirected->head.find("421 Misdirected Request"), std::string::npos);
    EXPECT_TRUE(visitor.waitClosed(2000ms));
    EXPECT_TRUE(data.waitClosed(2000ms));
    EXPECT_EQ(data.readToEnd(100ms).value_or(""), "");
    EXPECT_TRUE(nextOpen(other, 200ms).empty()) << "the other tunnel was not asked";
  }
}

// An upgrade answered with 101 makes the connection raw bytes both ways; one answered
// otherwise leaves it HTTP, and the next request is framed as before.
TEST_F(Framing, AnUpgradeIsRawOnlyAfterA101) {
  const std::string upgrade = getRequest(host, "/ws", "Upgrade: websocket\r\nConnection: Upgrade\r\n");
  {
    auto [visitor, data] = openStream(upgrade);
    ASSERT_TRUE(data.valid());
    EXPECT_EQ(data.readExactly(forwarded(upgrade).size()), forwarded(upgrade));
    const std::string switching = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n";
    data.send(switching + "\x81\x02hi");
    EXPECT_EQ(visitor.readExactly(switching.size() + 4), switching + "\x81\x02hi");
    const std::string notHttp = "GET / HTTP/1.1\r\nHost: other.localhost\r\n\r\n\x81\x03raw";
    visitor.send(notHttp);
    EXPECT_EQ(data.readExactly(notHttp.size()), notHttp) << "raw bytes pass as they are";
  }
  {
    const std::string next = getRequest(host, "/after");
    auto [visitor, data] = openStream(upgrade + next);
    ASSERT_TRUE(data.valid());
    EXPECT_EQ(data.readExactly(forwarded(upgrade).size()), forwarded(upgrade));
    const std::string declined = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nno";
    data.send(declined);
    EXPECT_EQ(visitor.readExactly(declined.size()), declined);
    EXPECT_EQ(data.readExactly(forwarded(next).size()), forwarded(next)) << "still HTTP: the next request is framed";
  }
}

// The inspector's replay sends the captured request through the tunnel again as a stream of
// its own, reported like any other with replayOf; its forwarded fields are the original's.
TEST_F(Framing, AReplaySendsTheCapturedRequestAgainThroughTheTunnel) {
  ASSERT_GT(gateway->inspectPort, 0);
  const std::string inspector = "127.0.0.1:" + std::to_string(gateway->inspectPort);
  const std::string json = R"({"event":"paid"})";  // sent in two chunks, of 5 and 11 (b) bytes
  const std::string request = "POST /hook HTTP/1.1\r\nHost: " + host + "\r\nContent-Type: application/json\r\n"
                              "Transfer-Encoding: chunked\r\n\r\n5\r\n{\"eve\r\nb\r\n" + json.substr(5) + "\r\n0\r\n\r\n";
  {
    auto [visitor, data] = openStream(request);
    ASSERT_TRUE(data.valid());
    EXPECT_EQ(data.readExactly(forwarded(request).size()), forwarded(request));
    data.send("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
    EXPECT_EQ(readResponse(visitor).value_or(HttpResponse{}).body, "ok");
  }
  const auto page = publicRequest(gateway->inspectPort, getRequest(inspector, "/", "Connection: close\r\n"));
  ASSERT_TRUE(page);
  std::smatch csrf;
  ASSERT_TRUE(std::regex_search(page->body, csrf, std::regex("name=\"csrf-token\" content=\"([0-9a-f]+)\"")));
  const auto started = publicRequest(gateway->inspectPort,
                                     "POST /api/requests/1/replay HTTP/1.1\r\nHost: " + inspector + "\r\nOrigin: http://" +
                                         inspector + "\r\nX-CSRF-Token: " + std::string(csrf[1]) +
                                         "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  ASSERT_TRUE(started);
  ASSERT_EQ(started->status, 202) << started->body;
  EXPECT_EQ(started->body, R"({"id":2})");

  const std::string id = nextOpen(control);
  ASSERT_FALSE(id.empty()) << "the replay opens a stream of its own";
  auto data = connectTo("127.0.0.1", gateway->controlPort);
  ASSERT_TRUE(data);
  data->send("DATA " + id + "\n");
  const std::string head = forwarded(request.substr(0, request.find("\r\n\r\n") + 4));
  EXPECT_EQ(data->readExactly(head.size()), head) << "the head as it was sent the first time";
  const auto size = data->readLine();
  ASSERT_TRUE(size);
  EXPECT_EQ(data->readExactly(std::stoul(*size, nullptr, 16) + 2), json + "\r\n") << "the body whole, chunked again";
  EXPECT_EQ(data->readExactly(5), "0\r\n\r\n");
  data->send("HTTP/1.1 202 Accepted\r\nContent-Length: 5\r\n\r\nagain");
  EXPECT_TRUE(data->waitClosed(2000ms)) << "the replay's stream ends with its one response";
  EXPECT_TRUE(gateway->process().waitStderr("Request 2: POST app.localhost /hook -> 202")) << gateway->log();

  const auto entry = publicRequest(gateway->inspectPort, getRequest(inspector, "/api/requests/2", "Connection: close\r\n"));
  ASSERT_TRUE(entry);
  EXPECT_NE(entry->body.find(R"("replayOf":1)"), std::string::npos) << entry->body;
  EXPECT_NE(entry->body.find(R"("status":202)"), std::string::npos) << entry->body;
}

// Behind a balancer that the gateway trusts (PROXY protocol), X-Forwarded-For is the
// visitor's chain with the PROXY header's address appended; without it, the peer alone.
TEST(FramingBehindABalancer, XForwardedForExtendsTheChainOnlyWhenTheSenderIsTrusted) {
  for (const bool trusted : {true, false}) {
    SCOPED_TRACE(trusted ? "--proxy-protocol" : "no balancer");
    GatewayProcess gateway(trusted ? std::vector<std::string>{"--proxy-protocol", "--half-closed-timeout", "30"}
                                   : std::vector<std::string>{"--half-closed-timeout", "30"});
    ASSERT_TRUE(gateway.started()) << gateway.log();
    // Behind a balancer every connection, the control port's too, starts with a PROXY header.
    const auto viaBalancer = [&](int port) { return trusted ? "PROXY TCP4 127.0.0.1 127.0.0.1 40001 " + std::to_string(port) + "\r\n" : std::string(); };
    auto control = connectTo("127.0.0.1", gateway.controlPort);
    ASSERT_TRUE(control);
    control->send(viaBalancer(gateway.controlPort) + "REGISTER app\n");
    ASSERT_EQ(control->readLine(), "SUCCESS app\n") << gateway.log();
    auto visitor = connectTo("127.0.0.1", gateway.httpPort);
    ASSERT_TRUE(visitor);
    const std::string request = getRequest(host, "/", "X-Forwarded-For: 10.0.0.1\r\nX-Forwarded-Proto: https\r\n");
    visitor->send((trusted ? "PROXY TCP4 203.0.113.9 127.0.0.1 40000 80\r\n" : "") + request);
    const auto line = control->readLine();
    ASSERT_TRUE(line && line->starts_with("OPEN ")) << gateway.log();
    auto data = connectTo("127.0.0.1", gateway.controlPort);
    ASSERT_TRUE(data);
    data->send(viaBalancer(gateway.controlPort) + "DATA " + line->substr(5));
    const std::string expected =
        getRequest(host, "/").substr(0, getRequest(host, "/").size() - 2) + "X-Forwarded-For: " +
        (trusted ? "10.0.0.1, 203.0.113.9" : "127.0.0.1") + "\r\nX-Forwarded-Proto: http\r\nX-Forwarded-Host: " + host +
        "\r\n\r\n";
    EXPECT_EQ(data->readExactly(expected.size()), expected);
  }
}

}  // namespace
