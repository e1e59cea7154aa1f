/*
 * Brings HTTPS visitors to the point where plain serving can take over, and answers plain visitors
 * with a redirect. handleHttpsConnection runs the TLS handshake under the head time limit and
 * passes stream and admission to servePublicStream; handleRedirectConnection reads one head,
 * replies and is done. Both ask admitVisitor for a place before they read anything, against the
 * same visitor limits.
 */
#include "gateway/public/https_port.hpp"

#include <memory>

#include <asio/ssl/error.hpp>

#include "common/output.hpp"
#include "common/text.hpp"
#include "gateway/app/listeners.hpp"
#include "gateway/http/request_head.hpp"
#include "gateway/http/http_io.hpp"
#include "gateway/public/redirect.hpp"
#include "gateway/http/pages.hpp"
#include "gateway/http/head_read.hpp"
#include "gateway/public/http_port.hpp"
#include "gateway/admission/secrets.hpp"
#include "gateway/transport/tls_stream.hpp"

namespace quillmoor::gateway {
namespace {

// OpenSSL's reason ("wrong version number", "no shared cipher"), else the system's.
std::string handshakeReason(const asio::error_code& ec) {
  if (ec.category() == asio::error::get_ssl_category()) {
    std::string reason = ec.message();
    // An SSL error without a text falls through to errorReason.
    if (!reason.empty()) return reason;
  }
  return errorReason(ec);
}


}  // namespace

asio::awaitable<void> handleHttpsConnection(Arrival arrival, Gateway& gateway) {
  auto visitor = std::make_unique<TlsStream>(std::move(arrival.socket), gateway.tls->current());
  // The handshake counts as part of the head: it holds an unfinished place meanwhile.
  VisitorPlace place = admitVisitor(gateway.visitors, gateway.visitors.publicPort, arrival.address, *visitor);
  if (!place) co_return;
  asio::error_code ec;
  bool expired = false;
  {
    // The inner block ends the deadline with the handshake, so that it does not run on into the
    // request.
    Deadline deadline(*visitor, gateway.options.headTimeout);
    ec = co_await visitor->handshake();
    expired = deadline.expired();
  }
  if (ec || expired) {
    // A bare connect and close (or reset, as HAProxy's health checks end) is not worth a line.
    const bool bare = ec == asio::error::eof || ec == asio::ssl::error::stream_truncated ||
                      ec == asio::error::connection_reset;
    // Expiry is tested first, so a timeout is logged even when the handshake's error is one of the
    // quiet ones.
    if (expired)
      gateway.refusals.log("TLS handshake from " + arrival.peer + " not done within " +
                           durationText(gateway.options.headTimeout) + ", closed");
    else if (!bare)
      gateway.refusals.log("TLS handshake from " + arrival.peer + " failed: " + handshakeReason(ec));
    visitor->close();
    co_return;
  }
  co_await servePublicStream(std::move(visitor), std::move(arrival.peer), std::move(place), gateway);
}

asio::awaitable<void> handleRedirectConnection(Arrival arrival, Gateway& gateway) {
  // Kept in this frame, not on the heap: the connection is answered here and not handed over.
  TcpStream visitor(std::move(arrival.socket));
  VisitorPlace place = admitVisitor(gateway.visitors, gateway.visitors.publicPort, arrival.address, visitor);
  if (!place) co_return;
  const std::string& peer = arrival.peer;
  const auto head = co_await readPublicHead(visitor, peer, place, gateway.options, "redirected");
  if (!head) co_return;
  // The HTTPS port replaces the Host's own: a Host ending in :8080 is sent to the same name with
  // :8443 when that is the HTTPS port, and with no port when it is 443.
  const auto response = httpsRedirectResponse(head->host, head->request.target, gateway.visibleHttpsPort());
  if (!response) {
    co_await refusePublicRequest(visitor, peer, 400, "The request cannot be redirected: its Host or target cannot stand in a URL.");
    co_return;
  }
  co_await replyAndClose(visitor, *response);
}

}  // namespace quillmoor::gateway
