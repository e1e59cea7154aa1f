#pragma once
// An authtoken offered to the gateway, by a registering client or by a person signing in
// on the authorization page. Both count against the same allowance per source address,
// so neither is a free way to guess tokens.
#include <string>
#include <string_view>

namespace quillmoor::gateway {

struct Gateway;

enum class TokenCheck { accepted, refused, blocked };

// True while `address` has used up its allowance of failed tokens.
bool tokensBlocked(Gateway& gateway, const std::string& address);

// Checks `token` from `address` (`peer` and `what`, e.g. "registration", name it in the
// log). A failure is counted; failures are logged as one line per address a minute, and
// the token itself never.
TokenCheck checkToken(Gateway& gateway, std::string_view token, const std::string& address, std::string_view peer,
                      std::string_view what);

}  // namespace quillmoor::gateway
