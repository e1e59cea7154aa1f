#include "gateway/public/public_port.hpp"

#include "common/text.hpp"
#include "gateway/admission/secrets.hpp"
#include "gateway/http/head_read.hpp"
#include "gateway/http/pages.hpp"
#include "gateway/public/node_relay.hpp"
#include "gateway/public/relay.hpp"
#include "gateway/public/replay_visitor.hpp"
#include "gateway/streams/data_wait.hpp"

namespace quillmoor::gateway {
namespace {

constexpr std::size_t maxLoggedTarget = 200;

std::string describeRequest(const RequestHead& head, std::string_view host) {
  std::string target = head.target.size() > maxLoggedTarget ? head.target.substr(0, maxLoggedTarget) + "..."
                                                             : head.target;
  return escapeControls(head.method + " " + std::string(host) + " " + target);
}

}  // namespace

asio::awaitable<void> refusePublicRequest(ByteStream& visitor, const std::string& peer, int status,
                                          const std::string& message, Events& events) {
  // Reported before the reply is sent, so the event is there even if the visitor never takes the
  // page. The message can quote the visitor's Host, hence the escaping.
  events.refused({Refusal::publicRequest, peer, {}, std::to_string(status) + ": " + escapeControls(message)});
  co_await replyAndClose(visitor, errorResponse(status, message, randomHex()));
}

asio::awaitable<void> PublicPort::refuseStream(PublicStream& stream, const Visitor& visitor, int status,
                                               const std::string& message) {
  stream.place.streamRefused(wayIn_.limits, visitor.address, *stream.visitor, events_);
  co_await refusePublicRequest(*stream.visitor, visitor.peer, status, message, events_);
}

asio::awaitable<void> PublicPort::handle(Arrival arrival) {
  auto visitor = co_await admitVisitor(std::move(arrival), wayIn_);
  if (visitor) co_await serve(std::move(*visitor));
}

asio::awaitable<void> PublicPort::serve(Visitor admitted) {
  auto stream = std::make_shared<PublicStream>(admitted.connection);
  admitted.tracked.onEnd([weak = std::weak_ptr(stream)] {
    if (auto stream = weak.lock()) stream->stop();
  });
  ByteStream& visitor = *stream->visitor;
  const std::string& peer = admitted.peer;

  // 1. The request head, bounded in size and time, and the Host it names.
  // Until its stream opens, a visitor can be closed to make room: a refusal lingers while
  // its page goes out, and a crowd of them must not keep newcomers out.
  RequestRead head = co_await readRequest(visitor, {options_.maxHeadBytes, options_.headTimeout});
  if (head.refusal) co_return co_await refusePublicRequest(visitor, peer, head.refusal->status, head.refusal->message, events_);
  if (!head.request) co_return visitor.close();
  const HostLookup host = requestHost(*head.request);
  if (!host.error.empty())
    co_return co_await refusePublicRequest(visitor, peer, 400, "The request cannot be routed: " + host.error + ".", events_);
  stream->place = std::move(admitted.place);

  // 2. The tunnel that the Host names, and a place among the requests waiting on it; the
  // stream is announced on the tunnel's control connection.
  const auto subdomain = subdomainOfHost(host.host, options_.domain);
  switch (subdomain ? stream->place.openStream(wayIn_.limits, *subdomain, events_) : VisitorPlace::StreamRoom::granted) {
    case VisitorPlace::StreamRoom::granted: break;
    case VisitorPlace::StreamRoom::tunnelFull:
      co_return co_await refusePublicRequest(visitor, peer, 503,
                                             "The tunnel at " + host.host + " serves its limit of " +
                                                 std::to_string(wayIn_.limits.streamsPerTunnel.limit()) +
                                                 " streams at once; try again later.",
                                             events_);
    case VisitorPlace::StreamRoom::descriptorsFull:
      co_return co_await refusePublicRequest(
          visitor, peer, 503, "The gateway serves as many streams as it can hold; try again later.", events_);
  }
  // A tunnel another node holds: its stream is served there, this node only passes it on.
  const Route route = subdomain ? registry_.route(*subdomain) : Route{};
  if (route.kind == Route::Kind::unknown)
    co_return co_await refuseStream(*stream, admitted, 503, "The gateway cannot reach its registry; try again later.");
  if (route.kind == Route::Kind::remote) {
    stream->place.headRead();
    // Named, not braced into the call: g++ 12 destroys a braced temporary of a co_await twice.
    const RelayedRequest relayed{peer, host.host, describeRequest(*head.request, host.host), head.read.bytes,
                                 tls_ || admitted.overTls};
    const OwnerNode owner{route.nodeId, route.httpAddress};
    co_await relayToOwner(visitor, relayed, owner, events_);
    co_return visitor.close();
  }
  DataWait waiting(registry_, streams_, visitor.executor());
  const std::string busy = "Too many requests are waiting for the tunnel at " + host.host + ".";
  switch (subdomain ? waiting.open(*subdomain) : Registry::Opening::notLive) {
    case Registry::Opening::opened: break;
    case Registry::Opening::notLive:
      co_return co_await refuseStream(*stream, admitted, 404, "No tunnel is online at " + host.host + ".");
    case Registry::Opening::full: co_return co_await refuseStream(*stream, admitted, 503, busy);
  }
  stream->place.headRead();

  // 3. Wait for its data connection.
  const std::string shortId = waiting.id().substr(0, 8);
  switch (co_await waiting.wait(options_.pairingTimeout, visitor)) {
    case DataWait::State::paired: break;
    case DataWait::State::turnedAway: co_return co_await refuseStream(*stream, admitted, 503, busy);
    case DataWait::State::visitorGone:
      events_.note("Public request from " + peer + " for " + host.host + " reset by the visitor before the tunnel took it");
      co_return stream->abort();
    case DataWait::State::tunnelGone:
      co_return co_await refuseStream(*stream, admitted, 502,
                                      "The tunnel at " + host.host + " went offline before it answered.");
    case DataWait::State::waiting:
      co_return co_await refuseStream(
          *stream, admitted, 504,
          "The tunnel client for " + host.host + " did not answer within " + durationText(options_.pairingTimeout) +
              ", most often because the local server it forwards to is not running or is overloaded. "
              "The terminal running the tunnel client shows the reason.");
  }

  // 4. Relay: the requests one by one, each framed, routed and rewritten, and their responses.
  stream->data.adopt(std::move(waiting.data));
  events_.streamOpened({shortId, describeRequest(*head.request, host.host), peer, *subdomain});
  const std::string scheme = tls_ || admitted.overTls ? "https" : "http";
  stream->exchanges.emplace(events_, ids_, StreamLabels{shortId, *subdomain, admitted.address, scheme, std::nullopt});
  RelaySettings settings{shortId, options_.idleTimeout, options_.halfClosedTimeout, &events_, [shown = host.host] {
                           return errorResponse(502, "The tunnel client at " + shown +
                                                         " closed the stream without a response.", randomHex());
                         }};
  settings.sendTimeout = options_.sendTimeout;
  RequestSettings requests{{options_.maxHeadBytes, options_.headTimeout}, options_.domain, *subdomain, peer,
                           admitted.address, scheme, options_.proxyProtocol, &events_};
  const bool relayed = co_await relayPublicStream(stream, std::move(head), std::move(waiting.early),
                                                  std::move(settings), std::move(requests));
  events_.streamClosed({shortId, stream->request.bytes, stream->response.bytes, !relayed});
}

// The wait is opened before the return, so the caller learns from the outcome that the tunnel is
// not live or its queue is full; what happens later shows only in the events.
asio::awaitable<Replays::Started> PublicPort::replay(std::string tunnel, std::string request, std::uint64_t replayOf) {
  auto ex = co_await asio::this_coro::executor;
  auto stream = std::make_shared<PublicStream>(std::make_shared<ReplayVisitor>(ex, std::move(request)));
  // Framed as a visitor's request is; the head is the one sent before, X-Forwarded-* included.
  RequestRead head = co_await readRequest(*stream->visitor, {2 * options_.maxHeadBytes, options_.headTimeout});
  if (!head.request) co_return Started{Outcome::notLive, 0};
  auto waiting = std::make_shared<DataWait>(registry_, streams_, ex);
  switch (waiting->open(tunnel)) {
    case Registry::Opening::opened: break;
    case Registry::Opening::notLive: co_return Started{Outcome::notLive, 0};
    case Registry::Opening::full: co_return Started{Outcome::full, 0};
  }
  // Taken after the opening succeeded, so a replay that does not start uses up no id.
  const std::uint64_t id = ids_.take();
  StreamLabels labels{waiting->id().substr(0, 8), tunnel, "inspector", tls_ ? "https" : "http", replayOf};
  // relayReplay takes its parameters by value, so they outlive this coroutine. labels already has
  // its own copy of tunnel, which is moved from here.
  asio::co_spawn(ex, relayReplay(stream, std::move(head), waiting, std::move(tunnel), std::move(labels), id),
                 asio::detached);
  co_return Started{Outcome::started, id};
}

asio::awaitable<void> PublicPort::relayReplay(std::shared_ptr<PublicStream> stream, RequestRead head,
                                              std::shared_ptr<DataWait> waiting, std::string tunnel,
                                              StreamLabels labels, std::uint64_t id) {
  const std::string shortId = labels.shortId;
  stream->exchanges.emplace(events_, ids_, std::move(labels));
  // The first request keeps the id that replay returns to its caller, instead of drawing a new
  // one.
  stream->exchanges->firstIdTaken(id);
  const std::string host = requestHost(*head.request).host;
  // A timeout, a lost tunnel and being turned away end alike here, as no visitor waits for a page.
  if (co_await waiting->wait(options_.pairingTimeout, *stream->visitor) != DataWait::State::paired) {
    // The id is the inspector's already: the request is reported, and over without a response.
    stream->exchanges->start(*head.request, host, head.read.bytes.substr(0, head.read.headLength), false, true);
    stream->exchanges->cutOff();
    co_return;
  }
  stream->data.adopt(std::move(waiting->data));
  events_.streamOpened({shortId, describeRequest(*head.request, host), "inspector", tunnel});
  RelaySettings settings{shortId, options_.idleTimeout, options_.halfClosedTimeout, &events_, [] { return std::string(); }};
  settings.sendTimeout = options_.sendTimeout;
  // The doubled head limit matches the one in replay: with maxHeadBytes at 8000 a head may take
  // 16000 bytes, which leaves room for the fields added when it first came. The proxy protocol
  // setting is false whatever the options say.
  RequestSettings requests{{2 * options_.maxHeadBytes, options_.headTimeout}, options_.domain, tunnel, "inspector",
                           "", stream->exchanges->scheme(), false, &events_};
  requests.rewrite = false;  // the head carries the X-Forwarded-* fields set when it first came
  const bool relayed = co_await relayPublicStream(stream, std::move(head), std::move(waiting->early),
                                                  std::move(settings), std::move(requests));
  events_.streamClosed({shortId, stream->request.bytes, stream->response.bytes, !relayed});
}

}  // namespace quillmoor::gateway
