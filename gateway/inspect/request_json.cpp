/*
 * Writes captured requests as JSON by appending to strings, without a JSON library. The summary
 * and the detail share `summaryMembers`, so a request has the same leading members in a list, in a
 * live event and on its own. Text goes through `jsonString`, which copes with bytes that are not
 * UTF-8, and bodies go through `base64`, which keeps them exact. The functions hold no state and
 * only read the entries during the call.
 */
#include "gateway/inspect/request_json.hpp"

#include <ctime>

namespace quillmoor::gateway {
namespace {

// Length of the valid UTF-8 sequence at the start of `text`, or 0 when it is not one.
std::size_t utf8Length(std::string_view text) {
  // Read as unsigned, because a plain char may be negative from 0x80 up and would fail the range
  // checks. `text` must not be empty, as the first byte is read at once.
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(0);
  std::size_t length = 0;
  std::uint32_t point = 0;
  if (lead < 0x80) return 1;
  // C0 and C1 could only start overlong forms, and F5 and above would exceed U+10FFFF, so none of
  // them is a lead. The mask keeps the lead's payload bits: E2 82 AC starts with 2 and ends as
  // 0x20AC.
  if (lead >= 0xC2 && lead <= 0xDF) length = 2, point = lead & 0x1F;
  else if (lead >= 0xE0 && lead <= 0xEF) length = 3, point = lead & 0x0F;
  else if (lead >= 0xF0 && lead <= 0xF4) length = 4, point = lead & 0x07;
  else return 0;
  // A sequence cut off by the end of the text is invalid too.
  if (text.size() < length) return 0;
  for (std::size_t i = 1; i < length; ++i) {
    if ((byte(i) & 0xC0) != 0x80) return 0;
    point = point << 6 | (byte(i) & 0x3F);
  }
  // Overlong forms, surrogates and points beyond U+10FFFF are not UTF-8.
  const std::uint32_t lowest[] = {0, 0, 0x80, 0x800, 0x10000};
  // `lowest` is indexed by length: E0 80 80 gives 0, below the 0x800 that three bytes must reach,
  // and ED A0 80 gives the surrogate 0xD800.
  if (point < lowest[length] || (point >= 0xD800 && point <= 0xDFFF) || point > 0x10FFFF) return 0;
  return length;
}

void appendEscapedByte(std::string& out, unsigned char c) {
  constexpr char hex[] = "0123456789abcdef";
  out += "\\u00";
  out += hex[c >> 4];
  out += hex[c & 0xF];
}

std::string optionalNumber(const std::optional<std::uint64_t>& number) {
  return number ? std::to_string(*number) : "null";
}

// An array of pairs rather than an object, so the order and repeated names such as Set-Cookie
// survive. A size above 1 means something already follows the opening bracket.
std::string headersJson(const HeaderLines& lines) {
  std::string out = "[";
  for (const auto& [name, value] : lines) {
    if (out.size() > 1) out += ",";
    out += "[" + jsonString(name) + "," + jsonString(value) + "]";
  }
  return out + "]";
}

// The summary's members without the closing brace, so the detail goes on from there.
std::string summaryMembers(const CapturedRequest& r) {
  std::string out = "{\"id\":" + std::to_string(r.id);
  out += ",\"tunnel\":" + jsonString(r.tunnel);
  out += ",\"method\":" + jsonString(r.method);
  out += ",\"host\":" + jsonString(r.host);
  out += ",\"path\":" + jsonString(r.target);
  out += ",\"status\":" + (r.status ? std::to_string(*r.status) : std::string("null"));
  out += ",\"startedAt\":" + jsonString(rfc3339(r.startedAt));
  out += ",\"durationMs\":";
  if (r.duration) {
    const long long micros = r.duration->count();
    // Adding 1000 and dropping the first digit keeps the leading zeros: 12045 microseconds leave
    // 45, then "1045", then "045", so the duration reads 12.045.
    const std::string fraction = std::to_string(1000 + micros % 1000).substr(1);
    out += std::to_string(micros / 1000) + "." + fraction;
  } else {
    out += "null";
  }
  out += ",\"requestBytes\":" + std::to_string(r.requestBytes);
  out += ",\"responseBytes\":" + std::to_string(r.responseBytes);
  out += ",\"visitor\":" + jsonString(r.visitor);
  out += ",\"replayOf\":" + optionalNumber(r.replayOf);
  return out;
}

}  // namespace

std::string jsonString(std::string_view text) {
  std::string out = "\"";
  out.reserve(text.size() + 2);
  while (!text.empty()) {
    const auto c = static_cast<unsigned char>(text.front());
    const std::size_t length = utf8Length(text);
    if (length == 0) {
      appendEscapedByte(out, c);
      text.remove_prefix(1);
      continue;
    }
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7F) appendEscapedByte(out, c);
        else out.append(text.substr(0, length));
    }
    text.remove_prefix(length);
  }
  return out + "\"";
}

