#pragma once
// Reads the PROXY protocol header that starts a connection passed on by a load balancer,
// and nothing after it: the request or TLS handshake behind it stays in the socket.
#include <chrono>
#include <optional>

#include "common/net.hpp"
#include "gateway/transport/proxy_protocol.hpp"

namespace quillmoor::gateway {

struct ProxyHeaderRead {
  enum class Outcome { complete, invalid, timedOut, ended };
  Outcome outcome = Outcome::ended;
  ProxyHeaderError error = ProxyHeaderError::none;  // when invalid
  asio::error_code ec;                               // when ended: eof or the read's error
  int version = 0;                                   // 1 or 2, when complete
  // The visitor's address, when complete and the header names one; otherwise the
  // socket's own peer is the one to show.
  std::optional<tcp::endpoint> source;
  bool overTls = false;  // the sender ended the visitor's TLS (a version 2 SSL TLV)
};

// Consumes exactly the header within `timeLimit`. It peeks before it reads, so the bytes
// behind the header are never taken from the socket. The caller owns the socket and
// closes it on any outcome but complete.
asio::awaitable<ProxyHeaderRead> readProxyHeader(tcp::socket& socket, std::chrono::steady_clock::duration timeLimit);

}  // namespace quillmoor::gateway
