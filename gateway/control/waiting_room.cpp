/*
 * Counts waiting registrations in total and per address, and keeps for a held name the callback
 * that makes its holder give it up. `enter` hands out a movable place, and `leave` or the place's
 * destruction returns it. `takeName` runs the callback without lowering the counts itself; the
 * place still has to leave.
 */
#include "gateway/control/waiting_room.hpp"

#include <utility>

namespace quillmoor::gateway {

WaitingRoom::Place::Place(Place&& other) noexcept
    : room_(std::exchange(other.room_, nullptr)),
      ticket_(std::move(other.ticket_)),
      subdomain_(std::move(other.subdomain_)) {}

WaitingRoom::Place& WaitingRoom::Place::operator=(Place&& other) noexcept {
  if (this != &other) {
    // Gives back the place held so far, which would otherwise stay counted.
    leave();
    room_ = std::exchange(other.room_, nullptr);
    ticket_ = std::move(other.ticket_);
    subdomain_ = std::move(other.subdomain_);
  }
  return *this;
}

void WaitingRoom::Place::holdName(std::string subdomain, std::function<void()> giveUp) {
  if (!room_) return;
  subdomain_ = std::move(subdomain);
  room_->names_[subdomain_] = std::move(giveUp);
}

void WaitingRoom::Place::leave() {
  // Clearing `room_` first makes a second call do nothing, so the destructor after an explicit
  // `leave` cannot lower the count twice.
  WaitingRoom* const room = std::exchange(room_, nullptr);
  if (!room) return;
  if (!subdomain_.empty()) room->names_.erase(subdomain_);
  --room->size_;
  ticket_.release();
}

WaitingRoom::Entered WaitingRoom::enter(const std::string& address) {
  if (size_ >= total_) return {{}, Full::total};
  PeerCounts::Ticket ticket = perAddress_.admit(address);
  if (!ticket) return {{}, Full::address};
  ++size_;
  return {Place(this, std::move(ticket)), Full::no};
}

bool WaitingRoom::takeName(const std::string& subdomain) {
  const auto it = names_.find(subdomain);
  if (it == names_.end()) return false;
  // Out of the map first: giving up ends the wait, which leaves the room.
  const std::function<void()> giveUp = std::move(it->second);
  names_.erase(it);
  giveUp();
  return true;
}

}  // namespace quillmoor::gateway
