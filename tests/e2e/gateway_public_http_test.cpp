// Public requests through the gateway binary to a scripted client: routing, the
// OPEN/DATA pairing, the relay and the gateway's own error pages.
#include <future>
#include <regex>

#include "tests/e2e/gateway_fixture.hpp"

namespace {

using namespace gateway_testing;

// Each test runs its own gateway process and plays both of its peers: visitors on the HTTP port,
// and the tunnel client that registers the name app on the control port. A visitor's request
// surfaces as an OPEN notice on the control connection; answering it with DATA and the same stream
// id on a new connection pairs the two, and bytes are then relayed both ways. Tests therefore go
// in the order visit, nextOpen, dataConnection, and keep the control connection open, since
// closing it takes the tunnel offline.
class PublicHttp : public ::testing::Test {
 protected:
  // The gateway gets its arguments at construction, so a derived fixture has to pass its flags
  // here; by SetUp it is too late.
  explicit PublicHttp(std::vector<std::string> gatewayArgs = {}) : gateway(std::move(gatewayArgs)) {}

  void SetUp() override {
    ASSERT_TRUE(gateway.started()) << gateway.log();
    auto conn = connectTo("127.0.0.1", gateway.controlPort);
    ASSERT_TRUE(conn);
    conn->send("REGISTER app\n");
    // Waiting for the reply puts the registration before the first visitor, whose request would
    // otherwise get the 404 for a name that is not online.
    ASSERT_EQ(conn->readLine(), "SUCCESS app\n");
    control = std::move(*conn);
  }

  // The stream id of the next OPEN notice.
  std::string nextOpen(Millis limit = defaultWait) {
    const auto line = control.readLine(limit);
    std::smatch match;
    // The whole line must match, newline included. A timeout, another notice or a malformed id
    // gives an empty string, which callers check with empty().
    if (!line || !std::regex_match(*line, match, std::regex("OPEN ([0-9a-f]{32})\n"))) return {};
    return match[1];
  }

  Conn dataConnection(const std::string& streamId) {
    auto data = connectTo("127.0.0.1", gateway.controlPort);
    EXPECT_TRUE(data);
    data->send("DATA " + streamId + "\n");
    return std::move(*data);
  }

  // Returns once the request is sent, without waiting for an answer, so that the test can act as
  // the client while the visitor waits.
  Conn visit(const std::string& request) {
    auto visitor = connectTo("127.0.0.1", gateway.httpPort);
    EXPECT_TRUE(visitor);
    visitor->send(request);
    return std::move(*visitor);
  }

