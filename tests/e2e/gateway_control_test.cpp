// The gateway binary on loopback, with scripted clients on its control port.
#include <unistd.h>

#include <csignal>
#include <fstream>
#include <regex>
#include <thread>

#include "tests/e2e/gateway_fixture.hpp"

namespace {

using namespace gateway_testing;

// A scripted client's control connection after its REGISTER line.
struct Registered {
  // Has to be kept for as long as the test needs the tunnel, since the name is freed when this
  // connection ends.
  Conn conn;
  std::string reply;  // the first reply line, without its line feed
};

// Sends the line and reads one reply. A refusal is an ordinary result, returned like a success, so
// callers compare `reply` themselves; `line` comes without its line feed.
Registered registerTunnel(int controlPort, const std::string& line) {
  auto conn = connectTo("127.0.0.1", controlPort);
  EXPECT_TRUE(conn);
  // GoogleTest's ASSERT macros work only in functions that return void, so the failure is recorded
  // above and the function leaves here by hand.
  if (!conn) return {};
  conn->send(line + "\n");
  // The substitute text ends in a line feed like a real reply, so pop_back() always has one to
  // remove and is never called on an empty string when nothing was received.
  auto reply = conn->readLine().value_or("(no reply)\n");
  reply.pop_back();
  return {std::move(*conn), reply};
}

// Each test gets a gateway of its own with default options: no tokens file and no --require-auth,
// so a valid free name is granted at once.
class ControlPort : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(gateway.started()) << gateway.log(); }
  GatewayProcess gateway;
};

TEST_F(ControlPort, RandomGetsAGeneratedReadableSubdomain) {
  auto first = registerTunnel(gateway.controlPort, "REGISTER random");
  auto second = registerTunnel(gateway.controlPort, "REGISTER random");
  const std::regex success("SUCCESS [a-z]+-[a-z]+-[0-9]{4}");
  EXPECT_TRUE(std::regex_match(first.reply, success)) << first.reply;
  EXPECT_TRUE(std::regex_match(second.reply, success)) << second.reply;
  // Both connections are still open here, so the two names are in use at the same time and have to
  // differ.
  EXPECT_NE(first.reply, second.reply);
  // substr(8) drops "SUCCESS ", which is eight characters with its space, and leaves the name.
  EXPECT_TRUE(gateway.process().waitStderr("Tunnel registered: " + first.reply.substr(8)));
}

TEST_F(ControlPort, ARequestedNameIsGrantedOnceAndFreedWhenItsControlConnectionEnds) {
  // With the line feed added by registerTunnel() this line ends in CRLF; the reply shows that the
  // carriage return did not become part of the name.
  auto owner = registerTunnel(gateway.controlPort, "REGISTER app\r");
  EXPECT_EQ(owner.reply, "SUCCESS app");

  auto rival = registerTunnel(gateway.controlPort, "REGISTER app");
  EXPECT_EQ(rival.reply, "ERROR subdomain 'app' is already taken");
  EXPECT_TRUE(rival.conn.waitClosed()) << "a refused client is disconnected";
  EXPECT_TRUE(gateway.process().waitStderr("Refused registration from 127.0.0.1:"));

  owner.conn.close();
  // Closing is noticed by the gateway in its own time. Waiting for this line keeps the next
  // registration from racing it and finding the name still taken.
  EXPECT_TRUE(gateway.process().waitStderr("Tunnel gone: app"));
  EXPECT_EQ(registerTunnel(gateway.controlPort, "REGISTER app").reply, "SUCCESS app");
}

