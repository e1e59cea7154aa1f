#pragma once
// A connection the gateway has just accepted, on its way to the task that serves it.
#include <string>
#include <utility>

#include "common/net.hpp"

namespace quillmoor::gateway {

// The serving task owns the socket from here on. `peer` is who the connection is from as
// the gateway shows it; behind a load balancer that speaks the PROXY protocol it is the
// address from the header, not the balancer's. Limits per source count by `address`.
struct Arrival {
  tcp::socket socket;
  std::string peer;     // "203.0.113.7:52110", "[2001:db8::1]:443", or "unknown"
  std::string address;  // the peer's address alone: "203.0.113.7"
  // A trusted sender's PROXY header said it ended the visitor's TLS itself: the visitor
  // came over HTTPS though the connection here is plain.
  bool overTls = false;
};

// The arrival as the accept reported it: its peer's address and port.
Arrival arrivalOf(tcp::socket socket, const tcp::endpoint& peer);

}  // namespace quillmoor::gateway
