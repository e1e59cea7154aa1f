#include "common/line_reader.hpp"

namespace quillmoor {

asio::awaitable<LineRead> LineReader::readLine(std::size_t maxLength) {
  std::size_t scanned = start_;
  for (;;) {
    const std::size_t feed = buffer_.find('\n', scanned);
    if (feed != std::string::npos) {
      LineRead read{buffer_.substr(start_, feed + 1 - start_), {}};
      start_ = feed + 1;
      if (start_ == buffer_.size()) {
        buffer_.clear();
        start_ = 0;
      }
      co_return read;
    }
    if (buffer_.size() - start_ > maxLength) {
      buffer_.clear();
      start_ = 0;
      co_return LineRead{{}, "line too long"};
    }
    if (start_ > 0) {
      buffer_.erase(0, start_);
      start_ = 0;
    }
    scanned = buffer_.size();

    // Wait before taking memory, so an idle connection holds no buffer.
    auto [waitError] = co_await socket_->async_wait(tcp::socket::wait_read, nothrow);
    asio::error_code ec = waitError;
    std::size_t n = 0;
    if (!ec) {
      buffer_.resize(scanned + chunkSize);
      socket_->non_blocking(true, ec);
      if (!ec) n = socket_->read_some(asio::buffer(buffer_.data() + scanned, chunkSize), ec);
      buffer_.resize(scanned + n);
      if (ec == asio::error::would_block || ec == asio::error::try_again) continue;
    }
    if (ec) {
      std::string connection = connection_.empty() ? connectionText(*socket_) : connection_;
      buffer_.clear();
      buffer_.shrink_to_fit();
      start_ = 0;
      co_return LineRead{{}, readErrorText(ec, connection)};
    }
  }
}

std::string LineReader::takeBuffered() {
  std::string rest = buffer_.substr(start_);
  buffer_.clear();
  buffer_.shrink_to_fit();
  start_ = 0;
  return rest;
}

}  // namespace quillmoor
