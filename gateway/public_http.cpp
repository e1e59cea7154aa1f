/*
 * Takes a public connection from its request head to its closing log line: it finds the live
 * tunnel the host belongs to, waits for the client's data connection and relays between the two.
 * Each step runs only if the one before it succeeded. Before pairing, most failures end in an
 * error page and a log line; afterwards the relay decides how the stream ends. The shared
 * PublicStream owns both connections, while the visitor's place stays with the serving coroutine
 * until it finishes.
 */
#include "gateway/public_http.hpp"

#include <memory>

#include "common/output.hpp"
#include "common/text.hpp"
#include "gateway/data_wait.hpp"
#include "gateway/gateway.hpp"
#include "gateway/http_head.hpp"
#include "gateway/http_io.hpp"
#include "gateway/pages.hpp"
#include "gateway/public_relay.hpp"
#include "gateway/secrets.hpp"

namespace quillmoor::gateway {
namespace {

constexpr std::size_t maxLoggedTarget = 200;

// The target is cut before escaping, so the limit counts raw characters: 250 are logged as the
// first 200 and "...", exactly 200 stay whole. Method and host are escaped too, as they also come
// from the visitor.
std::string describeRequest(const RequestHead& head, std::string_view host) {
  std::string target = head.target.size() > maxLoggedTarget ? head.target.substr(0, maxLoggedTarget) + "..."
                                                             : head.target;
  return escapeControls(head.method + " " + std::string(host) + " " + target);
}

asio::awaitable<void> reply(ByteStream& visitor, const std::string& peer, int status, std::string message) {
  logLine("Public request from " + peer + " refused with " + std::to_string(status) + ": " +
          escapeControls(message));
  co_await replyAndClose(visitor, errorResponse(status, message, randomHex()));
}

}  // namespace

asio::awaitable<void> handlePublicConnection(Arrival arrival, Gateway& gateway) {
  auto visitor = std::make_unique<TcpStream>(std::move(arrival.socket));
  VisitorPlace place = admitVisitor(gateway.visitors, gateway.visitors.publicPort, arrival.address, *visitor);
  // An empty place means the visitor was not admitted: no request is read and no stream is made.
  if (!place) {
    visitor->close();
    co_return;
  }
  co_await servePublicStream(std::move(visitor), std::move(arrival.peer), std::move(place), gateway);
}

asio::awaitable<void> servePublicStream(std::unique_ptr<ByteStream> connection, std::string peer, VisitorPlace place,
                                        Gateway& gateway) {
  auto stream = std::make_shared<PublicStream>(std::move(connection));
  ByteStream& visitor = *stream->visitor;

  // 1. The request head, bounded in size and time.
  const GatewayOptions& options = gateway.options;
  const HeadRead head = co_await readHead(visitor, options.maxHeadBytes, options.headTimeout);
  // Told before the outcome is looked at, so incomplete, oversized and late heads pass through
  // here too.
  place.headRead();
  switch (head.outcome) {
    case HeadRead::Outcome::complete: break;
    // The visitor ended before a whole head came, so it gets neither a page nor a log line.
    case HeadRead::Outcome::ended: visitor.close(); co_return;
    case HeadRead::Outcome::tooLarge:
      co_await reply(visitor, peer, 431, "The request head is larger than " + sizeText(options.maxHeadBytes) + ".");
      co_return;
    case HeadRead::Outcome::timedOut:
      co_await reply(visitor, peer, 408, "The request head did not arrive within " + durationText(options.headTimeout) + ".");
      co_return;
  }

  // 2. The tunnel that the Host names.
  const HeadParse parsed = parseRequestHead(std::string_view(head.bytes).substr(0, head.headLength));
  if (!parsed.head) {
    co_await reply(visitor, peer, 400, "The request is malformed: " + parsed.error + ".");
    co_return;
  }
  const HostLookup host = requestHost(*parsed.head);
  if (!host.error.empty()) {
    co_await reply(visitor, peer, 400, "The request cannot be routed: " + host.error + ".");
    co_return;
  }
  const auto subdomain = subdomainOfHost(host.host, gateway.options.domain);
  // The empty check must come first, since the lookup dereferences the name. No subdomain and an
  // offline tunnel get the same 404.
  if (!subdomain || !gateway.tunnels->isLive(*subdomain)) {
    co_await reply(visitor, peer, 404, "No tunnel is online at " + host.host + ".");
    co_return;
  }

  // 3. Announce the stream on the control connection and wait for its data connection.
  DataWait waiting(*gateway.tunnels, visitor.socket().get_executor());
  if (!waiting.open(*subdomain)) {
    co_await reply(visitor, peer, 503, "Too many requests are waiting for the tunnel at " + host.host + ".");
    co_return;
  }
  const std::string shortId = waiting.id().substr(0, 8);
  switch (co_await waiting.wait(options.pairingTimeout, visitor.socket())) {
    case DataWait::State::paired: break;
    case DataWait::State::visitorGone:
      logLine("Public request from " + peer + " for " + host.host + " reset by the visitor before the tunnel took it");
      stream->abort();
      co_return;
    case DataWait::State::tunnelGone:
      co_await reply(visitor, peer, 502, "The tunnel at " + host.host + " went offline before it answered.");
      co_return;
    // Still waiting once the wait has returned means the pairing timeout ran out.
    case DataWait::State::waiting:
      co_await reply(visitor, peer, 504,
                     "The tunnel client for " + host.host + " did not answer within " +
                         durationText(options.pairingTimeout) +
                         ", most often because the local server it forwards to is not running or is overloaded. "
                         "The terminal running the tunnel client shows the reason.");
      co_return;
  }

  // 4. Relay: the request bytes as they came, then both directions until the response ends.
  stream->data.socket() = std::move(waiting.data);
  logLine("Stream " + shortId + " opened: " + describeRequest(*parsed.head, host.host) + " (visitor " +
          peer + ", tunnel " + *subdomain + ")");
  // The lambda keeps its own copy of the host name and draws a new id only when the page is
  // needed.
  RelaySettings settings{shortId, options.idleTimeout, options.halfClosedTimeout, [shown = host.host] {
                           return errorResponse(502, "The tunnel client at " + shown +
                                                         " closed the stream without a response.", randomHex());
                         }};
  // The bytes go in whole, not cut at headLength, because part of the body may have arrived with
  // the head.
  const bool relayed = co_await relayPublicStream(stream, head.bytes, waiting.early, std::move(settings));
  // Heads count as well as bodies: a 300-byte head and a 1000-byte body sent to the tunnel show as
  // 1300 bytes in.
  logLine("Stream " + shortId + " closed: " + std::to_string(stream->request.bytes) + " bytes in, " +
          std::to_string(stream->response.bytes) + " bytes out" + (relayed ? "" : " (cut off)"));
}

}  // namespace quillmoor::gateway
