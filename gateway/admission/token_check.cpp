/*
 * Checks offered tokens against the accepted list and limits how often an address may fail. check
 * asks the failure count of the given use first, then the token list, and records and reports a
 * failure; waitLeft tells how long a block still lasts.
 */
#include "gateway/admission/token_check.hpp"

#include <algorithm>

namespace quillmoor::gateway {

std::chrono::seconds TokenGate::waitLeft(TokenUse use, const std::string& address) {
  const auto wait = failures(use).waitLeft(address, AdmissionClock::now());
  if (wait <= AdmissionClock::duration::zero()) return std::chrono::seconds(0);
  // Rounds up, so that 59.2 seconds left becomes 60 and a retry after that time does not come too
  // early.
  return std::max(std::chrono::seconds(1), std::chrono::ceil<std::chrono::seconds>(wait));
}

TokenCheck TokenGate::check(TokenUse use, std::string_view token, const std::string& address,
                            const std::string& peer) {
  const auto now = AdmissionClock::now();
  FailedTokens& failed = failures(use);
  // During a block even an accepted token is turned away, and the attempt is neither counted nor
  // reported here.
  if (failed.blocked(address, now)) return TokenCheck::blocked;
  if (tokens_.accepts(token)) return TokenCheck::accepted;
  const FailedTokens::Recorded recorded = failed.recordFailure(address, now);
  const bool registration = use == TokenUse::registration;
  events_.refused({Refusal::tokenRefused, peer, address, registration ? "registration" : "sign-in on the authorization page"});
  if (recorded.addressBlocked)
    events_.refused({registration ? Refusal::tokensBlocked : Refusal::signInsBlocked, peer, address,
                     std::to_string(FailedTokens::maxFailures)});
  if (recorded.allBlocked)
    events_.refused({Refusal::tokensBlockedForAll, peer, address,
                     registration ? "registration with an authtoken" : "sign-in on the authorization page"});
  return TokenCheck::refused;
}

}  // namespace quillmoor::gateway
