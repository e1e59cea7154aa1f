// How a relayed public stream ends: in order when the response direction ends, and with
// a reset on both sides when it is cut short (the visitor gone with an error, the idle
// limit), so that no stream is left behind on the gateway or on the client.
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <csignal>
#include <mutex>
#include <regex>
#include <thread>

#include "tests/e2e/gateway_fixture.hpp"

namespace {

using namespace gateway_testing;
using Clock = std::chrono::steady_clock;

enum class End { reset, orderly, none };

// Reads and drops whatever comes until the peer ends the connection or the time is up.
End waitForEnd(Conn& conn, Millis limit) {
  const auto end = Clock::now() + limit;
  for (;;) {
    const auto left = std::chrono::duration_cast<Millis>(end - Clock::now()).count();
    if (left <= 0) return End::none;
    pollfd p{conn.fd(), POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left)) != 1) continue;
    char chunk[4096];
    const ssize_t n = ::recv(conn.fd(), chunk, sizeof chunk, MSG_DONTWAIT);
    if (n == 0) return End::orderly;
    if (n < 0 && errno == ECONNRESET) return End::reset;
    if (n < 0 && errno != EAGAIN && errno != EINTR) return End::orderly;
  }
}

class RelayEnds : public ::testing::Test {
 protected:
  void start(std::vector<std::string> args = {}) {
    gateway = std::make_unique<GatewayProcess>(std::move(args));
    ASSERT_TRUE(gateway->started()) << gateway->log();
  }

  void registerApp() {
    auto conn = connectTo("127.0.0.1", gateway->controlPort);
    ASSERT_TRUE(conn);
    conn->send("REGISTER app\n");
    ASSERT_EQ(conn->readLine(), "SUCCESS app\n");
    control = std::move(*conn);
  }

  // A visitor with its request, and the scripted client's data connection for it.
  std::pair<Conn, Conn> openStream(const std::string& request) {
    auto visitor = connectTo("127.0.0.1", gateway->httpPort);
    EXPECT_TRUE(visitor);
    if (!visitor) return {};
    visitor->send(request);
    const auto line = control.readLine();
    std::smatch match;
    if (!line || !std::regex_match(*line, match, std::regex("OPEN ([0-9a-f]{32})\n"))) return {};
    auto data = connectTo("127.0.0.1", gateway->controlPort);
    EXPECT_TRUE(data);
    if (!data) return {};
    data->send("DATA " + std::string(match[1]) + "\n");
    const std::string sent = forwarded(request);
    EXPECT_EQ(data->readExactly(sent.size()), sent);
    return {std::move(*visitor), std::move(*data)};
  }

  std::unique_ptr<GatewayProcess> gateway;
  Conn control;
};

// The client must not take a cut-off stream for a finished request: it sees a reset.
TEST_F(RelayEnds, AVisitorGoneWithAnErrorResetsTheDataConnection) {
  struct Case {
    const char* name;
    bool halfCloseFirst;
  };
  const Case cases[] = {
      {"visitor resets while waiting for the response", false},
      {"visitor ends its request, then resets", true},
  };
  start();
  registerApp();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [visitor, data] = openStream(getRequest("app.localhost", "/wedged"));
    ASSERT_TRUE(data.valid());
    if (c.halfCloseFirst) {
      visitor.shutdownWrite();
      EXPECT_EQ(waitForEnd(data, 300ms), End::none) << "a half-close is not passed on";
    }
    visitor.resetClose();
    EXPECT_EQ(waitForEnd(data, 2000ms), End::reset);
  }
  EXPECT_TRUE(eventually([&] { return gateway->log().find("(cut off)") != std::string::npos; }));
}

TEST_F(RelayEnds, AGatewayThatStopsResetsTheStreamsItRelays) {
  start();
  registerApp();
  auto [visitor, data] = openStream(getRequest("app.localhost", "/long"));
  ASSERT_TRUE(data.valid());
  data.send("HTTP/1.1 200 OK\r\nContent-Length: 1000000\r\n\r\npart of it");
  ASSERT_TRUE(visitor.readUntil("part of it"));
  // A visitor still sending its head has nothing cut: its connection ends in order.
  auto unfinished = connectTo("127.0.0.1", gateway->httpPort);
  ASSERT_TRUE(unfinished);
  ASSERT_TRUE(unfinished->send("GET /later HTTP/1.1\r\n"));
  std::this_thread::sleep_for(200ms);  // the gateway reads the first line of the head
  gateway->process().kill(SIGTERM);
  EXPECT_EQ(waitForEnd(visitor, 2000ms), End::reset) << "the visitor does not take the cut for the end";
  EXPECT_EQ(waitForEnd(data, 2000ms), End::reset);
  EXPECT_EQ(waitForEnd(*unfinished, 2000ms), End::orderly);
  EXPECT_TRUE(gateway->process().waitExit());
  gateway.reset();
}

