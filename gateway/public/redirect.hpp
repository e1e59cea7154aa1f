#pragma once
// The plain HTTP port's answer under --http-redirect: the same host and target, on HTTPS.
// Pure, so tests check the exact bytes.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quillmoor::gateway {

// "https://app.example.com:8443/path?q", the port left out when it is 443. `host` is the
// request's Host (its own port, if any, is replaced); `target` its request target, in
// origin form, absolute form or "*". Nothing when either could not stand in a Location
// (the caller answers 400 then).
std::optional<std::string> httpsLocation(std::string_view host, std::string_view target, std::uint16_t httpsPort);

// "HTTP/1.1 308 Permanent Redirect" with that Location and no body; the connection closes.
std::optional<std::string> httpsRedirectResponse(std::string_view host, std::string_view target,
                                                 std::uint16_t httpsPort);

}  // namespace quillmoor::gateway
