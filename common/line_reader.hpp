#pragma once
// A buffered reader of lines over one TCP connection. Bytes are taken from the
// connection 4096 at a time; a longer line is returned whole, and bytes behind a
// line stay here for the next line or for the copy that takes the connection over.
#include <cstddef>
#include <limits>
#include <string>
#include <string_view>
#include <utility>

#include "common/line_buffer.hpp"
#include "common/net.hpp"

namespace quillmoor {

// A line is held whole until its line feed arrives, so a peer that never sends one would
// take all memory: the lines the client reads from the gateway end at this length.
inline constexpr std::size_t maxLineLength = std::size_t{1} << 20;

struct LineRead {
  std::string line;   // every byte up to and including the line feed
  std::string error;  // empty on success; "EOF" when the peer ended before a line feed
};

class LineReader {
 public:
  static constexpr std::size_t chunkSize = 4096;
  static constexpr std::size_t unlimited = std::numeric_limits<std::size_t>::max();

  // A reader whose read errors are shown passes connectionText(socket) here: after a
  // reset the peer's address can no longer be asked for.
  explicit LineReader(tcp::socket& socket, std::string connection = {})
      : socket_(&socket), connection_(std::move(connection)) {}

  // A line longer than maxLength fails with "line longer than N bytes"; the partial bytes
  // are dropped, as on every error.
  asio::awaitable<LineRead> readLine(std::size_t maxLength = unlimited);

  // Bytes taken from the connection and not yet handed out.
  std::string_view buffered() const { return buffer_.view(); }
  // Hands the buffered bytes over and frees the buffer.
  std::string takeBuffered() { return buffer_.takeAll(); }

  tcp::socket& socket() { return *socket_; }

 private:
  tcp::socket* socket_;
  std::string connection_;
  LineBuffer buffer_;  // takes memory only once the connection has something to read
};

}  // namespace quillmoor
