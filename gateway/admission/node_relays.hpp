#pragma once
// Data connections passed on to another node once their first line named its stream: two
// descriptors each on this node (the peer's and the hop's) for as long as the other node
// keeps the hop. They serve visitors' streams, so they hold descriptors of the visitors'
// half, at most a quarter of it, and one address at most a quarter of that: a crowd of
// them, from one address or a few, leaves visitors and the other relays their room.
#include <cstddef>
#include <string_view>

#include "gateway/admission/descriptors.hpp"
#include "gateway/admission/limits.hpp"

namespace quillmoor::gateway {

// The control port owns it, for the whole run; the budget is main's and outlives it. Each
// relay's task holds a Place for the hop's life.
class NodeRelays {
 public:
  explicit NodeRelays(DescriptorBudget& descriptors);
  NodeRelays(const NodeRelays&) = delete;
  NodeRelays& operator=(const NodeRelays&) = delete;

  class Place {
   public:
    Place() = default;
    Place(Place&& other) noexcept;
    Place& operator=(Place&& other) noexcept;
    ~Place() { leave(); }
    explicit operator bool() const { return relays_ != nullptr; }
    void leave();

   private:
    friend class NodeRelays;
    Place(NodeRelays* relays, PeerCounts::Ticket ticket, DescriptorBudget::Claim peer, DescriptorBudget::Claim hop);
    NodeRelays* relays_ = nullptr;
    PeerCounts::Ticket ticket_;
    DescriptorBudget::Claim peer_, hop_;
  };

  enum class Full { no, total, address, descriptors };
  struct Entered {
    Place place;
    Full full = Full::no;
  };
  // A place for a relay from `address`, both its descriptors claimed for the place's life.
  Entered enter(std::string_view address);

  std::size_t size() const { return size_; }
  std::size_t total() const { return total_; }
  std::size_t perAddress() const { return perAddress_.limit(); }

 private:
  DescriptorBudget& descriptors_;
  std::size_t total_;
  std::size_t size_ = 0;
  PeerCounts perAddress_;
};

}  // namespace quillmoor::gateway