  // Declared before the control connection, so the gateway object is destroyed after it.
  GatewayProcess gateway;
  Conn control;
};

TEST_F(PublicHttp, TheRequestReachesTheClientWithOnlyTheForwardedFieldsAddedAndTheResponseComesBack) {
  // The capital in App and the port must not hinder routing to app, and the odd spelling and
  // spacing of the second field must survive the relay byte for byte.
  const std::string request =
      "POST /path?q=1 HTTP/1.1\r\nHost: App.localhost:" + std::to_string(gateway.httpPort) +
      "\r\nx-odd-CASE:  kept as sent \r\nContent-Length: 4\r\n\r\nbody";
  Conn visitor = visit(request);
  const std::string id = nextOpen();
  ASSERT_FALSE(id.empty());
  Conn data = dataConnection(id);
  const std::string sent = forwarded(request);
  EXPECT_EQ(data.readExactly(sent.size()), sent);

  const std::string response = "HTTP/1.1 201 Created\r\nContent-Length: 2\r\n\r\nok";
  data.send(response);
  EXPECT_EQ(visitor.readExactly(response.size()), response);
  data.close();
  EXPECT_TRUE(visitor.waitClosed()) << "the stream ends with the response direction";
  // The totals are logged when the stream ends, so the test waits for them before it searches the
  // log. They also cover what readExactly leaves unseen, surplus bytes after the expected ones;
  // the response here counts as 45 bytes out.
  EXPECT_TRUE(gateway.process().waitStderr("bytes out"));
  EXPECT_NE(gateway.log().find(std::to_string(sent.size()) + " bytes in, " + std::to_string(response.size()) + " bytes out"),
            std::string::npos)
      << gateway.log();
}

// A client that follows the protocol to the letter ends the stream as soon as its request
// direction ends; the gateway keeps that direction open until the response is over.
TEST_F(PublicHttp, AVisitorThatHalfClosesGetsTheWholeResponseFromAClientThatEndsWithTheRequest) {
  Conn visitor = visit("GET / HTTP/1.1\r\nHost: app.localhost\r\n\r\n");
  const std::string id = nextOpen();
  visitor.shutdownWrite();  // before the data connection comes: the visitor still waits
  Conn data = dataConnection(id);
  ASSERT_TRUE(data.readUntil("\r\n\r\n"));
  // There is no Content-Length, so only the end of the connection marks the end of this body, and
  // a stream ended early would show up as a short read.
  const std::string response = "HTTP/1.1 200 OK\r\n\r\n" + patternBytes(256 * 1024, 4);
  // If the half-close were passed on, this client would close without responding and the
  // comparison below would fail. Silence for 500 ms means the direction is still open.
  if (data.waitClosed(500ms)) {
    data.close();  // the request direction ended, so this client ends the stream
  } else {
    data.send(response);
    data.close();
  }
  const auto got = visitor.readToEnd();
  ASSERT_TRUE(got);
  // Compared inside EXPECT_TRUE so that a failure prints the two sizes instead of 256 KiB of
  // content.
  EXPECT_TRUE(*got == response) << got->size() << " bytes of " << response.size();
}

TEST_F(PublicHttp, RoutingRefusalsAreTheGatewaysOwnPages) {
  struct Case {
    const char* name;
    std::string request;
    int status;
    std::string bodyPart;
  };
  // Every case must be refused before a tunnel is involved, including those that name the
  // registered host. The 17000 byte field alone exceeds the default head limit of 16 * 1024 =
  // 16384 bytes.
  const Case cases[] = {
      {"unknown subdomain", getRequest("nope.localhost:8080", "/"), 404, "No tunnel is online at nope.localhost:8080."},
      {"bare domain", getRequest("localhost", "/"), 404, "No tunnel is online at localhost."},
      {"other domain", getRequest("app.example.com", "/"), 404, "example.com"},
      {"host with markup characters", getRequest("x&lt.localhost", "/"), 400, "Host header is malformed"},
      {"missing host", "GET / HTTP/1.1\r\n\r\n", 400, "the Host header is missing"},
      {"two hosts", "GET / HTTP/1.1\r\nHost: app.localhost\r\nHost: app.localhost\r\n\r\n", 400, "more than once"},
      {"target names another host", "GET http://other.localhost/ HTTP/1.1\r\nHost: app.localhost\r\n\r\n", 400,
       "different hosts"},
      {"huge head", "GET / HTTP/1.1\r\nHost: app.localhost\r\nX: " + std::string(17000, 'x') + "\r\n\r\n", 431,
       "larger than 16 KiB"},
      {"not http", "SSH-2.0-OpenSSH\r\n\r\n", 400, "malformed"},
  };
  for (const auto& c : cases) {
    const auto response = publicRequest(gateway.httpPort, c.request);
    ASSERT_TRUE(response) << c.name;
    EXPECT_EQ(response->status, c.status) << c.name;
    EXPECT_NE(response->body.find(c.bodyPart), std::string::npos) << c.name << "\n" << response->body;
  }
  EXPECT_FALSE(control.readLine(100ms)) << "none of them reached the tunnel";
}

TEST_F(PublicHttp, WaitingRequestsGet502WhenTheTunnelGoes) {
  Conn first = visit(getRequest("app.localhost", "/1"));
  Conn second = visit(getRequest("app.localhost", "/2"));
  // Both notices are read before the control connection closes, so both requests are known to be
  // waiting; one arriving later would get 404 instead of 502.
  ASSERT_FALSE(nextOpen().empty());
  ASSERT_FALSE(nextOpen().empty());
  control.close();
  for (Conn* visitor : {&first, &second}) {
    const auto response = readResponse(*visitor);
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status, 502);
    EXPECT_NE(response->body.find("went offline"), std::string::npos);
  }
  EXPECT_TRUE(gateway.process().waitStderr("Tunnel gone: app"));
  EXPECT_EQ(publicRequest(gateway.httpPort, getRequest("app.localhost", "/"))->status, 404);
}

TEST_F(PublicHttp, AStreamIdPairsOnlyOnce) {
  Conn visitor = visit(getRequest("app.localhost", "/"));
  const std::string id = nextOpen();
  Conn data = dataConnection(id);
  // Reading the head proves that the first pairing is complete, so the second DATA cannot win a
  // race for the id.
  ASSERT_TRUE(data.readUntil("\r\n\r\n"));
  Conn again = dataConnection(id);
  EXPECT_TRUE(again.waitClosed(2000ms));
  // An orderly end without bytes reads as an empty string; the "?" makes a failed read differ from
  // it.
  EXPECT_EQ(again.readToEnd(100ms).value_or("?"), "");
}

TEST_F(PublicHttp, AStreamClosedWithoutAResponseGets502) {
  Conn visitor = visit(getRequest("app.localhost", "/"));
  Conn data = dataConnection(nextOpen());
  ASSERT_TRUE(data.readUntil("\r\n\r\n"));
  data.close();
  const auto response = readResponse(visitor);
  ASSERT_TRUE(response);
  EXPECT_EQ(response->status, 502);
  EXPECT_NE(response->body.find("closed the stream without a response"), std::string::npos);
}

// The limits at their edges, with values small enough to reach.
class PublicHttpLimits : public PublicHttp {
 protected:
  // The one-second pairing timeout holds for every test of this fixture, so the steps between a
  // visit and its data connection must fit within it.
  PublicHttpLimits()
      : PublicHttp({"--max-waiting-streams", "2", "--max-head-bytes", "256", "--pairing-timeout", "1"}) {}
};

