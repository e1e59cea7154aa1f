#include "gateway/admission/visitors.hpp"

#include <fcntl.h>
#include <unistd.h>

namespace quillmoor::gateway {
namespace {

// Gives the connection the lowest free descriptor number in place of its own. A newcomer
// that stayed on its high number after an older one was closed below it would leave a
// low number free for the next, and visitors would creep into the reserve two by two.
bool moveToLowestDescriptor(tcp::socket& socket) {
  const int lowest = ::fcntl(socket.native_handle(), F_DUPFD_CLOEXEC, 0);
  if (lowest < 0) return false;
  asio::error_code ec;
  const auto protocol = socket.local_endpoint(ec).protocol();
  if (!ec) socket.close(ec);
  if (!ec) socket.assign(protocol, lowest, ec);
  if (ec) ::close(lowest);
  return !ec;
}

Placement refused(Refusal reason, std::string detail) { return {{}, reason, std::move(detail)}; }

}  // namespace

VisitorLimits::VisitorLimits(const GatewayOptions& options)
    : publicPort(options.maxConnectionsPerAddress),
      authPort(options.maxConnectionsPerAddress),
      heads(options.maxUnfinishedHeads, 2 * options.maxConnectionsPerAddress),  // both ports
      descriptorLimit(openFileLimit()),
      descriptorReserve(descriptorLimit / 2) {}

Placement placeVisitor(VisitorLimits& limits, PeerCounts& counts, std::string_view address, ByteStream& connection) {
  PeerCounts::Ticket ticket = counts.admit(address);
  if (!ticket)
    return refused(Refusal::visitorAddressFull,
                   "the address holds " + std::to_string(counts.limit()) + " connections, the limit per address");
  // New descriptors take the lowest free number, so one in the reserve means the visitors'
  // half is full. Closing the oldest unfinished head frees one of theirs for this newcomer,
  // which moves down into it; with none to close, the newcomer goes. A stream with no
  // descriptor of its own holds none of the reserve.
  tcp::socket* socket = connection.kernelSocket();
  auto inReserve = [&] {
    return socket && inDescriptorReserve(socket->native_handle(), limits.descriptorLimit, limits.descriptorReserve);
  };
  std::optional<Refusal> evicted;
  std::string detail;
  if (inReserve()) {
    if (!limits.heads.evictOldest() || !moveToLowestDescriptor(*socket) || inReserve())
      return refused(Refusal::visitorsHoldTheirHalf,
                     "visitors hold their half of the descriptors, the rest is kept for the tunnels");
    evicted = Refusal::visitorEvictedForDescriptor;
    detail = "the oldest request still being read, closed to free a descriptor for a newcomer";
  }
  Unfinished::Admitted admitted = limits.heads.enter(address, [&connection] { connection.close(); });
  if (!admitted.place)
    return refused(Refusal::visitorHeadsPerAddress, std::to_string(limits.heads.count(address)) +
                                                        " of its requests are still being read, the limit per address");
  if (admitted.evicted > 0) {
    evicted = Refusal::visitorEvictedForRoom;
    detail = "the oldest of " + std::to_string(limits.heads.size()) +
             " requests still being read (the limit), closed to make room for a newcomer";
  }
  return {VisitorPlace(std::move(ticket), std::move(admitted.place)), evicted, std::move(detail)};
}

}  // namespace quillmoor::gateway
