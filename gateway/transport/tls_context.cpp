#include "gateway/transport/tls_context.hpp"

#include <cstring>
#include <optional>

#include <asio/co_spawn.hpp>
#include <asio/signal_set.hpp>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "common/net.hpp"
#include "gateway/app/small_file.hpp"

namespace quillmoor::gateway {
namespace {

// The gateway relays HTTP/1.1 and nothing else; a browser led into h2 would send frames
// the relay cannot read, so h2 is never chosen.
int selectHttp11(SSL*, const unsigned char** out, unsigned char* outLength, const unsigned char* offered,
                 unsigned int offeredLength, void*) {
  static constexpr unsigned char http11[] = {'h', 't', 't', 'p', '/', '1', '.', '1'};
  for (unsigned int i = 0; i < offeredLength;) {
    const unsigned int length = offered[i];
    if (i + 1 + length > offeredLength) break;
    if (length == sizeof http11 && std::memcmp(offered + i + 1, http11, sizeof http11) == 0) {
      *out = http11;
      *outLength = sizeof http11;
      return SSL_TLSEXT_ERR_OK;
    }
    i += 1 + length;
  }
  return SSL_TLSEXT_ERR_ALERT_FATAL;  // no_application_protocol, as ALPN asks
}

std::string sslReason(const asio::error_code& ec) {
  std::string reason = ec.message();
  return reason.empty() ? "not PEM OpenSSL can read" : reason;
}

}  // namespace

TlsContextLoad loadTlsContext(const TlsFiles& files) {
  const SmallFile certificate = readSmallFile(files.certificateFile, "TLS certificate file");
  if (!certificate.error.empty()) return {nullptr, certificate.error};
  const SmallFile key = readSmallFile(files.keyFile, "TLS key file");
  if (!key.error.empty()) return {nullptr, key.error};

  auto context = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_server);
  SSL_CTX* native = context->native_handle();
  SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION);
  // Renegotiation started by a client costs the server a handshake each time; nothing needs it.
  SSL_CTX_set_options(native, SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION);
  // An idle keep-alive connection holds no read and write buffers.
  SSL_CTX_set_mode(native, SSL_MODE_RELEASE_BUFFERS);
#ifdef SSL_CTX_set_dh_auto
  SSL_CTX_set_dh_auto(native, 1);
#endif
  SSL_CTX_set_alpn_select_cb(native, selectHttp11, nullptr);
  // Resumption: TLS 1.2 sessions from the server's cache or a ticket, TLS 1.3 by tickets.
  static constexpr unsigned char sessionContext[] = "quillmoor-gateway";
  SSL_CTX_set_session_id_context(native, sessionContext, sizeof sessionContext - 1);
  SSL_CTX_set_session_cache_mode(native, SSL_SESS_CACHE_SERVER);
  SSL_CTX_clear_options(native, SSL_OP_NO_TICKET);
  // An encrypted key fails to load instead of OpenSSL asking for a passphrase on the terminal.
  context->set_password_callback([](std::size_t, asio::ssl::context::password_purpose) { return std::string(); });

  asio::error_code ec;
  context->use_certificate_chain(asio::buffer(certificate.bytes), ec);
  if (ec) return {nullptr, "TLS certificate file " + files.certificateFile + ": " + sslReason(ec)};
  const std::string mismatch =
      "TLS key file " + files.keyFile + " does not match the certificate in " + files.certificateFile;
  context->use_private_key(asio::buffer(key.bytes), asio::ssl::context::pem, ec);
  // OpenSSL refuses a key that is not the certificate's right here.
  if (ec && ec.category() == asio::error::get_ssl_category() &&
      ERR_GET_REASON(static_cast<unsigned long>(ec.value())) == X509_R_KEY_VALUES_MISMATCH)
    return {nullptr, mismatch};
  if (ec) return {nullptr, "TLS key file " + files.keyFile + ": " + sslReason(ec)};
  if (SSL_CTX_check_private_key(native) != 1) return {nullptr, mismatch};
  return {std::move(context), {}};
}

std::string TlsContextHolder::load() {
  TlsContextLoad loaded = loadTlsContext(files_);
  if (!loaded.error.empty()) return loaded.error;
  context_ = std::move(loaded.context);
  return {};
}

void reloadOnHangup(asio::io_context& io, TlsContextHolder& holder, std::function<void(std::string_view)> report) {
  // Made here rather than in the task, so SIGHUP is caught from the moment this returns,
  // not only once the io_context runs.
  auto hangup = std::make_shared<asio::signal_set>(io, SIGHUP);
  auto watch = [](std::shared_ptr<asio::signal_set> hangup, TlsContextHolder& holder,
                  std::function<void(std::string_view)> report) -> asio::awaitable<void> {
    for (;;) {
      auto [ec, signal] = co_await hangup->async_wait(nothrow);
      if (ec) co_return;
      if (const std::string error = holder.load(); error.empty())
        report("Reloaded the TLS certificate from " + holder.files().certificateFile);
      else
        report("Reloading the TLS certificate failed, the one loaded before stays: " + error);
    }
  };
  asio::co_spawn(io, watch(std::move(hangup), holder, report), [report](std::exception_ptr failure) {
    if (failure) report("Reloading the TLS certificate on SIGHUP has stopped: an internal error");
  });
}

}  // namespace quillmoor::gateway
