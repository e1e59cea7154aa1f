/*
 * Decides from a parsed request whether it may use the inspector, without changing anything or
 * keeping state. The three checks are separate and the caller must combine them: the Host check
 * for every request, the credential check for what it shows, and the own-page check for changes.
 * They compare against the address, port and random values in InspectorAccess, so these must be
 * filled in first.
 */
#include "gateway/inspect/access.hpp"

#include <asio/ip/address.hpp>

#include "common/text.hpp"
#include "gateway/admission/secrets.hpp"

namespace quillmoor::gateway {
namespace {

// The value of cookie `name` in a Cookie header ("a=1; b=2").
std::string_view cookieIn(std::string_view header, std::string_view name) {
  while (!header.empty()) {
    const std::size_t end = std::min(header.find(';'), header.size());
    std::string_view pair = trimWhitespace(header.substr(0, end));
    header.remove_prefix(std::min(end + 1, header.size()));
    // The "=" must follow the name at once, so a longer cookie name that merely begins with this
    // one does not match. The first match wins.
    if (pair.size() > name.size() && pair.starts_with(name) && pair[name.size()] == '=')
      return pair.substr(name.size() + 1);
  }
  return {};
}

// An IPv6 address needs brackets to keep its colons apart from the port's: "::1" with 4040 gives
// "[::1]:4040".
std::string withPort(std::string_view address, std::uint16_t port) {
  const bool v6 = address.find(':') != std::string_view::npos;
  return (v6 ? "[" + std::string(address) + "]" : std::string(address)) + ":" + std::to_string(port);
}

}  // namespace

bool hostAllowed(const InspectorAccess& access, std::string_view host) {
  // The colon is part of the suffix, so port 80 does not match a Host ending in ":8080".
  const std::string port = ":" + std::to_string(access.port);
  if (!host.ends_with(port)) return false;
  const std::string_view name = host.substr(0, host.size() - port.size());
  if (equalsIgnoringCase(name, "localhost")) return true;
  if (equalsIgnoringCase(host, withPort(access.address, access.port))) return true;
  asio::error_code ec;
  const auto bound = asio::ip::make_address(access.address, ec);
  // Only a listener bound to every address goes on to accept other IP literals; for a specific
  // address the comparisons above were the last word.
  if (ec || !bound.is_unspecified()) return false;
  std::string literal(name);
  // make_address takes an IPv6 address without brackets, so they come off first. A DNS name fails
  // to parse and is refused.
  if (literal.size() >= 2 && literal.front() == '[' && literal.back() == ']') literal = literal.substr(1, literal.size() - 2);
  asio::ip::make_address(literal, ec);
  return !ec;
}

Credential credentialOf(const InspectorAccess& access, const RequestHead& request) {
  // With no token set nothing is compared, so whatever the request carries is ignored.
  if (access.token.empty()) return Credential::open;
  bool bearer = false, rightToken = false, signedIn = false;
  // Every candidate is compared, so the time taken tells nothing of which one matched.
  for (const std::string_view value : fieldValues(request, "Authorization")) {
    if (!startsWithIgnoringCase(value, "Bearer ")) continue;
    bearer = true;
    if (constantTimeEquals(access.token, trimWhitespace(value.substr(7)))) rightToken = true;
  }
  for (const std::string_view value : fieldValues(request, "Cookie")) {
    const std::string_view cookie = cookieIn(value, inspectCookieName);
    if (!cookie.empty() && constantTimeEquals(access.cookie, cookie)) signedIn = true;
  }
  // The cookie comes first, so a signed-in browser passes even beside a wrong Bearer token. A
  // right token likewise outweighs a wrong one in another header.
  if (signedIn) return Credential::signedIn;
  if (rightToken) return Credential::token;
  return bearer ? Credential::wrongToken : Credential::none;
}

bool fromOwnPage(const InspectorAccess& access, const RequestHead& request, std::string_view host) {
  const auto origins = fieldValues(request, "Origin");
  // A missing Origin is refused as much as a foreign or repeated one, and `host` must be the Host
  // as the request sent it.
  if (origins.size() != 1 || origins[0] != "http://" + std::string(host)) return false;
  const auto tokens = fieldValues(request, "X-CSRF-Token");
  return tokens.size() == 1 && constantTimeEquals(access.csrfToken, tokens[0]);
}

std::string loginCookieHeader(const InspectorAccess& access) {
  // HttpOnly keeps page scripts from reading the cookie, and SameSite=Strict keeps browsers from
  // sending it with requests that other sites start.
  return "Set-Cookie: " + std::string(inspectCookieName) + "=" + access.cookie + "; Path=/; HttpOnly; SameSite=Strict\r\n";
}

}  // namespace quillmoor::gateway
