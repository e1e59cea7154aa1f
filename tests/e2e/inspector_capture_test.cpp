// What the real gateway's inspector captures of requests of every framing, relayed through a
// scripted tunnel client: each one in the API with its fields, heads and bodies.
#include <regex>
#include <thread>

#include "gateway/inspect/request_json.hpp"
#include "tests/e2e/gateway_fixture.hpp"

namespace {

using namespace gateway_testing;
using quillmoor::gateway::base64;
using quillmoor::gateway::jsonString;

// The first label is the name SetUp registers and the tunnel value the API checks expect. The
// literal header list in the first test spells this host out too, so they change together.
const std::string host = "app.localhost";

// Plays both ends of a tunnel against one gateway process: openStream pairs a visitor with a data
// connection, exchange passes a request and its answer between them, and api and ended read back
// what was recorded. GoogleTest builds a new fixture for each test, so each has its own gateway
// and its request ids start at 1.
class InspectorCapture : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure in SetUp keeps the test body from running, so the tests can rely on a
    // started gateway and a registered tunnel.
    ASSERT_TRUE(gateway.started()) << gateway.log();
    ASSERT_GT(gateway.inspectPort, 0);
    auto registered = registeredControl(gateway, "app");
    ASSERT_TRUE(registered);
    control = std::move(*registered);
  }

  // A visitor's first request, taken by the scripted client on a data connection of its own.
  std::pair<Conn, Conn> openStream(const std::string& request) {
    // The visitor must send before the control line is read, because the gateway announces a
    // stream only once a request needs one.
    auto visitor = connectTo("127.0.0.1", gateway.httpPort);
    EXPECT_TRUE(visitor && visitor->send(request));
    std::smatch open;
    // A missing line becomes an empty string, which fails the match below. The string needs a name
    // because the match results point into it.
    const std::string line = control.readLine().value_or("");
    EXPECT_TRUE(std::regex_match(line, open, std::regex("OPEN ([0-9a-f]{32})\n"))) << line;
    // Data connections go to the same port as the control connection. The DATA line with the id
    // from OPEN ties this one to the waiting visitor.
    auto data = connectTo("127.0.0.1", gateway.controlPort);
    EXPECT_TRUE(data && data->send("DATA " + open[1].str() + "\n"));
    return {std::move(*visitor), std::move(*data)};
  }

  // The request reaches the scripted client as the gateway forwards it; its answer reaches
  // the visitor unchanged.
  static void exchange(Conn& visitor, Conn& data, const std::string& request, const std::string& response,
                       bool sendRequest = true) {
    // False for the first request on a connection, which openStream has already sent; sending it
    // again would put a second request on the stream.
    if (sendRequest) {
      ASSERT_TRUE(visitor.send(request));
    }
    // The forwarded bytes differ from the visitor's by the headers the gateway adds. Reading
    // exactly that many leaves the data connection at the start of the next request.
    const std::string sent = forwarded(request);
    EXPECT_EQ(data.readExactly(sent.size()), sent);
    ASSERT_TRUE(data.send(response));
    // Reads by length and not to the end of the connection, so it can stay open for more. For HEAD
    // this is the head alone, whatever its Content-Length says.
    EXPECT_EQ(visitor.readExactly(response.size()), response);
  }

  std::string api(const std::string& path) {
    // A failed request gives an empty body, so a search in it finds nothing and a polling caller
    // just tries again.
    return publicRequest(gateway.inspectPort, getRequest(inspectorHost(), path)).value_or(HttpResponse{}).body;
  }

  std::string inspectorHost() const { return "127.0.0.1:" + std::to_string(gateway.inspectPort); }

  // POST .../replay as the inspector's page sends it: its Origin and the CSRF token it carries.
  std::string replayRequest(int id, std::string csrf = {}) {
    // With no token given, the current one is taken from the page. A token passed in, such as the
    // wrong one in the replay test, is sent as it is.
    if (csrf.empty()) {
      std::smatch token;
      const std::string page = api("/");
      // The raw string needs its own delimiter because the pattern itself contains a parenthesis
      // followed by a quote, which would end a plain one.
      if (std::regex_search(page, token, std::regex(R"re(name="csrf-token" content="([0-9a-f]{32})")re")))
        csrf = token[1];
    }
    return "POST /api/requests/" + std::to_string(id) + "/replay HTTP/1.1\r\nHost: " + inspectorHost() +
           "\r\nOrigin: http://" + inspectorHost() + "\r\nX-CSRF-Token: " + csrf + "\r\nContent-Length: 0\r\n\r\n";
  }

  // The detail of request `id` once its exchange is over (its duration is set then).
  std::string ended(int id) {
    std::string detail;
    // Both conditions are needed: an empty or error answer has no null duration either, and would
    // pass for a finished request without the check on its start.
    eventually([&] { return (detail = api("/api/requests/" + std::to_string(id))).find("\"durationMs\":null") ==
                            std::string::npos && detail.starts_with("{\"id\""); });
    return detail;
  }

  GatewayProcess gateway{{"--half-closed-timeout", "30"}};
  // Declared after the gateway, so it is destroyed first and the control connection closes while
  // the gateway process still exists.
  Conn control;
};

