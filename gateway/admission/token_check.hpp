#pragma once
// An authtoken offered to the gateway, by a registering client or by a person signing in
// on the authorization page. Each use has its own allowance of failures per source
// address: a page that anyone's browser can be made to post to (a rebinding name) must not
// lock a developer's registrations out, nor failed registrations a token holder's sign-in.
#include <chrono>
#include <string>
#include <string_view>

#include "gateway/admission/limits.hpp"
#include "gateway/admission/secrets.hpp"
#include "gateway/observe/events.hpp"

namespace quillmoor::gateway {

enum class TokenCheck { accepted, refused, blocked };
enum class TokenUse { registration, signIn };

// Owned by main for the whole run and shared by the control port and the authorization
// page; it owns the accepted tokens and the count of failures per address.
class TokenGate {
 public:
  TokenGate(TokenList tokens, Events& events) : tokens_(std::move(tokens)), events_(events) {}

  // True while `address` has used up its allowance of failed tokens for `use`.
  bool blocked(TokenUse use, const std::string& address) { return failures(use).blocked(address, AdmissionClock::now()); }
  // How long `address` must still wait for `use`, in whole seconds and at least one while it
  // must (what a Retry-After says); zero when it may try now.
  std::chrono::seconds waitLeft(TokenUse use, const std::string& address);

  // Checks `token` from `address` (`peer` names it in the log). A failure is counted and
  // reported; the token itself never is.
  TokenCheck check(TokenUse use, std::string_view token, const std::string& address, const std::string& peer);

  std::size_t size() const { return tokens_.size(); }

 private:
  FailedTokens& failures(TokenUse use) { return use == TokenUse::registration ? registrations_ : signIns_; }

  TokenList tokens_;
  FailedTokens registrations_, signIns_;
  Events& events_;
};

}  // namespace quillmoor::gateway
