// The gateway binary against one peer, or a few, holding connections on the public and
// authorization ports: the limits per address, the cap on requests still being read, and
// the descriptors kept for the tunnels, with honest traffic asserted to get through.
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <regex>
#include <thread>

#include "tests/e2e/gateway_fixture.hpp"

namespace {

using namespace gateway_testing;

const std::string partialHead = "GET / HTTP/1.1\r\nHost: app.localhost\r\nX-Slow: ";

// A connection from `source` that sends part of a head and then nothing.
std::optional<Conn> holdPartialHead(const std::string& source, int port) {
  auto conn = connectFrom(source, "127.0.0.1", port, 2000ms);
  if (conn) conn->send(partialHead);
  return conn;
}

// True when the gateway has closed the connection (EOF or reset), without waiting.
bool closedByPeer(const Conn& conn) {
  pollfd p{conn.fd(), POLLIN, 0};
  if (::poll(&p, 1, 0) != 1) return false;
  char byte;
  return ::recv(conn.fd(), &byte, 1, MSG_PEEK | MSG_DONTWAIT) <= 0;
}

// Whether the gateway still holds a connection it has half-closed: a lingering refusal takes
// a byte sent to it, where a socket closed answers it with a reset.
bool stillHeld(const Conn& conn, Millis limit) {
  if (::send(conn.fd(), "x", 1, MSG_NOSIGNAL) != 1) return false;
  pollfd p{conn.fd(), 0, 0};  // only POLLERR and POLLHUP, which a reset brings
  return ::poll(&p, 1, static_cast<int>(limit.count())) == 0;
}

// An answer of the gateway's own: the request was read and served.
bool served(int port, const std::string& request) {
  const auto response = publicRequest(port, request, 3000ms);
  return response && response->status == 404;
}

TEST(VisitorLimits, OneAddressHoldsAtMostItsConnectionsOnEachPortAndOthersAreServed) {
  GatewayProcess gateway({"--max-connections-per-address", "3"});
  ASSERT_TRUE(gateway.started()) << gateway.log();
  const std::string unknownHost = getRequest("nope.localhost", "/");
  const std::string unknownPage = getRequest("localhost:" + std::to_string(gateway.authPort), "/nothing-here");
  for (const int port : {gateway.httpPort, gateway.authPort}) {
    SCOPED_TRACE(port == gateway.httpPort ? "public port" : "authorization port");
    std::vector<Conn> held;
    for (int i = 0; i < 3; ++i) {
      auto conn = holdPartialHead("127.0.0.2", port);
      ASSERT_TRUE(conn);
      held.push_back(std::move(*conn));
    }
    auto fourth = holdPartialHead("127.0.0.2", port);
    ASSERT_TRUE(fourth);
    EXPECT_TRUE(fourth->waitClosed(2000ms)) << "a fourth from the same address is closed at once";
    EXPECT_EQ(fourth->readToEnd(100ms).value_or("?"), "");
    for (auto& conn : held) EXPECT_FALSE(closedByPeer(conn)) << "the places it holds stay";

    EXPECT_TRUE(served(port, port == gateway.httpPort ? unknownHost : unknownPage)) << "another address is served";
    held.pop_back();
    held.back().close();
    // The gateway sees those ends a moment later.
    EXPECT_TRUE(eventually([&] {
      auto again = connectFrom("127.0.0.2", "127.0.0.1", port);
      return again && again->send(port == gateway.httpPort ? unknownHost : unknownPage) &&
             readResponse(*again, 1000ms).value_or(HttpResponse{}).status == 404;
    })) << "a place given back is free";
  }
  EXPECT_NE(gateway.log().find("the limit per address"), std::string::npos) << gateway.log();
}

TEST(VisitorLimits, WhenTheUnfinishedHeadsAreFullTheOldestIsClosed) {
  GatewayProcess gateway({"--max-unfinished-heads", "4"});
  ASSERT_TRUE(gateway.started()) << gateway.log();
  std::vector<Conn> held;
  for (int i = 0; i < 4; ++i) {
    auto conn = holdPartialHead("127.0.0." + std::to_string(10 + i), i % 2 ? gateway.authPort : gateway.httpPort);
    ASSERT_TRUE(conn);
    held.push_back(std::move(*conn));
    std::this_thread::sleep_for(20ms);  // a clear order of age
  }
  auto newcomer = holdPartialHead("127.0.0.20", gateway.httpPort);
  ASSERT_TRUE(newcomer);
  EXPECT_TRUE(held[0].waitClosed(2000ms)) << "the oldest makes room";
  EXPECT_EQ(held[0].readToEnd(100ms).value_or("?"), "") << "closed without a page";
  for (std::size_t i = 1; i < held.size(); ++i) EXPECT_FALSE(closedByPeer(held[i])) << i;
  EXPECT_FALSE(closedByPeer(*newcomer));

  // A head that arrives whole is never the oldest for long, and is served.
  EXPECT_TRUE(served(gateway.httpPort, getRequest("nope.localhost", "/")));
  EXPECT_TRUE(eventually([&] { return closedByPeer(held[1]); }, 2000ms)) << "the next oldest made room for it";
  EXPECT_NE(gateway.log().find("requests still being read (the limit)"), std::string::npos) << gateway.log();
}

// A refusal lingers while its page goes out (the peer may still be sending), so that the
// close does not reset the page away; until then it holds a place among the unfinished,
// and a crowd of refused peers that neither read nor close must make room as partial heads do.
TEST(VisitorLimits, RefusalsLingeringWhileTheirPageGoesOutAreClosedForANewcomer) {
  GatewayProcess gateway({"--max-unfinished-heads", "4"});
  ASSERT_TRUE(gateway.started()) << gateway.log();
  const std::string authHost = "localhost:" + std::to_string(gateway.authPort);
  struct Case {
    const char* behaviour;
    int port;
    std::string request;
    int status;
  };
  const Case cases[] = {
      {"a public request for no tunnel", gateway.httpPort, getRequest("nope.localhost", "/"), 404},
      {"the authorization page, nothing at that path", gateway.authPort, getRequest(authHost, "/nothing-here"), 404},
      {"the authorization page under another name", gateway.authPort, getRequest("elsewhere.example", "/"), 421},
      {"the authorization page, a form too large", gateway.authPort,
       "POST /developer-tunnels/auth HTTP/1.1\r\nHost: " + authHost + "\r\nContent-Length: 100000\r\n\r\n", 413},
  };
  int source = 10;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.behaviour);
    std::vector<Conn> refused;
    for (int i = 0; i < 4; ++i) {
      auto conn = connectFrom("127.0.0." + std::to_string(source++), "127.0.0.1", c.port, 2000ms);
      ASSERT_TRUE(conn && conn->send(c.request));
      // The page is in, and the gateway has ended its side; the peer never ends its own.
      const auto page = readResponse(*conn, 2000ms);
      ASSERT_TRUE(page) << gateway.log();
      EXPECT_EQ(page->status, c.status);
      refused.push_back(std::move(*conn));
    }
    for (auto& conn : refused) EXPECT_TRUE(stillHeld(conn, 100ms)) << "each lingers";

