#include "gateway/admission/token_check.hpp"

namespace quillmoor::gateway {

TokenCheck TokenGate::check(std::string_view token, const std::string& address, const std::string& peer,
                            std::string_view what) {
  const auto now = AdmissionClock::now();
  if (failures_.blocked(address, now)) return TokenCheck::blocked;
  if (tokens_.accepts(token)) return TokenCheck::accepted;
  const bool nowBlocked = failures_.recordFailure(address, now);
  events_.refused({Refusal::tokenRefused, peer, address, std::string(what)});
  if (nowBlocked)
    events_.refused({Refusal::tokensBlocked, peer, address, std::to_string(FailedTokens::maxFailures)});
  return TokenCheck::refused;
}

}  // namespace quillmoor::gateway
