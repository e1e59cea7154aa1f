#include "gateway/public/relay.hpp"

#include <algorithm>

namespace quillmoor::gateway {
namespace {

asio::awaitable<void> copyRequest(std::shared_ptr<PublicStream> stream) {
  const asio::error_code ec = co_await copyStream(*stream->visitor, stream->data, &stream->request);
  if (stream->closed) co_return;
  if (ec) {
    stream->abort();
    co_return;
  }
  // The visitor is done sending, and may still wait for the response: the client's side
  // stays open, since a client may end the stream when its request direction ends. A reset
  // from the visitor now means it has gone, and nobody reads its connection any more to see it.
  stream->requestEnded = Clock::now();
  stream->place.requestEnded();
  stream->idleTimer.cancel();  // the half-closed limit applies from now on
  // Awaited on its own: g++ 12 mis-compiles a co_await inside a short-circuit condition.
  const bool reset = co_await stream->visitor->waitForReset();
  if (reset && !stream->ending) stream->abort();
}

// The idle limit, or the shorter half-closed one once the visitor has ended its request:
// a visitor that closed its connection looks the same as one that half-closed and waits,
// and visitors close theirs when they are done (curl, browsers), while a keep-alive local
// server keeps the stream open. Zero: no limit.
Clock::duration currentLimit(const PublicStream& stream, const RelaySettings& settings) {
  if (stream.requestEnded && settings.halfClosedTimeout.count() > 0) {
    if (settings.idleTimeout.count() > 0) return std::min(settings.idleTimeout, settings.halfClosedTimeout);
    return settings.halfClosedTimeout;
  }
  return settings.idleTimeout;
}

Clock::time_point quietSince(const PublicStream& stream) {
  return std::max(stream.lastActivity(), stream.requestEnded.value_or(Clock::time_point{}));
}

asio::awaitable<void> watchIdle(std::shared_ptr<PublicStream> stream, RelaySettings settings) {
  while (!stream->closed) {
    const Clock::duration limit = currentLimit(*stream, settings);
    stream->idleTimer.expires_at(limit.count() > 0 ? quietSince(*stream) + limit : Clock::time_point::max());
    co_await stream->idleTimer.async_wait(nothrow);
    if (stream->closed) break;
    // Bytes may have moved, or the limit changed, while the timer waited.
    if (limit.count() == 0 || limit != currentLimit(*stream, settings) || Clock::now() < quietSince(*stream) + limit)
      continue;
    const auto shown = std::chrono::duration_cast<std::chrono::milliseconds>(limit);
    const bool afterRequestEnd = stream->requestEnded && limit == settings.halfClosedTimeout;
    stream->visitorLeft = afterRequestEnd;
    settings.events->streamIdle({settings.shortId, shown, afterRequestEnd});
    stream->abort();
  }
}

asio::awaitable<void> watchSends(std::shared_ptr<PublicStream> stream, RelaySettings settings) {
  const CopyProgress* stalled =
      co_await stream->sendLimit.stalled({&stream->request, &stream->response}, settings.sendTimeout);
  if (!stalled || stream->closed) co_return;
  settings.events->streamStalled({settings.shortId, settings.sendTimeout, stalled == &stream->response});
  stream->abort();
}

// close_notify, then the close; the connection is kept alive by this task until both are done.
asio::awaitable<void> sayGoodbye(std::shared_ptr<ByteStream> connection) {
  co_await connection->shutdownSend();
  connection->close();
}

void setReset(ByteStream& connection, bool& current, bool reset) {
  if (current == reset) return;
  connection.resetOnClose(reset);
  current = reset;
}

}  // namespace

PublicStream::PublicStream(std::shared_ptr<ByteStream> visitorConnection)
    : visitor(std::move(visitorConnection)),
      data(tcp::socket(visitor->executor())),
      idleTimer(visitor->executor()),
      sendLimit(visitor->executor()) {
  request.lastMove = Clock::now();
}

void PublicStream::teardown() { close(false); }
void PublicStream::abort() { close(true); }

void PublicStream::stop() {
  if (closed) return;
  if (relaying) return abort();
  if (visitor->plain()) return teardown();
  closed = true;
  idleTimer.cancel();
  data.close();
  asio::co_spawn(idleTimer.get_executor(), sayGoodbye(visitor), asio::detached);
}

void PublicStream::close(bool reset) {
  if (closed) return;
  closed = true;
  idleTimer.cancel();
  sendLimit.stop();
  setReset(data, dataResets, reset);
  setReset(*visitor, visitorResets, reset);
  data.close();
  visitor->close();
}

asio::awaitable<bool> relayPublicStream(std::shared_ptr<PublicStream> stream, std::string_view head,
                                        std::string_view early, RelaySettings settings) {
  // Should the gateway stop while the stream relays, both peers see a reset, not an end.
  stream->relaying = true;
  setReset(stream->data, stream->dataResets, true);
  setReset(*stream->visitor, stream->visitorResets, true);
  ByteStream& visitor = *stream->visitor;
  if (co_await stream->data.writeAll(head)) {
    stream->abort();
    co_return false;
  }
  stream->request.bytes = head.size();
  if (!early.empty()) {
    if (co_await visitor.writeAll(early)) {
      stream->abort();
      co_return false;
    }
    stream->response.bytes = early.size();
  }

  auto ex = visitor.executor();
  asio::co_spawn(ex, copyRequest(stream), asio::detached);
  if (settings.idleTimeout.count() > 0 || settings.halfClosedTimeout.count() > 0)
    asio::co_spawn(ex, watchIdle(stream, settings), asio::detached);
  if (settings.sendTimeout.count() > 0) asio::co_spawn(ex, watchSends(stream, settings), asio::detached);
  const asio::error_code ec = co_await copyStream(stream->data, visitor, &stream->response);
  if (stream->closed) co_return stream->visitorLeft;  // cut off from the other side, or idle
  if (ec && stream->response.bytes > 0) {
    stream->abort();
    co_return false;
  }
  if (stream->response.bytes == 0) {
    // Nothing reached the visitor yet, so an error page still can, within a bounded time.
    Deadline deadline(visitor, replyTimeLimit);
    const std::string page = settings.noResponsePage();
    if (co_await visitor.writeAll(page)) {
      stream->abort();
      co_return false;
    }
  }
  stream->ending = true;
  setReset(visitor, stream->visitorResets, false);
  co_await visitor.shutdownSend();
  stream->teardown();
  co_return !ec;
}

}  // namespace quillmoor::gateway
