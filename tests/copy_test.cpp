#include "common/copy.hpp"

#include <malloc.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include "tests/support/arrivals.hpp"
#include "tests/support/loopback.hpp"

// Heap bytes in use, counted by the replaced allocation functions at the end of this file,
// so a test can see what a waiting copy holds.
std::atomic<long> liveHeapBytes{0};

namespace {

using namespace std::chrono_literals;
using quillmoor::nothrow;
using quillmoor::tcp;

using namespace testing_support;

// One direction over plain TCP: writer -> [source] copy [destination] -> reader, over the
// table of arrivals, each ended at once and once delivered.
class CopyStream : public testing::TestWithParam<std::tuple<CopyCase, Ending>> {};

TEST_P(CopyStream, MovesEveryByteInOrderAndReportsTheEnd) {
  const auto& [c, ending] = GetParam();
  asio::io_context io;
  Connection source = connectPair(io);
  Connection destination = connectPair(io);
  if (c.tightDestination) tighten(destination.near, destination.far);
  quillmoor::TcpSocketView from(source.far);
  quillmoor::TcpSocketView to(destination.near);
  expectArrived(c, runArrivals(io, c, ending, source.near, from, to, destination.far));
}

INSTANTIATE_TEST_SUITE_P(Arrivals, CopyStream,
                         testing::Combine(testing::ValuesIn(arrivalCases()),
                                          testing::Values(Ending::atOnce, Ending::onceDelivered)),
                         [](const auto& info) {
                           return std::string(std::get<0>(info.param).name) + "_" + endingName(std::get<1>(info.param));
                         });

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

// Pipes this process holds: Linux shows each end as "pipe:[inode]" in /proc/self/fd.
int pipeEndsHeld() {
  int ends = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    char target[64] = {};
    if (::readlink(entry.path().c_str(), target, sizeof target - 1) > 0 && std::string_view(target).starts_with("pipe:"))
      ++ends;
  }
  return ends;
}

// A kept-alive stream is quiet between messages, also when its last arrival filled the
// 16 KiB read (so the copy went on to splice) or was bulk that then paused: the copy gave
// its pipe back before it waited, so a quiet stream holds none.
TEST(QuietSplice, HoldsNoPipeWhileWaitingAfterAFullReadOrPausedBulk) {
  if (!quillmoor::spliceEnabled()) GTEST_SKIP() << "copies are buffered here: no pipes";
  asio::io_context io;
  Connection source = connectPair(io);
  Connection destination = connectPair(io);
  quillmoor::TcpSocketView from(source.far);
  quillmoor::TcpSocketView to(destination.near);
  bool ended = false;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    co_await quillmoor::copyStream(from, to);
    ended = true;
  }, asio::detached);
  const int before = pipeEndsHeld();
  struct Case {
    const char* name;
    std::size_t size;
  };
  const Case cases[] = {
      {"a message of exactly 16 KiB", 16384},
      {"a message of 16 KiB and one byte", 16385},
      {"bulk of 3 MiB, then a pause", 3 << 20},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string message = pattern(c.size, c.size);
    std::thread writer([&] { asio::write(source.near, asio::buffer(message)); });
    std::string received(c.size, '\0');
    std::size_t got = 0;
    const auto end = std::chrono::steady_clock::now() + 10s;
    while (got < c.size && std::chrono::steady_clock::now() < end) {
      io.run_for(5ms);
      asio::error_code ec;
      if (destination.far.available(ec) > 0)
        got += destination.far.read_some(asio::buffer(received.data() + got, c.size - got), ec);
    }
    writer.join();
    io.run_for(50ms);  // the copy is back to waiting
    ASSERT_TRUE(received == message);
    EXPECT_EQ(pipeEndsHeld(), before) << "a quiet stream holds a pipe";
  }
  EXPECT_FALSE(ended);
}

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

// The send limit reads `lastSent`: bytes that wait count from when the destination last took
// any, so a slow reader that keeps taking some is never mistaken for one that stopped.
TEST(CopyProgress, BytesWaitFromTheDestinationsLastTakeNotFromTheirArrival) {
  using namespace std::chrono_literals;
  quillmoor::CopyProgress progress;
  progress.took(100);
  const auto firstWait = progress.lastSent;
  std::this_thread::sleep_for(2ms);
  progress.took(100);  // older bytes still wait: the wait goes on from the first
  EXPECT_EQ(progress.lastSent, firstWait);
  std::this_thread::sleep_for(2ms);
  progress.moved(150);  // some taken, some still waiting: the wait starts again
  EXPECT_GT(progress.lastSent, firstWait);
  EXPECT_EQ(progress.unsent, 50u);
  EXPECT_EQ(progress.bytes, 150u);
  const auto afterTake = progress.lastSent;
  std::this_thread::sleep_for(2ms);
  progress.moved(50);
  progress.took(10);  // nothing waited: these wait from now
  EXPECT_GT(progress.lastSent, afterTake);
  EXPECT_EQ(progress.unsent, 10u);
}
