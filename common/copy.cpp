#include "common/copy.hpp"

#include <cstdlib>
#include <memory>
#include <optional>
#include <string_view>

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
// Each call moves up to what a pipe holds by default (a larger pipe measured no faster).
constexpr std::size_t pipeSize = 65536;

struct Pipe {
  int readEnd = -1;
  int writeEnd = -1;
  ~Pipe() {
    if (readEnd >= 0) ::close(readEnd);
    if (writeEnd >= 0) ::close(writeEnd);
  }
};

asio::error_code lastError() { return asio::error_code(errno, asio::system_category()); }

// Moves everything until the source ends or a call fails. Returns nullopt when splice is
// refused before any byte has moved, so the caller can fall back to the buffered copy.
asio::awaitable<std::optional<asio::error_code>> spliceThrough(const Pipe& pipe, tcp::socket& from,
                                                                tcp::socket& to, CopyProgress* progress) {
  constexpr unsigned flags = SPLICE_F_MOVE | SPLICE_F_NONBLOCK;
  bool movedAny = false;
  for (;;) {
    const ssize_t in = ::splice(from.native_handle(), nullptr, pipe.writeEnd, nullptr, pipeSize, flags);
    if (in == 0) co_return asio::error_code{};
    if (in < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN) {
        auto [waitError] = co_await from.async_wait(tcp::socket::wait_read, nothrow);
        if (waitError) co_return waitError;
        continue;
      }
      if (!movedAny && (errno == EINVAL || errno == ENOSYS)) co_return std::nullopt;
      co_return lastError();
    }
    movedAny = true;
    moved(progress, 0);
    for (ssize_t left = in; left > 0;) {
      const ssize_t out = ::splice(pipe.readEnd, nullptr, to.native_handle(), nullptr,
                                   static_cast<std::size_t>(left), flags);
      if (out > 0) {
        left -= out;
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

  Pipe pipe;
  int ends[2];
  if (::pipe2(ends, O_NONBLOCK | O_CLOEXEC) != 0) co_return std::nullopt;
  pipe.readEnd = ends[0];
  pipe.writeEnd = ends[1];
  co_return co_await spliceThrough(pipe, from, to, progress);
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
