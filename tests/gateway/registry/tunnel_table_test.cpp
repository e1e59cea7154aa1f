#include "gateway/registry/tunnel_table.hpp"

#include <deque>
#include <regex>
#include <set>
#include <vector>

#include <gtest/gtest.h>

#include "gateway/http/request_head.hpp"

namespace {

using namespace quillmoor::gateway;
using quillmoor::tcp;

// Stands in for a control task: keeps the notices it is given, up to its queue's size.
struct FakeControl final : TunnelListener {
  explicit FakeControl(std::size_t queue = 4) : maxNotices(queue) {}
  bool streamOpened(const std::string& streamId) override {
    if (notices.size() >= maxNotices) return false;
    notices.push_back(streamId);
    return true;
  }
  void authorizationDecided() override { ++decisions; }
  std::size_t maxNotices;
  std::deque<std::string> notices;
  int decisions = 0;
};

// Stands in for a waiting public request.
struct FakeRequest final : StreamListener {
  void paired(tcp::socket, std::string bytes) override {
    ++calls;
    early = std::move(bytes);
  }
  void tunnelGone() override {
    ++calls;
    gone = true;
  }
  int calls = 0;
  bool gone = false;
  std::string early;
};

class TunnelTableTest : public ::testing::Test {
 protected:
  // A held name and the control task behind it; the name goes first, as in the gateway.
  struct Held {
    std::unique_ptr<FakeControl> control = std::make_unique<FakeControl>();
    TunnelName name;
  };
  Held reserve(Registry& registry, const std::string& requested) {
    Held held;
    auto reservation = registry.reserve(requested, "127.0.0.1:5000", *held.control);
    EXPECT_EQ(reservation.refusal, "") << requested;
    held.name = std::move(reservation.name);
    return held;
  }
  Held registered(const std::string& name) {
    Held held = reserve(table, name);
    table.goLive(held.name.subdomain());
    return held;
  }
  std::string refusalFor(Registry& registry, const std::string& requested) {
    FakeControl control;
    auto reservation = registry.reserve(requested, "127.0.0.1:5000", control);
    EXPECT_FALSE(reservation.name) << requested;
    return reservation.refusal;
  }

  asio::io_context io;
  TunnelTable table{{100, 4}};
};

TEST(GeneratedSubdomain, IsAReadableValidLabel) {
  const std::regex shape("[a-z]+-[a-z]+-[1-9][0-9]{3}");
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    const std::string name = generatedSubdomain();
    EXPECT_TRUE(std::regex_match(name, shape)) << name;
    EXPECT_TRUE(isValidSubdomain(name)) << name;
    seen.insert(name);
  }
  EXPECT_GT(seen.size(), 190u) << "names should rarely repeat";
}

TEST_F(TunnelTableTest, RandomGetsAGeneratedNameAndNamedRequestsAreChecked) {
  Held generated = reserve(table, "random");
  EXPECT_NE(generated.name.subdomain(), "random");
  EXPECT_TRUE(isValidSubdomain(generated.name.subdomain()));
  const auto session = table.openSession(generated.name.subdomain());
  EXPECT_EQ(session.requested, "random");
  EXPECT_EQ(session.client, "127.0.0.1:5000");

  Held app = registered("app");
  struct Case {
    const char* requested;
    const char* refusal;
  };
  const Case cases[] = {
      {"app", "subdomain 'app' is already taken"},
      {"", "a subdomain is required (use 'random' for a generated one)"},
      {"Bad_Name", "subdomain 'Bad_Name' is not a valid DNS label (1-63 lower-case letters, digits and "
                   "hyphens, no hyphen at either end)"},
      {"a\x1b[2Jb", "subdomain 'a\\x1b[2Jb' is not a valid DNS label (1-63 lower-case letters, digits and "
                    "hyphens, no hyphen at either end)"},
  };
  for (const auto& c : cases) EXPECT_EQ(refusalFor(table, c.requested), c.refusal) << c.requested;

  // A long name is cut in the refusal, so the line stays readable.
  EXPECT_LT(refusalFor(table, std::string(500, 'x')).size(), 200u);
}

TEST_F(TunnelTableTest, OnlyLiveTunnelsAreRoutedAndTheNameGoesWithItsHolder) {
  FakeRequest request;
  {
    Held pending = reserve(table, "app");
    EXPECT_FALSE(table.isLive("app")) << "a tunnel waiting for authorization gets no traffic";
    EXPECT_EQ(table.openStream("app", request), std::nullopt);
    table.goLive("app");
    EXPECT_TRUE(table.isLive("app"));

    // A moved name is held by its new holder alone.
    TunnelName moved = std::move(pending.name);
    EXPECT_TRUE(table.isTaken("app"));
  }
  EXPECT_FALSE(table.isLive("app"));
  EXPECT_FALSE(table.isTaken("app"));
  EXPECT_EQ(table.size(), 0u);
  reserve(table, "app");
}

