/*
 * Counts connections and failed token attempts per address, and decides from the counts who is let
 * in, turned away or closed early. addressKey makes the map key, so the addresses of one IPv6
 * network share one count. PeerCounts and Unfinished hand out move-only handles that point back to
 * them and give their place back when destroyed, so the counter must outlive its handles. No lock
 * guards the maps or ipv6Bits.
 */
#include "gateway/admission/limits.hpp"

#include <sys/resource.h>

#include <algorithm>
#include <limits>
#include <vector>

#include <asio/ip/address.hpp>

namespace quillmoor::gateway {
namespace {

// Entries of addresses that have been quiet this long are dropped, so the failure map
// stays small however many addresses an attacker uses.
constexpr auto staleAfter = std::chrono::minutes(2);
constexpr std::size_t pruneAbove = 4096;

unsigned ipv6Bits = 64;

}  // namespace

// Tickets keep the key they were counted under, but a lookup builds its key afresh, so a change
// while counts are held would make lookups miss the older entries.
void groupIpv6By(unsigned bits) { ipv6Bits = std::min(bits, 128u); }

std::string addressKey(std::string_view address) {
  if (address.find(':') == std::string_view::npos) return std::string(address);  // IPv4, or no address
  asio::error_code ec;
  const asio::ip::address_v6 v6 = asio::ip::make_address_v6(std::string(address), ec);
  if (ec) return std::string(address);
  if (v6.is_v4_mapped()) return asio::ip::make_address_v4(asio::ip::v4_mapped, v6).to_string();
  if (ipv6Bits >= 128) return v6.to_string();
  asio::ip::address_v6::bytes_type bytes = v6.to_bytes();
  // Clears the bits after the prefix: with 64 that is bytes 8 to 15, with 60 also the low four
  // bits of byte 7.
  for (unsigned bit = ipv6Bits; bit < 128; ++bit) bytes[bit / 8] &= static_cast<unsigned char>(~(0x80u >> (bit % 8)));
  return asio::ip::address_v6(bytes).to_string() + "/" + std::to_string(ipv6Bits);
}

PeerCounts::Ticket& PeerCounts::Ticket::operator=(Ticket&& other) noexcept {
  if (this != &other) {
    release();
    counts_ = other.counts_;
    address_ = std::move(other.address_);
    other.counts_ = nullptr;
  }
  return *this;
}

void PeerCounts::Ticket::release() {
  if (!counts_) return;
  const auto it = counts_->counts_.find(address_);
  if (it != counts_->counts_.end() && --it->second == 0) counts_->counts_.erase(it);
  counts_ = nullptr;
}

PeerCounts::Ticket PeerCounts::admit(std::string_view address) {
  std::string key = addressKey(address);
  std::size_t& count = counts_[key];
  if (count >= perAddress_) {
    // Only a limit of zero gets here with a zero count; the lookup above has just inserted that
    // entry, and it must not stay behind.
    if (count == 0) counts_.erase(key);
    return {};
  }
  ++count;
  return Ticket(this, std::move(key));
}

std::size_t PeerCounts::count(std::string_view address) const {
  const auto it = counts_.find(addressKey(address));
  return it == counts_.end() ? 0 : it->second;
}

Unfinished::Place::Place(Place&& other) noexcept : set_(other.set_), entry_(other.entry_) {
  // The entry must follow the handle to its new address, or an eviction would write through a
  // pointer to the old one.
  if (set_) entry_->owner = this;
  other.set_ = nullptr;
}

Unfinished::Place& Unfinished::Place::operator=(Place&& other) noexcept {
  if (this != &other) {
    finish();
    set_ = other.set_;
    entry_ = other.entry_;
    if (set_) entry_->owner = this;
    other.set_ = nullptr;
  }
  return *this;
}

void Unfinished::Place::finish() {
  if (!set_) return;
  set_->leave(entry_);
  set_ = nullptr;
}

Unfinished::Admitted Unfinished::enter(std::string_view address, std::function<void()> close) {
  Admitted admitted{{}, 0};
  if (count(address) >= perAddress_) return admitted;
  // Closing the oldest makes its task leave the set, but only when it next runs: take the
  // entry out now, so its place is free at once and it is never closed twice.
  std::vector<std::function<void()>> closes;
  // With capacity 3 and three entries, one goes and the newcomer becomes the third. A capacity of
  // zero empties the set and still admits the newcomer.
  while (!entries_.empty() && entries_.size() >= capacity_) {
    Place::Entry& oldest = entries_.front();
    closes.push_back(std::move(oldest.close));
    if (oldest.owner) oldest.owner->set_ = nullptr;
    leave(entries_.begin());
  }
  std::string key = addressKey(address);
  ++perAddressCounts_[key];
  entries_.push_back(Place::Entry{std::move(key), std::move(close), nullptr});
  // The move also repoints the entry's owner from the temporary to admitted.place.
  admitted.place = Place(this, std::prev(entries_.end()));
  admitted.evicted = closes.size();
  for (auto& closeOldest : closes)
    if (closeOldest) closeOldest();
  return admitted;
}

bool Unfinished::evictOldest(const Place* keep) {
  auto oldest = entries_.begin();
  // The kept place matters only at the front; if it is further back, the front belongs to another
  // connection.
  if (oldest != entries_.end() && keep && oldest->owner == keep) ++oldest;
  if (oldest == entries_.end()) return false;
  // Out of the set before its close runs, as in enter().
  std::function<void()> close = std::move(oldest->close);
  if (Place* owner = oldest->owner) owner->set_ = nullptr;
  leave(oldest);
  if (close) close();
  return true;
}

std::size_t Unfinished::count(std::string_view address) const {
  const auto it = perAddressCounts_.find(addressKey(address));
  return it == perAddressCounts_.end() ? 0 : it->second;
}

void Unfinished::leave(std::list<Place::Entry>::iterator entry) {
  const auto it = perAddressCounts_.find(entry->address);
  if (it != perAddressCounts_.end() && --it->second == 0) perAddressCounts_.erase(it);
  entries_.erase(entry);
}

AdmissionClock::duration FailedTokens::waitLeft(const std::string& address, AdmissionClock::time_point now) {
  AdmissionClock::time_point until = all_.blockedUntil;
  if (const auto it = peers_.find(addressKey(address)); it != peers_.end())
    until = std::max(until, it->second.blockedUntil);
  return now < until ? until - now : AdmissionClock::duration::zero();
}

namespace {

// Counts a failure in the window it falls in; true when it used up `allowance`, so a block begins.
bool countFailure(auto& peer, std::size_t allowance, AdmissionClock::time_point now) {
  // The window starts at its first failure. With an allowance of 5 and failures at 0, 10, 20, 30
  // and 40 seconds, the fifth blocks until 100 seconds; a failure during the block returns false
  // and does not extend it.
  if (peer.failures == 0 || now - peer.windowStart >= FailedTokens::window) {
    peer.windowStart = now;
    peer.failures = 0;
  }
  ++peer.failures;
  if (peer.failures < allowance || now < peer.blockedUntil) return false;
  peer.blockedUntil = now + FailedTokens::window;
  return true;
}

}  // namespace

FailedTokens::Recorded FailedTokens::recordFailure(const std::string& address, AdmissionClock::time_point now) {
  if (peers_.size() > pruneAt_) {
    forgetStale(now);
    // Pruning again only when the map has doubled keeps recording cheap on average.
    pruneAt_ = std::max(pruneAbove, 2 * peers_.size());
  }
  Recorded recorded;
  recorded.addressBlocked = countFailure(peers_[addressKey(address)], maxFailures, now);
  recorded.allBlocked = countFailure(all_, maxTotalFailures, now);
  return recorded;
}

void FailedTokens::forgetStale(AdmissionClock::time_point now) {
  // Nothing is lost with such an entry: its window is over, so the next failure would restart the
  // count anyway.
  std::erase_if(peers_, [&](const auto& entry) {
    const Peer& peer = entry.second;
    return now - peer.windowStart >= staleAfter && now >= peer.blockedUntil;
  });
}

// No limit, or a failed query, gives the largest int, a finite number that callers can still
// divide into shares.
std::size_t openFileLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY)
    return std::numeric_limits<int>::max();
  return static_cast<std::size_t>(limit.rlim_cur);
}

}  // namespace quillmoor::gateway
