#include "gateway/public/relay.hpp"

#include <algorithm>
#include <memory>

#include <sys/socket.h>

#include <cerrno>

namespace quillmoor::gateway {
namespace {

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
      sendLimit(visitor->executor()),
      wake(visitor->executor()) {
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
  wake.cancel();
  data.close();
  asio::co_spawn(idleTimer.get_executor(), sayGoodbye(visitor), asio::detached);
}

void PublicStream::decideUpgrade(bool raw) {
  upgrade = raw ? Upgrade::raw : Upgrade::refused;
  wake.cancel();
}

void PublicStream::close(bool reset) {
  if (closed) return;
  closed = true;
  cutShort = cutShort || reset;
  idleTimer.cancel();
  sendLimit.stop();
  wake.cancel();
  setReset(data, dataResets, reset);
  setReset(*visitor, visitorResets, reset);
  data.close();
  visitor->close();
}

// Should the gateway stop while the stream relays, both peers see a reset, not an end.
asio::awaitable<bool> relayPublicStream(std::shared_ptr<PublicStream> stream, RequestRead first, std::string early,
                                        RelaySettings settings, RequestSettings requests) {
  stream->relaying = true;
  setReset(stream->data, stream->dataResets, true);
  setReset(*stream->visitor, stream->visitorResets, true);
  auto ex = stream->visitor->executor();
  if (settings.idleTimeout.count() > 0 || settings.halfClosedTimeout.count() > 0)
    asio::co_spawn(ex, watchIdle(stream, settings), asio::detached);
  if (settings.sendTimeout.count() > 0) asio::co_spawn(ex, watchSends(stream, settings), asio::detached);
  asio::co_spawn(ex, relayRequests(stream, std::move(first), std::move(requests)), asio::detached);
  co_await relayResponses(stream, std::move(early), std::move(settings));
  co_return !stream->cutShort || stream->visitorLeft;
}

asio::awaitable<void> endInOrder(std::shared_ptr<PublicStream> stream, std::string lastWords) {
  if (stream->over()) co_return;
  stream->ending = true;
  ByteStream& visitor = *stream->visitor;
  if (!lastWords.empty()) {
    Deadline deadline(visitor, replyTimeLimit);
    if (co_await visitor.writeAll(lastWords) || deadline.expired()) co_return stream->abort();
  }
  setReset(visitor, stream->visitorResets, false);
  co_await visitor.shutdownSend();
  stream->teardown();
}

asio::awaitable<asio::error_code> readMore(ByteStream& from, std::string& buffer, std::size_t room) {
  if (tcp::socket* socket = from.plainSocket()) {
    // Plain TCP: Asio's own read, which tries at once and otherwise waits on the descriptor as
    // it is registered (a readiness wait of ours re-arms it with epoll_ctl every time). The
    // bytes land on the end of the buffer itself. The room asked for, not all the buffer grew
    // to, is zeroed first: a head read after a large body does not clear 16 KiB.
    const std::size_t had = buffer.size();
    buffer.resize(had + room);
    auto [ec, n] = co_await socket->async_read_some(asio::buffer(buffer.data() + had, room), nothrow);
    buffer.resize(had + (ec ? 0 : n));
    co_return ec;
  }
  // Read into one buffer per thread and appended at once, so an idle stream holds none and
  // nothing is zeroed: a whole TLS record's worth, whatever the room asked for.
  thread_local const auto scratch = std::make_unique_for_overwrite<char[]>(bodyReadRoom);
  if (auto waitError = co_await from.waitReadable()) co_return waitError;
  auto [ec, n] = co_await from.readSome(asio::buffer(scratch.get(), bodyReadRoom));
  if (!ec) buffer.append(scratch.get(), n);
  co_return ec;
}

asio::awaitable<asio::error_code> sendCounted(ByteStream& to, std::string_view bytes, CopyProgress& progress) {
  if (bytes.empty()) co_return asio::error_code{};
  progress.took(bytes.size());
  asio::error_code ec;
  std::string_view rest = bytes;
  if (tcp::socket* socket = to.plainSocket()) {
    // Plain TCP: one send, most often whole, before any wait; the writer waits only for what is left.
    ssize_t sent;
    do sent = ::send(socket->native_handle(), rest.data(), rest.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    while (sent < 0 && errno == EINTR);
    if (sent < 0 && errno != EAGAIN && errno != EWOULDBLOCK) ec = asio::error_code(errno, asio::system_category());
    if (sent > 0) rest.remove_prefix(static_cast<std::size_t>(sent));
  }
  if (!ec && !rest.empty()) ec = co_await to.writeAll(rest);
  if (!ec) progress.moved(bytes.size());
  co_return ec;
}

asio::awaitable<asio::error_code> relayKnownLength(PublicStream& stream, bool response, std::string& buffer,
                                                   std::uint64_t left) {
  ByteStream& from = response ? stream.data : *stream.visitor;
  ByteStream& to = response ? *stream.visitor : stream.data;
  CopyProgress& progress = response ? stream.response : stream.request;
  Exchanges& exchanges = *stream.exchanges;
  const auto counted = [&](std::uint64_t bytes) { response ? exchanges.received(bytes) : exchanges.sent(bytes); };
  // What is here already, the capture's share, and the read that shows it cut when the body is longer.
  while (left > 0 && (!buffer.empty() || exchanges.wantsBody(response))) {
    if (buffer.empty())
      if (const asio::error_code ec = co_await readMore(from, buffer, bodyReadRoom); ec || stream.over()) co_return ec;
    const std::string_view piece = std::string_view(buffer).substr(0, std::min<std::uint64_t>(buffer.size(), left));
    response ? exchanges.responseBody(piece) : exchanges.requestBody(piece);
    if (const asio::error_code ec = co_await sendCounted(to, piece, progress); ec || stream.over()) co_return ec;
    counted(piece.size());
    left -= piece.size();
    buffer.erase(0, piece.size());
  }
  if (left == 0) co_return asio::error_code{};
  const asio::error_code ec = co_await copyStream(from, to, &progress, left);
  if (!ec && !stream.over()) counted(left);
  co_return ec;
}

}  // namespace quillmoor::gateway
