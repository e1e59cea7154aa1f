// A crowd of silent connections on the control port, kept up by an attacker who reopens
// each one the gateway closes, while an honest client registers and serves visitors. The
// crowd far outnumbers the places for connections that have not greeted: the honest
// client, which greets at once, must get every registration and every request through.
#include <poll.h>

#include <atomic>
#include <cstdio>
#include <thread>

#include "tests/e2e/gateway_fixture.hpp"

namespace {

using namespace gateway_testing;

constexpr int crowdSize = 300;
constexpr int crowdAddresses = 6;  // 127.0.0.2 to 127.0.0.7: 50 each, under the limit per address

// Keeps `crowdSize` silent connections open until told to stop, reopening every one the
// gateway closes. Counts how often it had to.
class SilentCrowd {
 public:
  explicit SilentCrowd(int port) : port_(port), thread_([this] { run(); }) {}
  ~SilentCrowd() { stop(); }
  void stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  int opened() const { return opened_; }
  int open() const { return open_; }

 private:
  static bool closedByPeer(const Conn& conn) {
    pollfd p{conn.fd(), POLLIN, 0};
    return ::poll(&p, 1, 0) == 1;  // silent peers are sent nothing: readable means closed
  }

  void run() {
    std::vector<Conn> crowd(crowdSize);
    while (!stop_) {
      int open = 0;
      for (int i = 0; i < crowdSize && !stop_; ++i) {
        if (crowd[i].valid() && !closedByPeer(crowd[i])) {
          ++open;
          continue;
        }
        const std::string source = "127.0.0." + std::to_string(2 + i % crowdAddresses);
        auto conn = connectFrom(source, "127.0.0.1", port_, 1000ms);
        crowd[i] = conn ? std::move(*conn) : Conn();
        if (conn) ++opened_;
      }
      open_ = open;
      std::this_thread::sleep_for(20ms);
    }
  }

