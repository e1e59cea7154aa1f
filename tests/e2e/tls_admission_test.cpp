// The gateway binary's HTTPS port before a handshake is done: a handshake has a time of its
// own, handshakes in progress are fewer than request heads, and one address opens new TLS
// connections at a bounded rate; an honest visitor gets through each of them.
#include <chrono>
#include <thread>

#include "tests/e2e/gateway_fixture.hpp"
#include "tests/support/certificates.hpp"
#include "tests/support/tls_client.hpp"

namespace {

using namespace gateway_testing;

class TlsAdmission : public ::testing::Test {
 protected:
  TlsAdmission() : leaf(pki.issue("leaf", "*.example.test", "Test Org")) {}
  GatewayProcess start(std::vector<std::string> extra) {
    std::vector<std::string> args = {"--domain", "example.test", "--https-port", "0", "--tls-cert", leaf.chainFile,
                                     "--tls-key", leaf.keyFile};
    args.insert(args.end(), extra.begin(), extra.end());
    return GatewayProcess(args);
  }
  // A handshake from 127.0.0.1 that completes.
  bool honestHandshake(const GatewayProcess& gateway) {
    TlsClientOptions options;
    options.caFile = pki.caFile();
    options.serverName = "app.example.test";
    std::string error;
    return TlsClient::open(gateway.httpsPort, options, &error) != nullptr;
  }
  // Connections from `source` that never send a ClientHello.
  static std::vector<Conn> silent(const GatewayProcess& gateway, const std::string& source, int n) {
    std::vector<Conn> conns;
    for (int i = 0; i < n; ++i)
      if (auto conn = connectFrom(source, "127.0.0.1", gateway.httpsPort)) conns.push_back(std::move(*conn));
    return conns;
  }

  TestPki pki;
  TestPki::Leaf leaf;
};

TEST_F(TlsAdmission, AHandshakeHasATimeLimitOfItsOwn) {
  GatewayProcess gateway = start({"--tls-handshake-timeout", "0.5", "--head-timeout", "30"});
  ASSERT_TRUE(gateway.started()) << gateway.log();
  auto conn = connectTo("127.0.0.1", gateway.httpsPort);
  ASSERT_TRUE(conn);
  conn->send(std::string("\x16\x03\x01\x00\xc8", 5));  // a ClientHello's record header, then nothing
  const auto begun = std::chrono::steady_clock::now();
  ASSERT_TRUE(conn->waitClosed(5000ms));
  const auto waited = std::chrono::steady_clock::now() - begun;
  std::printf("[ measure  ] a stopped ClientHello was closed after %lld ms\n",
              static_cast<long long>(std::chrono::duration_cast<Millis>(waited).count()));
  EXPECT_GE(waited, 400ms);
  EXPECT_LE(waited, 2000ms) << "the handshake's limit, not the head timeout";
  EXPECT_TRUE(gateway.process().waitStderr("not done within 0.5 seconds")) << gateway.log();
  EXPECT_TRUE(honestHandshake(gateway));
}

// Eight handshakes at most, two of them from one address: a third from the address is closed
// at once, and a newcomer when all eight are taken closes the oldest.
TEST_F(TlsAdmission, HandshakesInProgressAreCappedPerAddressAndInAll) {
  GatewayProcess gateway = start({"--max-tls-handshakes", "8"});
  ASSERT_TRUE(gateway.started()) << gateway.log();
  std::vector<Conn> first = silent(gateway, "127.0.0.2", 3);
  ASSERT_EQ(first.size(), 3u);
  EXPECT_TRUE(first[2].waitClosed(2000ms)) << "a third from one address";
  std::this_thread::sleep_for(50ms);  // the first two are the oldest
  std::vector<Conn> others;
  for (const char* source : {"127.0.0.3", "127.0.0.4", "127.0.0.5"})
    for (Conn& conn : silent(gateway, source, 2)) others.push_back(std::move(conn));
  for (Conn& conn : others) EXPECT_FALSE(conn.waitClosed(0ms));
  EXPECT_FALSE(first[0].waitClosed(200ms)) << "eight in progress, none closed yet";

  EXPECT_TRUE(honestHandshake(gateway)) << "a newcomer gets a place";
  EXPECT_TRUE(first[0].waitClosed(2000ms)) << "the oldest made room";
  EXPECT_TRUE(gateway.process().waitStderr("its address has its limit of handshakes in progress")) << gateway.log();
}

// One address opening new TLS connections far faster than its rate has the excess closed at
// once; another address is not slowed.
TEST_F(TlsAdmission, NewTlsConnectionsFromOneAddressKeepToTheirRate) {
  GatewayProcess gateway = start({"--tls-rate-per-address", "5", "--max-tls-handshakes", "1000"});
  ASSERT_TRUE(gateway.started()) << gateway.log();
  std::vector<Conn> burst = silent(gateway, "127.0.0.2", 40);
  ASSERT_EQ(burst.size(), 40u);
  std::this_thread::sleep_for(300ms);
  int closed = 0;
  for (Conn& conn : burst) closed += conn.waitClosed(0ms);
  std::printf("[ attack   ] 40 new TLS connections at once from one address, rate 5 a second: %d closed at once\n",
              closed);
  EXPECT_GE(closed, 25) << "a burst of 10, and about one more";
  EXPECT_LE(closed, 30);
  EXPECT_TRUE(honestHandshake(gateway));
  EXPECT_TRUE(gateway.process().waitStderr("opens more than 5 a second")) << gateway.log();
}

}  // namespace
