/*
 * Admits relays under three limits: their total, the number per address and the free descriptors.
 * enter checks them in that order and returns a Place that carries the ticket and both claims, or
 * an empty one with the limit that was hit. A Place points back to its NodeRelays, which must
 * outlive it.
 */
#include "gateway/admission/node_relays.hpp"

#include <algorithm>
#include <utility>

namespace quillmoor::gateway {
namespace {

// Relays a budget of `descriptors` makes room for: a quarter of them, two each.
std::size_t relaysWithin(std::size_t descriptors) { return std::max<std::size_t>(1, descriptors / 4 / 2); }

}  // namespace

// A budget of 512 gives 512 / 4 / 2 = 64 relays and 16 per address. perAddress_ reads total_, so
// total_ must stay declared before it.
NodeRelays::NodeRelays(DescriptorBudget& descriptors)
    : descriptors_(descriptors),
      total_(relaysWithin(descriptors.limit())),
      perAddress_(std::max<std::size_t>(1, total_ / 4)) {}

NodeRelays::Place::Place(NodeRelays* relays, PeerCounts::Ticket ticket, DescriptorBudget::Claim peer,
                         DescriptorBudget::Claim hop)
    : relays_(relays), ticket_(std::move(ticket)), peer_(std::move(peer)), hop_(std::move(hop)) {
  ++relays_->size_;
}

NodeRelays::Place::Place(Place&& other) noexcept
    : relays_(std::exchange(other.relays_, nullptr)),
      ticket_(std::move(other.ticket_)),
      peer_(std::move(other.peer_)),
      hop_(std::move(other.hop_)) {}

NodeRelays::Place& NodeRelays::Place::operator=(Place&& other) noexcept {
  if (this != &other) {
    leave();
    relays_ = std::exchange(other.relays_, nullptr);
    ticket_ = std::move(other.ticket_);
    peer_ = std::move(other.peer_);
    hop_ = std::move(other.hop_);
  }
  return *this;
}

void NodeRelays::Place::leave() {
  // Clearing the pointer first makes a second call do nothing, so size_ drops once per place.
  NodeRelays* const relays = std::exchange(relays_, nullptr);
  if (!relays) return;
  --relays->size_;
  ticket_.release();
  peer_.release();
  hop_.release();
}

NodeRelays::Entered NodeRelays::enter(std::string_view address) {
  if (size_ >= total_) return {{}, Full::total};
  PeerCounts::Ticket ticket = perAddress_.admit(address);
  if (!ticket) return {{}, Full::address};
  // On this return the ticket's destructor gives the address's place back.
  if (!descriptors_.hasRoom(2)) return {{}, Full::descriptors};
  DescriptorBudget::Claim peer = descriptors_.claim();
  DescriptorBudget::Claim hop = descriptors_.claim();
  return {Place(this, std::move(ticket), std::move(peer), std::move(hop)), Full::no};
}

}  // namespace quillmoor::gateway
