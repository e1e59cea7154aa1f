#pragma once
// A connection on a port behind a load balancer, before its PROXY header: only a peer the
// operator trusts may say who is connecting (as nginx's set_real_ip_from and HAProxy's
// expect-proxy rules on a source list), and while the header comes the connection holds a
// place on its socket's own peer, within the limits every other unfinished visitor keeps.
#include <functional>
#include <optional>
#include <string>

#include "gateway/admission/address_list.hpp"
#include "gateway/admission/descriptors.hpp"
#include "gateway/admission/limits.hpp"
#include "gateway/observe/events.hpp"

namespace quillmoor::gateway {

// Main owns it for the whole run; the listeners behind a balancer share it.
struct ProxyPhase {
  AddressList trusted;            // --proxy-protocol-from
  Unfinished& headers;            // the visitors' unfinished set: it evicts the oldest of either
  DescriptorBudget& descriptors;  // the visitors': whoever connects is an outsider until it speaks
};

// Held while the header is read.
struct HeaderPlace {
  Unfinished::Place place;  // empty when the connection is turned away
  DescriptorBudget::Claim descriptor;
  std::optional<Refusal> refusal;  // why it was, or why an older one was closed for it
  std::string detail;
};

// A place for a connection from `address` (the balancer's, as the socket has it). `close`
// closes it, should it be the oldest when room is needed.
HeaderPlace placeForHeader(ProxyPhase& phase, const std::string& address, std::function<void()> close);

}  // namespace quillmoor::gateway
