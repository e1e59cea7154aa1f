#include "gateway/public_http.hpp"

#include <chrono>
#include <memory>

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
constexpr std::size_t chunkSize = 32768;
constexpr std::size_t maxLoggedTarget = 200;
constexpr auto replyTimeLimit = std::chrono::seconds(5);

// A paired stream: the visitor's connection and the client's data connection. Its
// tasks share it, so it lives until the last of them ends.
struct Stream {
  explicit Stream(tcp::socket visitorConnection)
      : visitor(std::move(visitorConnection)), data(visitor.get_executor()), idleTimer(visitor.get_executor()) {}

  tcp::socket visitor;
  tcp::socket data;
  std::uint64_t requestBytes = 0;
  std::uint64_t responseBytes = 0;
  Clock::time_point lastActivity = Clock::now();
  asio::steady_timer idleTimer;
  bool closed = false;

  // The one place that closes the stream's connections, once.
  void teardown() {
    if (closed) return;
    closed = true;
    idleTimer.cancel();
    closeConnection(data);
    closeConnection(visitor);
  }
};

// Copies until the source ends its sending side (no error) or a read or write fails.
// The buffer is taken when bytes first arrive, so an idle stream holds none.
asio::awaitable<asio::error_code> copyBytes(Stream& stream, tcp::socket& from, tcp::socket& to,
                                            std::uint64_t& count) {
  asio::error_code ec;
  from.non_blocking(true, ec);
  if (ec) co_return ec;
  std::unique_ptr<char[]> chunk;
  for (;;) {
    auto [waitError] = co_await from.async_wait(tcp::socket::wait_read, nothrow);
    if (waitError) co_return waitError;
    if (!chunk) chunk = std::make_unique_for_overwrite<char[]>(chunkSize);
    const std::size_t n = from.read_some(asio::buffer(chunk.get(), chunkSize), ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) continue;
    if (ec == asio::error::eof) co_return asio::error_code{};
    if (ec) co_return ec;
    stream.lastActivity = Clock::now();
    if (auto writeError = co_await writeAll(to, asio::buffer(chunk.get(), n))) co_return writeError;
    count += n;
    stream.lastActivity = Clock::now();
  }
}

asio::awaitable<void> copyRequest(std::shared_ptr<Stream> stream) {
  const asio::error_code ec = co_await copyBytes(*stream, stream->visitor, stream->data, stream->requestBytes);
  if (stream->closed) co_return;
  if (!ec) {
    // The visitor is done sending; the client passes that on and the response goes on.
    asio::error_code ignored;
    stream->data.shutdown(tcp::socket::shutdown_send, ignored);
  } else {
    stream->teardown();
  }
}

asio::awaitable<void> watchIdle(std::shared_ptr<Stream> stream) {
  while (!stream->closed) {
    stream->idleTimer.expires_at(stream->lastActivity + idleLimit);
    co_await stream->idleTimer.async_wait(nothrow);
    if (stream->closed) break;
    if (Clock::now() >= stream->lastActivity + idleLimit) {
      logLine("Stream idle for 5 minutes, closing it");
      stream->teardown();
    }
  }
}

std::string describeRequest(const RequestHead& head, std::string_view host) {
  std::string target = head.target.size() > maxLoggedTarget ? head.target.substr(0, maxLoggedTarget) + "..."
                                                             : head.target;
  return escapeControls(head.method + " " + std::string(host) + " " + target);
}

asio::awaitable<void> reply(tcp::socket& socket, int status, std::string message) {
  logLine("Public request from " + peerText(socket) + " refused with " + std::to_string(status) + ": " +
          escapeControls(message));
  co_await replyAndClose(socket, errorResponse(status, message, randomHex()));
}

}  // namespace

