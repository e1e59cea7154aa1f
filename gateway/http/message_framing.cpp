#include "gateway/http/message_framing.hpp"

#include <algorithm>

#include "common/text.hpp"
#include "gateway/http/request_head.hpp"

namespace quillmoor::gateway {
namespace {

MessageFramer& framerOf(http_parser* parser) { return *static_cast<MessageFramer*>(parser->data); }

}  // namespace

// The callbacks are the same for every framer: set up once.
const http_parser_settings& MessageFramer::settings() {
  static const http_parser_settings settings = [] {
    http_parser_settings made;
    http_parser_settings_init(&made);
    made.on_headers_complete = &MessageFramer::headersComplete;
    made.on_body = &MessageFramer::body;
    made.on_message_complete = &MessageFramer::messageComplete;
    made.on_chunk_header = &MessageFramer::chunkHeader;
    return made;
  }();
  return settings;
}

MessageFramer::MessageFramer(Kind kind, bool bodiless) : bodiless_(bodiless) {
  http_parser_init(&parser_, kind == Kind::request ? HTTP_REQUEST : HTTP_RESPONSE);
}

void MessageFramer::headWithoutBody() {
  headDone_ = true;
  complete_ = true;
  keepAlive_ = true;
  upgrade_ = false;
  bodyLength_.reset();
}

int MessageFramer::chunkHeader(http_parser* parser) {
  framerOf(parser).chunkLeft_ = parser->content_length;
  return 0;
}

int MessageFramer::headersComplete(http_parser* parser) {
  MessageFramer& self = framerOf(parser);
  self.headDone_ = true;
  // 1xx, 204 and 304 never have a body, whatever their head says; http_parser would read a
  // 304's Content-Length as one.
  const unsigned status = parser->status_code;
  if (parser->type == HTTP_RESPONSE && (status / 100 == 1 || status == 204 || status == 304)) self.bodiless_ = true;
  self.keepAlive_ = http_should_keep_alive(parser) != 0;
  self.upgrade_ = parser->upgrade != 0;
  const bool lengthFramed = (parser->flags & F_CONTENTLENGTH) && !(parser->flags & F_CHUNKED);
  if (lengthFramed && !self.bodiless_) self.bodyLength_ = parser->content_length;
  return self.bodiless_ ? 1 : 0;  // 1: the parser expects no body
}

int MessageFramer::body(http_parser* parser, const char* at, std::size_t length) {
  MessageFramer& self = framerOf(parser);
  if (parser->flags & F_CHUNKED) self.chunkLeft_ -= std::min<std::uint64_t>(self.chunkLeft_, length);
  self.runs_.push_back({at, at + length, (parser->flags & F_CHUNKED) && self.chunkLeft_ == 0});
  return 0;
}

int MessageFramer::messageComplete(http_parser* parser) {
  framerOf(parser).complete_ = true;
  // Paused, the parser returns right behind the message's last byte: what follows belongs
  // to the next message (or, after an upgrade, to another protocol).
  http_parser_pause(parser, 1);
  return 0;
}

void MessageFramer::check() {
  const auto code = static_cast<http_errno>(parser_.http_errno);
  if (code != HPE_OK && code != HPE_PAUSED && error_.empty()) error_ = http_errno_description(code);
}

// Between the chunks' data every line ends in CRLF, with no CR or LF alone, and a chunk's
// data is followed by CRLF at once: where a lenient parser and a strict server could part.
bool MessageFramer::chunkLinesStrict(std::string_view used) {
  const char* at = used.data();
  const char* end = used.data() + used.size();
  auto run = runs_.begin();
  while (at < end) {
    if (run != runs_.end() && at == run->begin) {
      at = run->end;
      if (run->endsChunk) lineEndDue_ = 2;
      ++run;
      continue;
    }
    const char c = *at++;
    if (lineEndDue_ > 0 && c != (lineEndDue_ == 2 ? '\r' : '\n')) return false;
    if (lineEndDue_ > 0) --lineEndDue_;
    if (c == '\0' || (afterCr_ && c != '\n') || (!afterCr_ && c == '\n')) return false;
    afterCr_ = c == '\r';
  }
  return true;
}

std::size_t MessageFramer::feed(std::string_view bytes) {
  // Body bytes are told to onBody only once the whole call has been checked, so that bytes of
  // a message refused for its framing are never reported as its body.
  told_.clear();
  const std::size_t used = take(bytes);
  if (!failed() && onBody)
    for (const DataRun& run : told_) onBody(std::string_view(run.begin, static_cast<std::size_t>(run.end - run.begin)));
  told_.clear();
  return used;
}

bool MessageFramer::feedHead(std::string_view head) {
  // Its end is known, so the parser takes it without looking for it byte by byte. It must end
  // the head at its last byte, not before (taking the rest of it for a body, as it may after a
  // carriage return alone): fed all but that byte, it has not ended the head.
  if (headDone_ || head.empty()) return false;
  told_.clear();
  const std::size_t most = feedBody(head.substr(0, head.size() - 1));
  const bool endsThere = most == head.size() - 1 && !headDone_ && !failed() && feedBody(head.substr(most)) == 1;
  if (!endsThere && !failed()) error_ = "the head does not end at its blank line";
  return endsThere && headDone_ && !failed();
}

std::size_t MessageFramer::take(std::string_view bytes) {
  if (complete_ || failed() || bytes.empty()) return 0;
  if (!headDone_) {
    // The head apart from the body, so that the body's framing is checked from its first byte.
    // Callers feed the head whole; a head split over calls is fed byte by byte.
    const std::size_t end = findHeadEnd(bytes);
    const std::size_t step = end != std::string_view::npos ? end : 1;
    std::size_t used = 0;
    while (used < bytes.size() && !headDone_ && !failed()) {
      const std::size_t took = feedBody(bytes.substr(used, std::min(step, bytes.size() - used)));
      used += took;
      if (took == 0) break;
    }
    const std::size_t total = used + (headDone_ && !failed() ? take(bytes.substr(used)) : 0);
    return failed() ? 0 : total;
  }
  return feedBody(bytes);
}

std::size_t MessageFramer::feedBody(std::string_view bytes) {
  if (complete_ || failed() || bytes.empty()) return 0;
  parser_.data = this;  // the framer may have moved since the last call
  const bool inBody = headDone_;
  runs_.clear();
  const std::size_t used = http_parser_execute(&parser_, &settings(), bytes.data(), bytes.size());
  check();
  if (!failed() && inBody && (parser_.flags & F_CHUNKED) && !chunkLinesStrict(bytes.substr(0, used)))
    error_ = "a chunk's framing is malformed";
  if (failed()) complete_ = false;
  if (!failed()) told_.insert(told_.end(), runs_.begin(), runs_.end());
  // An upgrade returns right behind the head even where no pause was asked for.
  if (!failed() && parser_.upgrade && headDone_) complete_ = true;
  return failed() ? 0 : used;
}

void MessageFramer::feedEnd() {
  if (complete_ || failed()) return;
  parser_.data = this;
  http_parser_execute(&parser_, &settings(), nullptr, 0);
  check();
  if (!complete_ && error_.empty()) error_ = "the connection ended within the message";
}

std::vector<std::pair<std::string, std::string>> headFields(std::string_view head) {
  std::vector<std::pair<std::string, std::string>> fields;
  bool first = true;
  while (!head.empty()) {
    const std::size_t feed = head.find('\n');
    std::string_view line = head.substr(0, feed);
    head = feed == std::string_view::npos ? std::string_view{} : head.substr(feed + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (std::exchange(first, false)) continue;
    if (line.empty()) break;
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    fields.emplace_back(std::string(line.substr(0, colon)), std::string(trimWhitespace(line.substr(colon + 1))));
  }
  return fields;
}

std::string statusReason(std::string_view head) {
  std::string_view line = head.substr(0, head.find('\n'));
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  const std::size_t first = line.find(' ');
  const std::size_t second = first == std::string_view::npos ? first : line.find(' ', first + 1);
  return second == std::string_view::npos ? std::string() : std::string(line.substr(second + 1));
}

}  // namespace quillmoor::gateway
