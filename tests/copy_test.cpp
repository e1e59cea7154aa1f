#include "common/copy.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using quillmoor::nothrow;
using quillmoor::tcp;

// A connected pair of loopback sockets.
struct Connection {
  tcp::socket near;
  tcp::socket far;
};

Connection connectPair(asio::io_context& io) {
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  tcp::socket near(io);
  near.connect(acceptor.local_endpoint());
  return {std::move(near), acceptor.accept()};
}

std::string pattern(std::size_t size, std::size_t seed) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 131 + seed * 7 + i / 251) & 0xff);
  return bytes;
}

struct CopyCase {
  const char* name;
  std::vector<std::size_t> arrivals;  // written one after another, each after a pause
  std::chrono::milliseconds readerDelay;  // before the reader's first read
  bool endByReset;
  bool tightDestination = false;  // small socket buffers, so sends to a slow reader fall short
};

void PrintTo(const CopyCase& c, std::ostream* out) { *out << c.name; }

// One direction: writer -> [source] copy [destination] -> reader. Arrivals of every size
// (below, at and above the copy's small read, bulk, small again after bulk) must come out
// whole and in order, and the copy must report how the source ended.
class CopyStream : public testing::TestWithParam<CopyCase> {};

TEST_P(CopyStream, MovesEveryByteInOrderAndReportsTheEnd) {
  const CopyCase& c = GetParam();
  asio::io_context io;
  Connection source = connectPair(io);
  Connection destination = connectPair(io);
  if (c.tightDestination) {
    destination.near.set_option(asio::socket_base::send_buffer_size(16384));
    destination.far.set_option(asio::socket_base::receive_buffer_size(16384));
  }

  std::string sent;
  for (std::size_t i = 0; i < c.arrivals.size(); ++i) sent += pattern(c.arrivals[i], i);

  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    asio::steady_timer pause(io);
    std::size_t offset = 0;
    for (std::size_t size : c.arrivals) {
      auto [ec, n] = co_await asio::async_write(source.near, asio::buffer(sent.data() + offset, size), nothrow);
      EXPECT_FALSE(ec) << ec.message();
      offset += size;
      pause.expires_after(5ms);
      co_await pause.async_wait(nothrow);
    }
    if (c.endByReset) source.near.set_option(asio::socket_base::linger(true, 0));
    if (c.endByReset) source.near.close();
    else source.near.shutdown(tcp::socket::shutdown_send);
  }, asio::detached);

  quillmoor::CopyProgress progress;
  bool copyEnded = false;
  asio::error_code copyResult;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    quillmoor::TcpSocketView from(source.far);
    quillmoor::TcpSocketView to(destination.near);
    copyResult = co_await quillmoor::copyStream(from, to, &progress);
    copyEnded = true;
    destination.near.shutdown(tcp::socket::shutdown_send);
  }, asio::detached);

  std::string received;
  bool readerEnded = false;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    asio::steady_timer delay(io, c.readerDelay);
    co_await delay.async_wait(nothrow);
    std::vector<char> chunk(65536);
    for (;;) {
      auto [ec, n] = co_await destination.far.async_read_some(asio::buffer(chunk), nothrow);
      received.append(chunk.data(), n);
      if (ec) break;
    }
    readerEnded = true;
  }, asio::detached);

  io.run_for(30s);
  ASSERT_TRUE(copyEnded);
  ASSERT_TRUE(readerEnded);
  if (c.endByReset) {
    EXPECT_EQ(copyResult, asio::error::connection_reset);
    // A reset may drop bytes the source still held; what did arrive is in order.
    EXPECT_EQ(received, sent.substr(0, received.size()));
  } else {
    EXPECT_FALSE(copyResult) << copyResult.message();
    EXPECT_EQ(received.size(), sent.size());
    EXPECT_TRUE(received == sent) << "bytes differ";
  }
  EXPECT_EQ(progress.bytes, received.size());
}

constexpr std::size_t MiB = 1 << 20;

INSTANTIATE_TEST_SUITE_P(
    Arrivals, CopyStream,
    testing::Values(CopyCase{"Nothing", {}, 0ms, false}, CopyCase{"OneByte", {1}, 0ms, false},
                    CopyCase{"JustBelowSmallRead", {16383}, 0ms, false},
                    CopyCase{"ExactlySmallRead", {16384}, 0ms, false},
                    CopyCase{"JustAboveSmallRead", {16385}, 0ms, false},
                    CopyCase{"SmallBulkSmallBulkSmall", {100, 5 * MiB, 7, 16384, 3 * MiB + 1, 1}, 0ms, false},
                    CopyCase{"BulkToASlowReader", {8 * MiB, 10, 2 * MiB}, 300ms, false},
                    CopyCase{"SmallToASlowReader", {200, 3000, 9000, 16000, 16000, 16000, 16000, 16000, 16000, 16000, 16000, 16383}, 300ms, false, true},
                    CopyCase{"BulkToATightSlowReader", {MiB, 9000, 300 * 1024}, 300ms, false, true},
                    CopyCase{"ResetAfterBulk", {4 * MiB}, 0ms, true},
                    CopyCase{"ResetAfterSmall", {10}, 0ms, true}),
    [](const testing::TestParamInfo<CopyCase>& info) { return std::string(info.param.name); });

}  // namespace
