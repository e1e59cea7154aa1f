#pragma once
// The grammar of a Host header (and of the authority in an absolute URL): host [":" port],
// where host is a registered name or an IPv4 address, or an IPv6 literal in brackets.
// Its callers each hold a Host to a little more than this; see theirs.
#include <optional>
#include <string_view>

namespace quillmoor::gateway {

struct HostParts {
  std::string_view name;                 // "app.example.com", or "[::1]" with its brackets
  std::optional<std::string_view> port;  // the digits after the colon, "" for "host:"; nothing without a colon
};

// Splits a host into name and port, or nothing when it does not follow the grammar:
// - a name is letters, digits and "-._~" (URI grammar's unreserved set), at least one;
// - an IPv6 literal is "[", hex digits, ':' and '.', then "]" (an empty one, "[]", passes);
// - a port is digits only, any number of them, none included.
std::optional<HostParts> splitHost(std::string_view host);

}  // namespace quillmoor::gateway
