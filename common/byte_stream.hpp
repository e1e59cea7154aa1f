#pragma once
// A connection's bytes, whatever carries them. Everything above this seam reads, writes,
// ends and closes through it, so plain TCP and TLS share that code; only the copy loop
// looks underneath, to let the kernel move bytes where both ends are plain TCP.
#include <tuple>
#include <type_traits>

#include "common/net.hpp"

namespace quillmoor {

// The owner of a ByteStream owns the connection under it; closing it is how everything
// pending on it is cancelled.
class ByteStream {
 public:
  virtual ~ByteStream() = default;

  // Before the first read or write: a TLS stream runs its handshake; plain TCP has none.
  virtual asio::awaitable<asio::error_code> handshake() = 0;
  // At least one byte, or eof at the peer's orderly end.
  virtual asio::awaitable<std::tuple<asio::error_code, std::size_t>> readSome(asio::mutable_buffer buffer) = 0;
  // Returns once a read would not wait (bytes, the end or an error are there), taking nothing,
  // so a copy takes no buffer while its stream is idle.
  virtual asio::awaitable<asio::error_code> waitReadable() = 0;
  // Every byte, or an error.
  virtual asio::awaitable<asio::error_code> writeAll(asio::const_buffer bytes) = 0;
  // Ends the sending side and keeps receiving; a TLS stream sends its close_notify first.
  virtual asio::awaitable<void> shutdownSend() = 0;
  // Full close, at once; everything pending fails. Safe to call again.
  virtual void close() = 0;
  // The TCP connection underneath: addresses, options, deadlines.
  virtual tcp::socket& socket() = 0;
  // True when the bytes on socket() are the stream's own, so they may be spliced.
  virtual bool plain() const = 0;

  asio::awaitable<asio::error_code> writeAll(std::string_view text) {
    return writeAll(asio::buffer(text.data(), text.size()));
  }
};

// Plain TCP. TcpStream owns its socket; TcpSocketView works on a socket its caller owns.
template <class Socket>
class BasicTcpStream final : public ByteStream {
 public:
  explicit BasicTcpStream(Socket socket) : socket_(std::forward<Socket>(socket)) {}

  asio::awaitable<asio::error_code> handshake() override { co_return asio::error_code{}; }

  // A busy stream usually has bytes ready, so the read is tried before waiting.
  asio::awaitable<std::tuple<asio::error_code, std::size_t>> readSome(asio::mutable_buffer buffer) override {
    asio::error_code ec;
    if (!socket_.non_blocking()) socket_.non_blocking(true, ec);
    if (ec) co_return std::tuple{ec, std::size_t{0}};
    for (;;) {
      const std::size_t n = socket_.read_some(buffer, ec);
      if (ec != asio::error::would_block && ec != asio::error::try_again) co_return std::tuple{ec, n};
      auto [waitError] = co_await socket_.async_wait(tcp::socket::wait_read, nothrow);
      if (waitError) co_return std::tuple{waitError, std::size_t{0}};
    }
  }

  asio::awaitable<asio::error_code> waitReadable() override {
    auto [ec] = co_await socket_.async_wait(tcp::socket::wait_read, nothrow);
    co_return ec;
  }

  using ByteStream::writeAll;
  asio::awaitable<asio::error_code> writeAll(asio::const_buffer bytes) override {
    return quillmoor::writeAll(socket_, bytes);
  }

  asio::awaitable<void> shutdownSend() override {
    asio::error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_send, ignored);
    co_return;
  }

  void close() override { closeConnection(socket_); }
  tcp::socket& socket() override { return socket_; }
  bool plain() const override { return true; }

 private:
  Socket socket_;
};

using TcpStream = BasicTcpStream<tcp::socket>;
using TcpSocketView = BasicTcpStream<tcp::socket&>;

}  // namespace quillmoor
