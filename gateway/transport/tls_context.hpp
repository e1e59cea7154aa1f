#pragma once
// The public side's TLS: a server context built from a PEM certificate (with its chain)
// and key, and a holder that swaps it when the files are reloaded (SIGHUP).
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <asio/io_context.hpp>
#include <asio/ssl/context.hpp>

namespace quillmoor::gateway {

struct TlsFiles {
  std::string certificateFile;  // PEM: the certificate, then the chain that signs it
  std::string keyFile;          // PEM: its private key, not encrypted
};

struct TlsContextLoad {
  std::shared_ptr<asio::ssl::context> context;  // null when error is set
  std::string error;                            // names the file at fault
};

// A server context: TLS 1.2 and 1.3 only, OpenSSL's default ciphers, ALPN "http/1.1" only
// (the gateway relays HTTP/1.1, so a client that offers only h2 is refused), and session
// resumption through the server's session cache and tickets.
TlsContextLoad loadTlsContext(const TlsFiles& files);

// The context new handshakes use. A connection takes current() when it starts and keeps
// that shared_ptr for as long as its TLS stream lives, so a reload never touches it. Used
// from the io_context's thread only.
class TlsContextHolder {
 public:
  explicit TlsContextHolder(TlsFiles files) : files_(std::move(files)) {}

  // Reads the files, the first time or again. On failure the context loaded before stays
  // current and the message says why, naming the file.
  std::string load();

  std::shared_ptr<asio::ssl::context> current() const { return context_; }
  const TlsFiles& files() const { return files_; }

 private:
  TlsFiles files_;
  std::shared_ptr<asio::ssl::context> context_;
};

// Reloads the holder on every SIGHUP and reports each outcome in one line. The holder
// must outlive the io_context's run.
void reloadOnHangup(asio::io_context& io, TlsContextHolder& holder, std::function<void(std::string_view)> report);

}  // namespace quillmoor::gateway