TEST_F(RelayEnds, AStreamIsIdleOnlyWhenNeitherDirectionMovesAndIsThenResetOnBothSides) {
  start({"--idle-timeout", "0.6"});
  registerApp();
  auto [visitor, data] = openStream("GET /socket HTTP/1.1\r\nHost: app.localhost\r\nUpgrade: echo\r\n\r\n");
  ASSERT_TRUE(data.valid());
  data.send("HTTP/1.1 101 Switching Protocols\r\nUpgrade: echo\r\n\r\n");
  ASSERT_TRUE(visitor.readUntil("\r\n\r\n"));
  // Two idle limits' worth of bytes in one direction only, then in the other.
  auto lastTick = Clock::now();
  for (const bool fromVisitor : {false, true}) {
    SCOPED_TRACE(fromVisitor ? "only the visitor sends" : "only the client sends");
    Conn& sender = fromVisitor ? visitor : data;
    Conn& receiver = fromVisitor ? data : visitor;
    for (int i = 0; i < 6; ++i) {
      ASSERT_TRUE(sender.send("tick"));
      ASSERT_EQ(receiver.readExactly(4, 1000ms), "tick") << "tick " << i;
      lastTick = Clock::now();
      std::this_thread::sleep_for(200ms);
    }
  }
  EXPECT_EQ(waitForEnd(visitor, 3000ms), End::reset);
  EXPECT_EQ(waitForEnd(data, 1000ms), End::reset);
  EXPECT_GE(Clock::now() - lastTick, 550ms) << "reset once silent for the limit, not before";
  EXPECT_TRUE(gateway->process().waitStderr("idle for 0.6 seconds, resetting it")) << gateway->log();
}

// A visitor that ended its request keeps the stream while the response moves; once it has
// been still for the half-closed limit the visitor has most likely gone, and the stream is
// reset, without the idle limit's long wait.
TEST_F(RelayEnds, AfterTheVisitorsEndTheShorterHalfClosedLimitApplies) {
  start({"--half-closed-timeout", "0.6"});
  registerApp();
  auto [visitor, data] = openStream(getRequest("app.localhost", "/slow"));
  ASSERT_TRUE(data.valid());
  visitor.shutdownWrite();
  const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n";
  ASSERT_TRUE(data.send(head));
  ASSERT_EQ(visitor.readExactly(head.size(), 1000ms), head);
  auto lastTick = Clock::now();
  for (int i = 0; i < 6; ++i) {
    ASSERT_TRUE(data.send("tick")) << gateway->log();
    ASSERT_EQ(visitor.readExactly(4, 1000ms), "tick") << "tick " << i;
    lastTick = Clock::now();
    std::this_thread::sleep_for(200ms);
  }
  EXPECT_EQ(waitForEnd(data, 3000ms), End::reset);
  EXPECT_GE(Clock::now() - lastTick, 550ms);
  EXPECT_TRUE(gateway->process().waitStderr("nothing moved for 0.6 seconds after the visitor ended its request"))
      << gateway->log();
  EXPECT_TRUE(gateway->process().waitStderr(std::to_string(head.size() + 24) + " bytes out\n"))
      << "not a cut: the visitor had ended\n" << gateway->log();
}

// Sends as fast as the peer takes bytes, until it has taken none for `still` (its buffers,
// and the gateway's behind them, are full: none) or a send finds the connection reset.
End sendUntilStuck(Conn& conn, Millis still) {
  const std::string chunk(65536, 'f');
  for (int round = 0; round < 4096; ++round) {
    pollfd p{conn.fd(), POLLOUT, 0};
    if (::poll(&p, 1, static_cast<int>(still.count())) != 1) return End::none;
    if (::send(conn.fd(), chunk.data(), chunk.size(), MSG_DONTWAIT | MSG_NOSIGNAL) >= 0 || errno == EAGAIN) continue;
    return errno == ECONNRESET || errno == EPIPE ? End::reset : End::orderly;
  }
  ADD_FAILURE() << "the peer took 256 MiB without stopping";
  return End::none;
}