TEST_F(PublicHttpLimits, NoDataConnectionWithinThePairingTimeoutGets504) {
  const auto start = std::chrono::steady_clock::now();
  Conn visitor = visit(getRequest("app.localhost", "/"));
  const std::string id = nextOpen();
  ASSERT_FALSE(id.empty());
  const auto response = readResponse(visitor);
  ASSERT_TRUE(response);
  EXPECT_EQ(response->status, 504);
  EXPECT_NE(response->body.find("The tunnel client for app.localhost did not answer within 1 second, most often because "
                                "the local server it forwards to is not running or is overloaded. The terminal running "
                                "the tunnel client shows the reason."),
            std::string::npos)
      << response->body;
  const auto waited = std::chrono::steady_clock::now() - start;
  // The clock started before the visit, so a full second should have passed; the bounds leave 50
  // ms for timer differences and ample time for a slow machine.
  EXPECT_GE(waited, 950ms);
  EXPECT_LT(waited, 4000ms);

  Conn late = dataConnection(id);
  EXPECT_TRUE(late.waitClosed(2000ms)) << "a data connection after the time limit is unknown";
}

TEST_F(PublicHttpLimits, WaitingRequestsBeyondTheLimitGet503UntilOneIsTaken) {
  Conn first = visit(getRequest("app.localhost", "/1"));
  Conn second = visit(getRequest("app.localhost", "/2"));
  // Reading both notices shows that the two places are taken before the third request comes, and
  // leaves the control connection empty for the silence check below.
  const std::string firstId = nextOpen();
  ASSERT_FALSE(firstId.empty());
  ASSERT_FALSE(nextOpen().empty());

  const auto refused = publicRequest(gateway.httpPort, getRequest("app.localhost", "/3"));
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 503);
  EXPECT_NE(refused->body.find("Too many requests are waiting"), std::string::npos);
  EXPECT_FALSE(control.readLine(100ms)) << "the refused request was not announced";

  Conn data = dataConnection(firstId);
  ASSERT_TRUE(data.readUntil("\r\n\r\n"));
  Conn fourth = visit(getRequest("app.localhost", "/4"));
  EXPECT_FALSE(nextOpen().empty()) << "a taken request frees its place";
}

// A reset is a visitor gone, unlike a half-close: its place is free at once and its
// stream is dropped when the data connection comes.
TEST_F(PublicHttpLimits, AVisitorResettingWhileItWaitsFreesItsPlaceAndItsStreamIsDropped) {
  Conn first = visit(getRequest("app.localhost", "/1"));
  Conn second = visit(getRequest("app.localhost", "/2"));
  // The ids are matched to visitors by order of arrival; the request read on secondId at the end
  // confirms the match.
  const std::string firstId = nextOpen();
  const std::string secondId = nextOpen();
  ASSERT_FALSE(firstId.empty());
  ASSERT_FALSE(secondId.empty());
  second.shutdownWrite();  // an orderly end of the request: it goes on waiting
  first.resetClose();
  // The log line shows that the reset was noticed; without this wait the third request could
  // arrive while both places are still taken and get 503.
  ASSERT_TRUE(gateway.process().waitStderr("reset by the visitor before the tunnel took it", 2000ms)) << gateway.log();

  Conn third = visit(getRequest("app.localhost", "/3"));
  EXPECT_FALSE(nextOpen(500ms).empty()) << "the reset visitor's place is free well before the pairing timeout";
  Conn late = dataConnection(firstId);
  EXPECT_TRUE(late.waitClosed(500ms));
  EXPECT_EQ(late.readToEnd(100ms).value_or("?"), "") << "no byte of the gone visitor's request is sent";

  Conn data = dataConnection(secondId);
  EXPECT_EQ(data.readUntil("\r\n\r\n"), forwarded(getRequest("app.localhost", "/2")));
  data.send("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
  data.close();
  EXPECT_EQ(readResponse(second).value_or(HttpResponse{}).body, "ok") << "the half-closed visitor got its answer";
}

TEST_F(PublicHttpLimits, AHeadOfExactlyTheLimitPassesAndOneByteMoreGets431) {
  const std::string start = "GET / HTTP/1.1\r\nHost: app.localhost\r\nX-Pad: ";
  const std::string end = "\r\n\r\n";
  // The limit includes the blank line that ends the head: 44 bytes of start, 208 of padding and 4
  // of end make 256. The head over the limit has 209 of padding.
  const std::string atLimit = start + std::string(256 - start.size() - end.size(), 'p') + end;
  ASSERT_EQ(atLimit.size(), 256u);

  // Sent in one piece with the first head, to show that bytes behind a head do not count towards
  // its limit and are relayed as a request of their own.
  const std::string next = getRequest("app.localhost", "/behind-the-head");
  Conn visitor = visit(atLimit + next);
  Conn data = dataConnection(nextOpen());
  const std::string sent = forwarded(atLimit) + forwarded(next);
  EXPECT_EQ(data.readExactly(sent.size()), sent);

  const std::string overLimit = start + std::string(257 - start.size() - end.size(), 'p') + end;
  const auto refused = publicRequest(gateway.httpPort, overLimit);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 431);
  EXPECT_NE(refused->body.find("larger than 256 bytes"), std::string::npos) << refused->body;
}

}  // namespace
