// The public path's framing: request heads checked and rewritten, then the bytes behind them
// framed as a body in the pieces the input chooses, and the same bytes framed as a response.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "common/text.hpp"
#include "gateway/http/framing_rules.hpp"
#include "gateway/http/message_framing.hpp"
#include "gateway/http/request_head.hpp"

using namespace quillmoor::gateway;

namespace {

// Feeds `bytes` in pieces whose sizes come from `sizes`; checks what a framer promises.
void frameInPieces(MessageFramer& framer, std::string_view bytes, std::string_view sizes) {
  std::size_t at = 0;
  std::size_t decoded = 0;
  framer.onBody = [&](std::string_view body) { decoded += body.size(); };
  for (std::size_t i = 0; at < bytes.size(); ++i) {
    const std::size_t piece = sizes.empty() ? bytes.size() : 1 + static_cast<unsigned char>(sizes[i % sizes.size()]);
    const std::string_view next = bytes.substr(at, piece);
    const std::size_t used = framer.feed(next);
    if (used > next.size()) std::abort();
    if (framer.failed() && used != 0) std::abort();
    at += used;
    if (used < next.size()) break;
  }
  if (decoded > at) std::abort();  // decoded body bytes are never more than the bytes taken
  if (framer.complete()) {
    if (framer.failed() || framer.feed("x") != 0) std::abort();  // a whole message takes no more
  }
  if (framer.failed() && framer.complete()) std::abort();
  framer.feedEnd();
  if (framer.complete() == framer.failed()) std::abort();  // after the end, one or the other
}

// A head fed at once frames as the same head fed a byte at a time does, and is taken exactly
// where that ends the head at its last byte.
void framesAsInPieces(MessageFramer::Kind kind, bool bodiless, std::string_view head, std::string_view rest) {
  if (head.empty()) return;
  MessageFramer pieces(kind, bodiless);
  const bool endsThere = pieces.feed(head.substr(0, head.size() - 1)) == head.size() - 1 && !pieces.headDone() &&
                         !pieces.failed() && pieces.feed(head.substr(head.size() - 1)) == 1 && pieces.headDone() &&
                         !pieces.failed();
  MessageFramer once(kind, bodiless);
  if (once.feedHead(head) != endsThere) std::abort();
  if (!endsThere) return;
  if (once.status() != pieces.status() || once.keepAlive() != pieces.keepAlive() || once.upgrade() != pieces.upgrade() ||
      once.bodyLength() != pieces.bodyLength() || once.complete() != pieces.complete())
    std::abort();
  if (once.feed(rest) != pieces.feed(rest) || once.complete() != pieces.complete() || once.failed() != pieces.failed())
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  // The first bytes choose the pieces; the rest is what a visitor or a local server sends.
  const std::size_t split = size > 0 ? static_cast<unsigned char>(input[0]) % 8 : 0;
  const std::string_view sizes = input.substr(size > 0 ? 1 : 0, std::min(split, size > 0 ? size - 1 : 0));
  const std::string_view bytes = input.substr(std::min(size, 1 + split));

  const std::size_t end = findHeadEnd(bytes);
  if (end != std::string_view::npos) {
    const std::string_view raw = bytes.substr(0, end);
    FramedHead framed = frameRequestHead(raw);
    if (framed.request.has_value() == !framed.error.empty()) std::abort();
    if (framed.request) {
      if (!framed.framing.headDone()) std::abort();
      // Framed as http_parser frames the head, whether or not it was the one that parsed it.
      MessageFramer parser;
      if (!parser.feedHead(raw) || parser.complete() != framed.framing.complete() ||
          parser.keepAlive() != framed.framing.keepAlive() || parser.upgrade() != framed.framing.upgrade() ||
          parser.bodyLength() != framed.framing.bodyLength())
        std::abort();
      // The rewritten head is as acceptable as the one that came, with the same fields but ours.
      const std::string rewritten = withForwardedFields(raw, {"203.0.113.7", "http", "app.localhost", true});
      const FramedHead again = frameRequestHead(rewritten);
      if (!again.request) std::abort();
      std::size_t forwarded = 0;
      for (const auto& [name, value] : again.request->fields)
        if (quillmoor::startsWithIgnoringCase(name, "X-Forwarded-")) ++forwarded;
      if (forwarded < 3) std::abort();
      frameInPieces(framed.framing, bytes.substr(end), sizes);
    }
  }
  if (end != std::string_view::npos) {
    framesAsInPieces(MessageFramer::Kind::response, split == 3, bytes.substr(0, end), bytes.substr(end));
    framesAsInPieces(MessageFramer::Kind::request, false, bytes.substr(0, end), bytes.substr(end));
  }
  MessageFramer response(MessageFramer::Kind::response, split == 3);
  frameInPieces(response, bytes, sizes);
  return 0;
}
