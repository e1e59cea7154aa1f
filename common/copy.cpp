#include "common/copy.hpp"

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#if defined(__linux__)
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#endif

namespace quillmoor {
namespace {

constexpr std::size_t chunkSize = 32768;

void took(CopyProgress* progress, std::size_t read) {
  if (progress) progress->took(read);
}

void moved(CopyProgress* progress, std::size_t written) {
  if (progress) progress->moved(written);
}

// Reads of up to 32 KiB, each written whole before the next read. The buffer is taken only
// once the source has something to move and given back when a read finds fewer bytes than
// it could take, so a quiet stream (kept alive, or lingering after its visitor closed)
// holds none while it waits.
// The source's end: clean for an unbounded copy, a cut for a bounded one that is still owed bytes.
asio::error_code endOf(std::uint64_t left) { return left == unbounded ? asio::error_code{} : asio::error::eof; }

asio::awaitable<asio::error_code> copyBuffered(ByteStream& from, ByteStream& to, CopyProgress* progress,
                                               std::uint64_t left) {
  std::unique_ptr<char[]> chunk;
  while (left > 0) {
    if (!chunk) {
      if (auto waitError = co_await from.waitReadable()) co_return waitError;
      chunk = std::make_unique_for_overwrite<char[]>(chunkSize);
    }
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(chunkSize, left));
    auto [ec, n] = co_await from.readSome(asio::buffer(chunk.get(), want));
    if (ec == asio::error::eof) co_return endOf(left);
    if (ec) co_return ec;
    if (left != unbounded) left -= n;
    took(progress, n);
    if (auto writeError = co_await to.writeAll(asio::buffer(chunk.get(), n))) co_return writeError;
    moved(progress, n);
    if (n < want) chunk.reset();
  }
  co_return asio::error_code{};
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

std::function<bool()>& newPipeAllowance() {
  thread_local std::function<bool()> allowance;
  return allowance;
}

std::optional<Pipe> takePipe() {
  auto& pool = pipePool();
  if (!pool.idle.empty()) {
    const Pipe pipe = pool.idle.back();
    pool.idle.pop_back();
    ++pool.inUse;
    return pipe;
  }
  if (const auto& allowance = newPipeAllowance(); allowance && !allowance()) return std::nullopt;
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

// Small messages (requests, most responses) cost least as one read and one send through
// memory; splicing them costs a pipe and two more calls each. Bulk costs least spliced,
// without a copy through memory. So a copy reads into a small buffer, and a read that
// fills it means bulk: the copy splices until an arrival is small again.
constexpr std::size_t smallRead = 16384;

// Bytes are read here and sent at once; only what a send leaves over is copied out, so a
// stream holds no buffer of its own unless its destination is slow.
char* readScratch() {
  thread_local const auto scratch = std::make_unique_for_overwrite<char[]>(smallRead);
  return scratch.get();
}

// Sends everything read into the scratch buffer, before any other task can reuse it.
asio::awaitable<asio::error_code> sendRead(tcp::socket& to, std::size_t size, CopyProgress* progress) {
  const char* bytes = readScratch();
  ssize_t sent;
  do sent = ::send(to.native_handle(), bytes, size, MSG_NOSIGNAL);
  while (sent < 0 && errno == EINTR);
  if (sent < 0 && errno != EAGAIN && errno != EWOULDBLOCK) co_return lastError();
  const std::size_t done = sent > 0 ? static_cast<std::size_t>(sent) : 0;
  if (done > 0) moved(progress, done);
  if (done < size) {
    const std::string rest(bytes + done, size - done);
    if (auto ec = co_await writeAll(to, rest)) co_return ec;
    moved(progress, size - done);
  }
  co_return asio::error_code{};
}

enum class Splice { drained, ended, refused, noPipe };

// Splices until an arrival is small again (the source had fewer than smallRead bytes
// waiting), the source ends, or a call fails. `refused` means splice was refused before any
// byte was in flight, so the caller can go on with reads and sends; `noPipe` that no pipe
// could be had just now (out of descriptors, or not allowed one), which may pass.
asio::awaitable<std::tuple<Splice, asio::error_code>> spliceBulk(tcp::socket& from, tcp::socket& to,
                                                                 CopyProgress* progress, std::uint64_t& left) {
  constexpr unsigned flags = SPLICE_F_MOVE | SPLICE_F_NONBLOCK;
  HeldPipe held;
  while (left > 0) {
    if (!held.take()) co_return std::tuple{Splice::noPipe, asio::error_code{}};
    const Pipe& pipe = *held.pipe;
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(pipe.size, left));
    const ssize_t in = ::splice(from.native_handle(), nullptr, pipe.writeEnd, nullptr, want, flags);
    if (in == 0) co_return std::tuple{Splice::ended, endOf(left)};
    if (in < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN) {
        // Everything spliced in has gone out: the pipe is empty and goes back for the wait.
        held.release();
        auto [waitError] = co_await from.async_wait(tcp::socket::wait_read, nothrow);
        if (waitError) co_return std::tuple{Splice::ended, waitError};
        continue;
      }
      if (errno == EINVAL || errno == ENOSYS) co_return std::tuple{Splice::refused, asio::error_code{}};
      co_return std::tuple{Splice::ended, lastError()};
    }
    held.inFlight = static_cast<std::size_t>(in);
    if (left != unbounded) left -= held.inFlight;
    took(progress, held.inFlight);
    while (held.inFlight > 0) {
      const ssize_t out = ::splice(pipe.readEnd, nullptr, to.native_handle(), nullptr, held.inFlight, flags);
      if (out > 0) {
        held.inFlight -= static_cast<std::size_t>(out);
        moved(progress, static_cast<std::size_t>(out));
        continue;
      }
      if (out < 0 && errno != EAGAIN && errno != EINTR) co_return std::tuple{Splice::ended, lastError()};
      auto [waitError] = co_await to.async_wait(tcp::socket::wait_write, nothrow);
      if (waitError) co_return std::tuple{Splice::ended, waitError};
    }
    if (static_cast<std::size_t>(in) < smallRead) co_return std::tuple{Splice::drained, asio::error_code{}};
  }
  co_return std::tuple{Splice::drained, asio::error_code{}};
}

asio::awaitable<asio::error_code> copyPlain(tcp::socket& from, tcp::socket& to, CopyProgress* progress,
                                            std::uint64_t left) {
  asio::error_code ec;
  if (!from.non_blocking()) from.non_blocking(true, ec);
  if (!ec && !to.non_blocking()) to.non_blocking(true, ec);
  if (ec) co_return ec;
  bool canSplice = true;
  // A read that found fewer bytes than it could take emptied the source, so the next
  // step is a wait, not a read that would find nothing. The wait still wakes at once for
  // bytes that came in between (it re-arms the reactor, which checks readiness).
  bool emptied = false;
  while (left > 0) {
    if (emptied) {
      auto [waitError] = co_await from.async_wait(tcp::socket::wait_read, nothrow);
      if (waitError) co_return waitError;
      emptied = false;
    }
    // Otherwise the read comes first: a copy usually starts with bytes already there.
    // A bounded copy never reads past its bound: what follows belongs to someone else.
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(smallRead, left));
    const ssize_t in = ::recv(from.native_handle(), readScratch(), want, 0);
    if (in == 0) co_return endOf(left);
    if (in < 0) {
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) co_return lastError();
      emptied = true;
      continue;
    }
    if (left != unbounded) left -= static_cast<std::size_t>(in);
    took(progress, static_cast<std::size_t>(in));
    if (auto sendError = co_await sendRead(to, static_cast<std::size_t>(in), progress)) co_return sendError;
    emptied = static_cast<std::size_t>(in) < want;
    if (emptied || !canSplice || in < static_cast<ssize_t>(smallRead) || left == 0) continue;

