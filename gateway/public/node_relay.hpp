#pragma once
// A public request for a tunnel that another node holds, passed on to that node: a PROXY
// version 2 header naming the visitor, then the request as it came, then both ways as they
// come. The owner serves it as if the visitor had come straight, so its log and inspector
// show the visitor; this node only moves the bytes and reports the hop.
#include <string>
#include <string_view>

#include "common/byte_stream.hpp"
#include "gateway/observe/events.hpp"

namespace quillmoor::gateway {

struct OwnerNode {
  std::string id;
  std::string httpAddress;  // "host:port" of its public HTTP port
};

struct RelayedRequest {
  std::string peer;         // the visitor as this node shows it: "203.0.113.7:52110"
  std::string host;         // the Host it named, for the page should the owner be unreachable
  std::string what;         // "GET app.localhost:8080 /", as the log shows it
  std::string_view readAlready;  // every byte read from the visitor so far
  bool overTls = false;          // it came over HTTPS, its TLS ended here or before
};

// The caller owns the visitor's connection and closes it after; a visitor left unanswered
// because the owner could not be reached gets 502.
asio::awaitable<void> relayToOwner(ByteStream& visitor, const RelayedRequest& request, const OwnerNode& owner,
                                   Events& events);

}  // namespace quillmoor::gateway