std::string base64(std::string_view bytes) {
  constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  // Four characters for each group of three bytes begun: 4 bytes give 6 / 3 * 4 = 8.
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  // Without the step through unsigned char, a byte from 0x80 up could be sign-extended and
  // overwrite its neighbours in the group.
  const auto at = [&](std::size_t k) { return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[k])); };
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t group = at(i) << 16 | at(i + 1) << 8 | at(i + 2);
    for (int shift = 18; shift >= 0; shift -= 6) out += alphabet[(group >> shift) & 0x3F];
  }
  // One or two bytes left over are filled up with zero bits and padded to four characters: "M"
  // gives "TQ==" and "Ma" gives "TWE=".
  if (const std::size_t left = bytes.size() - i; left > 0) {
    const std::uint32_t group = at(i) << 16 | (left == 2 ? at(i + 1) << 8 : 0);
    out += alphabet[(group >> 18) & 0x3F];
    out += alphabet[(group >> 12) & 0x3F];
    out += left == 2 ? alphabet[(group >> 6) & 0x3F] : '=';
    out += '=';
  }
  return out;
}

std::string rfc3339(std::chrono::system_clock::time_point time) {
  using namespace std::chrono;
  const auto millis = duration_cast<milliseconds>(time.time_since_epoch()).count();
  // Times before 1970 do not occur; flooring keeps the arithmetic right if one did.
  const std::time_t seconds = static_cast<std::time_t>(millis >= 0 ? millis / 1000 : (millis - 999) / 1000);
  const long long fraction = millis - static_cast<long long>(seconds) * 1000;
  std::tm utc{};
  ::gmtime_r(&seconds, &utc);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &utc);
  return std::string(text) + "." + std::to_string(1000 + fraction).substr(1) + "Z";
}

std::string summaryJson(const CapturedRequest& request) { return summaryMembers(request) + "}"; }

// The bodies are only the captured part; the two cut flags tell a reader whether more was relayed
// than is shown.
std::string detailJson(const CapturedRequest& r) {
  std::string out = summaryMembers(r);
  out += ",\"requestHeaders\":" + headersJson(r.requestHeaders);
  out += ",\"responseHeaders\":" + headersJson(r.responseHeaders);
  out += ",\"requestBody\":\"" + base64(r.requestBody) + "\"";
  out += ",\"responseBody\":\"" + base64(r.responseBody) + "\"";
  out += std::string(",\"requestBodyCut\":") + (r.requestBodyCut ? "true" : "false");
  out += std::string(",\"responseBodyCut\":") + (r.responseBodyCut ? "true" : "false");
  return out + "}";
}

// Keeps the order given. The pointers must be non-null and stay valid during the call; an empty
// list gives an empty array.
std::string listJson(const std::vector<const CapturedRequest*>& requests) {
  std::string out = "{\"requests\":[";
  for (std::size_t i = 0; i < requests.size(); ++i) {
    if (i > 0) out += ",";
    out += summaryJson(*requests[i]);
  }
  return out + "]}";
}

std::string errorJson(std::string_view message) { return "{\"error\":" + jsonString(message) + "}"; }

}  // namespace quillmoor::gateway
