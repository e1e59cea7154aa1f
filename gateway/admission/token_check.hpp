#pragma once
// An authtoken offered to the gateway, by a registering client or by a person signing in
// on the authorization page. Both count against the same allowance per source address,
// so neither is a free way to guess tokens.
#include <string>
#include <string_view>

#include "gateway/admission/limits.hpp"
#include "gateway/admission/secrets.hpp"
#include "gateway/observe/events.hpp"

namespace quillmoor::gateway {

enum class TokenCheck { accepted, refused, blocked };

// Owned by main for the whole run and shared by the control port and the authorization
// page; it owns the accepted tokens and the count of failures per address.
class TokenGate {
 public:
  TokenGate(TokenList tokens, Events& events) : tokens_(std::move(tokens)), events_(events) {}

  // True while `address` has used up its allowance of failed tokens.
  bool blocked(const std::string& address) { return failures_.blocked(address, AdmissionClock::now()); }

  // Checks `token` from `address` (`peer` and `what`, e.g. "registration", name it in the
  // log). A failure is counted and reported; the token itself never is.
  TokenCheck check(std::string_view token, const std::string& address, const std::string& peer,
                   std::string_view what);

  std::size_t size() const { return tokens_.size(); }

 private:
  TokenList tokens_;
  FailedTokens failures_;
  Events& events_;
};

}  // namespace quillmoor::gateway