    auto newcomer = holdPartialHead("127.0.0." + std::to_string(source++), gateway.httpPort);
    ASSERT_TRUE(newcomer);
    // Well before the refusal's own time to linger (5 seconds) ends.
    EXPECT_TRUE(eventually([&] { return !stillHeld(refused[0], 50ms); }, 1500ms)) << "the oldest makes room";
    for (std::size_t i = 1; i < refused.size(); ++i) EXPECT_TRUE(stillHeld(refused[i], 50ms)) << i;
    EXPECT_FALSE(closedByPeer(*newcomer));
  }
}

// A refusal after its stream opened (the tunnel did not answer in time, or went offline)
// lingers as any refusal does, but gives back at once what only the stream needed: its
// place among the tunnel's streams and in its waiting room, so that the tunnel's next
// visitor is served; and while it lingers a newcomer may close it, as a refusal before the
// head is read may be.
TEST(VisitorLimits, RefusalsOfOpenedStreamsLingerWithoutTheirStreamsPlaces) {
  GatewayProcess gateway({"--max-streams-per-tunnel", "1", "--max-waiting-streams", "1", "--pairing-timeout", "1",
                          "--max-unfinished-heads", "4"});
  ASSERT_TRUE(gateway.started()) << gateway.log();
  const struct {
    const char* behaviour;
    bool tunnelGoes;  // the client ends its control connection once it hears of the stream
    int status;
  } cases[] = {
      {"the tunnel did not answer within the pairing timeout", false, 504},
      {"the tunnel went offline before it answered", true, 502},
  };
  int source = 10;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.behaviour);
    auto control = registeredControl(gateway, "app");
    ASSERT_TRUE(control) << gateway.log();
    auto refused = connectFrom("127.0.0." + std::to_string(source++), "127.0.0.1", gateway.httpPort, 2000ms);
    ASSERT_TRUE(refused && refused->send(getRequest("app.localhost", "/refused")));
    ASSERT_TRUE(control->readLine(3000ms).value_or("").starts_with("OPEN ")) << gateway.log();
    if (c.tunnelGoes) {
      control->close();
      // The name is free again once the gateway has seen the end.
      ASSERT_TRUE(eventually([&] { return (control = registeredControl(gateway, "app")).has_value(); }))
          << gateway.log();
    }
    const auto page = readResponse(*refused, 3000ms);
    ASSERT_TRUE(page) << gateway.log();
    EXPECT_EQ(page->status, c.status);
    EXPECT_TRUE(stillHeld(*refused, 100ms)) << "it lingers";

    EXPECT_TRUE(servedThroughScriptedTunnel(gateway, *control, "app.localhost", 1))
        << "the tunnel's one stream and one waiting place are free\n" << gateway.log();

    std::vector<Conn> newcomers;
    for (int i = 0; i < 4; ++i) {
      auto newcomer = holdPartialHead("127.0.0." + std::to_string(source++), gateway.httpPort);
      ASSERT_TRUE(newcomer);
      newcomers.push_back(std::move(*newcomer));
    }
    // Well before its own time to linger (5 seconds) ends.
    EXPECT_TRUE(eventually([&] { return !stillHeld(*refused, 50ms); }, 1500ms)) << "it makes room";
    for (const Conn& newcomer : newcomers) EXPECT_FALSE(closedByPeer(newcomer));
  }
}

