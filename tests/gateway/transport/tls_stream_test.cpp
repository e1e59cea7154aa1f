// What the gateway asks of a byte stream beside its bytes (a time limit's cancel, how a close
// looks to the peer, watching for the peer's reset), on a TlsStream and on plain TCP, seen
// from the peer's end of an in-process connection.
#include "gateway/transport/tls_stream.hpp"

#include <gtest/gtest.h>

#include <optional>

#include "tests/support/tls_pair.hpp"

namespace {

using namespace testing_support;
using namespace std::chrono_literals;
using quillmoor::ByteStream;
using quillmoor::nothrow;
using quillmoor::tcp;

template <class Peer>
struct Ends {
  std::unique_ptr<ByteStream> stream;
  std::unique_ptr<Peer> peer;  // the other end, as a client holds it
  tcp::socket* peerSocket;     // its TCP connection, below any TLS
};

struct Plain {
  using Peer = tcp::socket;
  static Ends<Peer> connect(asio::io_context& io) {
    Connection connection = connectPair(io);
    auto peer = std::make_unique<Peer>(std::move(connection.near));
    tcp::socket* peerSocket = peer.get();
    return {std::make_unique<quillmoor::TcpStream>(std::move(connection.far)), std::move(peer), peerSocket};
  }
};

struct Tls {
  using Peer = TlsClientEnd;
  static Ends<Peer> connect(asio::io_context& io) {
    static TlsPairMaker maker;  // the certificates, once
    TlsPair pair = maker.connect(io);
    tcp::socket* peerSocket = pair.client ? &pair.client->next_layer() : nullptr;
    return {std::move(pair.server), std::move(pair.client), peerSocket};
  }
};

template <class Transport>
class StreamVerbs : public testing::Test {};
using Transports = testing::Types<Plain, Tls>;
TYPED_TEST_SUITE(StreamVerbs, Transports);

// Runs `body` on io within a time limit; false when it did not end in time.
bool runWithin(asio::io_context& io, std::function<asio::awaitable<void>()> body) {
  bool ended = false;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    co_await body();
    ended = true;
  }, asio::detached);
  io.restart();
  io.run_for(5s);
  return ended;
}

// What the peer's TCP connection shows at its end, below any TLS: eof for an orderly close.
asio::awaitable<asio::error_code> peerSeesEnd(tcp::socket& peer) {
  std::array<char, 4096> bytes;  // a TLS peer first reads the session tickets sent after the handshake
  for (;;) {
    auto [ec, n] = co_await peer.async_read_some(asio::buffer(bytes), nothrow);
    if (ec) co_return ec;
  }
}

// The time limit's verb: the read pending now and every later one end, with nothing from the
// peer, and the reply written after them still reaches it.
TYPED_TEST(StreamVerbs, CancelEndsPendingAndLaterReadsButNotTheReply) {
  asio::io_context io;
  auto ends = TypeParam::connect(io);
  ASSERT_TRUE(ends.stream);
  asio::error_code pending, later, replyError;
  std::string reply(5, '\0');
  EXPECT_TRUE(runWithin(io, [&]() -> asio::awaitable<void> {
    asio::steady_timer limit(io, 50ms);
    limit.async_wait([&](asio::error_code) { ends.stream->cancel(); });
    std::array<char, 64> bytes;
    std::tie(pending, std::ignore) = co_await ends.stream->readSome(asio::buffer(bytes));
    std::tie(later, std::ignore) = co_await ends.stream->readSome(asio::buffer(bytes));
    replyError = co_await ends.stream->writeAll(std::string_view("408\r\n"));
    co_await asio::async_read(*ends.peer, asio::buffer(reply), nothrow);
  }));
  EXPECT_EQ(pending, asio::error::operation_aborted);
  EXPECT_EQ(later, asio::error::eof);
  EXPECT_FALSE(replyError) << replyError.message();
  EXPECT_EQ(reply, "408\r\n");
}

TYPED_TEST(StreamVerbs, ResetOnCloseDecidesHowThePeerSeesTheClose) {
  struct Case {
    const char* name;
    std::vector<bool> settings;  // in order, before the close
    asio::error_code expected;
  };
  const Case cases[] = {
      {"left alone", {}, asio::error::eof},
      {"set", {true}, asio::error::connection_reset},
      {"set, then taken back as a stream ends in order", {true, false}, asio::error::eof},
  };
  for (const Case& c : cases) {
    asio::io_context io;
    auto ends = TypeParam::connect(io);
    ASSERT_TRUE(ends.stream);
    for (bool reset : c.settings) ends.stream->resetOnClose(reset);
    ends.stream->close();
    asio::error_code seen;
    EXPECT_TRUE(runWithin(io, [&]() -> asio::awaitable<void> { seen = co_await peerSeesEnd(*ends.peerSocket); }))
        << c.name;
    EXPECT_EQ(seen, c.expected) << c.name << ": " << seen.message();
  }
}

// The relay watches a visitor that has ended its request this way: its end is no reason to
// stop, its reset is.
TYPED_TEST(StreamVerbs, WaitForResetWakesForThePeersResetOnly) {
  enum class Then { peerEndsThenResets, peerResets, closedHere };
  struct Case {
    const char* name;
    Then then;
    bool expected;
  };
  const Case cases[] = {
      {"peer ends its sending side, then resets", Then::peerEndsThenResets, true},
      {"peer resets", Then::peerResets, true},
      {"the stream is closed here", Then::closedHere, false},
  };
  for (const Case& c : cases) {
    asio::io_context io;
    auto ends = TypeParam::connect(io);
    ASSERT_TRUE(ends.stream);
    tcp::socket& peer = *ends.peerSocket;
    std::optional<bool> woke;
    asio::co_spawn(io, [&]() -> asio::awaitable<void> { woke = co_await ends.stream->waitForReset(); }, asio::detached);
    EXPECT_TRUE(runWithin(io, [&]() -> asio::awaitable<void> {
      asio::steady_timer pause(io, 50ms);
      if (c.then == Then::peerEndsThenResets) {
        peer.shutdown(tcp::socket::shutdown_send);
        co_await pause.async_wait(nothrow);
        EXPECT_FALSE(woke) << c.name << ": woke at the peer's orderly end";
      }
      if (c.then == Then::closedHere) {
        ends.stream->close();
      } else {
        peer.set_option(asio::socket_base::linger(true, 0));
        peer.close();
      }
      for (pause.expires_after(5ms); !woke; pause.expires_after(5ms)) co_await pause.async_wait(nothrow);
    })) << c.name;
    EXPECT_EQ(woke, c.expected) << c.name;
  }
}

}  // namespace
