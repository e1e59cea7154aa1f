#include "common/text.hpp"

#include <algorithm>
#include <cstdint>

namespace quillmoor {
namespace {

// One decoded UTF-8 sequence: its code point and its length in bytes, or
// length 1 and valid false for a byte that does not start a valid sequence.
struct Rune {
  char32_t codePoint;
  std::size_t length;
  bool valid;
};

Rune decodeFirst(std::string_view s) {
  auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(s[i]); };
  const std::uint8_t b0 = byte(0);
  if (b0 < 0x80) return {b0, 1, true};
  std::size_t len;
  char32_t cp;
  char32_t min;
  if ((b0 & 0xE0) == 0xC0) { len = 2; cp = b0 & 0x1F; min = 0x80; }
  else if ((b0 & 0xF0) == 0xE0) { len = 3; cp = b0 & 0x0F; min = 0x800; }
  else if ((b0 & 0xF8) == 0xF0) { len = 4; cp = b0 & 0x07; min = 0x10000; }
  else return {0, 1, false};
  if (s.size() < len) return {0, 1, false};
  for (std::size_t i = 1; i < len; ++i) {
    if ((byte(i) & 0xC0) != 0x80) return {0, 1, false};
    cp = (cp << 6) | (byte(i) & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return {0, 1, false};
  return {cp, len, true};
}

// The last sequence of s, found by stepping back over at most three continuation bytes.
Rune decodeLast(std::string_view s) {
  const std::size_t end = s.size();
  const std::size_t lowest = end >= 4 ? end - 4 : 0;
  for (std::size_t start = end - 1;; --start) {
    if ((static_cast<std::uint8_t>(s[start]) & 0xC0) != 0x80) {
      Rune r = decodeFirst(s.substr(start));
      if (r.valid && start + r.length == end) return r;
      break;
    }
    if (start == lowest) break;
  }
  return {0, 1, false};
}

char lowerAsciiChar(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool isSpace(char32_t c) {
  switch (c) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20:
    case 0x85: case 0xA0: case 0x1680:
    case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

}  // namespace

std::string_view trimWhitespace(std::string_view text) {
  while (!text.empty()) {
    Rune r = decodeFirst(text);
    if (!r.valid || !isSpace(r.codePoint)) break;
    text.remove_prefix(r.length);
  }
  while (!text.empty()) {
    Rune r = decodeLast(text);
    if (!r.valid || !isSpace(r.codePoint)) break;
    text.remove_suffix(r.length);
  }
  return text;
}

std::vector<std::string_view> splitBlanks(std::string_view text) {
  std::vector<std::string_view> fields;
  for (;;) {
    const auto blank = text.find(' ');
    fields.push_back(text.substr(0, blank));
    if (blank == std::string_view::npos) return fields;
    text.remove_prefix(blank + 1);
  }
}

bool startsWith(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, {}, lowerAsciiChar, lowerAsciiChar);
}

bool startsWithIgnoringCase(std::string_view text, std::string_view prefix) {
  return equalsIgnoringCase(text.substr(0, prefix.size()), prefix);
}

std::string lowerAscii(std::string_view text) {
  std::string lowered(text);
  for (char& c : lowered) c = lowerAsciiChar(c);
  return lowered;
}

bool isDecimal(std::string_view text) {
  return !text.empty() && std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; });
}

std::optional<std::uint64_t> parseDecimal(std::string_view digits, std::size_t maxDigits) {
  // 19 digits stay below 2^64; a twentieth could overflow.
  if (digits.size() > std::min<std::size_t>(maxDigits, 19) || !isDecimal(digits)) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : digits) value = value * 10 + static_cast<std::uint64_t>(c - '0');
  return value;
}

std::size_t countCodePoints(std::string_view text) {
  std::size_t count = 0;
  while (!text.empty()) {
    text.remove_prefix(decodeFirst(text).length);
    ++count;
  }
  return count;
}

std::string padRight(std::string_view text, std::size_t width) {
  std::string padded(text);
  const std::size_t count = countCodePoints(text);
  if (count < width) padded.append(width - count, ' ');
  return padded;
}

std::string escapeControls(std::string_view text) {
  // Most text is printable ASCII, which passes as it is.
  if (std::all_of(text.begin(), text.end(), [](char c) { return (c >= 0x20 && c < 0x7F) || c == '\t'; }))
    return std::string(text);
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size());
  auto escape = [&](const char* prefix, unsigned code, int digits) {
    out += prefix;
    for (int shift = 4 * (digits - 1); shift >= 0; shift -= 4) out += hex[(code >> shift) & 0xF];
  };
  while (!text.empty()) {
    const Rune r = decodeFirst(text);
    const char32_t c = r.codePoint;
    if (!r.valid) {
      // A lone byte such as 0x9B is the 8-bit CSI to a terminal that honours 8-bit controls.
      escape("\\x", static_cast<std::uint8_t>(text.front()), 2);
    } else if ((c < 0x20 && c != '\t') || (c >= 0x7F && c <= 0x9F)) {
      escape("\\x", static_cast<unsigned>(c), 2);
    } else if ((c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069) || c == 0x200E || c == 0x200F ||
               c == 0x061C || c == 0x2028 || c == 0x2029) {
      // Direction overrides, isolates and marks can make a path display reversed; the line
      // and paragraph separators break a line in many viewers, so one line could pose as two.
      escape("\\u", static_cast<unsigned>(c), 4);
    } else {
      out.append(text.substr(0, r.length));
    }
    text.remove_prefix(r.length);
  }
  return out;
}

}  // namespace quillmoor