// The value must already be JSON text. There are no spaces, to match the API's compact output, and
// an empty value gives just the name and colon, for checking which field comes next.
std::string field(const std::string& name, const std::string& json) { return "\"" + name + "\":" + json; }

TEST_F(InspectorCapture, RequestsOfEveryFramingShowWithTheirFieldsAndBodies) {
  // 22 bytes long, the Content-Length that the header check after the loop expects.
  const std::string json = R"({"event":"push","n":1})";
  // The expected bodies are the decoded ones: the chunks of 5 and 6 bytes make the 11 of "hello
  // world", without the chunk extension or the trailer.
  const struct {
    std::string name, request, response;
    int status;
    std::string requestBody, responseBody;
  } cases[] = {
      {"GET", getRequest(host, "/get?x=1"), "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", 200, "", "hello"},
      {"POST with a JSON body",
       "POST /hook HTTP/1.1\r\nHost: " + host + "\r\nContent-Type: application/json\r\nContent-Length: " +
           std::to_string(json.size()) + "\r\n\r\n" + json,
       "HTTP/1.1 201 Created\r\nContent-Type: application/json\r\nContent-Length: 11\r\n\r\n{\"ok\":true}", 201, json,
       "{\"ok\":true}"},
      {"a chunked response, kept decoded", getRequest(host, "/chunked"),
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5;ext=1\r\nhello\r\n6\r\n world\r\n0\r\nX-Trailer: t\r\n\r\n",
       200, "", "hello world"},
      {"HEAD", "HEAD /head HTTP/1.1\r\nHost: " + host + "\r\n\r\n",
       "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n", 200, "", ""},
      {"204", "DELETE /thing HTTP/1.1\r\nHost: " + host + "\r\n\r\n", "HTTP/1.1 204 No Content\r\n\r\n", 204, "", ""},
  };
  // Each case makes one entry in a new gateway, so counting along gives the entry's id.
  int id = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ++id;
    auto [visitor, data] = openStream(c.request);
    exchange(visitor, data, c.request, c.response, false);
    const std::string detail = ended(id);
    std::smatch line;
    // For the GET case this yields "GET" and "/get?x=1", so the recorded path is expected to keep
    // its query string.
    std::regex_search(c.request, line, std::regex("^(\\S+) (\\S+) "));
    EXPECT_NE(detail.find(field("method", jsonString(line[1].str()))), std::string::npos) << detail;
    EXPECT_NE(detail.find(field("path", jsonString(line[2].str()))), std::string::npos) << detail;
    // Checks adjacency as well: the tunnel's name must be followed directly by the method.
    EXPECT_NE(detail.find(field("tunnel", "\"app\"") + "," + field("method", "")), std::string::npos) << detail;
    EXPECT_NE(detail.find(field("host", jsonString(host))), std::string::npos) << detail;
    EXPECT_NE(detail.find(field("status", std::to_string(c.status))), std::string::npos) << detail;
    EXPECT_NE(detail.find(field("requestBody", jsonString(base64(c.requestBody)))), std::string::npos) << detail;
    EXPECT_NE(detail.find(field("responseBody", jsonString(base64(c.responseBody)))), std::string::npos) << detail;
    EXPECT_NE(detail.find(field("requestBytes", std::to_string(forwarded(c.request).size()))), std::string::npos)
        << "head and body as sent to the tunnel: " << detail;
    // Counts the bytes on the wire, head, chunk framing and trailer included, unlike the decoded
    // body above.
    EXPECT_NE(detail.find(field("responseBytes", std::to_string(c.response.size()))), std::string::npos) << detail;
    EXPECT_NE(detail.find(R"("requestBodyCut":false,"responseBodyCut":false)"), std::string::npos) << detail;
    EXPECT_NE(detail.find(R"("replayOf":null)"), std::string::npos) << detail;
    EXPECT_TRUE(std::regex_search(detail, std::regex(R"("startedAt":"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z")")))
        << detail;
  }
  // The visitor's headers in their order, the gateway's X-Forwarded-* not among them.
  const std::string post = ended(2);
  EXPECT_NE(post.find(R"("requestHeaders":[["Host","app.localhost"],["Content-Type","application/json"],)"
                      R"(["Content-Length","22"]])"),
            std::string::npos)
      << post;
  EXPECT_NE(post.find(R"("responseHeaders":[["Content-Type","application/json"],["Content-Length","11"]])"),
            std::string::npos)
      << post;
  // The list: newest first.
  const std::string list = api("/api/requests");
  // The list must be a single line, since the dot in these patterns does not match a line break.
  EXPECT_TRUE(std::regex_search(list, std::regex(R"(^\{"requests":\[\{"id":5,.*\{"id":4,.*\{"id":3,.*\{"id":2,.*\{"id":1,)")))
      << list;
  EXPECT_EQ(api("/api/requests?tunnel=other"), R"({"requests":[]})");
}

