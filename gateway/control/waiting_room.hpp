#pragma once
// Registrations without an authtoken that wait for a decision in the browser. They wait
// apart from the tunnels, in a small room of their own, as OpenSSH keeps connections that
// have not authenticated apart (MaxStartups): a crowd of them keeps no tunnel out, and a
// registration with a valid authtoken takes the name one of them holds.
#include <cstddef>
#include <functional>
#include <string>
#include <unordered_map>

#include "gateway/admission/limits.hpp"

namespace quillmoor::gateway {

// The control port owns it; each waiting registration's task holds a Place while it waits.
class WaitingRoom {
 public:
  WaitingRoom(std::size_t total, std::size_t perAddress) : total_(total), perAddress_(perAddress) {}
  WaitingRoom(const WaitingRoom&) = delete;
  WaitingRoom& operator=(const WaitingRoom&) = delete;

  class Place {
   public:
    Place() = default;
    Place(Place&& other) noexcept;
    Place& operator=(Place&& other) noexcept;
    ~Place() { leave(); }
    explicit operator bool() const { return room_ != nullptr; }
    // From now on the place may be given up for a registration with an authtoken that asks
    // for `subdomain`: `giveUp` then lets go of the name at once and ends the wait.
    void holdName(std::string subdomain, std::function<void()> giveUp);
    void leave();

   private:
    friend class WaitingRoom;
    Place(WaitingRoom* room, PeerCounts::Ticket ticket) : room_(room), ticket_(std::move(ticket)) {}
    WaitingRoom* room_ = nullptr;
    PeerCounts::Ticket ticket_;
    std::string subdomain_;
  };

  enum class Full { no, total, address };
  struct Entered {
    Place place;
    Full full = Full::no;
  };
  Entered enter(const std::string& address);
  // A registration with a valid authtoken asks for `subdomain`: the one waiting with it gives
  // it up. False when none waits with it.
  bool takeName(const std::string& subdomain);

  std::size_t size() const { return size_; }
  std::size_t total() const { return total_; }
  std::size_t perAddress() const { return perAddress_.limit(); }

 private:
  std::size_t total_;
  std::size_t size_ = 0;
  PeerCounts perAddress_;
  std::unordered_map<std::string, std::function<void()>> names_;  // what a taken name's holder does
};

}  // namespace quillmoor::gateway
