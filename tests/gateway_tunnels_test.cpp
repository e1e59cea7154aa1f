/*
 * Exercises the gateway's table of tunnels in memory, with no connection made. A tunnel first
 * reserves a name, may open an authorization session, and gets traffic only once it is live;
 * release undoes all of this. For a live tunnel, openStream creates a waiting stream and queues an
 * OPEN notice for the client, and claimStream hands that stream out once by its id. The limits
 * count tunnels that are still registering as well as live ones, and both the waiting streams and
 * the unsent notices of a tunnel.
 */
#include "gateway/tunnels.hpp"

#include <regex>
#include <set>
#include <vector>

#include <gtest/gtest.h>

#include "gateway/http_head.hpp"

namespace {

using namespace quillmoor::gateway;
using quillmoor::tcp;

class TunnelTableTest : public ::testing::Test {
 protected:
  // The socket is never connected; the table's bookkeeping needs a tunnel object, not a working
  // connection.
  std::shared_ptr<Tunnel> newTunnel() { return std::make_shared<Tunnel>(tcp::socket(io), "127.0.0.1:5000"); }
  // Takes the short way to a live tunnel, without a session. A refused name shows as a failed
  // expectation here, not in the test that called.
  std::shared_ptr<Tunnel> registered(const std::string& name) {
    auto tunnel = newTunnel();
    EXPECT_EQ(table.reserve(tunnel, name), "");
    table.goLive(*tunnel);
    return tunnel;
  }

  // Members are destroyed in reverse order, so io must stay declared before the table: it then
  // outlives the sockets of tunnels the table may still hold.
  asio::io_context io;
  // At most 100 tunnels, and 4 waiting streams for each of them.
  TunnelTable table{{100, 4}};
};

TEST(GeneratedSubdomain, IsAReadableValidLabel) {
  // Two lower-case words and a number from 1000 to 9999, as in quiet-otter-4821.
  const std::regex shape("[a-z]+-[a-z]+-[1-9][0-9]{3}");
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    const std::string name = generatedSubdomain();
    EXPECT_TRUE(std::regex_match(name, shape)) << name;
    EXPECT_TRUE(isValidSubdomain(name)) << name;
    seen.insert(name);
  }
  // Names are drawn at random, so up to 9 repeats in 200 are allowed.
  EXPECT_GT(seen.size(), 190u) << "names should rarely repeat";
}

TEST_F(TunnelTableTest, RandomGetsAGeneratedNameAndNamedRequestsAreChecked) {
  auto generated = newTunnel();
  EXPECT_EQ(table.reserve(generated, "random"), "");
  EXPECT_NE(generated->subdomain, "random");
  EXPECT_TRUE(isValidSubdomain(generated->subdomain));
  EXPECT_EQ(generated->requested, "random");

  registered("app");
  struct Case {
    const char* requested;
    const char* refusal;
  };
  // A name is quoted back in the refusal with control bytes spelled out: the escape byte in the
  // last case returns as the four characters \x1b, so it cannot act on a terminal.
  const Case cases[] = {
      {"app", "subdomain 'app' is already taken"},
      {"", "a subdomain is required (use 'random' for a generated one)"},
      {"Bad_Name", "subdomain 'Bad_Name' is not a valid DNS label (1-63 lower-case letters, digits and "
                   "hyphens, no hyphen at either end)"},
      {"a\x1b[2Jb", "subdomain 'a\\x1b[2Jb' is not a valid DNS label (1-63 lower-case letters, digits and "
                    "hyphens, no hyphen at either end)"},
  };
  for (const auto& c : cases) EXPECT_EQ(table.reserve(newTunnel(), c.requested), c.refusal) << c.requested;

  // A long name is cut in the refusal, so the line stays readable.
  EXPECT_LT(table.reserve(newTunnel(), std::string(500, 'x')).size(), 200u);
}

TEST_F(TunnelTableTest, OnlyLiveTunnelsAreRoutedAndReleaseFreesTheName) {
  auto pending = newTunnel();
  ASSERT_EQ(table.reserve(pending, "app"), "");
  EXPECT_EQ(table.findLive("app"), nullptr) << "a tunnel waiting for authorization gets no traffic";
  table.goLive(*pending);
  EXPECT_EQ(table.findLive("app"), pending);

  table.release(*pending);
  EXPECT_EQ(table.findLive("app"), nullptr);
  EXPECT_FALSE(table.isTaken("app"));
  // The name goes to a different tunnel here, so nothing of the released one may linger under it.
  EXPECT_EQ(table.reserve(newTunnel(), "app"), "");
}

TEST_F(TunnelTableTest, AStreamIsAnnouncedAndClaimedOnce) {
  auto tunnel = registered("app");
  auto stream = table.openStream(tunnel);
  ASSERT_NE(stream, nullptr);
  EXPECT_TRUE(std::regex_match(stream->id, std::regex("[0-9a-f]{32}")));
  ASSERT_EQ(tunnel->notices.size(), 1u);
  EXPECT_EQ(tunnel->notices.front(), "OPEN " + stream->id + "\n");
  // This second stream is never claimed: two opened less one claimed leaves the single waiting
  // stream counted at the end.
  EXPECT_NE(table.openStream(tunnel)->id, stream->id);

  EXPECT_EQ(table.claimStream("unknown"), nullptr);
  EXPECT_EQ(table.claimStream(stream->id), stream);
  EXPECT_EQ(table.claimStream(stream->id), nullptr) << "a second DATA greeting for the same id";
  EXPECT_EQ(tunnel->waitingStreams.size(), 1u);
}