TEST_F(InspectorCapture, ThreeRequestsOnOneConnectionAreThreeEntries) {
  const std::string first = getRequest(host, "/one");
  auto [visitor, data] = openStream(first);
  exchange(visitor, data, first, "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\none", false);
  // Sent on the same two connections: no new OPEN is read. Each answer is read whole before the
  // next request goes out, so the ids follow this order.
  exchange(visitor, data, getRequest(host, "/two"), "HTTP/1.1 404 Not Found\r\nContent-Length: 3\r\n\r\ntwo");
  exchange(visitor, data, getRequest(host, "/three"), "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nthree");
  const struct {
    int id;
    std::string path, status, body;
  } expected[] = {{1, "/one", "200", "one"}, {2, "/two", "404", "two"}, {3, "/three", "200", "three"}};
  for (const auto& e : expected) {
    const std::string detail = ended(e.id);
    EXPECT_NE(detail.find(field("path", jsonString(e.path)) + "," + field("status", e.status)), std::string::npos)
        << detail;
    EXPECT_NE(detail.find(field("responseBody", jsonString(base64(e.body)))), std::string::npos) << detail;
  }
}

TEST_F(InspectorCapture, AnUpgradeShowsItsSwitchAndThenTheBytesAreTheVisitorsOwn) {
  const std::string request = getRequest(host, "/socket", "Connection: Upgrade\r\nUpgrade: echo\r\n");
  auto [visitor, data] = openStream(request);
  exchange(visitor, data, request, "HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\nUpgrade: echo\r\n\r\n",
           false);
  // Raw bytes now, both ways; none of them is taken for a request or a body.
  ASSERT_TRUE(visitor.send("GET /not-a-request HTTP/1.1\r\n\r\n"));
  // All 31 bytes arrive as sent, with no forwarding headers added to what looks like a request
  // head.
  EXPECT_EQ(data.readExactly(31), "GET /not-a-request HTTP/1.1\r\n\r\n");
  ASSERT_TRUE(data.send("raw"));
  EXPECT_EQ(visitor.readExactly(3), "raw");
  std::string detail;
  // Polls for the status and not through ended, which waits for a duration, while both connections
  // are still open here.
  EXPECT_TRUE(eventually([&] { return (detail = api("/api/requests/1")).find(field("status", "101")) != std::string::npos; }))
      << detail;
  EXPECT_NE(detail.find(field("path", "\"/socket\"")), std::string::npos) << detail;
  EXPECT_EQ(api("/api/requests/2").find("\"id\":2"), std::string::npos) << "the raw bytes made no entry";
}

