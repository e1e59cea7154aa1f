// Data connections that name another node's stream hold two descriptors on the node that
// passes them on, for as long as the hop lasts. A crowd of them on a node with few
// descriptors, bogus or naming real streams held open, must leave that node's honest
// visitors, clients and registrations their descriptors.
#include <regex>
#include <thread>

#include "tests/e2e/gateway_fixture.hpp"
#include "gateway/admission/secrets.hpp"
#include "tests/support/redis_server.hpp"

namespace {

using namespace gateway_testing;

constexpr int descriptorLimit = 256;

class RelayCrowd : public ::testing::Test {
 protected:
  void SetUp() override {
    if (sanitizedBuild) GTEST_SKIP() << "the sanitizers need descriptors of their own";
    if (!RedisServer::installed()) GTEST_SKIP() << "redis-server is not installed (scripts/setup.sh installs it)";
    redis = std::make_unique<RedisServer>();
    relaying = std::make_unique<GatewayProcess>(std::vector<std::string>{"--registry", redis->url(), "--node-id",
                                                                         "node-a", "--greeting-timeout", "60"},
                                                descriptorLimit);
    owner = std::make_unique<GatewayProcess>(std::vector<std::string>{"--registry", redis->url(), "--node-id", "node-b"});
    ASSERT_TRUE(relaying->started()) << relaying->log();
    ASSERT_TRUE(owner->started()) << owner->log();
  }

  // One refusal count from the relaying node's /metrics.
  std::uint64_t refusals(const std::string& reason) const {
    const auto page = publicRequest(relaying->inspectPort,
                                    getRequest("127.0.0.1:" + std::to_string(relaying->inspectPort), "/metrics"));
    const std::string line = "\nquillmoor_gateway_refusals_total{reason=\"" + reason + "\"} ";
    const std::size_t at = page && page->status == 200 ? page->body.find(line) : std::string::npos;
    return at == std::string::npos ? 0 : std::stoull(page->body.substr(at + line.size()));
  }

  // The honest peers of the relaying node while the crowd stands: its own tunnel's visitors
  // and data connections, and a new registration.
  void expectHonestPeersServed(Conn& control, int descriptorsUnderAttack, int idle) {
    const HonestTraffic honest = tryHonestTraffic(*relaying, control);
    std::printf("[ attack   ] descriptor limit %d: the relaying node held %d descriptors (%d idle); %d of %d honest "
                "requests served\n",
                descriptorLimit, descriptorsUnderAttack, idle, honest.served, honest.tried);
    EXPECT_EQ(honest.served, honest.tried) << relaying->log();
    EXPECT_TRUE(honest.registered) << "a registration got through";
    EXPECT_EQ(countOf(relaying->log(), "Accepting a connection failed"), 0u) << relaying->log();
  }

  std::unique_ptr<RedisServer> redis;
  std::unique_ptr<GatewayProcess> relaying, owner;
};

// Made-up stream ids naming node-b, from six addresses: node-b knows none of them, and the
// hop ends at once on both nodes instead of waiting for the crowd to close its end.
TEST_F(RelayCrowd, BogusStreamsOfARealNodeAreClosedAtOnce) {
  auto control = registeredControl(*relaying, "app");
  ASSERT_TRUE(control);
  const int idle = openDescriptors(relaying->process().pid());
  std::vector<Conn> crowd;
  for (int i = 0; i < 300; ++i)
    if (auto conn = connectFrom("127.0.0." + std::to_string(2 + i % 6), "127.0.0.1", relaying->controlPort, 1000ms)) {
      conn->send("DATA " + quillmoor::gateway::randomHex(16) + ".node-b\n");
      crowd.push_back(std::move(*conn));
    }
  std::this_thread::sleep_for(1000ms);
  const int descriptorsUnderAttack = openDescriptors(relaying->process().pid());
  // The crowd keeps its ends open and reads nothing: node-a holds none of theirs all the same.
  int held = descriptorsUnderAttack;
  EXPECT_TRUE(eventually([&] { return (held = openDescriptors(relaying->process().pid())) <= idle + 4; }, 5000ms))
      << held << " descriptors held, " << idle << " idle\n" << relaying->log();
  expectHonestPeersServed(*control, descriptorsUnderAttack, idle);
}

// Real streams of node-b's tunnel whose data connections, all from one address, reach node-a
// and stay open: past its share of node-a's descriptors for such connections, the address is
// refused, and another address's data connection is still passed on.
TEST_F(RelayCrowd, RelayedDataConnectionsOfOneAddressKeepToTheirShare) {
  auto control = registeredControl(*relaying, "app");
  ASSERT_TRUE(control);
  auto flood = registeredControl(*owner, "flood");
  ASSERT_TRUE(flood);
  const int idle = openDescriptors(relaying->process().pid());

  // Each visitor of flood, on node-b, gets its stream's data connection through node-a.
  std::vector<Conn> visitors, relayed;
  int headsSeen = 0;
  auto relayOne = [&](const std::string& source) -> std::optional<Conn> {
    auto visitor = connectTo("127.0.0.1", owner->httpPort, 2000ms);
    if (!visitor || !visitor->send(getRequest("flood.localhost", "/held"))) return std::nullopt;
    visitors.push_back(std::move(*visitor));
    const auto open = flood->readLine(3000ms);
    std::smatch match;
    if (!open || !std::regex_match(*open, match, std::regex("OPEN ([0-9a-f]{32}\\.node-b)\n"))) return std::nullopt;
    auto data = connectFrom(source, "127.0.0.1", relaying->controlPort, 2000ms);
    if (!data || !data->send("DATA " + std::string(match[1]) + "\n")) return std::nullopt;
    return data;
  };
  for (int i = 0; i < 40; ++i)
    if (auto data = relayOne("127.0.0.2")) {
      if (data->readUntil("\r\n\r\n", 2000ms)) ++headsSeen;
      relayed.push_back(std::move(*data));
    }
  const int descriptorsUnderAttack = openDescriptors(relaying->process().pid());
  // 256 descriptors: a quarter of the visitors' half for such connections (16), a quarter of
  // that for one address.
  EXPECT_EQ(headsSeen, 4) << relaying->log();
  EXPECT_EQ(refusals("node_relays_address_full"), 36u) << relaying->log();
  EXPECT_TRUE(relaying->process().waitStderr("Closing data connections from 127.0.0.2 passed on to other nodes"))
      << relaying->log();
  EXPECT_LE(descriptorsUnderAttack, idle + 2 * 4 + 4) << relaying->log();

  auto other = relayOne("127.0.0.3");
  ASSERT_TRUE(other);
  const auto head = other->readUntil("\r\n\r\n", 3000ms);
  EXPECT_TRUE(head && head->starts_with("GET /held HTTP/1.1\r\n")) << relaying->log() << owner->log();
  expectHonestPeersServed(*control, descriptorsUnderAttack, idle);
}

}  // namespace
