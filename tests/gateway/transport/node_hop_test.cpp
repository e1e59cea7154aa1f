// A connection passed on to another node: the opening and the bytes read already go first,
// then both directions as they come, and a cut on either side is a cut on both.
#include "gateway/transport/node_hop.hpp"

#include <gtest/gtest.h>

#include <array>
#include <optional>
#include <string>

#include "gateway/transport/proxy_protocol.hpp"
#include "tests/support/loopback.hpp"
#include "tests/support/run_until.hpp"

namespace {

using namespace quillmoor;
using namespace quillmoor::gateway;
using namespace std::chrono_literals;
using testing_support::runUntil;

// A visitor connected to this node (its far end is the hop's `from`) and a node to pass it
// on to, all on one io_context.
class NodeHopTest : public ::testing::Test {
 protected:
  NodeHopTest()
      : pair_(testing_support::connectPair(io_)),
        from_(std::move(pair_.far)),
        nodeAcceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {}

  tcp::socket& visitor() { return pair_.near; }
  std::string nodeAddress() const { return endpointText(nodeAcceptor_.local_endpoint()); }

  // Starts the hop for a visitor the port shows as `peer`.
  void startHop(std::string address, std::string early = "", std::string peer = "203.0.113.7:52110") {
    asio::co_spawn(io_, [this, address, early, peer]() -> asio::awaitable<void> {
      hop_ = co_await hopToNode(from_, peer, address, early, 2000ms);
      from_.close();
    }, asio::detached);
  }

  // The node's side of the connection, once the hop has dialed it.
  tcp::socket& acceptNode() {
    asio::co_spawn(io_, [this]() -> asio::awaitable<void> {
      auto [ec, socket] = co_await nodeAcceptor_.async_accept(nothrow);
      if (!ec) node_.emplace(std::move(socket));
    }, asio::detached);
    EXPECT_TRUE(runUntil(io_, [&] { return node_.has_value(); }));
    return *node_;
  }

  // Everything a socket receives until its peer's end; the error it ended with.
  struct Received {
    std::string bytes;
    asio::error_code ec;
    bool done = false;
  };
  void readAll(tcp::socket& socket, Received& into) {
    asio::co_spawn(io_, [&socket, &into]() -> asio::awaitable<void> {
      // Read by read, so `bytes` only ever holds what came.
      std::array<char, 4096> chunk;
      for (;;) {
        auto [ec, n] = co_await socket.async_read_some(asio::buffer(chunk), nothrow);
        into.bytes.append(chunk.data(), n);
        if (ec) {
          into.ec = ec;
          break;
        }
      }
      into.done = true;
    }, asio::detached);
  }

