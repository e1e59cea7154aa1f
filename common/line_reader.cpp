#include "common/line_reader.hpp"

namespace quillmoor {
namespace {

// Every read lands here first and only its bytes are kept, so a read costs no
// allocation of its own. One per thread: a read is copied out before anything else runs.
char* scratch() {
  thread_local char bytes[LineReader::chunkSize];
  return bytes;
}

}  // namespace

asio::awaitable<LineRead> LineReader::readLine(std::size_t maxLength) {
  for (;;) {
    auto line = buffer_.takeLine();
    // The line feed may arrive in the very read that crossed the limit.
    if (line && line->size() <= maxLength) co_return LineRead{std::move(*line), {}};
    if (line || buffer_.size() > maxLength) {
      buffer_.takeAll();
      co_return LineRead{{}, "line longer than " + std::to_string(maxLength) + " bytes"};
    }

    // Wait before reading: the peer usually has not answered yet, and an idle
    // connection then holds no buffer.
    auto [waitError] = co_await socket_->async_wait(tcp::socket::wait_read, nothrow);
    asio::error_code ec = waitError;
    if (!ec) {
      std::size_t n = 0;
      if (!socket_->non_blocking()) socket_->non_blocking(true, ec);
      if (!ec) n = socket_->read_some(asio::buffer(scratch(), chunkSize), ec);
      buffer_.append(scratch(), n);
      if (ec == asio::error::would_block || ec == asio::error::try_again) continue;
    }
    if (ec) {
      buffer_.takeAll();
      co_return LineRead{{}, readErrorText(ec, connection_.empty() ? connectionText(*socket_) : connection_)};
    }
  }
}

}  // namespace quillmoor