    // The read filled the buffer: bulk.
    auto [outcome, spliceError] = co_await spliceBulk(from, to, progress, left);
    if (outcome == Splice::ended) co_return spliceError;
    if (outcome == Splice::refused) canSplice = false;
    emptied = outcome == Splice::drained;
    // Without a pipe the bulk goes on through reads and sends; a later one may get a pipe.
  }
  co_return asio::error_code{};
}
#endif

}  // namespace

std::size_t pipesHeld() {
#if defined(__linux__)
  const PipePool& pool = pipePool();
  return pool.inUse + pool.idle.size();
#else
  return 0;
#endif
}

void allowNewPipes(std::function<bool()> mayOpen) {
#if defined(__linux__)
  newPipeAllowance() = std::move(mayOpen);
#else
  (void)mayOpen;
#endif
}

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

asio::awaitable<asio::error_code> copyStream(ByteStream& from, ByteStream& to, CopyProgress* progress,
                                             std::uint64_t limit) {
  if (limit == 0) co_return asio::error_code{};
#if defined(__linux__)
  tcp::socket* plainFrom = from.plainSocket();
  tcp::socket* plainTo = to.plainSocket();
  if (plainFrom && plainTo && spliceEnabled()) co_return co_await copyPlain(*plainFrom, *plainTo, progress, limit);
#endif
  co_return co_await copyBuffered(from, to, progress, limit);
}

}  // namespace quillmoor
