#pragma once
// How the open-file limit is shared out. Visitors' streams hold half, counted as nginx's
// worker_connections counts both sides of a proxied connection: a visitor's socket, its
// stream's data connection and, while bytes wait in the kernel, a pipe pair; data
// connections passed on to other nodes' streams hold a quarter of that half at most
// (gateway/admission/node_relays.hpp). Control-port
// connections that have not sent their first line hold at most a quarter. The last quarter
// stays for the tunnels' control connections and the process's own (listeners, event loop).
#include <cstddef>
#include <utility>

namespace quillmoor::gateway {

constexpr std::size_t visitorsShare(std::size_t openFiles) { return openFiles / 2; }

// The control-port connections that may wait for their first line at once: the options, or
// less where the open-file limit is low. One address holds at most a quarter of the share,
// so that it cannot take the share from the others.
struct GreetingRoom {
  std::size_t total;
  std::size_t perAddress;
};
GreetingRoom greetingRoom(std::size_t maxUnidentified, std::size_t maxPerAddress, std::size_t openFiles);

// Main owns it for the whole run, on the io_context's thread. A stream holds a Claim for
// each descriptor of its own; pipes are the copy's, and counted where they are held.
class DescriptorBudget {
 public:
  explicit DescriptorBudget(std::size_t limit) : limit_(limit) {}
  DescriptorBudget(const DescriptorBudget&) = delete;
  DescriptorBudget& operator=(const DescriptorBudget&) = delete;

  // One descriptor, given back when the claim goes.
  class Claim {
   public:
    Claim() = default;
    Claim(Claim&& other) noexcept : budget_(std::exchange(other.budget_, nullptr)) {}
    Claim& operator=(Claim&& other) noexcept {
      if (this != &other) {
        release();
        budget_ = std::exchange(other.budget_, nullptr);
      }
      return *this;
    }
    ~Claim() { release(); }
    explicit operator bool() const { return budget_ != nullptr; }
    void release() {
      if (auto* budget = std::exchange(budget_, nullptr)) --budget->claimed_;
    }

   private:
    friend class DescriptorBudget;
    explicit Claim(DescriptorBudget* budget) : budget_(budget) { ++budget_->claimed_; }
    DescriptorBudget* budget_ = nullptr;
  };

  // A claim, or an empty one when the budget has no descriptor left.
  Claim claim() { return hasRoom(1) ? Claim(this) : Claim(); }
  // A claim even when the budget is spent: for a descriptor that takes the place of one
  // just closed, whose claim is given back only when its task next runs.
  Claim claimInPlaceOfClosed() { return Claim(this); }
  bool hasRoom(std::size_t descriptors) const { return held() + descriptors <= limit_; }

  // Claims, and two for each pipe pair the copies hold.
  std::size_t held() const;
  std::size_t limit() const { return limit_; }

 private:
  std::size_t limit_;
  std::size_t claimed_ = 0;
};

}  // namespace quillmoor::gateway