// A side that stops reading while bytes wait for it ends the stream once it has taken none
// for the send limit, in either direction; steady reading, for longer than the limit, does not.
TEST_F(RelayEnds, ASideThatStopsTakingBytesIsResetOnBothSidesAfterTheSendLimit) {
  struct Case {
    const char* name;
    bool visitorStops;  // else the client stops reading the upload
    const char* logged;
  };
  const Case cases[] = {
      {"the visitor stops reading the response", true, "the visitor took no byte for 0.8 seconds"},
      {"the client stops reading the upload", false, "the client took no byte for 0.8 seconds"},
  };
  start({"--send-timeout", "0.8"});
  registerApp();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [visitor, data] =
        openStream(c.visitorStops ? getRequest("app.localhost", "/download")
                                  : "POST /upload HTTP/1.1\r\nHost: app.localhost\r\nContent-Length: 1000000000\r\n\r\n");
    ASSERT_TRUE(data.valid());
    Conn& sender = c.visitorStops ? data : visitor;
    Conn& reader = c.visitorStops ? visitor : data;
    if (c.visitorStops) {
      ASSERT_TRUE(data.send("HTTP/1.1 200 OK\r\nContent-Length: 1000000000\r\n\r\n"));
      ASSERT_TRUE(visitor.readUntil("\r\n\r\n"));
    }
    const std::string piece(65536, 'p');
    for (int i = 0; i < 10; ++i) {  // 1.5 seconds of a reader that keeps up
      ASSERT_TRUE(sender.send(piece));
      ASSERT_EQ(reader.readExactly(piece.size(), 1000ms), piece) << "piece " << i << "\n" << gateway->log();
      std::this_thread::sleep_for(150ms);
    }
    const auto stopped = Clock::now();
    End senderEnd = sendUntilStuck(sender, 300ms);
    if (senderEnd == End::none) senderEnd = waitForEnd(sender, 4000ms);
    EXPECT_EQ(senderEnd, End::reset) << gateway->log();
    EXPECT_GE(Clock::now() - stopped, 750ms) << "reset once nothing was taken for the limit, not before";
    EXPECT_EQ(waitForEnd(reader, 2000ms), End::reset);
    EXPECT_TRUE(gateway->process().waitStderr(c.logged)) << gateway->log();
  }
}

// A local server that never answers nor closes, even at the request's end: what a wedged
// server looks like from the client.
class WedgedServer {
 public:
  WedgedServer() : accepter_([this] { run(); }) {}
  ~WedgedServer() {
    stop_ = true;
    accepter_.join();
  }
  int port() const { return listener_.port(); }
  int accepted() {
    std::lock_guard lock(mutex_);
    return static_cast<int>(conns_.size());
  }

 private:
  void run() {
    while (!stop_) {
      auto conn = listener_.accept(50ms);
      if (!conn) continue;
      std::lock_guard lock(mutex_);
      conns_.push_back(std::move(*conn));
    }
  }
  Listener listener_;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::vector<Conn> conns_;
  std::thread accepter_;
};

// With the real client: once the visitor has gone, neither the gateway nor the client
// keeps the stream, although the local server never answers.
TEST_F(RelayEnds, AWedgedLocalServerAfterTheVisitorLeavesLeavesNoStreamBehind) {
  struct Case {
    const char* name;
    bool halfCloseFirst;
    bool idle;  // the visitor leaves quietly; the idle limit ends the stream
  };
  const Case cases[] = {
      {"visitor resets", false, false},
      {"visitor ends its request, then resets", true, false},
      {"visitor ends its request and goes quietly", true, true},
  };
  start({"--idle-timeout", "1"});
  WedgedServer local;
  Process client(binaryPath("quillmoor-tunnel"),
                 {"-gateway", gateway->controlAddress(), "-subdomain", "app", std::to_string(local.port())});
  ASSERT_TRUE(client.waitStdout("Online")) << client.out() << client.err();
  const pid_t gatewayPid = gateway->process().pid();
  int gatewayBaseline = 0, clientBaseline = 0;
  ASSERT_TRUE(eventually([&] {
    gatewayBaseline = openDescriptors(gatewayPid);
    clientBaseline = openDescriptors(client.pid());
    return local.accepted() == 1;  // the client's probe
  }));

  int streams = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto visitor = connectTo("127.0.0.1", gateway->httpPort);
    ASSERT_TRUE(visitor);
    visitor->send(getRequest("app.localhost", "/wedged"));
    ++streams;
    ASSERT_TRUE(eventually([&] { return local.accepted() == 1 + streams; }));
    ASSERT_TRUE(eventually([&] { return openDescriptors(client.pid()) == clientBaseline + 2; }))
        << "the client holds the stream's two connections";
    if (c.halfCloseFirst) visitor->shutdownWrite();
    if (c.idle) {
      visitor->close();
    } else {
      visitor->resetClose();
    }
    const Millis limit = c.idle ? 4000ms : 1000ms;
    EXPECT_TRUE(eventually([&] { return openDescriptors(gatewayPid) == gatewayBaseline; }, limit))
        << "no stream left on the gateway: " << openDescriptors(gatewayPid) << " descriptors, "
        << gatewayBaseline << " before";
    EXPECT_TRUE(eventually([&] { return openDescriptors(client.pid()) == clientBaseline; }, limit))
        << "no stream left on the client: " << openDescriptors(client.pid()) << " descriptors, "
        << clientBaseline << " before";
  }
  EXPECT_FALSE(client.waitExit(0ms)) << "the client serves on";
}

}  // namespace
