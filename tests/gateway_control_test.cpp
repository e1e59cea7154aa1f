// The gateway binary on loopback, with scripted clients on its control port.
#include <unistd.h>

#include <fstream>
#include <regex>

#include "tests/gateway_fixture.hpp"

namespace {

using namespace gateway_testing;

// A scripted client's control connection after its REGISTER line.
struct Registered {
  // The tunnel lasts as long as this connection: closing it frees the name.
  Conn conn;
  std::string reply;  // the first reply line, without its line feed
};

Registered registerTunnel(int controlPort, const std::string& line) {
  auto conn = connectTo("127.0.0.1", controlPort);
  EXPECT_TRUE(conn);
  if (!conn) return {};
  conn->send(line + "\n");
  auto reply = conn->readLine().value_or("(no reply)\n");
  reply.pop_back();
  return {std::move(*conn), reply};
}

class ControlPort : public ::testing::Test {
 protected:
  // A fatal failure here keeps the test body from running. The fixture is built anew for each
  // test, so every test has its own gateway process and names taken in one do not clash in
  // another.
  void SetUp() override { ASSERT_TRUE(gateway.started()) << gateway.log(); }
  GatewayProcess gateway;
};

TEST_F(ControlPort, RandomGetsAGeneratedReadableSubdomain) {
  auto first = registerTunnel(gateway.controlPort, "REGISTER random");
  auto second = registerTunnel(gateway.controlPort, "REGISTER random");
  const std::regex success("SUCCESS [a-z]+-[a-z]+-[0-9]{4}");
  EXPECT_TRUE(std::regex_match(first.reply, success)) << first.reply;
  EXPECT_TRUE(std::regex_match(second.reply, success)) << second.reply;
  EXPECT_NE(first.reply, second.reply);
  // "SUCCESS " is 8 characters long, so substr(8) leaves the bare subdomain to look for in the
  // log.
  EXPECT_TRUE(gateway.process().waitStderr("Tunnel registered: " + first.reply.substr(8)));
}

TEST_F(ControlPort, ARequestedNameIsGrantedOnceAndFreedWhenItsControlConnectionEnds) {
  // With the line feed added on sending, this line ends in CR LF; the reply shows that the CR is
  // not taken as part of the name.
  auto owner = registerTunnel(gateway.controlPort, "REGISTER app\r");
  EXPECT_EQ(owner.reply, "SUCCESS app");

  auto rival = registerTunnel(gateway.controlPort, "REGISTER app");
  EXPECT_EQ(rival.reply, "ERROR subdomain 'app' is already taken");
  EXPECT_TRUE(rival.conn.waitClosed()) << "a refused client is disconnected";
  EXPECT_TRUE(gateway.process().waitStderr("Refused registration from 127.0.0.1:"));

  owner.conn.close();
  // The gateway notices the close in its own time. Registering again before this log line could
  // still find the name taken.
  EXPECT_TRUE(gateway.process().waitStderr("Tunnel gone: app"));
  EXPECT_EQ(registerTunnel(gateway.controlPort, "REGISTER app").reply, "SUCCESS app");
}

TEST_F(ControlPort, InvalidNamesAreRefusedWithTheReason) {
  const std::string why =
      "' is not a valid DNS label (1-63 lower-case letters, digits and hyphens, no hyphen at either end)";
  // Each name breaks one rule: an upper-case letter, an underscore, a hyphen at the start, one at
  // the end, 64 letters where 63 are allowed, and a dot, which would make two labels.
  for (const std::string& name :
       std::vector<std::string>{"Upper", "under_score", "-lead", "trail-", std::string(64, 'a'), "a.b"}) {
    auto refused = registerTunnel(gateway.controlPort, "REGISTER " + name);
    EXPECT_EQ(refused.reply, "ERROR subdomain '" + name + why) << name;
  }
  // An empty name gets a message of its own, not the one about DNS labels.
  EXPECT_EQ(registerTunnel(gateway.controlPort, "REGISTER ").reply,
            "ERROR a subdomain is required (use 'random' for a generated one)");
  EXPECT_EQ(registerTunnel(gateway.controlPort, "HELLO").reply, "ERROR expected a REGISTER or DATA line");
}

TEST_F(ControlPort, ADataGreetingWithAnUnknownStreamIdIsClosedAtOnce) {
  auto data = connectTo("127.0.0.1", gateway.controlPort);
  ASSERT_TRUE(data);
  // No tunnel is registered on this fresh gateway, so no stream can be waiting under this id.
  data->send("DATA 0123456789abcdef0123456789abcdef\n");
  EXPECT_TRUE(data->waitClosed(2000ms));
  // The fallback "?" keeps a read that gave no result apart from one that ended with nothing
  // received.
  EXPECT_EQ(data->readToEnd(100ms).value_or("?"), "") << "nothing is sent back";
  EXPECT_TRUE(gateway.process().waitStderr("unknown stream id"));
}

TEST_F(ControlPort, AnOverlongGreetingIsCut) {
  auto conn = connectTo("127.0.0.1", gateway.controlPort);
  ASSERT_TRUE(conn);
  // No line feed is sent, so the first line never ends, and the gateway has to give up on it by
  // itself.
  conn->send(std::string(100000, 'R'));
  EXPECT_TRUE(conn->waitClosed());
}

// The limits at their edges, with values small enough to reach.
class ControlPortLimits : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(gateway.started()) << gateway.log(); }
  // Two tunnels, two connections without a first line, and one second to send it.
  GatewayProcess gateway{{"--max-tunnels", "2", "--max-unidentified", "2", "--greeting-timeout", "1"}};
};