// The client sends nothing after its REGISTER line: a peer that does (behind the line, or
// later, as fast as it can) is closed, its name freed and the close logged once.
TEST_F(ControlPort, AClientThatSendsAfterRegisteringIsClosed) {
  struct Case {
    const char* name;
    std::string behindTheLine;  // sent with the REGISTER line
    bool floodLater;
  };
  const Case cases[] = {
      {"bytes behind the REGISTER line", "more\n", false},
      {"a flood once registered", "", true},
  };
  // One gateway serves both cases and its log only grows, so the expected number of lines grows
  // along with them.
  std::size_t closes = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto conn = connectTo("127.0.0.1", gateway.controlPort);
    ASSERT_TRUE(conn);
    ASSERT_TRUE(conn->send("REGISTER chatty\n" + c.behindTheLine));
    ++closes;
    // Only this case reads the SUCCESS line. With bytes right behind the REGISTER line, the test
    // does not depend on whether a reply gets out before the close.
    if (c.floodLater) {
      ASSERT_EQ(conn->readLine(), "SUCCESS chatty\n");
      const std::string chunk(65536, 'x');
      // Offers up to 64 times 64 KiB, 4 MiB in all, and stops early once the gateway has closed
      // the connection. MSG_NOSIGNAL turns a write to a closed connection into an error return;
      // without it SIGPIPE would end the whole test program.
      for (int i = 0; i < 64 && ::send(conn->fd(), chunk.data(), chunk.size(), MSG_NOSIGNAL) > 0; ++i) {
      }
    }
    // Reads and drops whatever the gateway had sent until the end shows. Closing a socket with
    // unread input can reset the connection, so an error such as ECONNRESET counts as closed just
    // as a clean end (0) does; EAGAIN means it is still open.
    EXPECT_TRUE(eventually([&] {
      char ignored[4096];
      const ssize_t n = ::recv(conn->fd(), ignored, sizeof ignored, MSG_DONTWAIT);
      return n == 0 || (n < 0 && errno != EAGAIN);
    }, 2000ms)) << "closed by the gateway";
    EXPECT_TRUE(eventually([&] { return countOf(gateway.log(), "sent bytes after its REGISTER line") == closes; }))
        << gateway.log();
    auto again = registerTunnel(gateway.controlPort, "REGISTER chatty");
    EXPECT_EQ(again.reply, "SUCCESS chatty") << "the name is free again";
    again.conn.close();
    EXPECT_TRUE(gateway.process().waitStderr("Tunnel gone: chatty (client"));
  }
  // Leaves time for a late duplicate to be logged, which the equality checks inside the loop could
  // have been too early to see.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(countOf(gateway.log(), "sent bytes after its REGISTER line"), closes) << "once per connection";
}

TEST_F(ControlPort, InvalidNamesAreRefusedWithTheReason) {
  // Starts with the quote that closes the name, so the full reply is built as the beginning, the
  // name and this.
  const std::string why =
      "' is not a valid DNS label (1-63 lower-case letters, digits and hyphens, no hyphen at either end)";
  // Each name breaks one rule: an upper-case letter, an underscore, a hyphen at the start or the
  // end, 64 letters where 63 is the most, and a dot.
  for (const std::string& name :
       std::vector<std::string>{"Upper", "under_score", "-lead", "trail-", std::string(64, 'a'), "a.b"}) {
    auto refused = registerTunnel(gateway.controlPort, "REGISTER " + name);
    EXPECT_EQ(refused.reply, "ERROR subdomain '" + name + why) << name;
  }
  EXPECT_EQ(registerTunnel(gateway.controlPort, "REGISTER ").reply,
            "ERROR a subdomain is required (use 'random' for a generated one)");
  EXPECT_EQ(registerTunnel(gateway.controlPort, "HELLO").reply, "ERROR expected a REGISTER or DATA line");

  // A name of a name's characters is logged as it came; anything else only by its size, so
  // a client that puts its token where the name goes does not put it in the log.
  EXPECT_TRUE(registerTunnel(gateway.controlPort, "REGISTER token=SECRET").reply.starts_with("ERROR subdomain '"));
  // "token=SECRET" is 12 bytes long: 6 for "token=" and 6 for the rest.
  EXPECT_TRUE(gateway.process().waitStderr(": subdomain: an invalid name of 12 bytes")) << gateway.log();
  EXPECT_TRUE(gateway.process().waitStderr("subdomain '-lead' is not a valid DNS label")) << gateway.log();
  // Each of these contains a character no label may have, so only its size may be logged, whereas
  // "-lead" above has only allowed characters and appears in full. The waits above come first, so
  // that the log is not searched before the entries are in it.
  for (const char* secret : {"SECRET", "Upper", "under_score", "a.b"})
    EXPECT_EQ(gateway.log().find(secret), std::string::npos) << secret << " is in the log:\n" << gateway.log();
}

TEST_F(ControlPort, ADataGreetingWithAnUnknownStreamIdIsClosedAtOnce) {
  auto data = connectTo("127.0.0.1", gateway.controlPort);
  ASSERT_TRUE(data);
  data->send("DATA 0123456789abcdef0123456789abcdef\n");
  EXPECT_TRUE(data->waitClosed(2000ms));
  // "?" stands for no result, so the comparison holds only if reading really ended with nothing
  // received.
  EXPECT_EQ(data->readToEnd(100ms).value_or("?"), "") << "nothing is sent back";
  EXPECT_TRUE(gateway.process().waitStderr("unknown stream id"));
}

