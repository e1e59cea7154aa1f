/*
 * Takes accepted public connections down one of two paths: a TLS handshake followed by the shared
 * public request handling, or a plain HTTP request answered with a redirect to https. Both ask for
 * a visitor place before any byte is read here, and close the connection when none is given. On
 * the TLS path the place moves on with the stream; on the redirect path it stays in the coroutine
 * until the answer has been sent. A failed handshake is at most logged, while a bad plain request
 * gets an error status.
 */
#include "gateway/public_https.hpp"

#include <memory>

#include <asio/ssl/error.hpp>

#include "common/output.hpp"
#include "common/text.hpp"
#include "gateway/gateway.hpp"
#include "gateway/http_head.hpp"
#include "gateway/http_io.hpp"
#include "gateway/https_redirect.hpp"
#include "gateway/pages.hpp"
#include "gateway/public_http.hpp"
#include "gateway/secrets.hpp"
#include "gateway/tls_stream.hpp"

namespace quillmoor::gateway {
namespace {

// OpenSSL's reason ("wrong version number", "no shared cipher"), else the system's.
std::string handshakeReason(const asio::error_code& ec) {
  // An empty OpenSSL message falls through to the system's wording, so the log line still names a
  // reason.
  if (ec.category() == asio::error::get_ssl_category()) {
    std::string reason = ec.message();
    if (!reason.empty()) return reason;
  }
  return errorReason(ec);
}

// The parameters are references held across the co_await, so callers await this within the calling
// expression, which keeps a temporary message alive. Control characters are escaped for the log
// only; the reply is built from the message as it is.
asio::awaitable<void> refuse(ByteStream& visitor, const std::string& peer, int status, const std::string& message) {
  logLine("Public request from " + peer + " refused with " + std::to_string(status) + ": " + escapeControls(message));
  co_await replyAndClose(visitor, errorResponse(status, message, randomHex()));
}

}  // namespace

asio::awaitable<void> handleHttpsConnection(Arrival arrival, Gateway& gateway) {
  auto visitor = std::make_unique<TlsStream>(std::move(arrival.socket), gateway.tls->current());
  // The handshake counts as part of the head: it holds an unfinished place meanwhile.
  VisitorPlace place = admitVisitor(gateway.visitors, gateway.visitors.publicPort, arrival.address, *visitor);
  if (!place) {
    visitor->close();
    co_return;
  }
  asio::error_code ec;
  bool expired = false;
  {
    // The deadline covers this block alone, so it no longer runs once the request is served;
    // expired() must be read before the block ends.
    Deadline deadline(*visitor, gateway.options.headTimeout);
    ec = co_await visitor->handshake();
    expired = deadline.expired();
  }
  // A handshake that succeeded just as the time ran out is dropped as well.
  if (ec || expired) {
    // A bare connect and close (or reset, as HAProxy's health checks end) is not worth a line.
    const bool bare = ec == asio::error::eof || ec == asio::ssl::error::stream_truncated ||
                      ec == asio::error::connection_reset;
    // Tested before `bare`, so a timeout is logged as one whatever error the handshake returned.
    if (expired)
      gateway.refusals.log("TLS handshake from " + arrival.peer + " not done within " +
                           durationText(gateway.options.headTimeout) + ", closed");
    else if (!bare)
      gateway.refusals.log("TLS handshake from " + arrival.peer + " failed: " + handshakeReason(ec));
    visitor->close();
    co_return;
  }
  // The place goes along without headRead() having been called, since the request head is still to
  // come.
  co_await servePublicStream(std::move(visitor), std::move(arrival.peer), std::move(place), gateway);
}

asio::awaitable<void> handleRedirectConnection(Arrival arrival, Gateway& gateway) {
  TcpStream visitor(std::move(arrival.socket));
  VisitorPlace place = admitVisitor(gateway.visitors, gateway.visitors.publicPort, arrival.address, visitor);
  if (!place) {
    visitor.close();
    co_return;
  }
  // Refers into the coroutine's own parameter, so it stays valid across every suspension below.
  const std::string& peer = arrival.peer;
  const GatewayOptions& options = gateway.options;
  const HeadRead head = co_await readHead(visitor, options.maxHeadBytes, options.headTimeout);
  // Comes before the outcome is looked at, so a refused visitor does not count as an unfinished
  // head while its reply is sent.
  place.headRead();
  switch (head.outcome) {
    case HeadRead::Outcome::complete: break;
    // The visitor left before a whole head came: nothing to answer, and nothing logged.
    case HeadRead::Outcome::ended: visitor.close(); co_return;
    case HeadRead::Outcome::tooLarge:
      co_await refuse(visitor, peer, 431, "The request head is larger than " + sizeText(options.maxHeadBytes) + ".");
      co_return;
    case HeadRead::Outcome::timedOut:
      co_await refuse(visitor, peer, 408,
                      "The request head did not arrive within " + durationText(options.headTimeout) + ".");
      co_return;
  }
  // The buffer can hold bytes past the head, so only the first headLength are parsed.
  const HeadParse parsed = parseRequestHead(std::string_view(head.bytes).substr(0, head.headLength));
  if (!parsed.head) {
    co_await refuse(visitor, peer, 400, "The request is malformed: " + parsed.error + ".");
    co_return;
  }
  const HostLookup host = requestHost(*parsed.head);
  if (!host.error.empty()) {
    co_await refuse(visitor, peer, 400, "The request cannot be redirected: " + host.error + ".");
    co_return;
  }
  const auto response = httpsRedirectResponse(host.host, parsed.head->target, gateway.visibleHttpsPort());
  if (!response) {
    co_await refuse(visitor, peer, 400, "The request cannot be redirected: its Host or target cannot stand in a URL.");
    co_return;
  }
  co_await replyAndClose(visitor, *response);
}

}  // namespace quillmoor::gateway
