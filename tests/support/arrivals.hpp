#pragma once
// The copy loop's table of arrivals, run over any transport: a writer whose bytes reach the
// copy's source, and a reader of what the copy writes to its destination. copy_test runs it
// over plain TCP, gateway/transport/tls_copy_test over TLS in either direction.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <ostream>
#include <string>
#include <vector>

#include "common/copy.hpp"

namespace testing_support {

using namespace std::chrono_literals;

inline std::string pattern(std::size_t size, std::size_t seed) {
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
  // Read before the copy starts and sent on, as the gateway reads a request head: over
  // TLS the rest of that record is then already off the socket when the copy begins.
  std::size_t readFirst = 0;
  // A bounded copy (a body of known length): that many bytes go, the rest stays in the source.
  std::uint64_t bound = quillmoor::unbounded;
  std::size_t expected(std::size_t sent) const { return static_cast<std::size_t>(std::min<std::uint64_t>(bound, sent)); }
};

inline void PrintTo(const CopyCase& c, std::ostream* out) { *out << c.name; }

// Arrivals of every size: below, at and above the copy's small read, bulk, small again
// after bulk, to slow and tight readers, ended by a reset.
inline std::vector<CopyCase> arrivalCases() {
  constexpr std::size_t MiB = 1 << 20;
  return {CopyCase{"Nothing", {}, 0ms, false}, CopyCase{"OneByte", {1}, 0ms, false},
          CopyCase{"JustBelowSmallRead", {16383}, 0ms, false},
          CopyCase{"ExactlySmallRead", {16384}, 0ms, false},
          CopyCase{"JustAboveSmallRead", {16385}, 0ms, false},
          CopyCase{"SmallBulkSmallBulkSmall", {100, 5 * MiB, 7, 16384, 3 * MiB + 1, 1}, 0ms, false},
          CopyCase{"BulkToASlowReader", {8 * MiB, 10, 2 * MiB}, 300ms, false},
          CopyCase{"SmallToASlowReader", {200, 3000, 9000, 16000, 16000, 16000, 16000, 16000, 16000, 16000, 16000, 16383}, 300ms, false, true},
          CopyCase{"BulkToATightSlowReader", {MiB, 9000, 300 * 1024}, 300ms, false, true},
          CopyCase{"RestAfterAShortRead", {10000}, 0ms, false, false, 100},
          CopyCase{"ResetAfterBulk", {4 * MiB}, 0ms, true},
          CopyCase{"ResetAfterSmall", {10}, 0ms, true},
          CopyCase{"BoundWithinOneArrival", {10000}, 0ms, false, false, 0, 4000},
          CopyCase{"BoundAtASmallReadsEnd", {16384, 16384}, 0ms, false, false, 0, 16384},
          CopyCase{"BoundMidBulk", {3 * MiB + 5}, 0ms, false, false, 0, 2 * MiB + 3},
          CopyCase{"BoundAtBulksEnd", {5 * MiB, 100}, 0ms, false, false, 0, 5 * MiB},
          CopyCase{"BoundToATightSlowReader", {MiB, 9000}, 300ms, false, true, 0, MiB + 17},
          CopyCase{"BoundAfterAShortRead", {10000, 20}, 0ms, false, false, 100, 9000},
          CopyCase{"BoundBeyondTheEnd", {1000}, 0ms, false, false, 0, 5000}};
}

// When the writer ends, after its last arrival: at once, so the end may overtake bytes still
// in the copy, or only once the reader has every byte, so bytes the copy holds without
// seeing them show up as a stall instead of being flushed out by the end.
enum class Ending { atOnce, onceDelivered };

inline const char* endingName(Ending ending) { return ending == Ending::atOnce ? "EndsAtOnce" : "EndsOnceDelivered"; }
inline void PrintTo(Ending ending, std::ostream* out) { *out << endingName(ending); }

// Small socket buffers on the destination's connection.
inline void tighten(quillmoor::tcp::socket& sending, quillmoor::tcp::socket& receiving) {
  sending.set_option(asio::socket_base::send_buffer_size(16384));
  receiving.set_option(asio::socket_base::receive_buffer_size(16384));
}

struct ArrivalsRun {
  std::string sent, received;
  std::string rest;  // what a bounded copy left in the source
  bool copyEnded = false, readerEnded = false;
  bool deliveredBeforeEnd = true;  // with Ending::onceDelivered: every byte came without the end's help
  asio::error_code copyResult;
  quillmoor::CopyProgress progress;
};

// writer -> [from] copy [to] -> reader, all on `io`, within 30 s. Writer and Reader are
// tcp::socket or an ssl::stream over one.
template <class Writer, class Reader>
ArrivalsRun runArrivals(asio::io_context& io, const CopyCase& c, Ending ending, Writer& writer,
                        quillmoor::ByteStream& from, quillmoor::ByteStream& to, Reader& reader) {
  using quillmoor::nothrow;
  using quillmoor::tcp;
  ArrivalsRun run;
  for (std::size_t i = 0; i < c.arrivals.size(); ++i) run.sent += pattern(c.arrivals[i], i);
  const std::size_t expected = c.expected(run.sent.size());

  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    auto& socket = writer.lowest_layer();
    auto cork = [&](int on) { ::setsockopt(socket.native_handle(), IPPROTO_TCP, TCP_CORK, &on, sizeof on); };
    asio::steady_timer pause(io);
    std::size_t offset = 0;
    for (std::size_t size : c.arrivals) {
      // Corked, an arrival leaves in as few segments as the kernel makes, so over TLS the
      // records at its end come in together and one read of the socket takes them all.
      cork(1);
      auto [ec, n] = co_await asio::async_write(writer, asio::buffer(run.sent.data() + offset, size), nothrow);
      cork(0);
      EXPECT_FALSE(ec) << ec.message();
      offset += size;
      pause.expires_after(5ms);
      co_await pause.async_wait(nothrow);
    }
    if (ending == Ending::onceDelivered) {
      const auto limit = std::chrono::steady_clock::now() + 5s;
      while (run.received.size() < expected && std::chrono::steady_clock::now() < limit) {
        pause.expires_after(2ms);
        co_await pause.async_wait(nothrow);
      }
      run.deliveredBeforeEnd = run.received.size() == expected;
    }
    if (c.endByReset) socket.set_option(asio::socket_base::linger(true, 0));
    if (c.endByReset) socket.close();
    else socket.shutdown(tcp::socket::shutdown_send);
  }, asio::detached);

  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    if (c.readFirst > 0) {
      std::string first(c.readFirst, '\0');
      auto [ec, n] = co_await from.readSome(asio::buffer(first));
      const asio::error_code writeError = co_await to.writeAll(asio::buffer(first.data(), n));
      EXPECT_FALSE(ec || writeError) << ec.message() << writeError.message();
      run.progress.bytes = n;
    }
    const std::uint64_t bound = c.bound == quillmoor::unbounded ? c.bound : c.bound - c.readFirst;
    run.copyResult = co_await quillmoor::copyStream(from, to, &run.progress, bound);
    run.copyEnded = true;
    // Whatever the bound left is still in the source, for its next reader.
    std::vector<char> rest(65536);
    for (;;) {
      if (c.bound == quillmoor::unbounded || run.copyResult) break;  // nothing left after an end
      auto [ec, n] = co_await from.readSome(asio::buffer(rest));
      run.rest.append(rest.data(), n);
      if (ec) break;
    }
    co_await to.shutdownSend();
  }, asio::detached);

  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    asio::steady_timer delay(io, c.readerDelay);
    co_await delay.async_wait(nothrow);
    std::vector<char> chunk(65536);
    for (;;) {
      auto [ec, n] = co_await reader.async_read_some(asio::buffer(chunk), nothrow);
      run.received.append(chunk.data(), n);
      if (ec) break;
    }
    run.readerEnded = true;
  }, asio::detached);

  io.restart();
  io.run_for(30s);
  return run;
}

