// The response side of a public stream: each response head and body from the client framed
// back to the visitor, in the order of the requests, until the stream ends.
#include "gateway/http/request_head.hpp"
#include "gateway/public/relay.hpp"

namespace quillmoor::gateway {
namespace {

// Larger response heads than this are not framed: the rest of the stream is copied as it comes.
constexpr std::size_t maxResponseHead = 256 * 1024;

enum class HeadState { complete, ended, tooLarge, failed };

asio::awaitable<HeadState> readResponseHead(ByteStream& data, std::string& buffer, std::size_t& length) {
  for (;;) {
    if (const std::size_t end = findHeadEnd(buffer); end != std::string::npos) {
      length = end;
      co_return HeadState::complete;
    }
    if (buffer.size() > maxResponseHead) co_return HeadState::tooLarge;
    const asio::error_code ec = co_await readMore(data, buffer, headReadRoom);
    if (ec == asio::error::eof) co_return HeadState::ended;
    if (ec) co_return HeadState::failed;
  }
}

// What cannot be framed (and what follows a 101) is copied as it comes until the client
// ends the stream, as the gateway did before it framed responses.
asio::awaitable<void> copyRawResponse(std::shared_ptr<PublicStream> stream, std::string_view buffered) {
  if (co_await sendCounted(*stream->visitor, buffered, stream->response)) co_return stream->abort();
  const asio::error_code ec = co_await copyStream(stream->data, *stream->visitor, &stream->response);
  if (stream->over()) co_return;
  if (ec) co_return stream->abort();
  co_await endInOrder(stream);
}

}  // namespace

asio::awaitable<void> relayResponses(std::shared_ptr<PublicStream> stream, std::string buffer, RelaySettings settings) {
  ByteStream& visitor = *stream->visitor;
  Exchanges& exchanges = *stream->exchanges;
  for (;;) {
    // 1. The head. The client ending the stream between responses ends it in order.
    std::size_t length = 0;
    const HeadState state = co_await readResponseHead(stream->data, buffer, length);
    if (stream->over()) co_return;
    if (state == HeadState::failed || state == HeadState::ended) {
      exchanges.cutOff();
      // Nothing reached the visitor yet, so an error page still can (the stream is cut off all the same).
      stream->cutShort = state == HeadState::failed;
      if (stream->response.bytes == 0) co_return co_await endInOrder(stream, settings.noResponsePage());
      if (state == HeadState::failed) co_return stream->abort();
      co_return co_await endInOrder(stream);
    }
    if (state == HeadState::tooLarge) co_return co_await copyRawResponse(stream, buffer);
    const Exchanges::Pending* front = exchanges.front();
    const std::string method = front ? front->ended.method : std::string();
    MessageFramer framing(MessageFramer::Kind::response, method == "HEAD");
    const std::string_view head = std::string_view(buffer).substr(0, length);
    if (!framing.feedHead(head)) co_return co_await copyRawResponse(stream, buffer);
    const int status = framing.status();
    const bool interim = status / 100 == 1 && status != 101;  // 100 Continue, 103 Early Hints
    if (!interim) exchanges.responded(status, head);

    // 2. An interim response, or an upgrade taken (raw bytes both ways from here).
    const bool upgrade = front && front->upgrade;
    const bool switched = status == 101 || (upgrade && method == "CONNECT" && status / 100 == 2);
    if (interim || switched) {
      if (co_await sendCounted(visitor, head, stream->response)) co_return stream->abort();
      if (stream->over()) co_return;
      exchanges.received(length);
      buffer.erase(0, length);
      if (interim) continue;
      exchanges.answered();
      stream->decideUpgrade(true);
      co_return co_await copyRawResponse(stream, buffer);
    }

    // 3. The body, as far as the framing says; what of it came with the head goes out with
    // the head, in one write. The client ending the stream ends a body that runs to the
    // connection's end; any other it leaves cut, and the stream ends there. A body of known
    // length needs no framer; any other goes through it.
    const auto bodyLength = framing.bodyLength();
    if (!bodyLength && exchanges.captureLimit() > 0)
      framing.onBody = [&exchanges](std::string_view bytes) { exchanges.responseBody(bytes); };
    const std::string_view after = std::string_view(buffer).substr(length);
    const std::size_t withHead = bodyLength
                                     ? static_cast<std::size_t>(std::min<std::uint64_t>(after.size(), *bodyLength))
                                     : framing.feed(after);
    if (framing.failed()) co_return stream->abort();
    if (bodyLength) exchanges.responseBody(after.substr(0, withHead));
    if (co_await sendCounted(visitor, std::string_view(buffer).substr(0, length + withHead), stream->response))
      co_return stream->abort();
    if (stream->over()) co_return;
    exchanges.received(length + withHead);
    buffer.erase(0, length + withHead);
    if (bodyLength) {
      if (*bodyLength > withHead) {  // most often a small body came whole with its head
        const asio::error_code ec = co_await relayKnownLength(*stream, true, buffer, *bodyLength - withHead);
        if (stream->over()) co_return;
        if (ec == asio::error::eof) co_return co_await endInOrder(stream);  // reported cut off
        if (ec) co_return stream->abort();
      }
      framing.bodyDone();
    }
    while (!framing.complete()) {
      if (buffer.empty()) {
        const asio::error_code ec = co_await readMore(stream->data, buffer, bodyReadRoom);
        if (stream->over()) co_return;
        if (ec == asio::error::eof) {
          framing.feedEnd();
          if (!framing.complete()) co_return co_await endInOrder(stream);  // reported cut off
          break;
        }
        if (ec) co_return stream->abort();
      }
      const std::size_t used = framing.feed(buffer);
      if (framing.failed()) co_return stream->abort();
      if (framing.onBody && !exchanges.wantsBody(true)) framing.onBody = nullptr;  // the capture has its share
      if (co_await sendCounted(visitor, std::string_view(buffer).substr(0, used), stream->response))
        co_return stream->abort();
      if (stream->over()) co_return;
      exchanges.received(used);
      buffer.erase(0, used);
    }

    // 4. Answered. The stream ends once no request can follow.
    const bool closeAfter = !framing.keepAlive() || (front && front->closeAfter);
    exchanges.answered();
    if (upgrade) stream->decideUpgrade(false);
    if (closeAfter) co_return co_await endInOrder(stream);
    if (stream->lastRequestSent && exchanges.empty()) co_return co_await endInOrder(stream, std::move(stream->owedPage));
  }
}

}  // namespace quillmoor::gateway
