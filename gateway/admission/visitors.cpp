#include "gateway/admission/visitors.hpp"

#include <fcntl.h>
#include <unistd.h>

#include "common/output.hpp"

namespace quillmoor::gateway {
namespace {

constexpr auto summaryEvery = std::chrono::minutes(1);

// Under attack this happens thousands of times a second: the first is logged, the rest
// counted and summed up at most once a minute.
void logClosed(VisitorLimits& limits, std::string_view why) {
  const auto now = AdmissionClock::now();
  ++limits.unlogged;
  if (limits.lastLogged != AdmissionClock::time_point{} && now - limits.lastLogged < summaryEvery) return;
  const std::string count = limits.unlogged == 1 ? "a visitor's connection"
                                                 : std::to_string(limits.unlogged) + " visitors' connections";
  logLine("Closed " + count + " at the limits; the latest " + std::string(why));
  limits.unlogged = 0;
  limits.lastLogged = now;
}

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

// The checks of admitVisitor, in order; an empty place when one turns the visitor away.
VisitorPlace placeVisitor(VisitorLimits& limits, PeerCounts& counts, std::string_view address,
                          ByteStream& connection) {
  PeerCounts::Ticket ticket = counts.admit(address);
  if (!ticket) {
    logClosed(limits, "from " + std::string(address) + ": the address holds " + std::to_string(counts.limit()) +
                          " connections, the limit per address");
    return {};
  }
  // New descriptors take the lowest free number, so one in the reserve means the visitors'
  // half is full. Closing the oldest unfinished head frees one of theirs for this newcomer,
  // which moves down into it; with none to close, the newcomer goes.
  auto inReserve = [&] {
    return inDescriptorReserve(connection.socket().native_handle(), limits.descriptorLimit, limits.descriptorReserve);
  };
  if (inReserve()) {
    const bool evicted = limits.heads.evictOldest();
    if (!evicted || !moveToLowestDescriptor(connection.socket()) || inReserve()) {
      logClosed(limits, "from " + std::string(address) +
                            ": visitors hold their half of the descriptors, the rest is kept for the tunnels");
      return {};
    }
    logClosed(limits, "was the oldest request still being read, closed to free a descriptor for a newcomer");
  }
  Unfinished::Admitted admitted = limits.heads.enter(address, [&connection] { connection.close(); });
  if (!admitted.place) {
    logClosed(limits, "from " + std::string(address) + ": " + std::to_string(limits.heads.count(address)) +
                          " of its requests are still being read, the limit per address");
    return {};
  }
  if (admitted.evicted > 0)
    logClosed(limits, "was the oldest of " + std::to_string(limits.heads.size()) +
                          " requests still being read (the limit), closed to make room for a newcomer");
  return VisitorPlace(std::move(ticket), std::move(admitted.place));
}

}  // namespace

VisitorLimits::VisitorLimits(const GatewayOptions& options)
    : publicPort(options.maxConnectionsPerAddress),
      authPort(options.maxConnectionsPerAddress),
      heads(options.maxUnfinishedHeads, 2 * options.maxConnectionsPerAddress),  // both ports
      descriptorLimit(openFileLimit()),
      descriptorReserve(descriptorLimit / 2) {}

VisitorPlace admitVisitor(VisitorLimits& limits, PeerCounts& counts, std::string_view address,
                          ByteStream& connection) {
  VisitorPlace place = placeVisitor(limits, counts, address, connection);
  if (!place) connection.close();
  return place;
}

}  // namespace quillmoor::gateway