// The page carries the CSRF token a replay must send back, with the page's own Origin.
TEST_F(InspectorCapture, AReplayReachesTheLocalServerAgainAsANewEntry) {
  const std::string body = R"({"event":"push"})";
  const std::string request = "POST /hook HTTP/1.1\r\nHost: " + host + "\r\nContent-Length: " +
                              std::to_string(body.size()) + "\r\n\r\n" + body;
  {
    // The block closes both connections before the replay, which therefore cannot reuse this
    // stream.
    auto [visitor, data] = openStream(request);
    exchange(visitor, data, request, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", false);
  }
  ended(1);
  const auto started = publicRequest(gateway.inspectPort, replayRequest(1));
  ASSERT_TRUE(started);
  // The answer arrives before the test has read the OPEN line, so a replay is accepted without
  // waiting for the tunnel's response.
  EXPECT_EQ(started->status, 202) << started->head << started->body;
  std::smatch id;
  ASSERT_TRUE(std::regex_match(started->body, id, std::regex(R"(\{"id":(\d+)\})"))) << started->body;

  // The tunnel is asked for a new stream and gets the request as it went the first time.
  std::smatch open;
  const std::string line = control.readLine().value_or("");
  ASSERT_TRUE(std::regex_match(line, open, std::regex("OPEN ([0-9a-f]{32})\n"))) << line;
  auto data = connectTo("127.0.0.1", gateway.controlPort);
  ASSERT_TRUE(data && data->send("DATA " + open[1].str() + "\n"));
  const std::string sent = forwarded(request);
  EXPECT_EQ(data->readExactly(sent.size()), sent);
  // Status and body differ from the first answer, so the checks below cannot pass on a copy of
  // entry 1.
  ASSERT_TRUE(data->send("HTTP/1.1 202 Accepted\r\nContent-Length: 5\r\n\r\nagain"));
  const std::string detail = ended(std::stoi(id[1]));
  EXPECT_NE(detail.find(field("replayOf", "1")), std::string::npos) << detail;
  EXPECT_NE(detail.find(field("status", "202")), std::string::npos) << detail;
  EXPECT_NE(detail.find(field("responseBody", jsonString(base64("again")))), std::string::npos) << detail;

  // Without the page's token, nothing is sent.
  EXPECT_EQ(publicRequest(gateway.inspectPort, replayRequest(1, "00")).value_or(HttpResponse{}).status, 403);
  // No line is the expected result, so the wait is kept short.
  EXPECT_FALSE(control.readLine(300ms)) << "no stream was opened for it";
}

// The whole way: the real client and a local server behind it, which sees the request twice.
TEST_F(InspectorCapture, AReplayThroughTheRealClientReachesTheLocalServerAgain) {
  LocalServer local;
  Process client(binaryPath("quillmoor-tunnel"),
                 {"-gateway", gateway.controlAddress(), "-subdomain", "real", local.portText()});
  // The visitor's request must wait for this, or there may be no tunnel named "real" yet.
  ASSERT_TRUE(client.waitStdout("Online")) << client.out() << client.err();
  const auto echoed = publicRequest(gateway.httpPort, "POST /echo HTTP/1.1\r\nHost: real.localhost\r\n"
                                                      "Content-Length: 11\r\nConnection: close\r\n\r\nhello again");
  ASSERT_TRUE(echoed);
  EXPECT_EQ(echoed->body, "hello again");
  ended(1);
  const auto started = publicRequest(gateway.inspectPort, replayRequest(1));
  ASSERT_TRUE(started);
  EXPECT_EQ(started->body, R"({"id":2})") << started->head;
  // The replay runs after its 202 has been returned, so the second request may take a moment to
  // arrive.
  EXPECT_TRUE(eventually([&] { return local.requests() == 2; })) << local.requests();
  const std::string detail = ended(2);
  EXPECT_NE(detail.find(field("replayOf", "1")), std::string::npos) << detail;
  EXPECT_NE(detail.find(field("responseBody", jsonString(base64("hello again")))), std::string::npos) << detail;
}

TEST_F(InspectorCapture, ABodyLongerThanWhatIsKeptIsCutAndCannotBeReplayed) {
  // 4,464 bytes more than the 65,536 that are kept.
  const std::string body = patternBytes(70'000, 3);
  const std::string request = "PUT /upload HTTP/1.1\r\nHost: " + host + "\r\nContent-Length: 70000\r\n\r\n" + body;
  auto [visitor, data] = openStream(request);
  // The tunnel still receives all 70,000 bytes; only the recorded copy is cut.
  exchange(visitor, data, request, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", false);
  const std::string detail = ended(1);
  EXPECT_NE(detail.find(R"("requestBodyCut":true,"responseBodyCut":false)"), std::string::npos);
  EXPECT_NE(detail.find(field("requestBody", jsonString(base64(body.substr(0, 65536))))), std::string::npos)
      << "the first 64 KiB are kept";
  // The page's valid token is sent, so the 409 comes from the cut body and not from the token
  // check.
  const auto refused = publicRequest(gateway.inspectPort, replayRequest(1));
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 409) << refused->body;
}

// Bodies of known length through the real client with the capture on: each arrives whole with
// the next message right behind it on the same connection, the inspector shows the first
// 64 KiB and whether the body was longer, and every byte count is the whole body's. Exactly
// the limit is not cut, one byte more is; the large one is spliced past its first 64 KiB.
TEST_F(InspectorCapture, LargeBodiesArriveWholeAndShowTheirFirst64KiBWithExactCounts) {
  LocalServer local;
  Process client(binaryPath("quillmoor-tunnel"),
                 {"-gateway", gateway.controlAddress(), "-subdomain", "real", local.portText()});
  ASSERT_TRUE(client.waitStdout("Online")) << client.out() << client.err();
  const std::string realHost = "real.localhost";
  const auto okHead = [](std::size_t length) {
    return "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: " + std::to_string(length) +
           "\r\n\r\n";
  };
  const auto shown = [](const std::string& body) { return jsonString(base64(body.substr(0, 65536))); };
  auto visitor = connectTo("127.0.0.1", gateway.httpPort);
  ASSERT_TRUE(visitor);
  const struct {
    std::size_t size;
    bool cut;
  } cases[] = {{65536, false}, {65537, true}, {(4 << 20) + 3, true}};
  std::uint64_t bytesIn = 0, bytesOut = 0;
  int id = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    const std::string size = std::to_string(c.size);
    const std::string download = getRequest(realHost, "/big?size=" + size);
    const std::string body = patternBytes(c.size, 11);
    const std::string uploadHead =
        "POST /echo HTTP/1.1\r\nHost: " + realHost + "\r\nContent-Length: " + size + "\r\n\r\n";
    const std::string hello = getRequest(realHost, "/hello");
    // Sent at once, so each request waits right behind the body before it; read meanwhile,
    // or the answers would fill the buffers while the upload is still going.
    std::thread send([&] { visitor->send(download + uploadHead + body + hello); });
    const std::string downloaded = PatternBytes(7).next(c.size);
    const std::string expected = okHead(c.size) + downloaded + okHead(c.size) + body + okHead(27) +
                                 "hello from the local server";
    const auto got = visitor->readExactly(expected.size(), 20000ms);
    send.join();
    ASSERT_TRUE(got);
    ASSERT_TRUE(*got == expected) << "the three answers whole and in order";

    const struct {
      std::string line, request, response, requestBody, responseBody;
      bool requestCut, responseCut;
    } entries[] = {
        {"GET real.localhost /big?size=" + size, forwarded(download), okHead(c.size) + downloaded, "", downloaded,
         false, c.cut},
        {"POST real.localhost /echo", forwarded(uploadHead) + body, okHead(c.size) + body, body, body, c.cut, c.cut},
        {"GET real.localhost /hello", forwarded(hello), okHead(27) + "hello from the local server", "",
         "hello from the local server", false, false},
    };
    for (const auto& e : entries) {
      const std::string detail = ended(++id);
      EXPECT_NE(detail.find(field("requestBody", shown(e.requestBody))), std::string::npos) << id;
      EXPECT_NE(detail.find(field("responseBody", shown(e.responseBody))), std::string::npos) << id;
      EXPECT_NE(detail.find(field("requestBytes", std::to_string(e.request.size())) + "," +
                            field("responseBytes", std::to_string(e.response.size()))),
                std::string::npos)
          << id << ": " << detail.substr(0, 600);
      EXPECT_NE(detail.find(std::string(R"("requestBodyCut":)") + (e.requestCut ? "true" : "false") +
                            R"(,"responseBodyCut":)" + (e.responseCut ? "true" : "false")),
                std::string::npos)
          << id;
      EXPECT_TRUE(gateway.process().waitStderr("Request " + std::to_string(id) + ": " + e.line + " -> 200, " +
                                                std::to_string(e.request.size()) + " bytes in, " +
                                                std::to_string(e.response.size()) + " bytes out, "))
          << "the access log line of request " << id;
      bytesIn += e.request.size();
      bytesOut += e.response.size();
    }
  }
  // The stream's totals, counted once it has ended.
  visitor->shutdownWrite();
  EXPECT_TRUE(visitor->waitClosed(5000ms));
  std::string metrics;
  EXPECT_TRUE(eventually([&] {
    metrics = api("/metrics");
    return metrics.find("quillmoor_gateway_bytes_total{direction=\"in\"} " + std::to_string(bytesIn) + "\n") !=
               std::string::npos &&
           metrics.find("quillmoor_gateway_bytes_total{direction=\"out\"} " + std::to_string(bytesOut) + "\n") !=
               std::string::npos;
  })) << bytesIn << " in, " << bytesOut << " out: " << metrics;
}

}  // namespace
