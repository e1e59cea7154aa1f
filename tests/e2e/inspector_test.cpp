// The request inspector of the real gateway binary: where it may listen, what a taken
// default port does, and the guards in front of its API.
#include <sys/socket.h>

#include "gateway/inspect/inspector.hpp"
#include "tests/e2e/gateway_fixture.hpp"

namespace {

using namespace gateway_testing;
using quillmoor::gateway::InspectorLimits;

// One request, read to its end, on a new connection; from `from` (another loopback address
// stands for another peer) or the default source.
std::optional<HttpResponse> inspectorRequest(int port, const std::string& request, const std::string& from = {}) {
  auto conn = connectFrom(from, "127.0.0.1", port);
  if (!conn || !conn->send(request)) return std::nullopt;
  return readResponse(*conn);
}

int statusOf(const std::optional<HttpResponse>& response) { return response ? response->status : 0; }

TEST(InspectorStart, OffLoopbackWithoutATokenIsAnOptionError) {
  // Port 0 lets the system pick free ports, so a port in use cannot be what stops this start.
  Process gateway(binaryPath("quillmoor-gateway"),
                  {"--control-port", "0", "--http-port", "0", "--auth-port", "0", "--inspect", "0.0.0.0:0"});
  // Exit code 2 marks an error in the options; a listener that cannot be opened exits with 1, as
  // the next test shows.
  EXPECT_EQ(gateway.waitExit(), 2);
  EXPECT_NE(gateway.err().find("--inspect on 0.0.0.0:0, not a loopback address, needs --inspect-token"),
            std::string::npos)
      << gateway.err();
}

// The default port is the behaviour under test, so these hold 4040 themselves (ctest runs
// them apart from the run command's tests, which use it too).
TEST(InspectorStart, ATakenDefaultPortMeansNoInspectorButAGivenOneStopsTheStart) {
  // Optional so that it can be built inside the try block and still hold the port until the test
  // ends, for both processes below.
  std::optional<Listener> taken;
  try {
    taken.emplace("127.0.0.1", 16, 4040);
  } catch (const std::runtime_error&) {
    GTEST_SKIP() << "127.0.0.1:4040 is held by something else";
  }
  TempDir dir;
  // No --inspect is given, so the gateway tries its default address.
  Process byDefault(binaryPath("quillmoor-gateway"), {"--control-port", "0", "--http-port", "0", "--auth-port", "0",
                                                      "--ports-file", dir.file("ports")});
  EXPECT_TRUE(byDefault.waitStderr("Request inspector not started: 127.0.0.1:4040 is in use")) << byDefault.err();
  std::optional<quillmoor::support::ListeningPorts> ports;
  // The file may not be there yet when the message appears, so it is polled; the last value read
  // stays in ports for the checks below.
  ASSERT_TRUE(eventually([&] { return (ports = quillmoor::support::readPortsFile(dir.file("ports"))).has_value(); }));
  // Port 0 in the file stands for an inspector that is not listening, while the HTTP port is a
  // real one.
  EXPECT_EQ(ports->port("inspect"), 0) << readFile(dir.file("ports"));
  EXPECT_GT(ports->port("http"), 0);
  EXPECT_FALSE(byDefault.waitExit(0ms)) << "it runs on without its inspector";

  Process given(binaryPath("quillmoor-gateway"),
                {"--control-port", "0", "--http-port", "0", "--auth-port", "0", "--inspect", "127.0.0.1:4040"});
  // The options are valid this time, but an address asked for by name must be had, so the start
  // fails with 1.
  EXPECT_EQ(given.waitExit(), 1);
  EXPECT_NE(given.err().find("cannot listen for the request inspector on 127.0.0.1:4040: address already in use"),
            std::string::npos)
      << given.err();
}

TEST(InspectorGuards, ARebindingHostGets403AndTheTokenIsNeededButNeverLogged) {
  const std::string token = "inspector-t0ken-5ecret";
  GatewayProcess gateway({"--inspect-token", token});
  ASSERT_TRUE(gateway.started()) << gateway.log();
  ASSERT_GT(gateway.inspectPort, 0);
  const std::string port = std::to_string(gateway.inspectPort);

  // Carries the right token, so the 403 can only come from the foreign Host name.
  const auto rebound = inspectorRequest(gateway.inspectPort, "GET /api/requests HTTP/1.1\r\nHost: attacker.example:" +
                                                                 port + "\r\nAuthorization: Bearer " + token + "\r\n\r\n");
  ASSERT_TRUE(rebound);
  EXPECT_EQ(rebound->status, 403);
  // The token is required on loopback too once one is set.
  const auto without = inspectorRequest(gateway.inspectPort, getRequest("127.0.0.1:" + port, "/api/requests"));
  ASSERT_TRUE(without);
  EXPECT_EQ(without->status, 401);
  // The 401, and not 403, shows that localhost passes the Host check and that the metrics need the
  // token as well.
  const auto wrong = inspectorRequest(gateway.inspectPort,
                                      getRequest("localhost:" + port, "/metrics", "Authorization: Bearer nope\r\n"));
  ASSERT_TRUE(wrong);
  EXPECT_EQ(wrong->status, 401);
  const auto with = inspectorRequest(gateway.inspectPort,
                                     getRequest("localhost:" + port, "/metrics", "Authorization: Bearer " + token + "\r\n"));
  ASSERT_TRUE(with);
  EXPECT_EQ(with->status, 200);
  // The line break in the expected text pins the value to exactly 0: no tunnel has registered.
  EXPECT_NE(with->body.find("quillmoor_gateway_tunnels_live 0\n"), std::string::npos) << with->body;
  // Comes last, when the token has been sent in both a refused and an accepted request.
  EXPECT_EQ(gateway.log().find(token), std::string::npos) << gateway.log();
}

// A guesser at the token from one address gets its allowance of wrong ones a minute, then
// 429 with the wait for every token; the owner from another address still gets in, the
// refusals are counted, and the log holds one line for the address, never a token.
TEST(InspectorGuards, WrongTokensPastTheAllowanceGet429WhileAnotherAddressGetsIn) {
  const std::string token = "inspector-t0ken-5ecret";
  GatewayProcess gateway({"--inspect-token", token});
  ASSERT_TRUE(gateway.started()) << gateway.log();
  const std::string host = "127.0.0.1:" + std::to_string(gateway.inspectPort);
  const auto withToken = [&](const std::string& offered) {
    return getRequest(host, "/api/requests", "Authorization: Bearer " + offered + "\r\n");
  };

  for (int i = 0; i < 5; ++i)
    EXPECT_EQ(statusOf(inspectorRequest(gateway.inspectPort, withToken("guess-" + std::to_string(i)))), 401) << i;
  const auto past = inspectorRequest(gateway.inspectPort, withToken("guess-5"));
  ASSERT_TRUE(past);
  EXPECT_EQ(past->status, 429);
  EXPECT_NE(past->head.find("\r\nRetry-After: "), std::string::npos) << past->head;
  EXPECT_EQ(statusOf(inspectorRequest(gateway.inspectPort, withToken(token))), 429) << "the right one is not weighed";

  const auto owner = inspectorRequest(gateway.inspectPort, getRequest(host, "/metrics", "Authorization: Bearer " + token + "\r\n"),
                                      "127.0.0.2");
  ASSERT_TRUE(owner);
  EXPECT_EQ(owner->status, 200) << "another address gets in";
  EXPECT_NE(owner->body.find("refusals_total{reason=\"inspector_token_refused\"} 5\n"), std::string::npos) << owner->body;
  EXPECT_NE(owner->body.find("refusals_total{reason=\"inspector_token_waiting\"} 2\n"), std::string::npos) << owner->body;

  EXPECT_TRUE(gateway.process().waitStderr("Inspector: refused a wrong token from 127.0.0.1:")) << gateway.log();
  EXPECT_EQ(countOf(gateway.log(), "Inspector: "), 1u) << "one line for the address this minute: " << gateway.log();
  EXPECT_EQ(gateway.log().find("guess-"), std::string::npos) << gateway.log();
  EXPECT_EQ(gateway.log().find(token), std::string::npos) << gateway.log();
}

// One address holding connections open takes at most its share of them: the owner's page loads.
TEST(InspectorGuards, OneAddressHoldsAtMostItsShareOfTheConnections) {
  GatewayProcess gateway;
  ASSERT_TRUE(gateway.started()) << gateway.log();
  std::vector<Conn> held;
  for (std::size_t i = 0; i < InspectorLimits{}.maxConnectionsPerAddress; ++i) {
    auto conn = connectFrom("127.0.0.3", "127.0.0.1", gateway.inspectPort);
    ASSERT_TRUE(conn) << i;
    held.push_back(std::move(*conn));
  }
  auto newcomer = connectFrom("127.0.0.3", "127.0.0.1", gateway.inspectPort);
  ASSERT_TRUE(newcomer);
  EXPECT_TRUE(newcomer->waitClosed()) << "closed at once";
  const auto page = inspectorRequest(gateway.inspectPort, getRequest("127.0.0.1:" + std::to_string(gateway.inspectPort), "/metrics"));
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  EXPECT_NE(page->body.find("refusals_total{reason=\"inspector_address_full\"} 1\n"), std::string::npos) << page->body;
}

TEST(InspectorGuards, MetricsAreServedWithTheCaptureOff) {
  // Keeping 0 entries turns the capture off but leaves the inspector's port open. With no token
  // set, the request needs no Authorization header.
  GatewayProcess gateway({"--inspect-keep", "0"});
  ASSERT_TRUE(gateway.started()) << gateway.log();
  const auto metrics =
      inspectorRequest(gateway.inspectPort, getRequest("127.0.0.1:" + std::to_string(gateway.inspectPort), "/metrics"));
  ASSERT_TRUE(metrics);
  EXPECT_EQ(metrics->status, 200);
  EXPECT_NE(metrics->body.find("# TYPE quillmoor_gateway_requests_total counter\n"), std::string::npos) << metrics->body;
  EXPECT_NE(metrics->body.find("quillmoor_gateway_inspector_entries 0\n"), std::string::npos);
}

}  // namespace
