/*
 * Hands out the captured request in pieces no larger than the reader's buffer, then end of file.
 */
#include "gateway/public/replay_visitor.hpp"

#include <algorithm>
#include <cstring>

namespace quillmoor::gateway {

asio::awaitable<std::tuple<asio::error_code, std::size_t>> ReplayVisitor::readSome(asio::mutable_buffer buffer) {
  if (closed_) co_return std::tuple{asio::error_code(asio::error::operation_aborted), std::size_t{0}};
  // Also reached after cancel(), which moves read_ to the end, so the unread bytes are given up.
  if (read_ == request_.size()) co_return std::tuple{asio::error_code(asio::error::eof), std::size_t{0}};
  const std::size_t n = std::min(buffer.size(), request_.size() - read_);
  std::memcpy(buffer.data(), request_.data() + read_, n);
  read_ += n;
  co_return std::tuple{asio::error_code{}, n};
}

}  // namespace quillmoor::gateway