TEST_F(TunnelTableTest, AStreamIsAnnouncedAndClaimedOnce) {
  // Declared first, so they go after the tunnel, as a waiting request outlives its tunnel.
  FakeRequest first, second;
  Held tunnel = registered("app");
  const auto id = table.openStream("app", first);
  ASSERT_TRUE(id);
  EXPECT_TRUE(std::regex_match(*id, std::regex("[0-9a-f]{32}")));
  ASSERT_EQ(tunnel.control->notices.size(), 1u);
  EXPECT_EQ(tunnel.control->notices.front(), *id);
  EXPECT_NE(table.openStream("app", second), id);

  EXPECT_EQ(table.claimStream("unknown"), nullptr);
  EXPECT_EQ(table.claimStream(*id), &first);
  EXPECT_EQ(table.claimStream(*id), nullptr) << "a second DATA greeting for the same id";
  EXPECT_EQ(table.waitingCount(), 1u);
}

TEST_F(TunnelTableTest, AForgottenStreamCannotBeClaimed) {
  Held tunnel = registered("app");
  FakeRequest request;
  const auto id = table.openStream("app", request);
  ASSERT_TRUE(id);
  table.forgetStream(*id);
  EXPECT_EQ(table.claimStream(*id), nullptr);
  EXPECT_EQ(table.waitingCount(), 0u);
}

TEST_F(TunnelTableTest, ReleaseTellsWaitingStreamsTheTunnelIsGone) {
  FakeRequest first, second, claimed;
  std::optional<std::string> firstId;
  {
    Held tunnel = registered("app");
    firstId = table.openStream("app", first);
    table.openStream("app", second);
    ASSERT_EQ(table.claimStream(*table.openStream("app", claimed)), &claimed);
  }
  EXPECT_TRUE(first.gone);
  EXPECT_TRUE(second.gone);
  EXPECT_EQ(first.calls, 1);
  EXPECT_EQ(claimed.calls, 0) << "a claimed stream is its data connection's business now";
  EXPECT_EQ(table.claimStream(*firstId), nullptr);
  EXPECT_EQ(table.waitingCount(), 0u);
}

TEST_F(TunnelTableTest, WaitingStreamsPerTunnelAreBounded) {
  FakeRequest requests[8];
  Held tunnel = registered("app");
  std::vector<std::string> ids;
  for (int i = 0; i < 4; ++i) {
    const auto id = table.openStream("app", requests[i]);
    ASSERT_TRUE(id);
    ids.push_back(*id);
  }
  EXPECT_EQ(table.openStream("app", requests[4]), std::nullopt);
  Held other = registered("other");
  EXPECT_TRUE(table.openStream("other", requests[5])) << "another tunnel is not affected";

  // A stream that is taken frees its place once its notice has gone out.
  ASSERT_EQ(table.claimStream(ids[0]), &requests[0]);
  EXPECT_EQ(table.openStream("app", requests[4]), std::nullopt) << "four notices still wait for the client";
  tunnel.control->notices.pop_front();
  EXPECT_TRUE(table.openStream("app", requests[4]));

  // A client that never reads its control connection: streams that stopped waiting
  // must not let the queue of notices grow without end.
  for (const auto& id : ids) table.forgetStream(id);
  EXPECT_EQ(tunnel.control->notices.size(), 4u);
  EXPECT_EQ(table.openStream("app", requests[6]), std::nullopt);
}

TEST_F(TunnelTableTest, TunnelsAreBoundedRegisteringOnesIncluded) {
  TunnelTable small({2, 4});
  Held live = reserve(small, "app");
  small.goLive("app");
  Held registering = reserve(small, "random");
  const std::string full = "the gateway already serves its limit of 2 tunnels; try again later";
  EXPECT_EQ(refusalFor(small, "third"), full);
  EXPECT_EQ(refusalFor(small, "random"), full);

  registering.name.release();
  reserve(small, "third");
}

TEST_F(TunnelTableTest, ASessionIsDecidedOnceWithItsOwnCsrfToken) {
  Held tunnel = reserve(table, "app");
  const auto session = table.openSession("app");
  EXPECT_TRUE(std::regex_match(session.id, std::regex("[0-9a-f]{32}")));
  EXPECT_NE(session.csrfToken, session.id);
  ASSERT_TRUE(table.findSession(session.id));
  EXPECT_EQ(table.findSession(session.id)->subdomain, "app");
  EXPECT_EQ(table.authorization("app"), Registry::Authorization::pending);

  EXPECT_EQ(table.decide(session.id, session.csrfToken + "0", true), Registry::Decision::badCsrfToken);
  EXPECT_EQ(table.decide(session.id, "", true), Registry::Decision::badCsrfToken);
  EXPECT_EQ(table.authorization("app"), Registry::Authorization::pending);
  EXPECT_EQ(tunnel.control->decisions, 0);

  EXPECT_EQ(table.decide(session.id, session.csrfToken, false), Registry::Decision::decided);
  EXPECT_EQ(table.authorization("app"), Registry::Authorization::denied);
  EXPECT_EQ(tunnel.control->decisions, 1) << "the control task is woken";
  EXPECT_EQ(table.findSession(session.id), std::nullopt);
  EXPECT_EQ(table.decide(session.id, session.csrfToken, true), Registry::Decision::unknownSession);
}

TEST_F(TunnelTableTest, ReleaseEndsTheSession) {
  std::string sessionId;
  {
    Held tunnel = reserve(table, "app");
    sessionId = table.openSession("app").id;
  }
  EXPECT_EQ(table.findSession(sessionId), std::nullopt);
}

}  // namespace