// Under a descriptor limit of 256, one address keeps a few hundred partial heads open,
// reopening each one the gateway closes, while honest visitors, their data connections
// and a new tunnel's registration go through.
TEST(VisitorLimits, PartialHeadsFromOnePeerLeaveDescriptorsForVisitorsAndTunnels) {
  constexpr int descriptorLimit = 256;
  constexpr std::size_t attackers = 300;
  GatewayProcess gateway({}, descriptorLimit);
  ASSERT_TRUE(gateway.started()) << gateway.log();
  auto control = registeredControl(gateway, "app");
  ASSERT_TRUE(control);
  const int idle = openDescriptors(gateway.process().pid());

  std::vector<Conn> attack(attackers);
  std::atomic<bool> stop{false};
  std::atomic<std::size_t> reopened{0};
  auto refill = [&] {
    for (auto& conn : attack) {
      if (conn.valid() && !closedByPeer(conn)) continue;
      conn = holdPartialHead("127.0.0.2", gateway.httpPort).value_or(Conn{});
      ++reopened;
    }
  };
  refill();
  std::thread attacker([&] {
    while (!stop) {
      refill();
      std::this_thread::sleep_for(20ms);
    }
  });
  const auto stopAttack = [&] {
    stop = true;
    if (attacker.joinable()) attacker.join();
  };
  std::this_thread::sleep_for(300ms);
  const int descriptorsUnderAttack = openDescriptors(gateway.process().pid());

  const HonestTraffic honest = tryHonestTraffic(gateway, *control);
  stopAttack();

  std::printf("[ attack   ] %zu partial heads from one address (%zu opened in all), descriptor limit %d: "
              "gateway held %d descriptors (%d idle); %d of %d honest requests served\n",
              attackers, reopened.load(), descriptorLimit, descriptorsUnderAttack, idle, honest.served, honest.tried);
  EXPECT_EQ(honest.served, honest.tried);
  EXPECT_TRUE(honest.registered) << "a registration got through";
  // On top of what the gateway holds idle (its listeners, the event loop, the tunnel), and
  // the one connection it may be accepting at that moment only to close it: a gateway cannot
  // turn a connection away before accept() has given it a descriptor.
  EXPECT_LE(descriptorsUnderAttack, idle + descriptorLimit / 2 + 1) << "visitors keep to their half";
  EXPECT_FALSE(gateway.process().waitExit(0ms)) << gateway.log();
}

}  // namespace

namespace {

// curl and browsers close their connection once the response is in, which the gateway
// cannot tell from a half-close, so the stream lingers while the keep-alive local server
// keeps its side open. Such finished visits must not use up their address's places.
TEST(VisitorLimits, FinishedVisitsDoNotHoldTheirAddressPlaces) {
  GatewayProcess gateway({"--max-connections-per-address", "3", "--half-closed-timeout", "30"});
  ASSERT_TRUE(gateway.started()) << gateway.log();
  LocalServer local;
  Process client(binaryPath("quillmoor-tunnel"),
                 {"-gateway", gateway.controlAddress(), "-subdomain", "app", local.portText()});
  ASSERT_TRUE(client.waitStdout("Online")) << client.out() << client.err();
  for (int visit = 0; visit < 8; ++visit) {
    SCOPED_TRACE("visit " + std::to_string(visit));
    auto visitor = connectFrom("127.0.0.2", "127.0.0.1", gateway.httpPort);
    ASSERT_TRUE(visitor);
    ASSERT_TRUE(visitor->send(getRequest("app.localhost", "/hello")));
    const auto response = readResponse(*visitor, 3000ms);
    ASSERT_TRUE(response) << gateway.log();
    EXPECT_EQ(response->status, 200);
    visitor->close();
  }
  EXPECT_EQ(local.requests(), 8);
}

}  // namespace
