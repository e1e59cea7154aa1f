#include "gateway/admission/visitors.hpp"

#include <algorithm>

namespace quillmoor::gateway {
namespace {

Placement refused(Refusal reason, std::string detail) { return {{}, reason, std::move(detail)}; }

// Why the oldest unfinished request was closed when the set filled up: to make room `forWhom`.
std::string evictedForRoom(const VisitorLimits& limits, const std::string& forWhom) {
  return "the oldest of " + std::to_string(limits.heads.size()) +
         " requests still being read (the limit), closed to make room for " + forWhom;
}

}  // namespace

VisitorLimits::VisitorLimits(const GatewayOptions& options)
    : publicPort(options.maxConnectionsPerAddress),
      authPort(options.maxConnectionsPerAddress),
      heads(options.maxUnfinishedHeads, 2 * options.maxConnectionsPerAddress),  // both ports
      descriptors(visitorsShare(openFileLimit())),
      streamsPerTunnel(streamsPerTunnelLimit(options.maxStreamsPerTunnel, descriptors.limit())),
      handshakes(options.maxTlsHandshakes, std::max<std::size_t>(1, options.maxTlsHandshakes / 4)),
      tlsRate(options.tlsRatePerAddress) {}

std::size_t streamsPerTunnelLimit(std::size_t option, std::size_t descriptorBudget) {
  // With an option of 100 and a budget of 512, 512 / 16 allows 32 streams; a budget under 16
  // divides to 0, which the outer max lifts to 1.
  return std::max<std::size_t>(1, std::min(option, descriptorBudget / 16));
}

VisitorPlace::StreamRoom VisitorPlace::openStream(VisitorLimits& limits, const std::string& subdomain,
                                                  Events& events) {
  PeerCounts::Ticket tunnelStream = limits.streamsPerTunnel.admit(subdomain);
  if (!tunnelStream) return StreamRoom::tunnelFull;
  // As for a newcomer's own socket, the oldest unfinished visitor makes room when it must.
  DescriptorBudget::Claim dataDescriptor = limits.descriptors.claim();
  // Until headRead() this visitor is itself among the unfinished heads, so its own place goes
  // along with the call.
  if (!dataDescriptor && limits.heads.evictOldest(&head_)) {
    dataDescriptor = limits.descriptors.claimInPlaceOfClosed();
    events.refused({Refusal::visitorEvictedForDescriptor, {}, {},
                    "the oldest request still being read or refused, closed to free a descriptor for a stream"});
  }
  if (!dataDescriptor) return StreamRoom::descriptorsFull;
  // Both claims stay in locals until here, so a return above leaves the place's members as they
  // were.
  tunnelStream_ = std::move(tunnelStream);
  dataDescriptor_ = std::move(dataDescriptor);
  return StreamRoom::granted;
}

void VisitorPlace::streamRefused(VisitorLimits& limits, std::string_view address, ByteStream& connection,
                                 Events& events) {
  tunnelStream_.release();
  dataDescriptor_.release();
  if (head_) return;  // refused before its head counted as read: still among the unfinished
  // Without a place (its address holds its limit of them) it lingers all the same, as few
  // as the address's own connections.
  Unfinished::Admitted admitted = limits.heads.enter(address, [&connection] { connection.close(); });
  if (admitted.evicted > 0)
    events.refused({Refusal::visitorEvictedForRoom, {}, std::string(address),
                    evictedForRoom(limits, "a refused stream's page")});
  head_ = std::move(admitted.place);
}

Placement placeVisitor(VisitorLimits& limits, PeerCounts& counts, std::string_view address, ByteStream& connection) {
  PeerCounts::Ticket ticket = counts.admit(address);
  if (!ticket)
    return refused(Refusal::visitorAddressFull,
                   "the address holds " + std::to_string(counts.limit()) + " connections, the limit per address");
  // With the visitors' descriptors all held, closing the oldest unfinished head frees one
  // for this newcomer; with none to close, the newcomer goes.
  std::optional<Refusal> evicted;
  std::string detail;
  DescriptorBudget::Claim descriptor = limits.descriptors.claim();
  if (!descriptor) {
    if (!limits.heads.evictOldest())
      return refused(Refusal::visitorsHoldTheirHalf,
                     "visitors hold their half of the descriptors, the rest is kept for the tunnels");
    descriptor = limits.descriptors.claimInPlaceOfClosed();
    evicted = Refusal::visitorEvictedForDescriptor;
    detail = "the oldest request still being read or refused, closed to free a descriptor for a newcomer";
  }
  Unfinished::Admitted admitted = limits.heads.enter(address, [&connection] { connection.close(); });
  if (!admitted.place)
    return refused(Refusal::visitorHeadsPerAddress, std::to_string(limits.heads.count(address)) +
                                                        " of its requests are still being read, the limit per address");
  if (admitted.evicted > 0) {
    evicted = Refusal::visitorEvictedForRoom;
    detail = evictedForRoom(limits, "a newcomer");
  }
  return {VisitorPlace(std::move(ticket), std::move(descriptor), std::move(admitted.place)), evicted,
          std::move(detail)};
}

}  // namespace quillmoor::gateway