// Every byte whole and in order (up to a reset, which may drop what the source still held),
// and the copy reports how the source ended.
inline void expectArrived(const CopyCase& c, const ArrivalsRun& run) {
  ASSERT_TRUE(run.copyEnded);
  ASSERT_TRUE(run.readerEnded);
  EXPECT_TRUE(run.deliveredBeforeEnd) << "bytes waited in the copy until the source ended";
  if (c.endByReset) {
    EXPECT_EQ(run.copyResult, asio::error::connection_reset);
    EXPECT_EQ(run.received, run.sent.substr(0, run.received.size()));
  } else if (c.bound < run.sent.size()) {
    EXPECT_FALSE(run.copyResult) << run.copyResult.message();
    EXPECT_EQ(run.received.size(), c.bound);
    EXPECT_TRUE(run.received == run.sent.substr(0, c.bound)) << "bytes differ";
    EXPECT_EQ(run.rest.size(), run.sent.size() - c.bound) << "the copy read past its bound";
    EXPECT_TRUE(run.rest == run.sent.substr(c.bound)) << "the rest differs";
  } else {
    EXPECT_EQ(run.copyResult, c.bound == quillmoor::unbounded ? asio::error_code{} : asio::error::eof)
        << run.copyResult.message();
    EXPECT_EQ(run.received.size(), run.sent.size());
    EXPECT_TRUE(run.received == run.sent) << "bytes differ";
  }
  EXPECT_EQ(run.progress.bytes, run.received.size());
}

}  // namespace testing_support