TEST_F(TunnelTableTest, AForgottenStreamCannotBeClaimed) {
  auto tunnel = registered("app");
  auto stream = table.openStream(tunnel);
  table.forgetStream(*stream);
  EXPECT_EQ(table.claimStream(stream->id), nullptr);
  EXPECT_TRUE(tunnel->waitingStreams.empty());
}

TEST_F(TunnelTableTest, ReleaseTellsWaitingStreamsTheTunnelIsGone) {
  auto tunnel = registered("app");
  auto first = table.openStream(tunnel);
  auto second = table.openStream(tunnel);
  table.release(*tunnel);
  // The test still holds both streams, as a waiting connection would; the state is how such a
  // holder learns that no client will come.
  EXPECT_EQ(first->state, WaitingStream::State::tunnelGone);
  EXPECT_EQ(second->state, WaitingStream::State::tunnelGone);
  EXPECT_EQ(table.claimStream(first->id), nullptr);
  EXPECT_EQ(table.waitingCount(), 0u);
}

TEST_F(TunnelTableTest, WaitingStreamsPerTunnelAreBounded) {
  auto tunnel = registered("app");
  std::vector<std::shared_ptr<WaitingStream>> streams;
  for (int i = 0; i < 4; ++i) streams.push_back(table.openStream(tunnel));
  for (const auto& stream : streams) ASSERT_NE(stream, nullptr);
  EXPECT_EQ(table.openStream(tunnel), nullptr);
  EXPECT_NE(table.openStream(registered("other")), nullptr) << "another tunnel is not affected";

  // A stream that is taken frees its place once its notice has gone out.
  ASSERT_EQ(table.claimStream(streams[0]->id), streams[0]);
  EXPECT_EQ(table.openStream(tunnel), nullptr) << "four notices still wait for the client";
  // Stands for the notice being written to the client. Three streams then wait and three notices
  // are queued, so one more fits and both counts are back at 4.
  tunnel->notices.pop_front();
  EXPECT_NE(table.openStream(tunnel), nullptr);

  // A client that never reads its control connection: streams that stopped waiting
  // must not let the queue of notices grow without end.
  for (auto& stream : streams) table.forgetStream(*stream);
  // The first stream was claimed earlier, and forgetting it again changes nothing. Only the stream
  // opened last still waits, but its notice and three older ones remain, so the next refusal comes
  // from the notices alone.
  EXPECT_EQ(tunnel->notices.size(), 4u);
  EXPECT_EQ(table.openStream(tunnel), nullptr);
}

TEST_F(TunnelTableTest, TunnelsAreBoundedRegisteringOnesIncluded) {
  TunnelTable small({2, 4});
  auto live = newTunnel();
  ASSERT_EQ(small.reserve(live, "app"), "");
  small.goLive(*live);
  auto registering = newTunnel();
  ASSERT_EQ(small.reserve(registering, "random"), "");
  // One live and one registering tunnel fill the limit of 2, and asking for a random name is no
  // way around it.
  const std::string full = "the gateway already serves its limit of 2 tunnels; try again later";
  EXPECT_EQ(small.reserve(newTunnel(), "third"), full);
  EXPECT_EQ(small.reserve(newTunnel(), "random"), full);

  small.release(*registering);
  EXPECT_EQ(small.reserve(newTunnel(), "third"), "");
}

TEST_F(TunnelTableTest, ASessionIsDecidedOnceWithItsOwnCsrfToken) {
  auto tunnel = newTunnel();
  ASSERT_EQ(table.reserve(tunnel, "app"), "");
  table.openSession(tunnel);
  const std::string sessionId = tunnel->sessionId;
  const std::string csrf = tunnel->csrfToken;
  EXPECT_TRUE(std::regex_match(sessionId, std::regex("[0-9a-f]{32}")));
  EXPECT_NE(csrf, sessionId);
  EXPECT_EQ(table.findSession(sessionId), tunnel);

  // The right token with one more character catches a comparison that looks only at the beginning.
  // A wrong token leaves the session open, so the right one still works below.
  EXPECT_EQ(table.decide(sessionId, csrf + "0", true), TunnelTable::Decision::badCsrfToken);
  EXPECT_EQ(table.decide(sessionId, "", true), TunnelTable::Decision::badCsrfToken);
  EXPECT_EQ(tunnel->authorization, Tunnel::Authorization::pending);

  EXPECT_EQ(table.decide(sessionId, csrf, false), TunnelTable::Decision::decided);
  EXPECT_EQ(tunnel->authorization, Tunnel::Authorization::denied);
  // The first valid decision ends the session, so the approval that follows finds none and the
  // denial stands.
  EXPECT_EQ(table.findSession(sessionId), nullptr);
  EXPECT_EQ(table.decide(sessionId, csrf, true), TunnelTable::Decision::unknownSession);
}

TEST_F(TunnelTableTest, ReleaseEndsTheSession) {
  auto tunnel = newTunnel();
  ASSERT_EQ(table.reserve(tunnel, "app"), "");
  table.openSession(tunnel);
  // Copied before the release, so the lookup uses the old id whatever happens to the tunnel's own
  // field.
  const std::string sessionId = tunnel->sessionId;
  table.release(*tunnel);
  EXPECT_EQ(table.findSession(sessionId), nullptr);
}

}  // namespace
