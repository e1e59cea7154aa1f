#pragma once
// A public connection over TLS, behind the same byte-stream seam as plain TCP, so the
// public path serves HTTPS with every line it uses for HTTP.
#include <memory>

#include <asio/ssl/context.hpp>
#include <asio/ssl/stream.hpp>

#include "common/byte_stream.hpp"

namespace quillmoor::gateway {

// Owns the TCP connection and the TLS session on it. It holds the context it was made
// with, so a certificate reloaded later never touches a connection already open.
class TlsStream final : public ByteStream {
 public:
  TlsStream(tcp::socket socket, std::shared_ptr<asio::ssl::context> context);

  // The server side of the handshake; bound it with a Deadline on the stream.
  asio::awaitable<asio::error_code> handshake() override;
  // A peer that closes without close_notify reads as an orderly end: HTTP's own framing
  // tells a cut-off message, and many clients end that way.
  asio::awaitable<std::tuple<asio::error_code, std::size_t>> readSome(asio::mutable_buffer buffer) override;
  asio::awaitable<asio::error_code> waitReadable() override;
  using ByteStream::writeAll;
  asio::awaitable<asio::error_code> writeAll(asio::const_buffer bytes) override;
  // Sends close_notify and keeps reading what the peer still sends.
  asio::awaitable<void> shutdownSend() override;
  void close() override;
  // The TCP connection's own: what is pending on it wakes, and a reset shows, whatever the
  // TLS session is doing.
  asio::any_io_executor executor() override { return stream_.get_executor(); }
  void cancel() override { cancelAndEndReads(stream_.next_layer()); }
  void resetOnClose(bool reset) override { quillmoor::resetOnClose(stream_.next_layer(), reset); }
  asio::awaitable<bool> waitForReset() override { return quillmoor::waitForReset(stream_.next_layer()); }
  // The socket carries records, not the stream's bytes: never spliced.
  tcp::socket* plainSocket() override { return nullptr; }

 private:
  std::shared_ptr<asio::ssl::context> context_;  // declared first: the stream refers to it
  asio::ssl::stream<tcp::socket> stream_;
};

}  // namespace quillmoor::gateway
