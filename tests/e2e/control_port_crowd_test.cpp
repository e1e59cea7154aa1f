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
  ASSERT_TRUE(eventually([&] { return crowd.opened() >= crowdSize; }, 10000ms)) << crowd.opened();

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

// Out of descriptors, the accept loop fails every time it tries (it pauses between tries):
// one line says so, the rest wait for the summary, and once descriptors are free again
// the gateway serves as before.
TEST(ControlPortCrowd, AcceptFailuresOutOfDescriptorsAreLoggedOnceABurst) {
  // The sanitizers' own checks open descriptors, and fail as if the code were at fault.
  if (sanitizedBuild) GTEST_SKIP() << "the sanitizers need descriptors of their own";
  GatewayProcess gateway{{"--greeting-timeout", "30"}, 48};
  ASSERT_TRUE(gateway.started()) << gateway.log();
  std::vector<Conn> crowd;
  for (int i = 0; i < 60; ++i)  // beyond the limit: the last ones wait in the listener's queue
    if (auto conn = connectTo("127.0.0.1", gateway.controlPort, 1000ms)) crowd.push_back(std::move(*conn));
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
