/*
 * Turns request ids and bodies into checksums and picks lines, header values and sizes out of
 * message heads. A receiver reads the sum header with headerValue and compares it with hex64 of
 * bodySum over what arrived. The parsing functions return empty values instead of throwing, and
 * headerValue returns a view that lives only as long as the head.
 */
#include "bench/soak/messages.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdio>
#include <cstring>

namespace soak {

std::string hex64(std::uint64_t v) {
  char text[17];
  std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(v));
  return text;
}

std::uint64_t bodySum(std::string_view id, std::string_view body) {
  // The length is part of the start value, so bodies that differ only in trailing zero bytes get
  // different sums although the tail is padded with zeros.
  std::uint64_t h = 0x243f6a8885a308d3ULL ^ body.size();
  auto mix = [&h](std::uint64_t w) {
    h ^= w;
    h *= 0x9e3779b97f4a7c15ULL;
    h ^= h >> 31;
  };
  for (unsigned char c : id) mix(c);
  std::size_t i = 0;
  // memcpy allows any alignment. Words are in the machine's byte order, so both ends need the same
  // one. A body of 20 bytes gives two words and a tail of 4 bytes.
  for (; i + 8 <= body.size(); i += 8) {
    std::uint64_t w;
    std::memcpy(&w, body.data() + i, 8);
    mix(w);
  }
  std::uint64_t tail = 0;
  std::memcpy(&tail, body.data() + i, body.size() - i);
  mix(tail + 1);
  return h;
}

bool equalNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

std::string_view headerValue(std::string_view head, std::string_view name) {
  // Starts at the first line break, so the request or status line is never taken for a header.
  std::size_t pos = head.find("\r\n");
  while (pos != std::string_view::npos && pos + 2 < head.size()) {
    const std::size_t start = pos + 2;
    const std::size_t end = head.find("\r\n", start);
    if (end == std::string_view::npos) break;
    const std::string_view line = head.substr(start, end - start);
    const std::size_t colon = line.find(':');
    if (colon != std::string_view::npos && equalNoCase(line.substr(0, colon), name)) {
      std::string_view value = line.substr(colon + 1);
      while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
      while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
      return value;
    }
    pos = end;
  }
  return {};
}

std::optional<std::size_t> parseSize(std::string_view text) {
  std::size_t v = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // "12a" stops before the end of the text, a sign or blank stops at once, and a number too large
  // sets ec. All of them give no value.
  if (ec != std::errc{} || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return v;
}

std::string firstLine(std::string_view bytes) {
  // Without a line break, find returns the largest size, and the minimum then falls back to 120.
  std::string line(bytes.substr(0, std::min(bytes.find("\r\n"), std::size_t{120})));
  for (char& c : line) {
    if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) >= 0x7f) c = '?';
  }
  return line;
}

}  // namespace soak
