#include "gateway/http/framing_rules.hpp"

#include <array>
#include <optional>

#include "common/text.hpp"

namespace quillmoor::gateway {
namespace {

// What the Transfer-Encoding lines list, over every line, in order: the codings' count,
// how many are chunked, and whether the last is.
struct TransferCodings {
  bool present = false;  // a Transfer-Encoding line, even an empty one
  std::size_t count = 0;
  std::size_t chunked = 0;
  bool lastChunked = false;

  void add(std::string_view value) {
    present = true;
    while (!value.empty()) {
      const std::size_t comma = value.find(',');
      const std::string_view coding = trimWhitespace(value.substr(0, comma));
      if (!coding.empty()) {
        lastChunked = equalsIgnoringCase(coding, "chunked");
        chunked += lastChunked;
        ++count;
      }
      value = comma == std::string_view::npos ? std::string_view{} : value.substr(comma + 1);
    }
  }
};

constexpr std::array<std::string_view, 3> forwardedNames{"X-Forwarded-For", "X-Forwarded-Proto", "X-Forwarded-Host"};

std::string_view fieldName(std::string_view line) {
  const std::size_t colon = line.find(':');
  return colon == std::string_view::npos ? std::string_view{} : line.substr(0, colon);
}

// Longer heads go to http_parser whatever they hold: well inside its own limit on a head.
constexpr std::size_t maxPlainHead = 8 * 1024;

// An HTTP/1.1 GET or HEAD whose fields say nothing of a body, of the connection's end or of
// an upgrade: the request is its head, and the connection stays open after it. Parsers agree
// on such a head (the tests hold http_parser to it), so it is framed without a second parse;
// most requests are of this kind. A field whose name merely begins with a framing field's
// goes to http_parser too, which takes "Transfer-Encoding-X" for a Transfer-Encoding.
bool plainBodiless(const RequestHead& head, std::string_view raw) {
  if (raw.size() >= maxPlainHead || head.version != "HTTP/1.1" || (head.method != "GET" && head.method != "HEAD"))
    return false;
  if (head.target.empty() || head.target.front() != '/') return false;
  for (const auto& [name, value] : head.fields) {
    if (equalsIgnoringCase(name, "Connection")) {
      if (!equalsIgnoringCase(value, "keep-alive")) return false;
    } else if (startsWithIgnoringCase(name, "Content-Length") || startsWithIgnoringCase(name, "Transfer-Encoding") ||
               startsWithIgnoringCase(name, "Upgrade") || startsWithIgnoringCase(name, "Connection") ||
               startsWithIgnoringCase(name, "Proxy-Connection")) {
      return false;
    }
  }
  return true;
}

}  // namespace

std::string ambiguousFraming(const RequestHead& head, std::string_view raw) {
  if (raw.find('\0') != std::string_view::npos) return "the request head holds a NUL byte";
  for (std::size_t cr = raw.find('\r'); cr != std::string_view::npos; cr = raw.find('\r', cr + 1))
    if (cr + 1 == raw.size() || raw[cr + 1] != '\n') return "the request head holds a carriage return without a line feed";

  // One pass over the fields: every request relayed passes here.
  std::optional<std::string_view> length;
  bool lengthsDiffer = false;
  TransferCodings codings;
  for (const auto& [name, value] : head.fields) {
    if (equalsIgnoringCase(name, "Content-Length")) {
      if (!length) length = value;
      lengthsDiffer = lengthsDiffer || value != *length || value.find(',') != std::string_view::npos;
    } else if (equalsIgnoringCase(name, "Transfer-Encoding")) {
      codings.add(value);
    }
  }
  if (length && codings.present) return "the request has both Content-Length and Transfer-Encoding";
  if (lengthsDiffer) return "the request has different Content-Lengths";
  if (codings.present && (codings.count == 0 || !codings.lastChunked || codings.chunked != 1))
    return "the request's Transfer-Encoding does not end in chunked";
  return {};
}

FramedHead frameRequestHead(std::string_view raw) {
  FramedHead framed;
  HeadParse parsed = parseRequestHead(raw);
  if (!parsed.head) {
    framed.error = std::move(parsed.error);
    return framed;
  }
  framed.error = ambiguousFraming(*parsed.head, raw);
  if (!framed.error.empty()) return framed;
  if (plainBodiless(*parsed.head, raw)) {
    framed.framing.headWithoutBody();
  } else if (!framed.framing.feedHead(raw)) {
    // The parser that frames the body must read the head as ending where we found its end.
    framed.error = framed.framing.failed() ? framed.framing.error() : "the head does not end at its blank line";
    return framed;
  }
  framed.request = std::move(parsed.head);
  return framed;
}

std::string withForwardedFields(std::string_view raw, const ForwardedFields& fields) {
  std::string out;
  out.reserve(raw.size() + 96 + fields.visitor.size() + fields.host.size());
  std::string chain;
  bool first = true;
  while (!raw.empty()) {
    const std::size_t feed = raw.find('\n');
    const std::string_view line = raw.substr(0, feed == std::string_view::npos ? raw.size() : feed + 1);
    raw.remove_prefix(line.size());
    const bool blank = line == "\r\n" || line == "\n";
    if (blank) {
      if (!chain.empty()) chain += ", ";
      chain += fields.visitor;
      out.append("X-Forwarded-For: ").append(chain).append("\r\n");
      out.append("X-Forwarded-Proto: ").append(fields.proto).append("\r\n");
      out.append("X-Forwarded-Host: ").append(fields.host).append("\r\n");
      out += line;
      out += raw;  // nothing follows a head's blank line but what the caller passed on
      return out;
    }
    if (!first) {
      const std::string_view name = fieldName(line);
      bool ours = false;
      for (std::string_view forwarded : forwardedNames) ours = ours || equalsIgnoringCase(name, forwarded);
      if (ours) {
        if (fields.extendChain && equalsIgnoringCase(name, forwardedNames[0])) {
          const std::string_view value = trimWhitespace(line.substr(name.size() + 1));
          if (!value.empty()) chain += (chain.empty() ? "" : ", ") + std::string(value);
        }
        continue;
      }
    }
    first = false;
    out += line;
  }
  return out;  // no blank line: not a whole head, left as it came
}

}  // namespace quillmoor::gateway
