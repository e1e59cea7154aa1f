#include "common/copy.hpp"

#include <malloc.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

// Heap bytes in use, counted by the replaced allocation functions at the end of this file,
// so a test can see what a waiting copy holds.
std::atomic<long> liveHeapBytes{0};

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

// Anything but plain TCP takes the buffered copy, as a TLS stream does.
class NotPlain final : public quillmoor::ByteStream {
 public:
  explicit NotPlain(tcp::socket& socket) : tcp_(socket) {}
  asio::awaitable<asio::error_code> handshake() override { return tcp_.handshake(); }
  asio::awaitable<std::tuple<asio::error_code, std::size_t>> readSome(asio::mutable_buffer buffer) override {
    return tcp_.readSome(buffer);
  }
  asio::awaitable<asio::error_code> waitReadable() override { return tcp_.waitReadable(); }
  using ByteStream::writeAll;
  asio::awaitable<asio::error_code> writeAll(asio::const_buffer bytes) override { return tcp_.writeAll(bytes); }
  asio::awaitable<void> shutdownSend() override { return tcp_.shutdownSend(); }
  void close() override { tcp_.close(); }
  asio::any_io_executor executor() override { return tcp_.executor(); }
  void cancel() override { tcp_.cancel(); }
  void resetOnClose(bool reset) override { tcp_.resetOnClose(reset); }
  asio::awaitable<bool> waitForReset() override { return tcp_.waitForReset(); }
  tcp::socket* plainSocket() override { return nullptr; }
  tcp::socket* kernelSocket() override { return tcp_.kernelSocket(); }

 private:
  quillmoor::TcpSocketView tcp_;
};

// A kept-alive stream is quiet most of its life: between messages its copies hold no
// buffer, whichever way they move bytes.
class QuietCopy : public testing::TestWithParam<bool> {};

TEST_P(QuietCopy, HoldsNoBufferWhileWaitingForTheNextMessage) {
  const bool plain = GetParam();
  asio::io_context io;
  auto view = [&](tcp::socket& socket) -> std::unique_ptr<quillmoor::ByteStream> {
    if (plain) return std::make_unique<quillmoor::TcpSocketView>(socket);
    return std::make_unique<NotPlain>(socket);
  };
  // One direction, from source.near through the copy to destination.far.
  struct Direction {
    Connection source, destination;
    std::unique_ptr<quillmoor::ByteStream> from{}, to{};
    bool ended = false;
  };
  auto start = [&](Direction& d) {
    d.from = view(d.source.far);
    d.to = view(d.destination.near);
    asio::co_spawn(io, [&d]() -> asio::awaitable<void> {
      co_await quillmoor::copyStream(*d.from, *d.to);
      d.ended = true;
    }, asio::detached);
  };
  // Passes one message through and returns once the copy is back to waiting.
  auto runFor = [&](std::chrono::milliseconds time) {
    io.restart();  // a run that found no work left the context stopped
    io.run_for(time);
  };
  auto relayMessage = [&](Direction& d, std::size_t size) {
    const std::string message = pattern(size, size);
    asio::write(d.source.near, asio::buffer(message));
    std::string received(size, '\0');
    std::size_t got = 0;
    const auto end = std::chrono::steady_clock::now() + 10s;
    while (got < size && std::chrono::steady_clock::now() < end) {
      runFor(10ms);
      asio::error_code ec;
      if (d.destination.far.available(ec) > 0)
        got += d.destination.far.read_some(asio::buffer(received.data() + got, size - got), ec);
    }
    runFor(50ms);
    return received == message;
  };

  // A first copy, run to its end, makes what lives as long as the thread: Asio's caches
  // and the scratch buffer of reads.
  Direction warmUp{connectPair(io), connectPair(io)};
  start(warmUp);
  ASSERT_TRUE(relayMessage(warmUp, 20000));
  warmUp.source.near.shutdown(tcp::socket::shutdown_send);
  runFor(50ms);
  ASSERT_TRUE(warmUp.ended);

  const long before = liveHeapBytes;
  Direction quiet{connectPair(io), connectPair(io)};
  start(quiet);
  ASSERT_TRUE(relayMessage(quiet, 100));
  ASSERT_TRUE(relayMessage(quiet, 20000));
  // What stays is the waiting copy itself: its tasks and the pending wait.
  EXPECT_LT(liveHeapBytes - before, 4096) << "a quiet copy holds a buffer";
}

INSTANTIATE_TEST_SUITE_P(EitherCopy, QuietCopy, testing::Values(true, false),
                         [](const testing::TestParamInfo<bool>& info) { return info.param ? "Plain" : "Buffered"; });

}  // namespace

// Replaced for the whole test program, to count the heap bytes in use (see liveHeapBytes).
void* operator new(std::size_t size) {
  void* p = std::malloc(size ? size : 1);
  if (!p) throw std::bad_alloc();
  liveHeapBytes += static_cast<long>(malloc_usable_size(p));
  return p;
}
void* operator new[](std::size_t size) { return operator new(size); }
void operator delete(void* p) noexcept {
  if (!p) return;
  liveHeapBytes -= static_cast<long>(malloc_usable_size(p));
  std::free(p);
}
void operator delete[](void* p) noexcept { operator delete(p); }
void operator delete(void* p, std::size_t) noexcept { operator delete(p); }
void operator delete[](void* p, std::size_t) noexcept { operator delete(p); }
