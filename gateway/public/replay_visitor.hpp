#pragma once
// The visitor of a replayed request: the inspector asked for a request to be sent again, so
// no connection stands behind it. Its reads give the captured request and then the end; what
// is written to it (the response) is dropped, since the events already carry it.
#include <string>

#include "common/byte_stream.hpp"

namespace quillmoor::gateway {

// Owned by the replay's stream, like any visitor's connection.
class ReplayVisitor final : public ByteStream {
 public:
  ReplayVisitor(asio::any_io_executor executor, std::string request)
      : executor_(std::move(executor)), request_(std::move(request)) {}

  asio::awaitable<asio::error_code> handshake() override { co_return asio::error_code{}; }
  asio::awaitable<std::tuple<asio::error_code, std::size_t>> readSome(asio::mutable_buffer buffer) override;
  asio::awaitable<asio::error_code> waitReadable() override { co_return asio::error_code{}; }
  asio::awaitable<asio::error_code> writeAll(asio::const_buffer) override {
    co_return closed_ ? asio::error::operation_aborted : asio::error_code{};
  }
  asio::awaitable<void> shutdownSend() override { co_return; }
  void close() override { closed_ = true; }
  asio::any_io_executor executor() override { return executor_; }
  void cancel() override { read_ = request_.size(); }
  void resetOnClose(bool) override {}
  asio::awaitable<bool> waitForReset() override { co_return false; }
  tcp::socket* plainSocket() override { return nullptr; }

 private:
  asio::any_io_executor executor_;
  std::string request_;
  std::size_t read_ = 0;
  bool closed_ = false;
};

}  // namespace quillmoor::gateway
