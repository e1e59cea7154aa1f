#include "gateway/public_http.hpp"

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>

#include "common/copy.hpp"
#include "common/output.hpp"
#include "common/text.hpp"
#include "gateway/gateway.hpp"
#include "gateway/http_head.hpp"
#include "gateway/http_io.hpp"
#include "gateway/pages.hpp"
#include "gateway/secrets.hpp"

namespace quillmoor::gateway {
namespace {

// A stream with no byte in either direction for this long is abandoned.
constexpr auto idleLimit = std::chrono::minutes(5);
constexpr std::size_t maxLoggedTarget = 200;
constexpr auto replyTimeLimit = std::chrono::seconds(5);

// A public request's stream: the visitor's connection and, once paired, the client's data
// connection. It owns both; its tasks share it, so it lives until the last of them ends.
struct Stream {
  explicit Stream(std::unique_ptr<ByteStream> visitorConnection)
      : visitor(std::move(visitorConnection)),
        data(tcp::socket(visitor->socket().get_executor())),
        idleTimer(visitor->socket().get_executor()) {
    request.lastMove = Clock::now();
  }

  std::unique_ptr<ByteStream> visitor;  // plain TCP or TLS
  TcpStream data;                       // the client's data connections are plain TCP
  CopyProgress request;   // visitor to client; the head counts too
  CopyProgress response;  // client to visitor
  asio::steady_timer idleTimer;
  bool closed = false;

  Clock::time_point lastActivity() const { return std::max(request.lastMove, response.lastMove); }

  // The one place that closes the stream's connections, once.
  void teardown() {
    if (closed) return;
    closed = true;
    idleTimer.cancel();
    data.close();
    visitor->close();
  }
};

asio::awaitable<void> copyRequest(std::shared_ptr<Stream> stream) {
  const asio::error_code ec = co_await copyStream(*stream->visitor, stream->data, &stream->request);
  if (stream->closed) co_return;
  if (!ec) {
    // The visitor is done sending; the client passes that on and the response goes on.
    co_await stream->data.shutdownSend();
  } else {
    stream->teardown();
  }
}

asio::awaitable<void> watchIdle(std::shared_ptr<Stream> stream) {
  while (!stream->closed) {
    stream->idleTimer.expires_at(stream->lastActivity() + idleLimit);
    co_await stream->idleTimer.async_wait(nothrow);
    if (stream->closed) break;
    if (Clock::now() >= stream->lastActivity() + idleLimit) {
      logLine("Stream idle for 5 minutes, closing it");
      stream->teardown();
    }
  }
}

// A public request waiting for its data connection. The request's task owns it; it is the
// stream's listener in the registry from open() until the registry calls it or it goes.
class DataWait final : public StreamListener {
 public:
  enum class State { waiting, paired, tunnelGone };

  DataWait(Registry& registry, const asio::any_io_executor& ex) : data(ex), registry_(registry), wake_(ex) {}
  ~DataWait() { forget(); }
  DataWait(const DataWait&) = delete;
  DataWait& operator=(const DataWait&) = delete;

  // Announces the stream on the tunnel's control connection; false when it cannot be.
  bool open(const std::string& subdomain) {
    id_ = registry_.openStream(subdomain, *this);
    return id_.has_value();
  }
  const std::string& id() const { return *id_; }

  // Until paired, the tunnel's end or the time limit; a DATA greeting after that is unknown.
  asio::awaitable<State> wait(Clock::duration limit) {
    wake_.expires_after(limit);
    while (state_ == State::waiting) {
      auto [ec] = co_await wake_.async_wait(nothrow);
      if (!ec) break;  // the time is up; pairing and the tunnel's end come as a cancel
    }
    forget();
    co_return state_;
  }

  void paired(tcp::socket connection, std::string bytes) override {
    data = std::move(connection);
    early = std::move(bytes);
    settle(State::paired);
  }
  void tunnelGone() override { settle(State::tunnelGone); }

  tcp::socket data;   // the data connection, once paired
  std::string early;  // bytes that came right behind the DATA greeting

 private:
  void settle(State state) {
    state_ = state;
    registered_ = false;  // the registry has let go of it
    wake_.cancel();
  }
  void forget() {
    if (registered_ && id_) registry_.forgetStream(*id_);
    registered_ = false;
  }

  Registry& registry_;
  asio::steady_timer wake_;
  std::optional<std::string> id_;
  bool registered_ = true;
  State state_ = State::waiting;
};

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
  setConnectionOptions(arrival.socket);
  co_await servePublicStream(std::make_unique<TcpStream>(std::move(arrival.socket)), std::move(arrival.peer), gateway);
}

asio::awaitable<void> servePublicStream(std::unique_ptr<ByteStream> connection, std::string peer, Gateway& gateway) {
  auto stream = std::make_shared<Stream>(std::move(connection));
  ByteStream& visitor = *stream->visitor;

  // 1. The request head, bounded in size and time.
  const GatewayOptions& options = gateway.options;
  const HeadRead head = co_await readHead(visitor, options.maxHeadBytes, options.headTimeout);
  switch (head.outcome) {
    case HeadRead::Outcome::complete: break;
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
  switch (co_await waiting.wait(options.pairingTimeout)) {
    case DataWait::State::paired: break;
    case DataWait::State::tunnelGone:
      co_await reply(visitor, peer, 502, "The tunnel at " + host.host + " went offline before it answered.");
      co_return;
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
  auto ex = visitor.socket().get_executor();
  bool relayed = false;
  asio::error_code ec = co_await stream->data.writeAll(head.bytes);
  if (!ec) stream->request.bytes = head.bytes.size();
  if (!ec && !waiting.early.empty()) {
    ec = co_await visitor.writeAll(waiting.early);
    if (!ec) stream->response.bytes = waiting.early.size();
  }
  if (!ec) {
    asio::co_spawn(ex, copyRequest(stream), asio::detached);
    asio::co_spawn(ex, watchIdle(stream), asio::detached);
    ec = co_await copyStream(stream->data, visitor, &stream->response);
    relayed = !ec;
  }

  if (!stream->closed) {
    if (stream->response.bytes == 0) {
      // Nothing reached the visitor yet, so an error page still can, within a bounded time.
      const std::string page =
          errorResponse(502, "The tunnel client at " + host.host + " closed the stream without a response.", randomHex());
      Deadline deadline(visitor, replyTimeLimit);
      co_await visitor.writeAll(page);
    }
    co_await visitor.shutdownSend();
    stream->teardown();
  }
  logLine("Stream " + shortId + " closed: " + std::to_string(stream->request.bytes) + " bytes in, " +
          std::to_string(stream->response.bytes) + " bytes out" + (relayed ? "" : " (cut off)"));
}

}  // namespace quillmoor::gateway