TEST_F(ControlPort, AnOverlongGreetingIsCut) {
  auto conn = connectTo("127.0.0.1", gateway.controlPort);
  ASSERT_TRUE(conn);
  // There is no line feed in these 100000 bytes, so the greeting never becomes a complete line,
  // and the gateway has to give up on it by itself.
  conn->send(std::string(100000, 'R'));
  EXPECT_TRUE(conn->waitClosed());
}

// The limits at their edges, with values small enough to reach.
class ControlPortLimits : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(gateway.started()) << gateway.log(); }
  // With limits of 2, a third connection or tunnel is enough to pass them, and the greeting
  // timeout of 1 second can be waited out.
  GatewayProcess gateway{{"--max-tunnels", "2", "--max-unidentified", "2", "--greeting-timeout", "1"}};
};

TEST_F(ControlPortLimits, TunnelsBeyondTheLimitAreRefusedUntilOneEnds) {
  auto first = registerTunnel(gateway.controlPort, "REGISTER one");
  // A generated name takes up a place just like a requested one, so these two fill the limit.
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

TEST_F(ControlPortLimits, WhenTooManyAreSilentTheOldestIsClosedToMakeRoom) {
  // Taken before the first connection, so the time measured further down includes the whole life
  // of `quiet`.
  const auto start = std::chrono::steady_clock::now();
  auto oldest = connectTo("127.0.0.1", gateway.controlPort);
  ASSERT_TRUE(oldest);
  std::this_thread::sleep_for(100ms);  // so that the gateway has taken it first
  auto quiet = connectTo("127.0.0.1", gateway.controlPort);
  ASSERT_TRUE(quiet);
  std::this_thread::sleep_for(100ms);

  // This is the third silent connection where two are allowed. The newcomer is let in and the
  // oldest has to go, the opposite of the limit per address, which turns the newcomer away.
  auto newcomer = connectTo("127.0.0.1", gateway.controlPort);
  ASSERT_TRUE(newcomer);
  EXPECT_TRUE(oldest->waitClosed(1000ms)) << "the oldest silent connection makes room";
  EXPECT_TRUE(gateway.process().waitStderr(
      "Control port full: 2 connections have not sent their first line (the limit); closing the oldest to make room"))
      << gateway.log();
  // Has to happen within the newcomer's own second, or it would be closed for its silence as well.
  ASSERT_TRUE(newcomer->send("REGISTER app\n"));
  EXPECT_EQ(newcomer->readLine(), "SUCCESS app\n") << "the newcomer keeps its place";

  EXPECT_TRUE(quiet->waitClosed(3000ms)) << "the first line has its time limit";
  // `quiet` connected at least 100 ms after `start` and has a full second, so an end before 950 ms
  // would mean it was closed early, for example to make room.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 950ms);
  EXPECT_TRUE(gateway.process().waitStderr("on the control port: no first line within 1 second"));
  EXPECT_FALSE(newcomer->waitClosed(100ms)) << "a registered tunnel has no such limit";
}

TEST(ControlPortPerAddress, AnAddressAtItsLimitOfSilentConnectionsIsTurnedAwayAlone) {
  GatewayProcess gateway{{"--max-unidentified-per-address", "2"}};
  ASSERT_TRUE(gateway.started()) << gateway.log();
  auto first = connectFrom("127.0.0.2", "127.0.0.1", gateway.controlPort);
  auto second = connectFrom("127.0.0.2", "127.0.0.1", gateway.controlPort);
  ASSERT_TRUE(first && second);
  // Gives the gateway time to take both connections, so that the third one really finds the
  // address full.
  std::this_thread::sleep_for(100ms);
  auto third = connectFrom("127.0.0.2", "127.0.0.1", gateway.controlPort);
  ASSERT_TRUE(third);
  EXPECT_TRUE(third->waitClosed(1000ms)) << "the newcomer from a full address is closed";
  EXPECT_FALSE(first->waitClosed(100ms)) << "its own older connections are not";
  EXPECT_TRUE(gateway.process().waitStderr(
      "Closing new control-port connections from 127.0.0.2: 2 of its connections have not sent their first line"))
      << gateway.log();
  EXPECT_EQ(registerTunnel(gateway.controlPort, "REGISTER app").reply, "SUCCESS app") << "other addresses get in";
  ASSERT_TRUE(first->send("REGISTER other\n"));
  EXPECT_EQ(first->readLine(), "SUCCESS other\n");
  auto fourth = connectFrom("127.0.0.2", "127.0.0.1", gateway.controlPort);
  ASSERT_TRUE(fourth && fourth->send("REGISTER fourth\n"));
  EXPECT_EQ(fourth->readLine(), "SUCCESS fourth\n") << "a first line gives the place back";
}

// A tokens file for the length of a test.
class TokensFile {
 public:
  // The blank line and the spaces around the first token are deliberate: the tests expect two
  // tokens, each accepted without its surrounding spaces.
  TokensFile() { std::ofstream(dir_.file("tokens")) << "\n  first-s3cret-token  \nsecond-s3cret-token\n"; }
  std::string path() const { return dir_.file("tokens"); }

 private:
  // Held as a member so that the directory lasts as long as this object; declare it before the
  // gateway that is given its path.
  TempDir dir_;
};

// `tokens` comes before `gateway` because the gateway's initializer uses its path. There is no
// SetUp here, so each test checks for itself that the gateway started.
class Tokens : public ::testing::Test {
 protected:
  TokensFile tokens;
  // --require-auth: a valid token must skip the browser.
  GatewayProcess gateway{{"--tokens-file", tokens.path(), "--require-auth", "--max-tunnels-per-address", "3"}};
};

TEST_F(Tokens, AValidTokenIsAdmittedAtOnceAndAnInvalidOneRefused) {
  ASSERT_TRUE(gateway.started()) << gateway.log();
  EXPECT_EQ(registerTunnel(gateway.controlPort, "REGISTER app token=second-s3cret-token").reply, "SUCCESS app");
  EXPECT_EQ(registerTunnel(gateway.controlPort, "REGISTER other token=first-s3cret-token").reply, "SUCCESS other");
  auto refused = registerTunnel(gateway.controlPort, "REGISTER third token=wrong-s3cret-token");
  EXPECT_EQ(refused.reply, "ERROR authtoken not accepted");
  EXPECT_TRUE(refused.conn.waitClosed());
  // An empty token counts as a wrong one, not as none: without any token, this gateway would
  // answer PENDING_AUTH, as for "fifth" below.
  EXPECT_EQ(registerTunnel(gateway.controlPort, "REGISTER fourth token=").reply, "ERROR authtoken not accepted");
  EXPECT_TRUE(gateway.process().waitStderr("Refused registration"));
  EXPECT_TRUE(gateway.process().waitStderr("2 authtoken(s) accepted"));

  auto pending = registerTunnel(gateway.controlPort, "REGISTER fifth");
  EXPECT_TRUE(pending.reply.starts_with("PENDING_AUTH ")) << pending.reply;
  EXPECT_EQ(gateway.log().find("s3cret"), std::string::npos) << "tokens never reach the log:\n" << gateway.log();
}

TEST_F(Tokens, AnAddressHoldsALimitedNumberOfTunnelsRegisteredOrWaiting) {
  ASSERT_TRUE(gateway.started()) << gateway.log();
  auto registered = registerTunnel(gateway.controlPort, "REGISTER one token=first-s3cret-token");
  // Has no token, so it waits for the browser, yet it takes one of the three places: one, two and
  // three fill the address's limit.
  auto waiting = registerTunnel(gateway.controlPort, "REGISTER two");
  auto another = registerTunnel(gateway.controlPort, "REGISTER three token=first-s3cret-token");
  ASSERT_EQ(registered.reply, "SUCCESS one");
  ASSERT_TRUE(waiting.reply.starts_with("PENDING_AUTH ")) << waiting.reply;
  ASSERT_EQ(another.reply, "SUCCESS three");

  auto refused = registerTunnel(gateway.controlPort, "REGISTER four token=first-s3cret-token");
  EXPECT_EQ(refused.reply, "ERROR the gateway already serves its limit of 3 tunnels from your address; try again later");
  EXPECT_TRUE(refused.conn.waitClosed());
  auto elsewhere = connectFrom("127.0.0.2", "127.0.0.1", gateway.controlPort);
  ASSERT_TRUE(elsewhere && elsewhere->send("REGISTER four token=first-s3cret-token\n"));
  EXPECT_EQ(elsewhere->readLine(), "SUCCESS four\n") << "other addresses have their own";

  waiting.conn.close();
  EXPECT_TRUE(gateway.process().waitStderr("Tunnel gone while waiting for authorization: two"));
  // The whole registration is repeated on a new connection until it succeeds, so the test does not
  // rely on the place being free the moment the line above is logged.
  EXPECT_TRUE(eventually([&] {
    return registerTunnel(gateway.controlPort, "REGISTER five token=first-s3cret-token").reply == "SUCCESS five";
  })) << "a tunnel that ends gives its place back";
}

TEST(TokensWithoutRequireAuth, AClientWithoutATokenIsRefused) {
  TokensFile tokens;
  // Without --require-auth there is no browser to fall back on, so a client without a token gets
  // an error instead of PENDING_AUTH.
  GatewayProcess gateway{{"--tokens-file", tokens.path()}};
  ASSERT_TRUE(gateway.started()) << gateway.log();
  auto refused = registerTunnel(gateway.controlPort, "REGISTER app");
  EXPECT_EQ(refused.reply, "ERROR an authtoken is required");
  EXPECT_TRUE(refused.conn.waitClosed());
  EXPECT_EQ(registerTunnel(gateway.controlPort, "REGISTER app token=first-s3cret-token").reply, "SUCCESS app");
  EXPECT_TRUE(gateway.process().waitStderr("clients without one are refused")) << gateway.log();
}

TEST(TokenGuessing, FiveFailuresInAMinuteBlockTheAddressAndAreLoggedAsASummary) {
  TokensFile tokens;
  GatewayProcess gateway{{"--tokens-file", tokens.path()}};
  ASSERT_TRUE(gateway.started()) << gateway.log();
  for (int i = 0; i < 5; ++i)
    EXPECT_EQ(registerTunnel(gateway.controlPort, "REGISTER app token=guess-" + std::to_string(i)).reply,
              "ERROR authtoken not accepted") << i;
  // Blocked now, even with a valid token; a guesser learns nothing more for a minute.
  for (int i = 5; i < 30; ++i)
    EXPECT_EQ(registerTunnel(gateway.controlPort, "REGISTER app token=guess-" + std::to_string(i)).reply,
              "ERROR too many failed authtokens; try again later") << i;
  EXPECT_EQ(registerTunnel(gateway.controlPort, "REGISTER app token=first-s3cret-token").reply,
            "ERROR too many failed authtokens; try again later");
  // Without the block, a registration that has no token would be told that one is required; this
  // reply shows that the block is checked before that.
  EXPECT_EQ(registerTunnel(gateway.controlPort, "REGISTER app").reply,
            "ERROR too many failed authtokens; try again later") << "every registration from the address";

  auto elsewhere = connectFrom("127.0.0.2", "127.0.0.1", gateway.controlPort);
  ASSERT_TRUE(elsewhere && elsewhere->send("REGISTER app token=first-s3cret-token\n"));
  EXPECT_EQ(elsewhere->readLine(), "SUCCESS app\n") << "other addresses are not blocked";

  EXPECT_TRUE(gateway.process().waitStderr(
      "Refusing registrations from 127.0.0.1 for a minute: 5 failed authtokens within a minute"))
      << gateway.log();
  // One copy, taken after the summary line has arrived, so that all the counts below are made on
  // the same text.
  const std::string log = gateway.log();
  EXPECT_EQ(countOf(log, "authtoken not accepted"), 1u) << "one line for the first failure, not one each:\n" << log;
  EXPECT_EQ(countOf(log, "Refusing registrations"), 1u) << log;
  EXPECT_EQ(countOf(log, "too many failed"), 0u) << "the blocked attempts are not logged one by one:\n" << log;
  EXPECT_EQ(log.find("guess-"), std::string::npos) << log;

  // What the log counted since that first line is not lost when the gateway stops.
  gateway.process().kill(SIGTERM);
  // The exit has to be awaited before the log is read again, since the last report is written
  // while the gateway stops. Status 0 shows that SIGTERM led to an orderly end.
  EXPECT_EQ(gateway.process().waitExit(2000ms), 0);
  // Five tokens failed and the first had its own line, which leaves 4 for the report. The attempts
  // made while blocked are not part of that number.
  EXPECT_NE(gateway.log().find("4 failed authtokens from 127.0.0.1 since the last report"), std::string::npos)
      << gateway.log();
}

}  // namespace
