#pragma once
// A visitor's way in, the same for the public HTTP and HTTPS ports and the authorization
// page: its place within the limits and the descriptor reserve, then, on HTTPS, the TLS
// handshake within the head time limit. Every refusal on the way is reported.
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "common/byte_stream.hpp"
#include "gateway/admission/visitors.hpp"
#include "gateway/observe/events.hpp"
#include "gateway/transport/arrival.hpp"
#include "gateway/transport/connections.hpp"
#include "gateway/transport/tls_context.hpp"

namespace quillmoor::gateway {

// An admitted visitor. Its task owns it; the connection is shared only with what ends it
// when the gateway stops.
struct Visitor {
  std::shared_ptr<ByteStream> connection;  // plain TCP, or TLS with its handshake done
  std::string peer;                        // as the log shows it
  std::string address;                     // limits count by it
  VisitorPlace place;                      // held until the connection ends
  // Its place among the port's connections, which a stopping gateway ends: a close unless
  // the port says otherwise (onEnd).
  Connections::Tracked tracked;
  bool overTls = false;  // plain here, but the visitor's TLS was ended by a trusted sender
};

// What a port's way in needs; the port owns none of it.
struct WayIn {
  VisitorLimits& limits;
  PeerCounts& counts;             // the port's own count per address
  const TlsContextHolder* tls;    // null: plain TCP
  std::chrono::milliseconds handshakeLimit;
  Events& events;
  Connections& connections;       // the port's, for the drain
};

// The admitted visitor, or nothing when it was turned away, its handshake failed or the
// port is ending its connections (its connection is closed then).
asio::awaitable<std::optional<Visitor>> admitVisitor(Arrival arrival, const WayIn& way);

}  // namespace quillmoor::gateway
