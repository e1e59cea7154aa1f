#include "common/copy.hpp"

#include <cstdlib>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#if defined(__linux__)
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#endif

namespace quillmoor {
namespace {

using Clock = std::chrono::steady_clock;
constexpr std::size_t chunkSize = 32768;

void moved(CopyProgress* progress, std::size_t written) {
  if (!progress) return;
  progress->bytes += written;
  progress->lastMove = Clock::now();
}

// Reads of up to 32 KiB, each written whole before the next read.
asio::awaitable<asio::error_code> copyBuffered(ByteStream& from, ByteStream& to, CopyProgress* progress) {
  auto chunk = std::make_unique_for_overwrite<char[]>(chunkSize);
  for (;;) {
    auto [ec, n] = co_await from.readSome(asio::buffer(chunk.get(), chunkSize));
    if (ec == asio::error::eof) co_return asio::error_code{};
    if (ec) co_return ec;
    moved(progress, 0);
    if (auto writeError = co_await to.writeAll(asio::buffer(chunk.get(), n))) co_return writeError;
    moved(progress, n);
  }
}

#if defined(__linux__)
// The kernel moves the bytes socket to pipe to socket; they never enter our memory.
// A pipe is held only while a direction has bytes to move: an idle stream holds none, and
// a pipe handed back empty serves the next copy without the calls to make one.
constexpr std::size_t defaultPipeSize = 65536;
constexpr int wantedPipeSize = 1 << 20;
constexpr std::size_t pipesKept = 16;

struct Pipe {
  int readEnd = -1;
  int writeEnd = -1;
  std::size_t size = defaultPipeSize;  // what one splice call may move
};

void closePipe(const Pipe& pipe) {
  ::close(pipe.readEnd);
  ::close(pipe.writeEnd);
}

// Empty pipes ready for use, per thread, since a pipe is used by one copy at a time.
// Pipes are kept only while some copy holds one: once none does, the process holds no
// pipe at all, so every descriptor a stream used is given back when it ends.
struct PipePool {
  std::vector<Pipe> idle;
  std::size_t inUse = 0;
  ~PipePool() { closeIdle(); }
  void closeIdle() {
    for (const Pipe& pipe : idle) closePipe(pipe);
    idle.clear();
  }
};

PipePool& pipePool() {
  thread_local PipePool pool;
  return pool;
}

std::optional<Pipe> takePipe() {
  auto& pool = pipePool();
  if (!pool.idle.empty()) {
    const Pipe pipe = pool.idle.back();
    pool.idle.pop_back();
    ++pool.inUse;
    return pipe;
  }
  int ends[2];
  if (::pipe2(ends, O_NONBLOCK | O_CLOEXEC) != 0) return std::nullopt;
  Pipe pipe{ends[0], ends[1]};
  // A larger pipe moves a GiB in some 2,000 splice calls instead of 33,000. Where the
  // system refuses the size (a user's pipe pages are limited), the pipe keeps its own.
  int size = ::fcntl(pipe.writeEnd, F_SETPIPE_SZ, wantedPipeSize);
  if (size <= 0) size = ::fcntl(pipe.writeEnd, F_GETPIPE_SZ);
  if (size > 0) pipe.size = static_cast<std::size_t>(size);
  ++pool.inUse;
  return pipe;
}

// Only an empty pipe goes back; one that may still hold bytes is closed.
void givePipe(const Pipe& pipe, bool empty) {
  auto& pool = pipePool();
  --pool.inUse;
  if (empty && pool.inUse > 0 && pool.idle.size() < pipesKept) {
    pool.idle.push_back(pipe);
    return;
  }
  closePipe(pipe);
  if (pool.inUse == 0) pool.closeIdle();
}

// The pipe one copy holds, and how many bytes in it have not gone out yet. Whatever
// way the copy ends, the pipe goes back to the pool if empty and is closed if not.
struct HeldPipe {
  std::optional<Pipe> pipe;
  std::size_t inFlight = 0;

