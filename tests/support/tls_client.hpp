#pragma once
// A blocking TLS client for the HTTPS tests, on OpenSSL directly, so a test controls the
// bytes: what goes in the clear before the handshake (a PROXY header), the versions and
// ALPN offered, and how records are packed into TCP segments. Every wait is bounded by
// the socket's send and receive time limits.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/socket.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/support.hpp"

namespace gateway_testing {

struct TlsClientOptions {
  std::string caFile;                       // the test CA; the chain is verified against it
  std::string serverName;                   // SNI and the name checked, e.g. "app.example.test"
  std::string alpn = std::string("\x02h2\x08http/1.1", 12);  // wire format, as browsers offer
  int maxVersion = 0;                       // e.g. TLS1_1_VERSION; 0: the library's highest
  std::string clearPrefix;                  // sent before the handshake, e.g. a PROXY header
};

class TlsClient {
 public:
  // Connects and completes the handshake; nullptr with `error` set when either fails.
  static std::unique_ptr<TlsClient> open(int port, const TlsClientOptions& options, std::string* error) {
    auto client = std::unique_ptr<TlsClient>(new TlsClient);
    auto fail = [&](std::string why) {
      unsigned long code;
      while ((code = ERR_get_error()) != 0) {
        char text[256];
        ERR_error_string_n(code, text, sizeof text);
        why += std::string(" | ") + text;
      }
      if (error) *error = why;
      return nullptr;
    };
    auto conn = testing_support::connectTo("127.0.0.1", port);
    if (!conn) return fail("connect failed");
    client->conn_ = std::move(*conn);
    const int fd = client->conn_.fd();
    timeval limit{5, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    if (!options.clearPrefix.empty() && !client->conn_.send(options.clearPrefix)) return fail("prefix not sent");

    client->ctx_ = SSL_CTX_new(TLS_client_method());
    SSL_CTX* ctx = client->ctx_;
    if (options.maxVersion != 0) {
      // Old versions need the lowest security level to be offered at all.
      SSL_CTX_set_security_level(ctx, 0);
      SSL_CTX_set_min_proto_version(ctx, TLS1_VERSION);
      SSL_CTX_set_max_proto_version(ctx, options.maxVersion);
      SSL_CTX_set_cipher_list(ctx, "DEFAULT@SECLEVEL=0");
    }
    if (SSL_CTX_load_verify_locations(ctx, options.caFile.c_str(), nullptr) != 1) return fail("CA not loaded");
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    client->ssl_ = SSL_new(ctx);
    SSL* ssl = client->ssl_;
    SSL_set_tlsext_host_name(ssl, options.serverName.c_str());
    SSL_set1_host(ssl, options.serverName.c_str());
    SSL_set_alpn_protos(ssl, reinterpret_cast<const unsigned char*>(options.alpn.data()),
                        static_cast<unsigned>(options.alpn.size()));
    SSL_set_fd(ssl, fd);
    if (SSL_connect(ssl) != 1) return fail("handshake failed");
    return client;
  }

  ~TlsClient() {
    if (ssl_) SSL_free(ssl_);
    if (ctx_) SSL_CTX_free(ctx_);
  }

  bool send(std::string_view bytes) {
    while (!bytes.empty()) {
      const int n = SSL_write(ssl_, bytes.data(), static_cast<int>(std::min<std::size_t>(bytes.size(), 1 << 20)));
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  // Each piece in its own TLS record, all of them leaving in one TCP segment, so the
  // server's first read takes every record off the socket at once.
  bool sendRecordsTogether(const std::vector<std::string>& pieces) {
    int on = 1, off = 0;
    setsockopt(conn_.fd(), IPPROTO_TCP, TCP_CORK, &on, sizeof on);
    bool sent = true;
    for (const auto& piece : pieces) sent = sent && SSL_write(ssl_, piece.data(), static_cast<int>(piece.size())) > 0;
    setsockopt(conn_.fd(), IPPROTO_TCP, TCP_CORK, &off, sizeof off);
    return sent;
  }

  std::optional<std::string> readUntil(std::string_view delim) {
    while (pending_.find(delim) == std::string::npos)
      if (!readMore()) return std::nullopt;
    const std::size_t end = pending_.find(delim) + delim.size();
    std::string out = pending_.substr(0, end);
    pending_.erase(0, end);
    return out;
  }

  std::optional<std::string> readExactly(std::size_t n) {
    while (pending_.size() < n)
      if (!readMore()) return std::nullopt;
    std::string out = pending_.substr(0, n);
    pending_.erase(0, n);
    return out;
  }

  // A response head, then its Content-Length body.
  std::optional<std::pair<std::string, std::string>> readResponse() {
    auto head = readUntil("\r\n\r\n");
    if (!head) return std::nullopt;
    const std::string lower = [&] {
      std::string text = *head;
      for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      return text;
    }();
    std::size_t length = 0;
    if (const auto at = lower.find("\r\ncontent-length:"); at != std::string::npos)
      length = std::stoul(lower.substr(at + 17));
    auto body = readExactly(length);
    if (!body) return std::nullopt;
    return std::pair{*head, *body};
  }

  // True once the server has closed (close_notify or the TCP end) within the time limit.
  bool waitClosed() {
    char buffer[4096];
    for (;;) {
      const int n = SSL_read(ssl_, buffer, sizeof buffer);
      if (n > 0) continue;
      const int error = SSL_get_error(ssl_, n);
      return error == SSL_ERROR_ZERO_RETURN || (error == SSL_ERROR_SYSCALL && errno != EAGAIN && errno != EWOULDBLOCK) ||
             error == SSL_ERROR_SSL;
    }
  }

  // True when the server ends the session with close_notify, within the time limit, and
  // not by closing the connection under it.
  bool waitCloseNotify() {
    char buffer[4096];
    int n;
    while ((n = SSL_read(ssl_, buffer, sizeof buffer)) > 0) {
    }
    return SSL_get_error(ssl_, n) == SSL_ERROR_ZERO_RETURN;
  }

  std::string alpn() const {
    const unsigned char* data = nullptr;
    unsigned length = 0;
    SSL_get0_alpn_selected(ssl_, &data, &length);
    return std::string(reinterpret_cast<const char*>(data ? data : reinterpret_cast<const unsigned char*>("")), length);
  }
  std::string version() const { return SSL_get_version(ssl_); }
  // The O= of the server's certificate, which tells the test's certificates apart.
  std::string organization() const {
    X509* certificate = SSL_get1_peer_certificate(ssl_);
    if (!certificate) return {};
    char text[256] = {};
    X509_NAME_get_text_by_NID(X509_get_subject_name(certificate), NID_organizationName, text, sizeof text);
    X509_free(certificate);
    return text;
  }

 private:
  TlsClient() = default;
  bool readMore() {
    char buffer[65536];
    const int n = SSL_read(ssl_, buffer, sizeof buffer);
    if (n <= 0) return false;
    pending_.append(buffer, static_cast<std::size_t>(n));
    return true;
  }

  testing_support::Conn conn_;  // declared first, so it closes after the TLS session is freed
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
  std::string pending_;
};

}  // namespace gateway_testing
