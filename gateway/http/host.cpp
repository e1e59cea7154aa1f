/*
 * Splits a Host value by its first byte, a bracket or not, then reads what follows the name as the
 * port; the parts are views into the caller's string and must not outlive it.
 */
#include "gateway/http/host.hpp"

#include <algorithm>

#include "common/text.hpp"

namespace quillmoor::gateway {
namespace {

bool isNameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

bool isIpLiteralChar(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == ':' || c == '.';
}

}  // namespace

std::optional<HostParts> splitHost(std::string_view host) {
  HostParts parts;
  std::string_view rest;  // what follows the name: "" or ":" and the port
  if (!host.empty() && host.front() == '[') {
    const std::size_t close = host.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    parts.name = host.substr(0, close + 1);
    // For "[::1]" close is 4, so "::1" is checked, by its characters alone: "[:::]" passes as
    // well.
    if (!std::ranges::all_of(parts.name.substr(1, close - 1), isIpLiteralChar)) return std::nullopt;
    rest = host.substr(close + 1);
  } else {
    // A colon cannot stand in a name, so the first one starts the port.
    const std::size_t colon = host.find(':');
    parts.name = host.substr(0, colon);
    if (parts.name.empty() || !std::ranges::all_of(parts.name, isNameChar)) return std::nullopt;
    rest = host.substr(parts.name.size());
  }
  if (rest.empty()) return parts;
  if (rest.front() != ':') return std::nullopt;
  parts.port = rest.substr(1);
  // No range is checked, so "99999" passes; a caller that needs a usable port must convert and
  // bound it.
  if (!parts.port->empty() && !isDecimal(*parts.port)) return std::nullopt;
  return parts;
}

}  // namespace quillmoor::gateway