  int port_;
  std::atomic<bool> stop_{false};
  std::atomic<int> opened_{0};
  std::atomic<int> open_{0};
  std::thread thread_;
};

TEST(ControlPortCrowd, SilentConnectionsReopenedWithoutEndDoNotKeepAnHonestClientOut) {
  LocalServer local;
  // A small cap, so that a few hundred connections overrun it many times over.
  GatewayProcess gateway{{"--max-unidentified", "100"}};
  ASSERT_TRUE(gateway.started()) << gateway.log();

  SilentCrowd crowd(gateway.controlPort);
  // Closed and reopened once over before the honest client comes, so that it meets a crowd in
  // full churn however fast its requests go.
  ASSERT_TRUE(eventually([&] { return crowd.opened() > 2 * crowdSize; }, 10000ms)) << crowd.opened();

  Process client(binaryPath("quillmoor-tunnel"), {"-gateway", gateway.controlAddress(), "-subdomain", "honest",
                                                   local.portText()});
  ASSERT_TRUE(client.waitStdout("Online", 10000ms)) << client.out() << client.err() << gateway.log();

  // At least 40 requests, and on until the crowd has been closed and reopened more times than
  // it has connections: on an idle machine 40 requests are over before it has.
  int served = 0;
  int requests = 0;
  const auto until = std::chrono::steady_clock::now() + 20s;
  while (requests < 40 || (crowd.opened() - crowdSize <= crowdSize && std::chrono::steady_clock::now() < until)) {
    ++requests;
    const auto response = publicRequest(gateway.httpPort, getRequest("honest.localhost", "/hello"));
    if (response && response->status == 200 && response->body == "hello from the local server") ++served;
  }
  const int reopened = crowd.opened() - crowdSize;
  crowd.stop();

  std::printf("%d of %d requests served while the crowd of %d was closed and reopened %d times\n", served, requests,
              crowdSize, reopened);
  EXPECT_EQ(served, requests) << "every visitor is served while the crowd stands";
  EXPECT_GT(reopened, crowdSize) << "the crowd was closed and reopened again and again, as an attacker would";
  EXPECT_TRUE(gateway.process().waitStderr("Control port full: 100 connections have not sent their first line"))
      << gateway.log();
  // Thousands of evictions, a few lines: one when the burst begins, then a summary a period.
  std::size_t controlPortLines = 0;
  const std::string log = gateway.log();
  for (std::size_t at = log.find("control-port"); at != std::string::npos; at = log.find("control-port", at + 1))
    ++controlPortLines;
  for (std::size_t at = log.find("Control port"); at != std::string::npos; at = log.find("Control port", at + 1))
    ++controlPortLines;
  EXPECT_LE(controlPortLines, 5u) << "after " << reopened << " reopened connections:\n" << log;
}

// Under a descriptor limit of 256, silent control-port connections from six addresses and
// partial heads on the public port, together far more than the gateway has descriptors for:
// every one of them is within the limits of its own port, and yet honest visitors, their data
// connections and a new registration must all be accepted and served.
TEST(ControlPortCrowd, SilentConnectionsAndPartialHeadsTogetherLeaveDescriptorsForHonestPeers) {
  if (sanitizedBuild) GTEST_SKIP() << "the sanitizers need descriptors of their own";
  constexpr int descriptorLimit = 256;
  // Long limits, so that neither crowd is closed for its time while the honest peers come.
  GatewayProcess gateway({"--greeting-timeout", "60", "--head-timeout", "60"}, descriptorLimit);
  ASSERT_TRUE(gateway.started()) << gateway.log();
  auto control = registeredControl(gateway, "app");
  ASSERT_TRUE(control);
  const int idle = openDescriptors(gateway.process().pid());

  std::vector<Conn> silent, partial;
  for (int i = 0; i < 240; ++i)  // 40 from each address in turn
    if (auto conn = connectFrom("127.0.0." + std::to_string(2 + i / 40), "127.0.0.1", gateway.controlPort, 1000ms))
      silent.push_back(std::move(*conn));
  for (int i = 0; i < 200; ++i)
    if (auto conn = connectFrom("127.0.0.8", "127.0.0.1", gateway.httpPort, 1000ms)) {
      conn->send("GET / HTTP/1.1\r\nHost: app.localhost\r\nX-Slow: ");
      partial.push_back(std::move(*conn));
    }
  std::this_thread::sleep_for(500ms);
  const int descriptorsUnderAttack = openDescriptors(gateway.process().pid());

  const HonestTraffic honest = tryHonestTraffic(gateway, *control);
  std::printf("[ attack   ] %zu silent control connections and %zu partial heads, descriptor limit %d: gateway held "
              "%d descriptors (%d idle); %d of %d honest requests served\n",
              silent.size(), partial.size(), descriptorLimit, descriptorsUnderAttack, idle, honest.served, honest.tried);
  EXPECT_EQ(honest.served, honest.tried) << gateway.log();
  EXPECT_TRUE(honest.registered) << "a registration got through";
  EXPECT_EQ(countOf(gateway.log(), "Accepting a connection failed"), 0u) << gateway.log();
  // Visitors keep to their half and the connections without a first line to a quarter; the
  // last quarter stays the tunnels' (one connection may be between accept() and its close).
  EXPECT_LE(descriptorsUnderAttack, idle + descriptorLimit / 2 + descriptorLimit / 4 + 1);
  EXPECT_NE(gateway.log().find("Control port full: 64 connections have not sent their first line"), std::string::npos)
      << gateway.log();
  EXPECT_NE(gateway.log().find("Closing new control-port connections from 127.0.0."), std::string::npos)
      << "one address holds at most a quarter of the silent ones' share";
}

// Out of descriptors, the accept loop fails every time it tries (it pauses between tries):
// one line says so, the rest wait for the summary, and once descriptors are free again
// the gateway serves as before. Registered tunnels run a small limit out: silent connections
// cannot, they keep to their share.
TEST(ControlPortCrowd, AcceptFailuresOutOfDescriptorsAreLoggedOnceABurst) {
  // The sanitizers' own checks open descriptors, and fail as if the code were at fault.
  if (sanitizedBuild) GTEST_SKIP() << "the sanitizers need descriptors of their own";
  GatewayProcess gateway{{"--max-tunnels-per-address", "100"}, 48};
  ASSERT_TRUE(gateway.started()) << gateway.log();
  std::vector<Conn> crowd;
  bool unanswered = false;
  for (int i = 0; i < 60; ++i) {  // beyond the limit: the last ones wait in the listener's queue
    auto conn = connectTo("127.0.0.1", gateway.controlPort, 1000ms);
    if (!conn || !conn->send("REGISTER t" + std::to_string(i) + "\n")) continue;
    if (!unanswered) unanswered = conn->readLine(500ms) != "SUCCESS t" + std::to_string(i) + "\n";
    crowd.push_back(std::move(*conn));
  }
  ASSERT_TRUE(unanswered) << "the tunnels ran the descriptors out";
  ASSERT_TRUE(gateway.process().waitStderr("Accepting a connection failed")) << gateway.log();
  std::this_thread::sleep_for(1500ms);  // some 15 failed tries
  const std::string log = gateway.log();
  std::size_t lines = 0;
  for (auto at = log.find("Accepting a connection failed"); at != std::string::npos;
       at = log.find("Accepting a connection failed", at + 1))
    ++lines;
  EXPECT_EQ(lines, 1u) << log;
  EXPECT_NE(log.find("Accepting a connection failed on the control port: too many open files"), std::string::npos);
  crowd.clear();
  EXPECT_TRUE(eventually([&] {
    auto conn = connectTo("127.0.0.1", gateway.controlPort);
    return conn && conn->send("REGISTER back\n") && conn->readLine(1000ms) == "SUCCESS back\n";
  })) << gateway.log();
}

}  // namespace
