#pragma once
// The sign-in cookie of the authorization page: the browser keeps only a random sign-in id
// (the registry's) in an HttpOnly, SameSite=Strict cookie.
#include <string>
#include <string_view>
#include <vector>

namespace quillmoor::gateway {

inline constexpr std::string_view signInCookieName = "quillmoor_signin";

// Every value of cookie `name` in a Cookie header ("a=1; b=2"), in order: a browser sends
// two of one name where two paths or domains set one, and the first may be a stale one.
std::vector<std::string_view> cookieValues(std::string_view cookieHeader, std::string_view name);

// The Set-Cookie header line (with CRLF) that stores the sign-in id, or clears it when empty.
std::string signInCookieHeader(std::string_view id);

}  // namespace quillmoor::gateway
