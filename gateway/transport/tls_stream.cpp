#include "gateway/transport/tls_stream.hpp"

#include <asio/ssl/error.hpp>
#include <openssl/bio.h>
#include <openssl/ssl.h>

namespace quillmoor::gateway {

TlsStream::TlsStream(tcp::socket socket, std::shared_ptr<asio::ssl::context> context)
    : context_(std::move(context)), stream_(std::move(socket), *context_) {}

asio::awaitable<asio::error_code> TlsStream::handshake() {
  auto [ec] = co_await stream_.async_handshake(asio::ssl::stream_base::server, nothrow);
  co_return ec;
}

asio::awaitable<std::tuple<asio::error_code, std::size_t>> TlsStream::readSome(asio::mutable_buffer buffer) {
  auto [ec, n] = co_await stream_.async_read_some(buffer, nothrow);
  if (ec == asio::ssl::error::stream_truncated) ec = asio::error::eof;
  co_return std::tuple{ec, n};
}

// Bytes the peer sent may already be off the socket: decrypted in OpenSSL (SSL_pending),
// or whole records waiting in the memory BIO that Asio feeds OpenSSL from, behind the record
// the last read returned. Waiting on the socket then would wait for bytes that never come.
// Asio moves bytes from its own buffer into that BIO only when the BIO has room, and the BIO
// holds more than one record, so bytes left in Asio's buffer always leave some in the BIO.
asio::awaitable<asio::error_code> TlsStream::waitReadable() {
  SSL* ssl = stream_.native_handle();
  if (SSL_pending(ssl) > 0 || SSL_has_pending(ssl) == 1 || BIO_ctrl_pending(SSL_get_rbio(ssl)) > 0)
    co_return asio::error_code{};
  auto [ec] = co_await stream_.next_layer().async_wait(tcp::socket::wait_read, nothrow);
  co_return ec;
}

asio::awaitable<asio::error_code> TlsStream::writeAll(asio::const_buffer bytes) {
  auto [ec, n] = co_await asio::async_write(stream_, bytes, nothrow);
  co_return ec;
}

// Asio's shutdown sends close_notify and then reads until the peer's, which would take bytes
// from a read still running and end the half-close. Marking the peer's close_notify as seen
// makes OpenSSL send ours and finish; the mark is taken back at once, before any other task
// runs, because Asio starts the operation (OpenSSL's part included) within the call.
asio::awaitable<void> TlsStream::shutdownSend() {
  SSL* ssl = stream_.native_handle();
  if (!SSL_is_init_finished(ssl) || (SSL_get_shutdown(ssl) & SSL_SENT_SHUTDOWN)) co_return;
  co_await asio::async_initiate<decltype(nothrow), void(asio::error_code)>(
      [this, ssl](auto handler) {
        const int before = SSL_get_shutdown(ssl);
        SSL_set_shutdown(ssl, before | SSL_RECEIVED_SHUTDOWN);
        stream_.async_shutdown(std::move(handler));
        SSL_set_shutdown(ssl, (SSL_get_shutdown(ssl) & ~SSL_RECEIVED_SHUTDOWN) | (before & SSL_RECEIVED_SHUTDOWN));
      },
      nothrow);
}

void TlsStream::close() { closeConnection(stream_.next_layer()); }

}  // namespace quillmoor::gateway
