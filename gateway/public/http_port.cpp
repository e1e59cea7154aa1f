/*
 * Serves one public visitor from its first byte to the end of the relay. handlePublicConnection
 * wraps the socket, gets it admitted and hands both stream and admission to servePublicStream,
 * which can also be entered with a stream that is already through its handshake. There the order
 * is fixed: head, tunnel lookup, wait for the data connection, relay. A step that fails before the
 * relay returns at once, so each later step can rely on what the earlier ones found.
 */
#include "gateway/public/http_port.hpp"

#include <memory>

#include "common/output.hpp"
#include "common/text.hpp"
#include "gateway/streams/data_wait.hpp"
#include "gateway/app/listeners.hpp"
#include "gateway/http/request_head.hpp"
#include "gateway/http/http_io.hpp"
#include "gateway/http/pages.hpp"
#include "gateway/http/head_read.hpp"
#include "gateway/public/relay.hpp"
#include "gateway/admission/secrets.hpp"

namespace quillmoor::gateway {
namespace {

constexpr std::size_t maxLoggedTarget = 200;

std::string describeRequest(const RequestHead& head, std::string_view host) {
  // Cut before escaping, so the limit counts characters of the raw target: 250 of them become the
  // first 200 and "...", while a target of exactly 200 stays whole.
  std::string target = head.target.size() > maxLoggedTarget ? head.target.substr(0, maxLoggedTarget) + "..."
                                                             : head.target;
  return escapeControls(head.method + " " + std::string(host) + " " + target);
}

}  // namespace

asio::awaitable<void> handlePublicConnection(Arrival arrival, Gateway& gateway) {
  auto visitor = std::make_unique<TcpStream>(std::move(arrival.socket));
  // Admission takes the stream by reference; the object sits on the heap, so its address stays the
  // same when ownership moves on below.
  VisitorPlace place = admitVisitor(gateway.visitors, gateway.visitors.publicPort, arrival.address, *visitor);
  if (!place) co_return;
  co_await servePublicStream(std::move(visitor), std::move(arrival.peer), std::move(place), gateway);
}

asio::awaitable<void> servePublicStream(std::unique_ptr<ByteStream> connection, std::string peer, VisitorPlace place,
                                        Gateway& gateway) {
  auto stream = std::make_shared<PublicStream>(std::move(connection));
  ByteStream& visitor = *stream->visitor;

  // 1. The request head, bounded in size and time, and the Host it names.
  const GatewayOptions& options = gateway.options;
  const auto head = co_await readPublicHead(visitor, peer, place, options, "routed");
  if (!head) co_return;
  // The place moves only now because readPublicHead works with it; from here it belongs to the
  // stream.
  stream->place = std::move(place);
  const std::string& host = head->host;

  // 2. The tunnel that the Host names.
  const auto subdomain = subdomainOfHost(host, gateway.options.domain);
  // A Host outside the domain and a subdomain with no live tunnel get the same 404.
  if (!subdomain || !gateway.tunnels->isLive(*subdomain)) {
    co_await refusePublicRequest(visitor, peer, 404, "No tunnel is online at " + host + ".");
    co_return;
  }

  // 3. Announce the stream on the control connection and wait for its data connection.
  DataWait waiting(*gateway.tunnels, visitor.socket().get_executor());
  if (!waiting.open(*subdomain)) {
    co_await refusePublicRequest(visitor, peer, 503, "Too many requests are waiting for the tunnel at " + host + ".");
    co_return;
  }
  const std::string shortId = waiting.id().substr(0, 8);
  // Every case but paired returns, so the code after the switch can take over waiting.data. The
  // state waiting, as a result, means that the time ran out.
  switch (co_await waiting.wait(options.pairingTimeout, visitor.socket())) {
    case DataWait::State::paired: break;
    case DataWait::State::visitorGone:
      logLine("Public request from " + peer + " for " + host + " reset by the visitor before the tunnel took it");
      stream->abort();
      co_return;
    case DataWait::State::tunnelGone:
      co_await refusePublicRequest(visitor, peer, 502, "The tunnel at " + host + " went offline before it answered.");
      co_return;
    case DataWait::State::waiting:
      co_await refusePublicRequest(visitor, peer, 504,
                     "The tunnel client for " + host + " did not answer within " +
                         durationText(options.pairingTimeout) +
                         ", most often because the local server it forwards to is not running or is overloaded. "
                         "The terminal running the tunnel client shows the reason.");
      co_return;
  }

  // 4. Relay: the request bytes as they came, then both directions until the response ends.
  stream->data.socket() = std::move(waiting.data);
  logLine("Stream " + shortId + " opened: " + describeRequest(head->request, host) + " (visitor " +
          peer + ", tunnel " + *subdomain + ")");
  // The page is built only if the relay calls for it; the lambda keeps its own copy of the host.
  RelaySettings settings{shortId, options.idleTimeout, options.halfClosedTimeout, [shown = host] {
                           return errorResponse(502, "The tunnel client at " + shown +
                                                         " closed the stream without a response.", randomHex());
                         }};
  const bool relayed = co_await relayPublicStream(stream, head->read.bytes, waiting.early, std::move(settings));
  logLine("Stream " + shortId + " closed: " + std::to_string(stream->request.bytes) + " bytes in, " +
          std::to_string(stream->response.bytes) + " bytes out" + (relayed ? "" : " (cut off)"));
}

}  // namespace quillmoor::gateway
