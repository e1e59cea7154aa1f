#pragma once
// Who may hold the gateway's connections. One peer, or a crowd of them, must not take
// the places, descriptors or log that honest visitors and tunnels need. Everything here
// is bookkeeping on the io_context thread; the connection tasks own the sockets and hand
// in a callback that closes theirs when it has to make room.
#include <chrono>
#include <cstddef>
#include <functional>
#include <list>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

namespace quillmoor::gateway {

using AdmissionClock = std::chrono::steady_clock;

// How every per-address limit groups IPv6 addresses: by their first `bits` bits (64, one
// subscriber's network, as HAProxy's stick tables key on ipmask(32,64)); 128 keeps each
// address apart. Main sets it once at start, before any connection.
void groupIpv6By(unsigned bits);
// The key an address counts under: an IPv4 address as it is, an IPv6 one as its network
// ("2001:db8:1:2::/64"); text that is no address, as it is.
std::string addressKey(std::string_view address);

// Counts connections per source address. A connection holds a Ticket for its life;
// the ticket's destructor gives the place back.
class PeerCounts {
 public:
  explicit PeerCounts(std::size_t perAddress) : perAddress_(perAddress) {}
  PeerCounts(const PeerCounts&) = delete;
  PeerCounts& operator=(const PeerCounts&) = delete;

  class Ticket {
   public:
    Ticket() = default;
    Ticket(Ticket&& other) noexcept : counts_(other.counts_), address_(std::move(other.address_)) {
      other.counts_ = nullptr;
    }
    Ticket& operator=(Ticket&& other) noexcept;
    ~Ticket() { release(); }
    explicit operator bool() const { return counts_ != nullptr; }
    void release();

   private:
    friend class PeerCounts;
    Ticket(PeerCounts* counts, std::string address) : counts_(counts), address_(std::move(address)) {}
    PeerCounts* counts_ = nullptr;
    std::string address_;
  };

  // An empty ticket when the address already holds its limit.
  Ticket admit(std::string_view address);
  std::size_t count(std::string_view address) const;
  std::size_t limit() const { return perAddress_; }

 private:
  std::size_t perAddress_;
  std::unordered_map<std::string, std::size_t> counts_;
};

// Connections that have not yet shown what they are (the control port's first line, a
// request head still arriving). When the set is full the oldest is closed to make room:
// an honest peer speaks within milliseconds, so it is never the oldest for long, and an
// attacker who wants to keep a place must keep reconnecting. Per address, a newcomer
// past the limit is turned away instead.
class Unfinished {
 public:
  Unfinished(std::size_t capacity, std::size_t perAddress) : capacity_(capacity), perAddress_(perAddress) {}
  Unfinished(const Unfinished&) = delete;
  Unfinished& operator=(const Unfinished&) = delete;

  // Held by the connection's task until it has spoken (finish()) or ended.
  class Place {
   public:
    Place() = default;
    Place(Place&& other) noexcept;
    Place& operator=(Place&& other) noexcept;
    ~Place() { finish(); }
    explicit operator bool() const { return set_ != nullptr; }
    // The connection has spoken: it gives its place back and can no longer be evicted.
    void finish();

   private:
    friend class Unfinished;
    struct Entry {
      std::string address;
      std::function<void()> close;
      Place* owner;  // told when the entry is evicted, so it does not leave twice
    };
    Place(Unfinished* set, std::list<Entry>::iterator entry) : set_(set), entry_(entry) { entry_->owner = this; }
    Unfinished* set_ = nullptr;
    std::list<Entry>::iterator entry_;
  };

  struct Admitted {
    Place place;           // empty when the address holds its limit
    std::size_t evicted;   // how many of the oldest were closed to make room
  };
  // `close` closes the newcomer's socket, should it become the oldest and the set fill up.
  Admitted enter(std::string_view address, std::function<void()> close);
  // Closes the oldest connection still in the set but `keep`'s, to free its descriptor;
  // false when there is none.
  bool evictOldest(const Place* keep = nullptr);

  std::size_t size() const { return entries_.size(); }
  std::size_t count(std::string_view address) const;
  std::size_t capacity() const { return capacity_; }
  std::size_t perAddress() const { return perAddress_; }

 private:
  void leave(std::list<Place::Entry>::iterator entry);

  std::size_t capacity_;
  std::size_t perAddress_;
  std::list<Place::Entry> entries_;  // oldest first
  std::unordered_map<std::string, std::size_t> perAddressCounts_;
};

// Failed authtokens per address: after `maxFailures` within a minute the address is
// refused for a minute.
class FailedTokens {
 public:
  static constexpr std::size_t maxFailures = 5;
  // From all addresses together: however many addresses a guesser has, it gets no more.
  static constexpr std::size_t maxTotalFailures = 100;
  static constexpr auto window = std::chrono::minutes(1);

  // True while the address must wait before it may try another token, or every address must.
  bool blocked(const std::string& address, AdmissionClock::time_point now) { return waitLeft(address, now).count() > 0; }
  // How long that wait still lasts (what a Retry-After says); zero when it may try now.
  AdmissionClock::duration waitLeft(const std::string& address, AdmissionClock::time_point now);

  struct Recorded {
    bool addressBlocked = false;  // the failure used up the address's allowance: its block begins
    bool allBlocked = false;      // it used up the total allowance: every address's block begins
  };
  Recorded recordFailure(const std::string& address, AdmissionClock::time_point now);

  std::size_t tracked() const { return peers_.size(); }

 private:
  struct Peer {
    AdmissionClock::time_point windowStart;
    std::size_t failures = 0;
    AdmissionClock::time_point blockedUntil{};
  };
  void forgetStale(AdmissionClock::time_point now);

  std::unordered_map<std::string, Peer> peers_;
  Peer all_;  // every address together
  std::size_t pruneAt_ = 4096;
};

// The soft limit on open descriptors, as this process has it now.
std::size_t openFileLimit();

}  // namespace quillmoor::gateway
