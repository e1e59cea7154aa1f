/*
 * Runs each wait on a stream under a Deadline, whose timer handler and coroutine meet in a shared
 * state: expiry cancels the pending operation, and the coroutine wakes and sees expired(). The
 * reads gather bytes into a string until a head's end, a size or a bound is reached; the reply
 * path writes, ends sending, drains and closes. One Deadline spans a whole call, so bytes
 * trickling in do not extend the time.
 */
#include "gateway/http/http_io.hpp"

#include <array>

#include "gateway/http/request_head.hpp"

namespace quillmoor::gateway {
namespace {

constexpr std::size_t maxDrained = 1 << 20;
constexpr std::size_t readChunk = 4096;

}  // namespace

Deadline::Deadline(ByteStream& stream, Clock::duration limit)
    : state_(std::make_shared<State>(State::armed)), timer_(stream.executor(), limit) {
  // The stream outlives an armed deadline, and the state tells the handler whether it is still armed.
  timer_.async_wait([state = state_, &stream](const asio::error_code& ec) {
    // A handler already queued when the timer is cancelled still runs, without an error; the
    // state, which it co-owns, then keeps it off a stream that may be gone.
    if (ec || *state != State::armed) return;
    *state = State::expired;
    stream.cancel();
  });
}

Deadline::~Deadline() {
  if (*state_ == State::armed) *state_ = State::disarmed;
  timer_.cancel();
}

std::optional<HeadRead> headAlreadyRead(std::string& bytes, std::size_t limit) {
  const std::size_t end = findHeadEnd(bytes);
  if (end == std::string::npos && bytes.size() <= limit) return std::nullopt;
  HeadRead read;
  // The limit bounds the head, not the bytes: a 300-byte head with a long body behind it is
  // complete.
  read.outcome = end != std::string::npos && end <= limit ? HeadRead::Outcome::complete : HeadRead::Outcome::tooLarge;
  read.headLength = end;
  read.bytes = std::move(bytes);
  return read;
}

asio::awaitable<HeadRead> readHead(ByteStream& stream, std::size_t limit, Clock::duration timeLimit,
                                   std::string initial) {
  if (std::optional<HeadRead> read = headAlreadyRead(initial, limit)) co_return std::move(*read);
  HeadRead read;
  read.bytes = std::move(initial);
  Deadline deadline(stream, timeLimit);
  for (;;) {
    // A deadline that fired between two reads cancelled nothing, so look before each read.
    if (deadline.expired()) {
      read.outcome = HeadRead::Outcome::timedOut;
      co_return read;
    }
    // Read onto the end of the bytes themselves: a buffer in this frame would make every
    // call, even one that finds the head already read, allocate a frame too large to reuse.
    const std::size_t had = read.bytes.size();
    read.bytes.resize(had + readChunk);
    auto [ec, n] = co_await stream.readSome(asio::buffer(read.bytes.data() + had, readChunk));
    read.bytes.resize(had + (ec ? 0 : n));
    // Checked before ec, because the deadline's cancel shows up as a read error and would
    // otherwise pass for an ended connection.
    if (deadline.expired()) {
      read.outcome = HeadRead::Outcome::timedOut;
      co_return read;
    }
    if (ec) {
      read.outcome = HeadRead::Outcome::ended;
      co_return read;
    }
    const std::size_t end = findHeadEnd(read.bytes);
    if (end != std::string::npos && end <= limit) {
      read.outcome = HeadRead::Outcome::complete;
      read.headLength = end;
      co_return read;
    }
    // One read may overshoot the limit by up to readChunk bytes before this stops it.
    if (end != std::string::npos || read.bytes.size() > limit) {
      read.outcome = HeadRead::Outcome::tooLarge;
      co_return read;
    }
  }
}

asio::awaitable<bool> readUpTo(ByteStream& stream, std::string& bytes, std::size_t size,
                               Clock::duration timeLimit) {
  Deadline deadline(stream, timeLimit);
  std::array<char, 4096> chunk;
  while (bytes.size() < size) {
    if (deadline.expired()) co_return false;
    // Never reads past size: with 8192 of 10000 bytes held, it asks for 1808.
    const std::size_t want = std::min(chunk.size(), size - bytes.size());
    auto [ec, n] = co_await stream.readSome(asio::buffer(chunk.data(), want));
    if (ec || deadline.expired()) co_return false;
    bytes.append(chunk.data(), n);
  }
  co_return true;
}

asio::awaitable<void> replyAndClose(ByteStream& stream, std::string response) {
  Deadline deadline(stream, replyTimeLimit);
  const asio::error_code ec = co_await stream.writeAll(response);
  if (!ec && !deadline.expired()) {
    co_await stream.shutdownSend();
    std::array<char, 4096> chunk;
    std::size_t drained = 0;
    // The byte cap and the deadline, which the write has already drawn on, both end the drain if
    // the peer keeps sending.
    while (drained < maxDrained && !deadline.expired()) {
      auto [readError, n] = co_await stream.readSome(asio::buffer(chunk));
      if (readError) break;
      drained += n;
    }
  }
  stream.close();
}

}  // namespace quillmoor::gateway
