#pragma once
// Who may use the inspector: a request must name the inspector itself in its Host (so a
// page elsewhere cannot reach it through DNS rebinding), carry the token when there is
// one, and, to change anything, come from the inspector's own page. Pure checks, so tests
// try every case without a socket.
#include <cstdint>
#include <string>
#include <string_view>

#include "gateway/http/request_head.hpp"

namespace quillmoor::gateway {

inline constexpr std::string_view inspectCookieName = "quillmoor_inspect";

// Made once at start; the inspector owns it. The token is compared, never shown or logged.
struct InspectorAccess {
  std::string address;    // as bound: "127.0.0.1", "::1", "0.0.0.0"
  std::uint16_t port = 0; // as bound
  std::string token;      // empty: none needed (the address is then a loopback one)
  std::string cookie;     // random; the cookie's value once the token was given on the login form
  std::string csrfToken;  // random; the page sends it back with every change
};

// The Host names the inspector: its address and port as bound, or localhost with the port.
// Bound to every address (0.0.0.0, ::), any IP literal with the port does, as only a DNS
// name can be rebound.
bool hostAllowed(const InspectorAccess& access, std::string_view host);

// What a request shows to get in, every candidate compared in constant time: `open` when no
// token is set; else the login form's cookie (`signedIn`), the token as `Authorization: Bearer
// TOKEN`, only wrong Bearer tokens (what a guesser sends), or none of these. A wrong cookie
// counts as none: it is a stale sign-in (from before a restart), as a random cookie is no guess.
enum class Credential { open, signedIn, token, wrongToken, none };
Credential credentialOf(const InspectorAccess& access, const RequestHead& request);

// A change comes from the inspector's own page: one Origin, http:// and the request's own
// Host, and the CSRF token in X-CSRF-Token.
bool fromOwnPage(const InspectorAccess& access, const RequestHead& request, std::string_view host);

// The Set-Cookie line (with CRLF) a successful login sends.
std::string loginCookieHeader(const InspectorAccess& access);

}  // namespace quillmoor::gateway