  ~HeldPipe() { release(); }
  bool take() {
    if (!pipe) pipe = takePipe();
    return pipe.has_value();
  }
  void release() {
    if (pipe) givePipe(*pipe, inFlight == 0);
    pipe.reset();
    inFlight = 0;
  }
};

asio::error_code lastError() { return asio::error_code(errno, asio::system_category()); }

// Moves everything until the source ends or a call fails. Returns nullopt when splice or a
// pipe is refused while no byte is in flight, so the caller can go on with the buffered copy.
asio::awaitable<std::optional<asio::error_code>> spliceThrough(tcp::socket& from, tcp::socket& to,
                                                                CopyProgress* progress) {
  constexpr unsigned flags = SPLICE_F_MOVE | SPLICE_F_NONBLOCK;
  bool movedAny = false;
  HeldPipe held;
  for (;;) {
    if (!held.take()) co_return std::nullopt;
    const Pipe& pipe = *held.pipe;
    const ssize_t in = ::splice(from.native_handle(), nullptr, pipe.writeEnd, nullptr, pipe.size, flags);
    if (in == 0) co_return asio::error_code{};
    if (in < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN) {
        // Everything spliced in has gone out: the pipe is empty and goes back for the wait.
        held.release();
        auto [waitError] = co_await from.async_wait(tcp::socket::wait_read, nothrow);
        if (waitError) co_return waitError;
        continue;
      }
      if (!movedAny && (errno == EINVAL || errno == ENOSYS)) co_return std::nullopt;
      co_return lastError();
    }
    movedAny = true;
    held.inFlight = static_cast<std::size_t>(in);
    moved(progress, 0);
    while (held.inFlight > 0) {
      const ssize_t out = ::splice(pipe.readEnd, nullptr, to.native_handle(), nullptr, held.inFlight, flags);
      if (out > 0) {
        held.inFlight -= static_cast<std::size_t>(out);
        moved(progress, static_cast<std::size_t>(out));
        continue;
      }
      if (out < 0 && errno != EAGAIN && errno != EINTR) co_return lastError();
      auto [waitError] = co_await to.async_wait(tcp::socket::wait_write, nothrow);
      if (waitError) co_return waitError;
    }
  }
}

asio::awaitable<std::optional<asio::error_code>> copySpliced(tcp::socket& from, tcp::socket& to,
                                                              CopyProgress* progress) {
  asio::error_code ec;
  if (!from.non_blocking()) from.non_blocking(true, ec);
  if (!ec && !to.non_blocking()) to.non_blocking(true, ec);
  if (ec) co_return ec;
  // A peek tells an orderly end from bytes to move, so a stream whose source just
  // ends takes no pipe at all. It comes before any wait: a copy usually starts when its
  // source already has bytes, and a wait costs more system calls than the look.
  char probe;
  ssize_t peeked = ::recv(from.native_handle(), &probe, 1, MSG_PEEK | MSG_DONTWAIT);
  if (peeked < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
    // Nothing is taken while the source is idle.
    auto [waitError] = co_await from.async_wait(tcp::socket::wait_read, nothrow);
    if (waitError) co_return waitError;
    peeked = ::recv(from.native_handle(), &probe, 1, MSG_PEEK | MSG_DONTWAIT);
  }
  if (peeked == 0) co_return asio::error_code{};
  if (peeked < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) co_return lastError();

  co_return co_await spliceThrough(from, to, progress);
}
#endif

}  // namespace

bool spliceEnabled() {
#if defined(__linux__)
  // Read once: the choice holds for the whole run.
  static const bool enabled = [] {
    const char* mode = std::getenv("QUILLMOOR_COPY");
    return !(mode && std::string_view(mode) == "buffered");
  }();
  return enabled;
#else
  return false;
#endif
}

asio::awaitable<asio::error_code> copyStream(ByteStream& from, ByteStream& to, CopyProgress* progress) {
#if defined(__linux__)
  if (from.plain() && to.plain() && spliceEnabled()) {
    if (auto spliced = co_await copySpliced(from.socket(), to.socket(), progress)) co_return *spliced;
    co_return co_await copyBuffered(from, to, progress);
  }
#endif
  // Nothing (no buffer, no pipe) is taken until the stream has something to move.
  if (auto waitError = co_await from.waitReadable()) co_return waitError;
  co_return co_await copyBuffered(from, to, progress);
}

}  // namespace quillmoor
