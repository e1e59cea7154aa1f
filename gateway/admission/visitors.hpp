#pragma once
// Who may hold a connection on the public and authorization ports. One address, or a
// crowd of them holding heads half sent, must not take the places and descriptors that
// honest visitors and the tunnels' control and data connections need.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "common/byte_stream.hpp"
#include "gateway/admission/connection_rate.hpp"
#include "gateway/admission/descriptors.hpp"
#include "gateway/admission/limits.hpp"
#include "gateway/app/options.hpp"
#include "gateway/observe/events.hpp"

namespace quillmoor::gateway {

// Main owns the visitor limits for the whole run; the public ports and the authorization
// page share them. Each visitor's task holds a VisitorPlace for as long as its connection is open.
struct VisitorLimits {
  explicit VisitorLimits(const GatewayOptions& options);

  PeerCounts publicPort;  // connections per address on the public ports
  PeerCounts authPort;    // and on the authorization port
  Unfinished heads;       // connections of both whose request is still being read
  // Visitors' streams hold at most half of the open-file limit, every descriptor of theirs
  // counted; the other half is the tunnels' control connections' and registrations'.
  DescriptorBudget descriptors;
  // Streams relayed or waiting on this node, per tunnel. One tunnel's streams, however many
  // visitors it has, hold at most a quarter of the descriptors (four each at the most, with
  // a pipe), so the visitors of other tunnels keep room.
  PeerCounts streamsPerTunnel;
  // TLS handshakes in progress, fewer than unfinished heads: a ClientHello held half sent
  // costs far more memory than a request head. When full, the oldest is closed.
  Unfinished handshakes;
  ConnectionRate tlsRate;  // new TLS connections a second, per address
};

// The streams one tunnel may have at once: the option, or less where the descriptor budget
// is small, so that one tunnel cannot take every descriptor of the visitors.
std::size_t streamsPerTunnelLimit(std::size_t option, std::size_t descriptorBudget);

// A visitor's claim on the limits: its address's place for the connection's life, and a
// place among the unfinished heads until headRead().
class VisitorPlace {
 public:
  VisitorPlace() = default;
  VisitorPlace(PeerCounts::Ticket ticket, DescriptorBudget::Claim descriptor, Unfinished::Place head)
      : ticket_(std::move(ticket)), descriptor_(std::move(descriptor)), head_(std::move(head)) {}
  explicit operator bool() const { return static_cast<bool>(ticket_); }
  // The request has been read and its stream opened: the connection can no longer be
  // closed to make room for a newcomer.
  void headRead() { head_.finish(); }
  // The visitor has ended its request: it may well have closed its connection and gone (as
  // curl and browsers do when done), and the half-closed limit bounds the stream from now
  // on, so it no longer holds its address's place.
  void requestEnded() { ticket_.release(); }

  enum class StreamRoom { granted, tunnelFull, descriptorsFull };
  // Before its stream is announced: a place among the tunnel's streams and a descriptor for
  // its data connection, both held until streamRefused() or the place's end. Closing the
  // oldest unfinished visitor to free that descriptor is reported.
  StreamRoom openStream(VisitorLimits& limits, const std::string& subdomain, Events& events);
  // Its stream was refused and the page lingers while it goes out: the tunnel's place and
  // the data connection's descriptor go back now, and the connection, `address`'s, takes a
  // place among the unfinished again, so that a newcomer may close it as it may close
  // refusals made before a head was read.
  void streamRefused(VisitorLimits& limits, std::string_view address, ByteStream& connection, Events& events);

 private:
  PeerCounts::Ticket ticket_;
  DescriptorBudget::Claim descriptor_;  // the visitor's own socket
  Unfinished::Place head_;
  PeerCounts::Ticket tunnelStream_;
  DescriptorBudget::Claim dataDescriptor_;
};

struct Placement {
  VisitorPlace place;              // empty when the visitor is turned away
  std::optional<Refusal> refusal;  // why it was, or why an older visitor was closed for it
  std::string detail;              // the numbers behind the refusal, as the log shows them
};

// Places a visitor just accepted from `address` on the port that `counts` belongs to. The
// connection must outlive the place, which may close it to make room for a newcomer. The
// caller closes the connection when the place is empty.
Placement placeVisitor(VisitorLimits& limits, PeerCounts& counts, std::string_view address, ByteStream& connection);

}  // namespace quillmoor::gateway
