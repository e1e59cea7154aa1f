#include "gateway/public/redirect.hpp"

#include "common/text.hpp"
#include "gateway/http/host.hpp"

namespace quillmoor::gateway {
namespace {

// The host without its port: "app.example.com", or "[::1]" for an IPv6 literal. The
// grammar lets "[]" through, which names no host to send the browser to.
std::optional<std::string_view> hostWithoutPort(std::string_view host) {
  const auto parts = splitHost(host);
  if (!parts || parts->name == "[]") return std::nullopt;
  return parts->name;
}

// The path and query to keep: origin form as is, absolute form without its scheme and
// authority, "*" as "/".
std::optional<std::string_view> pathOfTarget(std::string_view target) {
  for (char c : target)
    if (static_cast<unsigned char>(c) <= 0x20 || static_cast<unsigned char>(c) >= 0x7F) return std::nullopt;
  if (target == "*") return "/";
  if (!target.empty() && target[0] == '/') return target;
  for (std::string_view scheme : {"http://", "https://"}) {
    // "HTTP://" and "http://" alike: the scheme is case-insensitive.
    if (startsWithIgnoringCase(target, scheme)) {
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
