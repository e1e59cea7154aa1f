#pragma once
// What the gateway refuses in a request head before it reaches a tunnel, so that it and the
// local server never disagree on where a request ends (the shapes of request smuggling), and
// the X-Forwarded-* fields it sets on every request it relays. Pure functions on the raw head.
#include <string>
#include <string_view>

#include "gateway/http/message_framing.hpp"
#include "gateway/http/request_head.hpp"

namespace quillmoor::gateway {

// Why the head's framing is ambiguous, or empty when it is not: a NUL byte, a carriage
// return without its line feed, both Content-Length and Transfer-Encoding, Content-Lengths
// that differ, or a Transfer-Encoding whose last coding is not chunked. `raw` is the head
// as sent, `head` its parse (which has refused folded lines already).
std::string ambiguousFraming(const RequestHead& head, std::string_view raw);

// A request head parsed and its framing settled: the request and its framer with the head
// fed (which then frames the body), or why the head is refused with 400.
struct FramedHead {
  std::optional<RequestHead> request;
  MessageFramer framing;
  std::string error;
};
FramedHead frameRequestHead(std::string_view raw);

struct ForwardedFields {
  std::string_view visitor;  // the address the gateway trusts: the peer's, or the PROXY header's
  std::string_view proto;    // "http" or "https"
  std::string_view host;     // the Host the request named
  // The sender is a balancer the gateway trusts (PROXY protocol): the visitor's own
  // X-Forwarded-For chain is kept and the visitor appended to it.
  bool extendChain = false;
};

// The head with the visitor's X-Forwarded-For, -Proto and -Host lines dropped and the
// gateway's inserted before the blank line; every other byte stays as it was.
std::string withForwardedFields(std::string_view raw, const ForwardedFields& fields);

}  // namespace quillmoor::gateway
