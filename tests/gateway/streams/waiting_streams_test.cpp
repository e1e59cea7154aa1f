// A DATA greeting's way to the public request that waits for it: the node's table of waiting
// streams, the request's DataWait and the registry that has the last word on the stream.
#include "gateway/streams/waiting_streams.hpp"

#include <list>
#include <optional>

#include <gtest/gtest.h>

#include "gateway/registry/tunnel_table.hpp"
#include "gateway/streams/data_wait.hpp"
#include "tests/support/run_until.hpp"

namespace {

using namespace quillmoor::gateway;
using quillmoor::tcp;
using namespace std::chrono_literals;

// A control task that takes every notice, or none once its queue is full.
struct Control final : TunnelListener {
  bool streamOpened(const std::string&) override { return !full; }
  void authorizationDecided() override {}
  void nameLost() override {}
  bool full = false;
};

// What a public request's task saw of its wait.
struct Seen {
  std::string id;
  std::optional<DataWait::State> state;
  std::string early;
  bool connected = false;  // it holds an open data connection
};

// A public request's task in miniature: open the stream on "app", wait, keep what came.
asio::awaitable<void> waitingRequest(Registry& registry, WaitingStreams& streams, tcp::socket& visitor,
                                     std::chrono::milliseconds limit, Seen& seen, int& running) {
  ++running;
  {
    DataWait waiting(registry, streams, visitor.get_executor());
    if (waiting.open("app") == Registry::Opening::opened) {
      seen.id = waiting.id();
      quillmoor::TcpSocketView watched(visitor);
      seen.state = co_await waiting.wait(limit, watched);
      seen.early = waiting.early;
      seen.connected = waiting.data.is_open();
    }
  }
  --running;
}

// Owns the registry, the table and the connections; the requests' tasks refer to them and
// are ended before they go.
class WaitingStreamsTest : public ::testing::Test {
 protected:
  WaitingStreamsTest() { holdName(); }
  ~WaitingStreamsTest() override {
    tunnel.drop();  // a request still waiting hears that its tunnel went, and ends
    EXPECT_TRUE(testing_support::runUntil(io, [&] { return running == 0; }));
  }
  void holdName() {
    tunnel = testing_support::runAwaitable(io, registry.reserve("app", "127.0.0.1:5000", control)).name;
    testing_support::runAwaitable(io, registry.goLive("app"));
  }
  // A request waits, on a visitor connection of its own, until it has its stream id.
  Seen& startRequest(std::chrono::milliseconds limit = 5s) {
    Seen& seen = requests.emplace_back();
    asio::co_spawn(io, waitingRequest(registry, streams, connection(), limit, seen, running), asio::detached);
    EXPECT_TRUE(testing_support::runUntil(io, [&] { return !seen.id.empty(); }));
    return seen;
  }
  bool ended(const Seen& seen) {
    return testing_support::runUntil(io, [&] { return seen.state.has_value(); });
  }
  // One end of a fresh loopback connection; the other end stays open and quiet.
  tcp::socket& connection() {
    tcp::socket& near = sockets.emplace_back(io);
    near.connect(acceptor.local_endpoint());
    sockets.push_back(acceptor.accept());
    return near;
  }

  asio::io_context io;
  tcp::acceptor acceptor{io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
  std::list<tcp::socket> sockets;
  TunnelTable registry{io.get_executor(), {100, 1}};
  WaitingStreams streams;
  Control control;
  TunnelName tunnel;
  std::list<Seen> requests;  // what each request's task saw
  int running = 0;           // requests' tasks not yet ended
};

TEST_F(WaitingStreamsTest, AStreamIsPairedOnceWithTheBytesBehindItsGreeting) {
  const Seen& seen = startRequest();
  EXPECT_TRUE(streams.pair(seen.id, connection(), "GET"));
  ASSERT_TRUE(ended(seen));
  EXPECT_EQ(seen.state, DataWait::State::paired);
  EXPECT_EQ(seen.early, "GET");
  EXPECT_TRUE(seen.connected);

  tcp::socket& again = connection();
  EXPECT_FALSE(streams.pair(seen.id, again, "")) << "a second DATA greeting for the same id";
  EXPECT_TRUE(again.is_open()) << "a refused connection stays with the control port, which closes it";
  EXPECT_FALSE(streams.pair("unknown", again, ""));
}

TEST_F(WaitingStreamsTest, AStreamThatStoppedWaitingIsNotPaired) {
  struct Case {
    const char* behaviour;
    std::chrono::milliseconds limit;
    bool tunnelGoes;  // the name is released just before the DATA greeting
    bool queueFull;
    DataWait::State state;
  };
  const Case cases[] = {
      {"its tunnel went, though the request has not heard yet", 5s, true, false, DataWait::State::tunnelGone},
      {"its notice found the tunnel's queue full", 5s, false, true, DataWait::State::turnedAway},
      {"its request gave up at the time limit", 20ms, false, false, DataWait::State::waiting},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.behaviour);
    if (!tunnel) holdName();
    control.full = c.queueFull;
    const Seen& seen = startRequest(c.limit);
    if (c.tunnelGoes) tunnel.drop();
    else ASSERT_TRUE(ended(seen));
    EXPECT_FALSE(streams.pair(seen.id, connection(), "GET"));
    ASSERT_TRUE(ended(seen));
    EXPECT_EQ(seen.state, c.state);
    EXPECT_FALSE(seen.connected);
    if (!tunnel) continue;
    // Its place on the tunnel, the only one, is free again.
    control.full = false;
    const Seen& next = startRequest();
    EXPECT_TRUE(streams.pair(next.id, connection(), ""));
    ASSERT_TRUE(ended(next));
  }
}

}  // namespace
