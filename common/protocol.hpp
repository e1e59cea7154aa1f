#pragma once
// The tunnel's wire protocol: every line that crosses a control or data connection,
// composed and recognised here for the client and the gateway alike. Pure text, no sockets.
//
// Each format function returns the whole line as sent, line feed included. Each parse
// function takes a line as read (line ending and surrounding white space allowed; it trims
// first) and returns nothing when the line is not of its kind. A keyword is matched exactly,
// case-sensitively, together with the single blank behind it; the value is the rest of the
// trimmed line, unchanged, blanks included.
#include <optional>
#include <string>
#include <string_view>

namespace quillmoor::protocol {

// Client to gateway, on the control connection: "REGISTER <subdomain>[ token=<token>]".
// The token part is sent only for a non-empty token.
std::string formatRegister(std::string_view subdomain, std::string_view token);

struct RegisterRequest {
  std::string subdomain;  // as requested; "random" asks for a generated one
  std::optional<std::string> token;
};
// "REGISTER" alone asks for the empty name. The token starts at the first " token=",
// since a token may hold blanks and a name may not.
std::optional<RegisterRequest> parseRegister(std::string_view line);

// Gateway to client: the first reply when the browser must authorize the tunnel.
std::string formatPendingAuth(std::string_view sessionId);
std::optional<std::string_view> parsePendingAuth(std::string_view line);

// Gateway to client: the tunnel is registered under this subdomain.
std::string formatSuccess(std::string_view subdomain);
std::optional<std::string_view> parseSuccess(std::string_view line);

// Gateway to client: the registration is refused. The client takes any reply that is not
// a SUCCESS as a refusal; the gateway words each of its own as "ERROR <reason>".
std::string formatError(std::string_view reason);
std::optional<std::string_view> parseError(std::string_view line);

// Gateway to client: a public request stream waits under this stream id.
std::string formatOpen(std::string_view streamId);
std::optional<std::string_view> parseOpen(std::string_view line);

// Client to gateway, the greeting of a data connection: "DATA <stream id>".
std::string formatData(std::string_view streamId);
// The gateway takes "DATA" alone as a data connection too, for the empty id.
std::optional<std::string_view> parseData(std::string_view line);

}  // namespace quillmoor::protocol
