// The request side of a public stream: each request head read, checked, routed by its own
// Host and rewritten, then its body framed, until the visitor ends or is refused.
#include "common/text.hpp"
#include "gateway/admission/secrets.hpp"
#include "gateway/http/framing_rules.hpp"
#include "gateway/http/pages.hpp"
#include "gateway/public/relay.hpp"

namespace quillmoor::gateway {
namespace {

// The refusal of a later request: after the answers to the requests before it, in order.
asio::awaitable<void> refuseLater(std::shared_ptr<PublicStream> stream, const RequestSettings& settings, int status,
                                  const std::string& message) {
  settings.events->refused({Refusal::publicRequest, settings.peer, {}, std::to_string(status) + ": " + escapeControls(message)});
  std::string page = errorResponse(status, message, randomHex());
  stream->lastRequestSent = true;
  if (stream->exchanges->empty()) co_return co_await endInOrder(stream, std::move(page));
  stream->owedPage = std::move(page);
}

// The visitor ended its request direction at a request's boundary; it may still wait for
// answers. A reset from it now means it has gone, and nobody reads its connection any more.
asio::awaitable<void> visitorEnded(std::shared_ptr<PublicStream> stream) {
  stream->requestEnded = Clock::now();
  stream->lastRequestSent = true;
  stream->place.requestEnded();
  stream->idleTimer.cancel();  // the half-closed limit applies from now on
  if (stream->exchanges->empty()) co_return co_await endInOrder(stream);
  // Awaited on its own: g++ 12 mis-compiles a co_await inside a short-circuit condition.
  const bool reset = co_await stream->visitor->waitForReset();
  if (reset && !stream->over()) stream->abort();
}

// After a 101 the connection carries another protocol: raw bytes until the visitor ends.
asio::awaitable<void> copyRaw(std::shared_ptr<PublicStream> stream, std::string_view buffered) {
  if (co_await sendCounted(stream->data, buffered, stream->request)) co_return stream->abort();
  const asio::error_code ec = co_await copyStream(*stream->visitor, stream->data, &stream->request);
  if (stream->over()) co_return;
  if (ec) co_return stream->abort();
  stream->requestEnded = Clock::now();
  stream->place.requestEnded();
  stream->idleTimer.cancel();
  const bool reset = co_await stream->visitor->waitForReset();
  if (reset && !stream->over()) stream->abort();
}

// Why a later request may not go to this stream's tunnel, or nothing.
std::optional<std::pair<int, std::string>> misrouted(const HostLookup& host, const RequestSettings& settings) {
  if (!host.error.empty()) return std::pair{400, "The request cannot be routed: " + host.error + "."};
  if (subdomainOfHost(host.host, settings.domain) != settings.subdomain)
    return std::pair{421, "This connection serves " + settings.subdomain + "." + settings.domain +
                              "; send the request for " + host.host + " on a connection of its own."};
  return std::nullopt;
}

}  // namespace

asio::awaitable<void> relayRequests(std::shared_ptr<PublicStream> stream, RequestRead current, RequestSettings settings) {
  ByteStream& visitor = *stream->visitor;
  // The head and what came right behind it. The head leaves it once it is copied on its way,
  // and the buffer keeps the room it grew to for every request after it.
  std::string buffer = std::move(current.read.bytes);
  std::string host = requestHost(*current.request).host;  // each later one's, as checked below
  for (;;) {
    // 1. The head, with the gateway's X-Forwarded-* fields, on its way to the tunnel.
    const RequestHead& head = *current.request;
    MessageFramer& framing = current.framing;
    const std::string_view raw = std::string_view(buffer).substr(0, current.read.headLength);
    std::string sent = settings.rewrite
                           ? withForwardedFields(raw, {settings.visitorAddress, settings.scheme, host, settings.extendChain})
                           : std::string(raw);
    buffer.erase(0, raw.size());
    // An Upgrade field without its Connection option still meets a 101 now and then.
    const bool upgrade = framing.upgrade() || !fieldValues(head, "Upgrade").empty();
    stream->exchanges->start(head, host, sent, upgrade, !framing.keepAlive());
    if (upgrade) stream->upgrade = PublicStream::Upgrade::waiting;

    // 2. The body, as far as the framing says, and not a byte further. What of it came with
    // the head goes out with the head, in one write. A body of known length needs no framer;
    // a chunked one goes through it, chunk by chunk.
    const auto length = framing.bodyLength();
    if (!length && stream->exchanges->captureLimit() > 0)
      framing.onBody = [&stream](std::string_view bytes) { stream->exchanges->requestBody(bytes); };
    const std::size_t withHead =
        length ? static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), *length)) : framing.feed(buffer);
    if (framing.failed()) co_return stream->abort();
    if (length) stream->exchanges->requestBody(std::string_view(buffer).substr(0, withHead));
    sent.append(buffer, 0, withHead);
    buffer.erase(0, withHead);
    if (co_await sendCounted(stream->data, sent, stream->request)) co_return stream->abort();
    if (stream->over()) co_return;
    stream->exchanges->sent(sent.size());
    if (length) {
      if (*length > withHead) {  // most often a small body came whole with its head
        const asio::error_code ec = co_await relayKnownLength(*stream, false, buffer, *length - withHead);
        if (stream->over()) co_return;
        if (ec) co_return stream->abort();  // ended or failed within the body: the request is cut
      }
      framing.bodyDone();
    }
    while (!framing.complete()) {
      if (buffer.empty()) {
        const asio::error_code ec = co_await readMore(visitor, buffer, bodyReadRoom);
        if (stream->over()) co_return;
        if (ec) co_return stream->abort();  // ended or failed within a body: the request is cut
      }
      const std::size_t used = framing.feed(buffer);
      if (framing.failed()) co_return stream->abort();  // a malformed chunk: part of it went already
      if (framing.onBody && !stream->exchanges->wantsBody(false)) framing.onBody = nullptr;  // the capture has its share
      if (co_await sendCounted(stream->data, std::string_view(buffer).substr(0, used), stream->request))
        co_return stream->abort();
      if (stream->over()) co_return;
      stream->exchanges->sent(used);
      buffer.erase(0, used);
    }

    // 3. After an upgrade request, its answer decides what the connection carries.
    if (upgrade) {
      while (stream->upgrade == PublicStream::Upgrade::waiting && !stream->over()) {
        stream->wake.expires_at(Clock::time_point::max());
        co_await stream->wake.async_wait(nothrow);
      }
      if (stream->over()) co_return;
      if (stream->upgrade == PublicStream::Upgrade::raw) co_return co_await copyRaw(stream, buffer);
      stream->upgrade = PublicStream::Upgrade::none;
    }
    if (!framing.keepAlive()) {
      stream->lastRequestSent = true;  // the visitor said it was the last
      co_return;
    }

    // 4. The next head: no limit until its first byte (the idle limit covers that), then
    // the head limits, as for the first.
    if (buffer.empty()) {
      const asio::error_code ec = co_await readMore(visitor, buffer, headReadRoom);
      if (stream->over()) co_return;
      if (ec == asio::error::eof) co_return co_await visitorEnded(stream);
      if (ec) co_return stream->abort();
    }
    // Read here rather than through readRequest: its frame, which holds a whole RequestRead,
    // is too large for Asio to reuse, and one would be allocated for every request. Most
    // often the head is here already, and no read is needed at all.
    std::optional<HeadRead> read = headAlreadyRead(buffer, settings.limits.maxBytes);
    if (!read) read = co_await readHead(visitor, settings.limits.maxBytes, settings.limits.timeLimit, std::move(buffer));
    current = requestOfHead(std::move(*read), settings.limits);
    if (stream->over()) co_return;
    if (current.refusal)
      co_return co_await refuseLater(stream, settings, current.refusal->status, current.refusal->message);
    if (!current.request) co_return co_await visitorEnded(stream);
    HostLookup nextHost = requestHost(*current.request);
    // A kept-alive connection most often names the same Host again: routed once already.
    if (nextHost.host != host)
      if (const auto refusal = misrouted(nextHost, settings))
        co_return co_await refuseLater(stream, settings, refusal->first, refusal->second);
    host = std::move(nextHost.host);
    buffer = std::move(current.read.bytes);
  }
}

}  // namespace quillmoor::gateway
