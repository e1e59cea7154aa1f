#include "cli/tunnel/relay.hpp"

#include <memory>
#include <optional>

#if defined(__linux__)
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#endif

namespace quillmoor {
namespace {

constexpr std::size_t chunkSize = 32768;

bool wouldBlock(const asio::error_code& ec) {
  return ec == asio::error::would_block || ec == asio::error::try_again;
}

// Reads of up to 32 KiB, each written whole before the next read. Reads are tried
// before waiting, since a busy stream usually has bytes ready.
asio::awaitable<asio::error_code> copyBuffered(tcp::socket& from, tcp::socket& to) {
  auto chunk = std::make_unique_for_overwrite<char[]>(chunkSize);
  for (;;) {
    asio::error_code ec;
    const std::size_t n = from.read_some(asio::buffer(chunk.get(), chunkSize), ec);
    if (wouldBlock(ec)) {
      auto [waitError] = co_await from.async_wait(tcp::socket::wait_read, nothrow);
      if (waitError) co_return waitError;
      continue;
    }
    if (ec == asio::error::eof) co_return asio::error_code{};
    if (ec) co_return ec;
    if (auto writeError = co_await writeAll(to, asio::buffer(chunk.get(), n))) co_return writeError;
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
                                                                tcp::socket& to) {
  constexpr unsigned flags = SPLICE_F_MOVE | SPLICE_F_NONBLOCK;
  bool moved = false;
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
      if (!moved && (errno == EINVAL || errno == ENOSYS)) co_return std::nullopt;
      co_return lastError();
    }
    moved = true;
    for (ssize_t left = in; left > 0;) {
      const ssize_t out = ::splice(pipe.readEnd, nullptr, to.native_handle(), nullptr,
                                   static_cast<std::size_t>(left), flags);
      if (out > 0) {
        left -= out;
        continue;
      }
      if (out < 0 && errno != EAGAIN && errno != EINTR) co_return lastError();
      auto [waitError] = co_await to.async_wait(tcp::socket::wait_write, nothrow);
      if (waitError) co_return waitError;
    }
  }
}

asio::awaitable<std::optional<asio::error_code>> copySpliced(tcp::socket& from, tcp::socket& to) {
  // A peek tells an orderly end from bytes to move, so a stream whose source just
  // ends takes no pipe at all.
  char probe;
  const ssize_t peeked = ::recv(from.native_handle(), &probe, 1, MSG_PEEK);
  if (peeked == 0) co_return asio::error_code{};
  if (peeked < 0 && errno != EAGAIN && errno != EINTR) co_return lastError();

  Pipe pipe;
  int ends[2];
  if (::pipe2(ends, O_NONBLOCK | O_CLOEXEC) != 0) co_return std::nullopt;
  pipe.readEnd = ends[0];
  pipe.writeEnd = ends[1];
  co_return co_await spliceThrough(pipe, from, to);
}
#endif

}  // namespace

asio::awaitable<asio::error_code> relay(LineReader& source, tcp::socket& destination) {
  const std::string held = source.takeBuffered();
  if (!held.empty()) {
    if (auto ec = co_await writeAll(destination, held)) co_return ec;
  }

  tcp::socket& from = source.socket();
  asio::error_code ec;
  if (!from.non_blocking()) from.non_blocking(true, ec);
  if (!ec && !destination.non_blocking()) destination.non_blocking(true, ec);
  if (ec) co_return ec;
  // Nothing (no buffer, no pipe) is taken until the stream has something to move.
  auto [waitError] = co_await from.async_wait(tcp::socket::wait_read, nothrow);
  if (waitError) co_return waitError;
#if defined(__linux__)
  if (auto spliced = co_await copySpliced(from, destination)) co_return *spliced;
#endif
  co_return co_await copyBuffered(from, destination);
}

}  // namespace quillmoor
