// The gateway behind a load balancer (--proxy-protocol), before the PROXY header is read:
// only the balancers it trusts may send one, and connections that never finish theirs are
// held within the limits on the socket's own peer, for a short time of their own.
#include <poll.h>

#include <atomic>
#include <thread>

#include "tests/e2e/gateway_fixture.hpp"

namespace {

using namespace gateway_testing;

std::string proxyHeader(const std::string& source) {
  return "PROXY TCP4 " + source + " 192.0.2.1 40000 80\r\n";
}

// A public request from `source` through the balancer's header: true when the gateway read it
// and answered with its own 404.
bool servedFrom(const GatewayProcess& gateway, const std::string& source) {
  auto conn = connectFrom(source, "127.0.0.1", gateway.httpPort, 2000ms);
  if (!conn || !conn->send(proxyHeader("203.0.113.7") + getRequest("nope.localhost", "/"))) return false;
  return readResponse(*conn, 3000ms).value_or(HttpResponse{}).status == 404;
}

bool registersFrom(const GatewayProcess& gateway, const std::string& source, const std::string& name) {
  auto conn = connectFrom(source, "127.0.0.1", gateway.controlPort, 2000ms);
  if (!conn || !conn->send(proxyHeader("203.0.113.8") + "REGISTER " + name + "\n")) return false;
  return conn->readLine(3000ms) == "SUCCESS " + name + "\n";
}

// Peers outside --proxy-protocol-from cannot claim an address: their connections are closed
// before a byte is read, on the public and the control port alike, and logged once per
// address a minute however many they open.
TEST(ProxyPhase, OnlyTrustedPeersMaySendAProxyHeader) {
  GatewayProcess gateway({"--proxy-protocol", "--proxy-protocol-from", "127.0.0.1, 127.0.0.4/31"});
  ASSERT_TRUE(gateway.started()) << gateway.log();
  struct Case {
    const char* source;
    bool trusted;
  };
  for (const Case& c : {Case{"127.0.0.1", true}, Case{"127.0.0.2", false}, Case{"127.0.0.5", true},
                        Case{"127.0.0.6", false}}) {
    SCOPED_TRACE(c.source);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(servedFrom(gateway, c.source), c.trusted);
    EXPECT_EQ(registersFrom(gateway, c.source, "t" + std::string(c.source).substr(8)), c.trusted);
  }
  EXPECT_TRUE(gateway.process().waitStderr("127.0.0.6")) << gateway.log();
  const std::string untrusted = "not in --proxy-protocol-from";
  EXPECT_EQ(countOf(gateway.log(), untrusted), 2u) << "once per address: " << gateway.log();
  EXPECT_EQ(countOf(gateway.log(), "(client 203.0.113.8:40000)"), 2u) << "the trusted ones' clients, as their headers say";
}

// Under a descriptor limit of 256, a trusted peer keeps 300 connections in the middle of their
// PROXY headers, reopening each one the gateway closes; visitors and a registration through
// the balancer still get through, and a header has two seconds, not the head timeout.
TEST(ProxyPhase, UnfinishedHeadersLeaveDescriptorsForVisitorsAndTunnels) {
  constexpr int descriptorLimit = 256;
  GatewayProcess gateway({"--proxy-protocol", "--head-timeout", "30", "--greeting-timeout", "30"}, descriptorLimit);
  ASSERT_TRUE(gateway.started()) << gateway.log();
  std::vector<Conn> attack(300);
  std::atomic<bool> stop{false};
  std::atomic<std::size_t> opened{0};
  auto refill = [&] {
    for (std::size_t i = 0; i < attack.size(); ++i) {
      Conn& conn = attack[i];
      pollfd p{conn.fd(), POLLIN, 0};
      if (conn.valid() && ::poll(&p, 1, 0) == 0) continue;
      const int port = i % 3 == 0 ? gateway.controlPort : gateway.httpPort;
      conn = connectFrom("127.0.0.2", "127.0.0.1", port, 1000ms).value_or(Conn{});
      if (conn.valid()) conn.send("PROXY TCP4 ");
      ++opened;
    }
  };
  refill();
  std::thread attacker([&] {
    while (!stop) {
      refill();
      std::this_thread::sleep_for(20ms);
    }
  });
  std::this_thread::sleep_for(300ms);
  const int descriptors = openDescriptors(gateway.process().pid());
  int served = 0;
  for (int i = 0; i < 10; ++i) served += servedFrom(gateway, "127.0.0.1");
  const bool registered = registersFrom(gateway, "127.0.0.1", "other");
  stop = true;
  attacker.join();

  auto silent = connectFrom("127.0.0.3", "127.0.0.1", gateway.httpPort);
  ASSERT_TRUE(silent);
  const auto start = std::chrono::steady_clock::now();
  const bool closed = silent->waitClosed(6000ms);
  const auto waited = std::chrono::duration_cast<Millis>(std::chrono::steady_clock::now() - start);

  std::printf("[ attack   ] 300 unfinished PROXY headers from one address (%zu opened in all), descriptor limit %d: "
              "gateway held %d descriptors; %d of 10 visitors served, registration %s; a silent connection closed "
              "after %lld ms\n",
              opened.load(), descriptorLimit, descriptors, served, registered ? "served" : "refused",
              static_cast<long long>(waited.count()));
  EXPECT_EQ(served, 10);
  EXPECT_TRUE(registered) << gateway.log();
  EXPECT_TRUE(closed);
  EXPECT_GE(waited, 1500ms);
  EXPECT_LE(waited, 3500ms) << "the header's own limit, not the head timeout";
  EXPECT_TRUE(gateway.process().waitStderr("no PROXY protocol header within 2 seconds")) << gateway.log();
}

// Behind the balancer, visitors of one IPv6 /64 are one address to the limits per address,
// whichever of its addresses their headers name.
TEST(ProxyPhase, TheAddressesOfOneIpv6NetworkCountAsOne) {
  GatewayProcess gateway({"--proxy-protocol", "--max-connections-per-address", "2"});
  ASSERT_TRUE(gateway.started()) << gateway.log();
  auto holdFrom = [&](const std::string& source) {
    auto conn = connectTo("127.0.0.1", gateway.httpPort);
    if (conn) conn->send("PROXY TCP6 " + source + " 2001:db8::ff 40000 80\r\nGET / HTTP/1.1\r\nHost: x.localhost\r\n");
    return conn;
  };
  std::vector<Conn> held;
  for (const char* source : {"2001:db8:1:2::1", "2001:db8:1:2:ffff::2"}) held.push_back(*holdFrom(source));
  auto third = holdFrom("2001:db8:1:2::3");
  ASSERT_TRUE(third);
  EXPECT_TRUE(third->waitClosed(2000ms)) << "a third from the same /64 is one too many";
  auto otherNetwork = holdFrom("2001:db8:1:3::1");
  ASSERT_TRUE(otherNetwork);
  EXPECT_FALSE(otherNetwork->waitClosed(300ms)) << "the next /64 is another address";
  for (Conn& conn : held) EXPECT_FALSE(conn.waitClosed(0ms));
}

}  // namespace