  asio::io_context io_;
  testing_support::Connection pair_;
  TcpStream from_;
  tcp::acceptor nodeAcceptor_;
  std::optional<tcp::socket> node_;
  std::optional<NodeHop> hop_;
};

TEST_F(NodeHopTest, PassesTheConnectionOnAsItCameAndTheAnswerBack) {
  startHop(nodeAddress(), "GET / HTTP/1.1\r\nHost: app.localhost\r\n\r\n");
  tcp::socket& node = acceptNode();
  Received atNode, atVisitor;
  readAll(node, atNode);
  readAll(visitor(), atVisitor);
  asio::write(visitor(), asio::buffer(std::string("body")));
  visitor().shutdown(tcp::socket::shutdown_send);
  ASSERT_TRUE(runUntil(io_, [&] { return atNode.done; }));
  // A PROXY header naming the visitor, then the bytes read before the hop, then the rest.
  const ProxyHeaderParse header = parseProxyHeader(atNode.bytes);
  ASSERT_EQ(header.status, ProxyHeaderParse::Status::complete);
  ASSERT_TRUE(header.source);
  EXPECT_EQ(endpointText(*header.source), "203.0.113.7:52110");
  EXPECT_EQ(atNode.bytes.substr(header.length), "GET / HTTP/1.1\r\nHost: app.localhost\r\n\r\nbody");
  EXPECT_EQ(atNode.ec, asio::error::eof);

  // The visitor ended its side only: the answer still comes back whole.
  asio::write(node, asio::buffer(std::string("HTTP/1.1 200 OK\r\n\r\nhello")));
  node.shutdown(tcp::socket::shutdown_send);
  ASSERT_TRUE(runUntil(io_, [&] { return atVisitor.done && hop_.has_value(); }));
  EXPECT_EQ(atVisitor.bytes, "HTTP/1.1 200 OK\r\n\r\nhello");
  EXPECT_EQ(atVisitor.ec, asio::error::eof);
  EXPECT_TRUE(hop_->reached);
  EXPECT_FALSE(hop_->cutOff);
  EXPECT_EQ(hop_->bytesIn, 43u);  // the header is the hop's own and not counted
  EXPECT_EQ(hop_->bytesOut, 24u);
}

// A reset is passed on as a reset, never as an orderly end that would pass a cut-off
// answer for a whole one; closing the connection under the hop, as a stopping gateway does,
// is a cut too.
TEST_F(NodeHopTest, ACutOnEitherSideIsACutOnBoth) {
  enum class Cut { nodeResets, visitorResets, connectionClosedHere };
  for (const Cut cut : {Cut::nodeResets, Cut::visitorResets, Cut::connectionClosedHere}) {
    SCOPED_TRACE(static_cast<int>(cut));
    NodeHopTest::TearDown();
    auto pair = testing_support::connectPair(io_);
    pair_.near = std::move(pair.near);
    from_.adopt(std::move(pair.far));
    node_.reset();
    hop_.reset();

    startHop(nodeAddress());
    tcp::socket& node = acceptNode();
    Received atNode, atVisitor;
    readAll(node, atNode);
    readAll(visitor(), atVisitor);
    asio::write(node, asio::buffer(std::string("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\npart")));
    ASSERT_TRUE(runUntil(io_, [&] { return atVisitor.bytes.ends_with("part"); }));
    switch (cut) {
      case Cut::nodeResets: resetOnClose(node, true); node.close(); break;
      case Cut::visitorResets: resetOnClose(visitor(), true); visitor().close(); break;
      case Cut::connectionClosedHere: from_.close(); break;
    }
    ASSERT_TRUE(runUntil(io_, [&] { return hop_.has_value(); }));
    EXPECT_TRUE(hop_->cutOff);
    if (cut != Cut::nodeResets) {
      ASSERT_TRUE(runUntil(io_, [&] { return atNode.done; }));
      EXPECT_EQ(atNode.ec, asio::error::connection_reset);
    }
    if (cut != Cut::visitorResets) {
      ASSERT_TRUE(runUntil(io_, [&] { return atVisitor.done; }));
      EXPECT_EQ(atVisitor.ec, asio::error::connection_reset);
    }
  }
}

// Neither a node that is gone nor a peer that cannot be named may leave the hop hanging or
// reach a node with a header that names the wrong visitor.
TEST_F(NodeHopTest, WhatCannotBePassedOnIsReportedAtOnce) {
  const std::string gone = nodeAddress();
  nodeAcceptor_.close();
  struct Case {
    std::string peer;
    std::string failure;
  };
  for (const Case& c : {Case{"203.0.113.7:52110", "dial tcp " + gone + ": connect: connection refused"},
                        Case{"[2001:db8::7]:443", "dial tcp " + gone + ": connect: connection refused"},
                        Case{"unknown", "the address of unknown is not known"},
                        Case{"203.0.113.7:99999", "the address of 203.0.113.7:99999 is not known"}}) {
    hop_.reset();
    const auto start = std::chrono::steady_clock::now();
    startHop(gone, "GET / HTTP/1.1\r\n\r\n", c.peer);
    ASSERT_TRUE(runUntil(io_, [&] { return hop_.has_value(); }));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
    EXPECT_FALSE(hop_->reached);
    EXPECT_EQ(hop_->failure, c.failure);
    EXPECT_EQ(hop_->bytesIn, 0u);
  }
}

}  // namespace
