// Gateway nodes sharing their registry in a redis-server of the test's own: a name held on
// one node is taken on all, is free at once when its tunnel or its node stops, and within
// the lease when its node dies; while Redis is away live tunnels serve and new ones are
// refused; a name lost to another node ends its tunnel.
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <regex>

#include "tests/e2e/gateway_fixture.hpp"
#include "tests/support/redis_server.hpp"

namespace {

using namespace gateway_testing;

class SharedRegistryNodes : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!RedisServer::installed()) GTEST_SKIP() << "redis-server is not installed (scripts/setup.sh installs it)";
    redis = std::make_unique<RedisServer>();
  }
  std::unique_ptr<GatewayProcess> node(std::vector<std::string> extra = {}) {
    extra.insert(extra.begin(), {"--registry", redis->url()});
    auto gateway = std::make_unique<GatewayProcess>(extra);
    EXPECT_TRUE(gateway->started()) << gateway->log();
    return gateway;
  }
  // The first reply to REGISTER name, the connection kept open in `kept` when given.
  static std::string registerReply(const GatewayProcess& gateway, const std::string& name, std::optional<Conn>* kept = nullptr) {
    auto control = connectTo("127.0.0.1", gateway.controlPort);
    if (!control || !control->send("REGISTER " + name + "\n")) return "no connection";
    const std::string reply = control->readLine().value_or("no reply");
    if (kept) *kept = std::move(control);
    return reply;
  }

  std::unique_ptr<RedisServer> redis;
};

TEST_F(SharedRegistryNodes, ANameHeldOnOneNodeIsTakenOnTheOthersUntilItsTunnelOrItsNodeStops) {
  auto a = node();
  auto b = node();
  std::optional<Conn> held;
  ASSERT_EQ(registerReply(*a, "app", &held), "SUCCESS app\n");
  EXPECT_EQ(registerReply(*b, "app"), "ERROR subdomain 'app' is already taken\n");
  EXPECT_TRUE(servedThroughScriptedTunnel(*a, *held, "app.localhost", 1));

  // The tunnel ends: its name is released before its control connection closes.
  held->close();
  ASSERT_TRUE(eventually([&] { return a->log().find("Tunnel gone: app") != std::string::npos; }));
  std::optional<Conn> onB;
  ASSERT_EQ(registerReply(*b, "app", &onB), "SUCCESS app\n");

  // A node stopped with SIGTERM frees its names at once, not after the lease.
  std::optional<Conn> other;
  ASSERT_EQ(registerReply(*a, "other", &other), "SUCCESS other\n");
  a->process().kill(SIGTERM);
  ASSERT_EQ(a->process().waitExit(), 0) << a->log();
  EXPECT_EQ(registerReply(*b, "other"), "SUCCESS other\n");
}

TEST_F(SharedRegistryNodes, ANodeThatDiesLosesItsNamesWithinTheLease) {
  auto a = node();
  auto b = node();
  std::optional<Conn> held;
  ASSERT_EQ(registerReply(*a, "app", &held), "SUCCESS app\n");
  a->process().kill(SIGKILL);
  a->process().waitExit();
  const auto killed = std::chrono::steady_clock::now();
  EXPECT_EQ(registerReply(*b, "app"), "ERROR subdomain 'app' is already taken\n") << "held for the lease";
  std::optional<Conn> taken;
  ASSERT_TRUE(eventually([&] { return registerReply(*b, "app", &taken) == "SUCCESS app\n"; }, 20s));
  EXPECT_GT(std::chrono::steady_clock::now() - killed, 5s) << "not before the lease could run out";
}

TEST_F(SharedRegistryNodes, WhileRedisIsAwayLiveTunnelsServeAndNewOnesAreRefused) {
  auto a = node();
  std::optional<Conn> held;
  ASSERT_EQ(registerReply(*a, "app", &held), "SUCCESS app\n");
  redis->stop();
  ASSERT_TRUE(eventually([&] { return a->log().find("out of reach") != std::string::npos; }));
  EXPECT_EQ(registerReply(*a, "other"), "ERROR the tunnel registry is unavailable; try again later\n");
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(servedThroughScriptedTunnel(*a, *held, "app.localhost", i));

  ASSERT_TRUE(redis->start()) << redis->log();
  ASSERT_TRUE(eventually([&] { return a->log().find("reachable again") != std::string::npos; }, 10s)) << a->log();
  std::optional<Conn> other;
  EXPECT_EQ(registerReply(*a, "other", &other), "SUCCESS other\n");
  // Redis came back empty, and the node took its names again.
  auto b = node();
  EXPECT_EQ(registerReply(*b, "app"), "ERROR subdomain 'app' is already taken\n");
  EXPECT_TRUE(servedThroughScriptedTunnel(*a, *held, "app.localhost", 9));
  const std::string log = a->log();
  EXPECT_EQ(log.find("out of reach"), log.rfind("out of reach")) << "the outage is logged once";
}