asio::awaitable<void> handlePublicConnection(tcp::socket socket, Gateway& gateway) {
  setConnectionOptions(socket);
  auto stream = std::make_shared<Stream>(std::move(socket));
  tcp::socket& visitor = stream->visitor;

  // 1. The request head, bounded in size and time.
  const GatewayOptions& options = gateway.options;
  const HeadRead head = co_await readHead(visitor, options.maxHeadBytes, options.headTimeout);
  switch (head.outcome) {
    case HeadRead::Outcome::complete: break;
    case HeadRead::Outcome::ended: closeConnection(visitor); co_return;
    case HeadRead::Outcome::tooLarge:
      co_await reply(visitor, 431, "The request head is larger than " + sizeText(options.maxHeadBytes) + ".");
      co_return;
    case HeadRead::Outcome::timedOut:
      co_await reply(visitor, 408, "The request head did not arrive within " + durationText(options.headTimeout) + ".");
      co_return;
  }

  // 2. The tunnel that the Host names.
  const HeadParse parsed = parseRequestHead(std::string_view(head.bytes).substr(0, head.headLength));
  if (!parsed.head) {
    co_await reply(visitor, 400, "The request is malformed: " + parsed.error + ".");
    co_return;
  }
  const HostLookup host = requestHost(*parsed.head);
  if (!host.error.empty()) {
    co_await reply(visitor, 400, "The request cannot be routed: " + host.error + ".");
    co_return;
  }
  const auto subdomain = subdomainOfHost(host.host, gateway.options.domain);
  const auto tunnel = subdomain ? gateway.tunnels.findLive(*subdomain) : nullptr;
  if (!tunnel) {
    co_await reply(visitor, 404, "No tunnel is online at " + host.host + ".");
    co_return;
  }

  // 3. Announce the stream on the control connection and wait for its data connection.
  const auto waiting = gateway.tunnels.openStream(tunnel);
  if (!waiting) {
    co_await reply(visitor, 503, "Too many requests are waiting for the tunnel at " + host.host + ".");
    co_return;
  }
  const std::string shortId = waiting->id.substr(0, 8);
  waiting->wake.expires_after(options.pairingTimeout);
  while (waiting->state == WaitingStream::State::waiting) {
    auto [ec] = co_await waiting->wake.async_wait(nothrow);
    if (!ec) break;  // the time is up; pairing and the tunnel's end come as a cancel
  }
  gateway.tunnels.forgetStream(*waiting);
  if (waiting->state == WaitingStream::State::tunnelGone) {
    co_await reply(visitor, 502, "The tunnel at " + host.host + " went offline before it answered.");
    co_return;
  }
  if (waiting->state == WaitingStream::State::waiting) {
    co_await reply(visitor, 504,
                   "The tunnel client for " + host.host + " did not answer within " +
                       durationText(options.pairingTimeout) +
                       ", most often because the local server it forwards to is not running or is overloaded. "
                       "The terminal running the tunnel client shows the reason.");
    co_return;
  }

  // 4. Relay: the request bytes as they came, then both directions until the response ends.
  stream->data = std::move(waiting->data);
  logLine("Stream " + shortId + " opened: " + describeRequest(*parsed.head, host.host) + " (visitor " +
          peerText(visitor) + ", tunnel " + tunnel->subdomain + ")");
  auto ex = visitor.get_executor();
  bool relayed = false;
  asio::error_code ec = co_await writeAll(stream->data, head.bytes);
  if (!ec) stream->requestBytes = head.bytes.size();
  if (!ec && !waiting->early.empty()) {
    ec = co_await writeAll(visitor, waiting->early);
    if (!ec) stream->responseBytes = waiting->early.size();
  }
  if (!ec) {
    asio::co_spawn(ex, copyRequest(stream), asio::detached);
    asio::co_spawn(ex, watchIdle(stream), asio::detached);
    ec = co_await copyBytes(*stream, stream->data, visitor, stream->responseBytes);
    relayed = !ec;
  }

  if (!stream->closed) {
    if (stream->responseBytes == 0) {
      // Nothing reached the visitor yet, so an error page still can, within a bounded time.
      const std::string page =
          errorResponse(502, "The tunnel client at " + host.host + " closed the stream without a response.", randomHex());
      Deadline deadline(visitor, replyTimeLimit);
      co_await writeAll(visitor, page);
    }
    asio::error_code ignored;
    visitor.shutdown(tcp::socket::shutdown_send, ignored);
    stream->teardown();
  }
  logLine("Stream " + shortId + " closed: " + std::to_string(stream->requestBytes) + " bytes in, " +
          std::to_string(stream->responseBytes) + " bytes out" + (relayed ? "" : " (cut off)"));
}

}  // namespace quillmoor::gateway
