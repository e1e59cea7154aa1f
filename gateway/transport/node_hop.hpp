#pragma once
// A connection that reached this node for what another node serves, passed on to that node
// as it came: a public request for a tunnel another node holds, a data connection for a
// stream that waits on another node. This node moves bytes only; the other serves them.
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/byte_stream.hpp"
#include "gateway/observe/events.hpp"

namespace quillmoor::gateway {

// The nodes share a network: a connect that takes longer than this means the node is gone.
inline constexpr std::chrono::milliseconds nodeDialLimit{3000};

struct NodeHop {
  bool reached = false;        // the node took the connection
  std::string failure;         // why not, when not reached
  std::uint64_t bytesIn = 0;   // to the node: the bytes read before the hop and the copy after
  std::uint64_t bytesOut = 0;  // from the node
  bool cutOff = false;         // ended by a reset or a failure, not by both sides in order
};

// Dials `address` within `dialLimit` and writes a PROXY version 2 header naming `peer` (who
// the connection is from, as this node shows it: "203.0.113.7:52110"), so the other node
// shows and limits the real peer; then `early` (what this node read already), then copies
// both ways. A direction that ends in order ends the other side's sending; a failure on
// either side resets both, so neither takes a cut for an end. Closing `from` ends the hop
// the same way: that is how a stopping gateway ends it. With `overTls` (this node ended the
// peer's TLS) the header says so, and the other node serves the peer as HTTPS. The caller
// owns `from` and closes it after the hop.
asio::awaitable<NodeHop> hopToNode(ByteStream& from, std::string_view peer, const std::string& address,
                                   std::string_view early, std::chrono::milliseconds dialLimit = nodeDialLimit,
                                   bool overTls = false);

// Reports the hop once it has ended: what went from whom to which node, and how it went.
void reportHop(Events& events, const NodeHop& hop, NodeHopKind kind, std::string what, std::string peer, std::string nodeId,
               std::string nodeAddress);

}  // namespace quillmoor::gateway
