#pragma once
// The one copy loop of client and gateway: one direction of a stream, from one byte
// stream to another, in order and unchanged.
#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>

#include "common/byte_stream.hpp"

namespace quillmoor {

// What one direction has moved. The caller owns it and reads it (bytes for the log, the
// time of the last move for an idle check); the copy only adds to it.
struct CopyProgress {
  std::uint64_t bytes = 0;                           // written to the destination
  std::chrono::steady_clock::time_point lastMove{};  // when bytes last came in or went out
  // Read from the source and not yet taken by the destination, and since when the
  // destination has taken none of them (for a send limit; see send_limit.hpp).
  std::uint64_t unsent = 0;
  std::chrono::steady_clock::time_point lastSent{};

  // Bytes came in from the source: they wait for the destination from now, unless older ones do.
  void took(std::size_t read) {
    const auto now = std::chrono::steady_clock::now();
    if (unsent == 0) lastSent = now;
    unsent += read;
    lastMove = now;
  }
  // The destination took them.
  void moved(std::size_t written) {
    const auto now = std::chrono::steady_clock::now();
    bytes += written;
    unsent -= std::min<std::uint64_t>(unsent, written);
    lastMove = now;
    lastSent = now;
  }
};

// Copies until the source's peer ends its sending side (a clean end, no error) or a read
// or write fails. Takes no buffer or pipe until the source has something to move. Where
// both ends are plain TCP, small arrivals go through one read and one send, and bulk is
// moved by the kernel (splice on Linux); otherwise bytes go through a 32 KiB buffer.
// Never closes or shuts down either end.
// With a `limit`, copies that many bytes and not one more: no read takes a byte past it, so
// what follows stays in the source for its next reader (the next request on a connection).
// A source that ends before the limit ends the copy with asio::error::eof.
inline constexpr std::uint64_t unbounded = ~std::uint64_t{0};
asio::awaitable<asio::error_code> copyStream(ByteStream& from, ByteStream& to, CopyProgress* progress = nullptr,
                                             std::uint64_t limit = unbounded);

// False when copies must take the buffered path: on systems without splice, and where
// QUILLMOOR_COPY=buffered was set when the process started (so tests run that path on Linux).
bool spliceEnabled();

// Pipe pairs that this thread's copies hold, busy or kept for reuse: two descriptors each.
std::size_t pipesHeld();
// Called before a copy on this thread opens a new pipe; while it says no, bulk goes through
// reads and sends instead. A process that counts its descriptors sets it once; unset, a
// copy opens pipes as it needs them.
void allowNewPipes(std::function<bool()> mayOpen);

}  // namespace quillmoor
