// The gateway's bounded head read and its own replies, in process over loopback.
#include "gateway/http/http_io.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <thread>

#include "tests/support/support.hpp"

namespace {

using namespace quillmoor::gateway;
using quillmoor::tcp;
using quillmoor::TcpSocketView;
using namespace std::chrono_literals;

// Accepts one connection on loopback, hands it to `serve`, and runs the io_context to the end
// while `peer` plays the other side on a thread of its own.
template <typename Serve, typename Peer>
void withConnection(Serve serve, Peer peer) {
  asio::io_context io;
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const int port = acceptor.local_endpoint().port();
  std::thread peerThread([&] {
    auto conn = testing_support::connectTo("127.0.0.1", port);
    ASSERT_TRUE(conn);
    peer(*conn);
  });
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        tcp::socket socket = co_await acceptor.async_accept(asio::use_awaitable);
        co_await serve(socket);
      },
      asio::detached);
  io.run_for(10s);
  peerThread.join();
}

TEST(ReadHead, ReturnsTheHeadAndTheBytesBehindIt) {
  HeadRead read;
  withConnection(
      [&](tcp::socket& socket) -> asio::awaitable<void> {
        TcpSocketView stream(socket);
        read = co_await readHead(stream, 1024, 5s);
      },
      [](testing_support::Conn& conn) {
        conn.send("POST / HTTP/1.1\r\nHost: a\r\n");
        std::this_thread::sleep_for(50ms);  // the head arrives in two pieces
        conn.send("\r\nbody");
        conn.waitClosed(1000ms);
      });
  EXPECT_EQ(read.outcome, HeadRead::Outcome::complete);
  EXPECT_EQ(read.headLength, 28u);
  EXPECT_EQ(read.bytes.substr(read.headLength), "body");
}

TEST(ReadHead, EndsAtItsLimits) {
  struct Case {
    const char* name;
    std::string sent;
    bool close;
    HeadRead::Outcome expected;
  };
  const Case cases[] = {
      {"head over the size limit", "GET / HTTP/1.1\r\nX: " + std::string(2000, 'x') + "\r\n\r\n", false,
       HeadRead::Outcome::tooLarge},
      {"end of head past the limit in one read", "GET / HTTP/1.1\r\nX: " + std::string(1010, 'x') + "\r\n\r\n",
       false, HeadRead::Outcome::tooLarge},
      {"silence after part of a head", "GET / HTTP/1.1\r\n", false, HeadRead::Outcome::timedOut},
      {"peer closes before the head ends", "GET / HTTP/1.1\r\n", true, HeadRead::Outcome::ended},
  };
  for (const auto& c : cases) {
    HeadRead read;
    const auto start = std::chrono::steady_clock::now();
    withConnection(
        [&](tcp::socket& socket) -> asio::awaitable<void> {
          TcpSocketView stream(socket);
          read = co_await readHead(stream, 1024, 300ms);
        },
        [&](testing_support::Conn& conn) {
          conn.send(c.sent);
          if (c.close) conn.close();
          else conn.waitClosed(2000ms);
        });
    EXPECT_EQ(read.outcome, c.expected) << c.name;
    if (c.expected == HeadRead::Outcome::timedOut) {
      EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms) << c.name;
    }
  }
}

// Bytes already read: a whole head, or more than a head may be, needs no read; anything else does.
TEST(HeadAlreadyRead, TakesTheBytesOnlyWhenNoReadCanChangeTheOutcome) {
  struct Case {
    const char* name;
    std::string bytes;
    std::optional<HeadRead::Outcome> expected;
  };
  const Case cases[] = {
      {"a whole head and a body behind it", "GET / HTTP/1.1\r\nHost: a\r\n\r\nbody", HeadRead::Outcome::complete},
      {"part of a head within the limit", "GET / HTTP/1.1\r\nHost: a\r\n", std::nullopt},
      {"nothing yet", "", std::nullopt},
      {"more than the limit and no end", "GET / HTTP/1.1\r\nX: " + std::string(1100, 'x'), HeadRead::Outcome::tooLarge},
      {"an end past the limit", "GET / HTTP/1.1\r\nX: " + std::string(1100, 'x') + "\r\n\r\n",
       HeadRead::Outcome::tooLarge},
  };
  for (const Case& c : cases) {
    std::string bytes = c.bytes;
    const std::optional<HeadRead> read = headAlreadyRead(bytes, 1024);
    ASSERT_EQ(read.has_value(), c.expected.has_value()) << c.name;
    if (!read) {
      EXPECT_EQ(bytes, c.bytes) << c.name << ": left alone for the read";
      continue;
    }
    EXPECT_EQ(read->outcome, *c.expected) << c.name;
    EXPECT_EQ(read->bytes, c.bytes) << c.name;
    if (read->outcome == HeadRead::Outcome::complete) {
      EXPECT_EQ(read->bytes.substr(read->headLength), "body") << c.name;
    }
  }
}

TEST(ReplyAndClose, EndsCleanlyEvenWithUnreadRequestBytes) {
  const std::string response = "HTTP/1.1 404 Not Found\r\nContent-Length: 5\r\nConnection: close\r\n\r\nnope\n";
  std::optional<std::string> received;
  std::optional<std::string> ending;
  withConnection(
      [&](tcp::socket& socket) -> asio::awaitable<void> {
        // Let the peer's bytes arrive first, so they lie unread when the reply goes out.
        co_await socket.async_wait(tcp::socket::wait_read, asio::use_awaitable);
        asio::steady_timer settle(socket.get_executor(), 100ms);
        co_await settle.async_wait(asio::use_awaitable);
        TcpSocketView stream(socket);
        co_await replyAndClose(stream, response);
        EXPECT_FALSE(socket.is_open());
      },
      [&](testing_support::Conn& conn) {
        // A body the gateway never reads: closing on it unread would reset the connection.
        conn.send(std::string(200000, 'b'));
        received = conn.readExactly(response.size(), 3000ms);
        ending = conn.readToEnd(3000ms);
        conn.close();
      });
  EXPECT_EQ(received, response);
  EXPECT_EQ(ending, "") << "an orderly end, not a reset";
}

}  // namespace
