#pragma once
// The sign-in cookie of the authorization page: the browser keeps only a random sign-in id
// (the registry's) in an HttpOnly, SameSite=Strict cookie.
#include <optional>
#include <string>
#include <string_view>

namespace quillmoor::gateway {

inline constexpr std::string_view signInCookieName = "quillmoor_signin";

// The value of cookie `name` in a Cookie header ("a=1; b=2"), if present.
std::optional<std::string_view> cookieValue(std::string_view cookieHeader, std::string_view name);

// The Set-Cookie header line (with CRLF) that stores the sign-in id, or clears it when empty.
std::string signInCookieHeader(std::string_view id);

}  // namespace quillmoor::gateway
