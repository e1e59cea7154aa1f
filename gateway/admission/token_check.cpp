#include "gateway/admission/token_check.hpp"

#include "common/output.hpp"
#include "gateway/app/listeners.hpp"

namespace quillmoor::gateway {

bool tokensBlocked(Gateway& gateway, const std::string& address) {
  return gateway.failedTokens.blocked(address, AdmissionClock::now());
}

TokenCheck checkToken(Gateway& gateway, std::string_view token, const std::string& address, std::string_view peer,
                      std::string_view what) {
  const auto now = AdmissionClock::now();
  if (gateway.failedTokens.blocked(address, now)) return TokenCheck::blocked;
  if (gateway.tokens.accepts(token)) return TokenCheck::accepted;
  const FailedTokens::Recorded recorded = gateway.failedTokens.recordFailure(address, now);
  if (recorded.summaryDue) {
    if (recorded.unlogged <= 1)
      logLine("Refused " + std::string(what) + " from " + std::string(peer) +
              ": authtoken not accepted (further failures from " + address + " are logged once a minute)");
    else
      logLine(std::to_string(recorded.unlogged) + " failed authtokens from " + address + " since the last report");
  }
  if (recorded.nowBlocked)
    logLine("Refusing registrations and sign-ins from " + address + " for a minute: " +
            std::to_string(FailedTokens::maxFailures) + " failed authtokens within a minute");
  return TokenCheck::refused;
}

}  // namespace quillmoor::gateway