TEST_F(ControlPortLimits, TunnelsBeyondTheLimitAreRefusedUntilOneEnds) {
  auto first = registerTunnel(gateway.controlPort, "REGISTER one");
  // A generated name counts towards the limit just as a requested one does.
  auto second = registerTunnel(gateway.controlPort, "REGISTER random");
  ASSERT_EQ(first.reply, "SUCCESS one");
  ASSERT_TRUE(second.reply.starts_with("SUCCESS ")) << second.reply;

  auto refused = registerTunnel(gateway.controlPort, "REGISTER three");
  EXPECT_EQ(refused.reply, "ERROR the gateway already serves its limit of 2 tunnels; try again later");
  EXPECT_TRUE(refused.conn.waitClosed());
  EXPECT_TRUE(gateway.process().waitStderr("Refused registration from 127.0.0.1:"));

  first.conn.close();
  ASSERT_TRUE(gateway.process().waitStderr("Tunnel gone: one"));
  EXPECT_EQ(registerTunnel(gateway.controlPort, "REGISTER three").reply, "SUCCESS three");
}

TEST_F(ControlPortLimits, SilentConnectionsAreBoundedInNumberAndTime) {
  // Taken before the connections are made, so the time measured below covers the whole wait of the
  // silent one.
  const auto start = std::chrono::steady_clock::now();
  auto silent = connectTo("127.0.0.1", gateway.controlPort);
  auto quiet = connectTo("127.0.0.1", gateway.controlPort);
  ASSERT_TRUE(silent && quiet);

  auto turnedAway = connectTo("127.0.0.1", gateway.controlPort);
  ASSERT_TRUE(turnedAway);
  // 500ms is well below the greeting limit of one second, so a close this early comes from the
  // limit on number, not from the one on time.
  EXPECT_TRUE(turnedAway->waitClosed(500ms)) << "a third connection without a first line is closed at once";
  EXPECT_TRUE(gateway.process().waitStderr("2 have not sent their first line yet (the limit)")) << gateway.log();

  // A first line makes room: the connection is a tunnel now, no longer unidentified.
  ASSERT_TRUE(quiet->send("REGISTER app\n"));
  ASSERT_EQ(quiet->readLine(), "SUCCESS app\n");
  // Only the silent connection is still unidentified, which leaves one place free for this one.
  // With it the two allowed tunnels are in use as well.
  EXPECT_EQ(registerTunnel(gateway.controlPort, "REGISTER other").reply, "SUCCESS other");

  EXPECT_TRUE(silent->waitClosed(3000ms)) << "the first line has its time limit";
  // The limit is one second; 50ms are allowed for timer inaccuracy. A much earlier close would
  // mean the connection was dropped for some other reason.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 950ms);
  EXPECT_TRUE(gateway.process().waitStderr("on the control port: no first line within 1 second"));
  // This connection is about as old as the silent one, so a greeting timer still running for it
  // would have closed it by now.
  EXPECT_FALSE(quiet->waitClosed(100ms)) << "a registered tunnel has no such limit";
}

class Tokens : public ::testing::Test {
 protected:
  static std::string writeTokensFile() {
    // mkstemp writes the chosen name over the X's, so this must be a writable array. It also
    // creates the file, which is then reopened by name.
    char path[] = "/tmp/gateway-tokens-XXXXXX";
    const int fd = ::mkstemp(path);
    ::close(fd);
    // A blank line and spaces around the first token: the test expects a count of 2 and uses that
    // token without its spaces.
    std::ofstream(path) << "\n  first-s3cret-token  \nsecond-s3cret-token\n";
    return path;
  }
  void TearDown() override { ::unlink(path.c_str()); }

  // Must stay declared before gateway: members are initialised in order, and the process needs the
  // path and the written file when it starts.
  std::string path = writeTokensFile();
  // --require-auth: a valid token must skip the browser.
  GatewayProcess gateway{{"--tokens-file", path, "--require-auth"}};
};

TEST_F(Tokens, AValidTokenIsAdmittedAtOnceAndAnInvalidOneRefused) {
  ASSERT_TRUE(gateway.started()) << gateway.log();
  EXPECT_EQ(registerTunnel(gateway.controlPort, "REGISTER app token=second-s3cret-token").reply, "SUCCESS app");
  EXPECT_EQ(registerTunnel(gateway.controlPort, "REGISTER other token=first-s3cret-token").reply, "SUCCESS other");
  auto refused = registerTunnel(gateway.controlPort, "REGISTER third token=wrong-s3cret-token");
  EXPECT_EQ(refused.reply, "ERROR authtoken not accepted");
  EXPECT_TRUE(refused.conn.waitClosed());
  // An empty token is refused like a wrong one, whereas leaving the token out, as below, leads to
  // the browser sign-in.
  EXPECT_EQ(registerTunnel(gateway.controlPort, "REGISTER fourth token=").reply, "ERROR authtoken not accepted");
  EXPECT_TRUE(gateway.process().waitStderr("Refused registration"));
  EXPECT_TRUE(gateway.process().waitStderr("2 authtoken(s) accepted"));

  auto pending = registerTunnel(gateway.controlPort, "REGISTER fifth");
  EXPECT_TRUE(pending.reply.starts_with("PENDING_AUTH ")) << pending.reply;
  // The accepted tokens and the wrong one all contain this piece, so a single search covers both
  // outcomes.
  EXPECT_EQ(gateway.log().find("s3cret"), std::string::npos) << "tokens never reach the log:\n" << gateway.log();
}

}  // namespace
