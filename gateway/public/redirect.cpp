#include "gateway/public/redirect.hpp"

namespace quillmoor::gateway {
namespace {

// "HTTP://" and "http://" alike: the scheme is case-insensitive.
bool startsWithScheme(std::string_view text, std::string_view scheme) {
  if (text.size() < scheme.size()) return false;
  for (std::size_t i = 0; i < scheme.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != scheme[i]) return false;
  }
  return true;
}

bool isHostNameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

bool isHexOrColonOrDot(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == ':' || c == '.';
}

// The host without its port: "app.example.com", or "[::1]" for an IPv6 literal.
std::optional<std::string_view> hostWithoutPort(std::string_view host) {
  std::string_view name, port;
  if (!host.empty() && host[0] == '[') {
    const std::size_t close = host.find(']');
    if (close == std::string_view::npos || close == 1) return std::nullopt;
    name = host.substr(0, close + 1);
    for (char c : name.substr(1, name.size() - 2))
      if (!isHexOrColonOrDot(c)) return std::nullopt;
    port = host.substr(close + 1);
    if (!port.empty() && port[0] != ':') return std::nullopt;
  } else {
    const std::size_t colon = host.find(':');
    name = host.substr(0, colon);
    port = colon == std::string_view::npos ? std::string_view{} : host.substr(colon);
    if (name.empty()) return std::nullopt;
    for (char c : name)
      if (!isHostNameChar(c)) return std::nullopt;
  }
  for (char c : port.substr(port.empty() ? 0 : 1))
    if (c < '0' || c > '9') return std::nullopt;
  return name;
}

// The path and query to keep: origin form as is, absolute form without its scheme and
// authority, "*" as "/".
std::optional<std::string_view> pathOfTarget(std::string_view target) {
  for (char c : target)
    if (static_cast<unsigned char>(c) <= 0x20 || static_cast<unsigned char>(c) >= 0x7F) return std::nullopt;
  if (target == "*") return "/";
  if (!target.empty() && target[0] == '/') return target;
  for (std::string_view scheme : {"http://", "https://"}) {
    if (startsWithScheme(target, scheme)) {
      const std::string_view rest = target.substr(scheme.size());
      const std::size_t path = rest.find_first_of("/?");
      if (path == std::string_view::npos) return "/";
      if (rest[path] == '?') return std::nullopt;  // "http://host?q" has no path to keep the query on
      return rest.substr(path);
    }
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> httpsLocation(std::string_view host, std::string_view target, std::uint16_t httpsPort) {
  const auto name = hostWithoutPort(host);
  const auto path = pathOfTarget(target);
  if (!name || !path) return std::nullopt;
  std::string location = "https://" + std::string(*name);
  if (httpsPort != 443) location += ":" + std::to_string(httpsPort);
  return location + std::string(*path);
}

std::optional<std::string> httpsRedirectResponse(std::string_view host, std::string_view target,
                                                 std::uint16_t httpsPort) {
  const auto location = httpsLocation(host, target, httpsPort);
  if (!location) return std::nullopt;
  return "HTTP/1.1 308 Permanent Redirect\r\n"
         "Location: " + *location + "\r\n"
         "Content-Length: 0\r\n"
         "Connection: close\r\n"
         "\r\n";
}

}  // namespace quillmoor::gateway
