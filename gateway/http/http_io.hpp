#pragma once
// Stream-side helpers of the gateway's HTTP listeners: time limits, the bounded
// request-head read, and answering with a page of its own.
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/byte_stream.hpp"
#include "common/net.hpp"

namespace quillmoor::gateway {

using Clock = std::chrono::steady_clock;

// Cancels whatever the stream has pending once the time runs out (ByteStream::cancel);
// the owner checks expired() after each wait. Disarmed when it goes out of scope. The
// caller owns the stream, which outlives the deadline.
class Deadline {
 public:
  Deadline(ByteStream& stream, Clock::duration limit);
  ~Deadline();
  Deadline(const Deadline&) = delete;
  Deadline& operator=(const Deadline&) = delete;
  bool expired() const { return *state_ == State::expired; }

 private:
  enum class State { armed, expired, disarmed };
  std::shared_ptr<State> state_;
  asio::steady_timer timer_;
};

struct HeadRead {
  enum class Outcome { complete, tooLarge, timedOut, ended };
  Outcome outcome = Outcome::ended;
  std::string bytes;           // everything read: the head and whatever followed it
  std::size_t headLength = 0;  // length of the head within bytes, when complete
};

// The head when `bytes` hold it already, or hold more than `limit` without it (tooLarge),
// taking the bytes; nothing, and the bytes left alone, while more must be read.
std::optional<HeadRead> headAlreadyRead(std::string& bytes, std::size_t limit);

// Reads until the blank line that ends a request head, at most `limit` bytes of head
// within `timeLimit`, after the bytes already read from it (`initial`).
asio::awaitable<HeadRead> readHead(ByteStream& stream, std::size_t limit, Clock::duration timeLimit,
                                   std::string initial = {});

// Reads more into `bytes` until it holds `size` bytes; false on an end, an error or the time limit.
asio::awaitable<bool> readUpTo(ByteStream& stream, std::string& bytes, std::size_t size,
                               Clock::duration timeLimit);

// How long a page of the gateway's own may take to reach a visitor.
inline constexpr auto replyTimeLimit = std::chrono::seconds(5);

// Writes a response of the gateway's own, ends the sending side, reads what the peer
// still sends for a moment (so the close does not reset the connection before the
// peer has read the response), then closes.
asio::awaitable<void> replyAndClose(ByteStream& stream, std::string response);

}  // namespace quillmoor::gateway
