/*
 * Gives a connection a descriptor claim and then a place among the unfinished ones, closing the
 * oldest of those when either runs short. A refusal is also set when the newcomer gets in at
 * another's cost, so callers must look at the place to know whether it was admitted.
 */
#include "gateway/admission/proxy_phase.hpp"

namespace quillmoor::gateway {

HeaderPlace placeForHeader(ProxyPhase& phase, const std::string& address, std::function<void()> close) {
  HeaderPlace placed;
  placed.descriptor = phase.descriptors.claim();
  if (!placed.descriptor) {
    if (!phase.headers.evictOldest()) {
      placed.refusal = Refusal::visitorsHoldTheirHalf;
      placed.detail = "visitors hold their half of the descriptors, the rest is kept for the tunnels";
      return placed;
    }
    placed.descriptor = phase.descriptors.claimInPlaceOfClosed();
    placed.refusal = Refusal::visitorEvictedForDescriptor;
    placed.detail = "the oldest connection still sending its PROXY header, closed to free a descriptor";
  }
  Unfinished::Admitted admitted = phase.headers.enter(address, std::move(close));
  if (!admitted.place) {
    // Gives the claim back at once instead of when the caller drops the result.
    placed.descriptor.release();
    placed.refusal = Refusal::visitorHeadsPerAddress;
    placed.detail = std::to_string(phase.headers.count(address)) +
                    " of its connections are still sending their PROXY header, the limit per address";
    return placed;
  }
  if (admitted.evicted > 0) {
    // The size already includes the newcomer: at a limit of 100, one leaves, one enters, and the
    // text says 100.
    placed.refusal = Refusal::visitorEvictedForRoom;
    placed.detail = "the oldest of " + std::to_string(phase.headers.size()) +
                    " connections still sending their PROXY header (the limit), closed to make room";
  }
  placed.place = std::move(admitted.place);
  return placed;
}

}  // namespace quillmoor::gateway