TEST_F(SharedRegistryNodes, ANameLostToAnotherNodeEndsItsTunnel) {
  auto a = node();
  std::optional<Conn> held;
  ASSERT_EQ(registerReply(*a, "app", &held), "SUCCESS app\n");
  // As when Redis lost the lease and another node took the name first.
  ASSERT_EQ(redis->cli({"SET", "quillmoor:name:app", "node-x 0123", "PX", "60000"}), "OK\n");
  EXPECT_TRUE(held->waitClosed(10s)) << "the tunnel is ended";
  EXPECT_TRUE(eventually([&] { return a->log().find("Tunnel ended: app") != std::string::npos; })) << a->log();
  EXPECT_EQ(redis->cli({"GET", "quillmoor:name:app"}), "node-x 0123\n") << "the other node's lease is left alone";
}

// Redis named by a host whose DNS server never answers: each try to connect gives up at its
// time limit, so the node tells the outage and refuses registrations in the protocol's words,
// and a SIGTERM ends it at once though the resolver's thread is still held.
TEST_F(SharedRegistryNodes, ARedisHostThatNeverResolvesIsAnOutageAndTheNodeStillStops) {
  // A preloaded library and AddressSanitizer's runtime both want to come first; either order works.
  const char* asan = std::getenv("ASAN_OPTIONS");
  GatewayProcess gateway({"--registry", "redis://redis.never-answers.test:6379"}, 0,
                         {"LD_PRELOAD=" QUILLMOOR_HELD_LOOKUPS,
                          "ASAN_OPTIONS=" + std::string(asan ? asan : "") + ":verify_asan_link_order=0"});
  ASSERT_TRUE(gateway.started()) << gateway.log();
  EXPECT_TRUE(gateway.process().waitStderr(
      "The tunnel registry in Redis at redis.never-answers.test:6379 is out of reach", 10s))
      << gateway.log();
  EXPECT_EQ(registerReply(gateway, "app"), "ERROR the tunnel registry is unavailable; try again later\n");
  gateway.process().kill(SIGTERM);
  EXPECT_EQ(gateway.process().waitExit(5s), 0) << gateway.log();
}

// The form's post on a node's authorization page; the response.
std::optional<HttpResponse> postForm(const GatewayProcess& gateway, const std::string& form, const std::string& extra = {}) {
  return publicRequest(gateway.authPort, "POST /developer-tunnels/auth HTTP/1.1\r\nHost: 127.0.0.1:" +
                                             std::to_string(gateway.authPort) +
                                             "\r\nContent-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
                                             std::to_string(form.size()) + "\r\n" + extra + "\r\n" + form);
}

TEST_F(SharedRegistryNodes, ABrowserSignedInOnOneNodesPageAuthorizesATunnelOnAnother) {
  TempDir dir;
  std::ofstream(dir.file("tokens")) << "shared-s3cret\n";
  auto a = node({"--tokens-file", dir.file("tokens"), "--require-auth"});
  auto b = node({"--tokens-file", dir.file("tokens"), "--require-auth"});
  std::optional<Conn> client;
  const std::string pending = registerReply(*a, "app", &client);
  std::smatch match;
  ASSERT_TRUE(std::regex_match(pending, match, std::regex("PENDING_AUTH ([0-9a-f]{32})\n"))) << pending;
  const std::string session = match[1];

  // Signed in on A's page, the browser is signed in on B's as well.
  const auto signIn = postForm(*a, "session=" + session + "&token=shared-s3cret&decision=signin");
  ASSERT_TRUE(signIn && std::regex_search(signIn->head, match, std::regex("\r\nSet-Cookie: (quillmoor_signin=[0-9a-f]{32});")))
      << (signIn ? signIn->head : "no response");
  const std::string cookie = "Cookie: " + match[1].str() + "\r\n";
  const auto page = publicRequest(b->authPort, "GET /developer-tunnels/auth?session=" + session +
                                                   " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(b->authPort) +
                                                   "\r\n" + cookie + "\r\n");
  ASSERT_TRUE(page && page->status == 200) << (page ? page->head : "no response");
  ASSERT_TRUE(std::regex_search(page->body, match, std::regex("name=\"csrf\" value=\"([0-9a-f]+)\""))) << page->body;
  const std::string csrf = match[1];

  // Decided on B, the tunnel on A hears at once.
  const auto decided = postForm(*b, "session=" + session + "&csrf=" + csrf + "&decision=authorize", cookie);
  ASSERT_TRUE(decided && decided->status == 200) << (decided ? decided->head : "no response");
  EXPECT_EQ(client->readLine(3s), "SUCCESS app\n");
  EXPECT_TRUE(servedThroughScriptedTunnel(*a, *client, "app.localhost", 1));
  const auto again = postForm(*a, "session=" + session + "&csrf=" + csrf + "&decision=deny", cookie);
  EXPECT_EQ(again ? again->status : 0, 404) << "a session is decided once, on any node";
}

}  // namespace
