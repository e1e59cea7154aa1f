#pragma once
// A data connection for a stream that waits on another node, as a client behind a balancer
// that spreads its connections over the nodes makes: passed on to that node's control port,
// its greeting first, then both ways as they come. The stream id names the node, so no
// lookup is needed beyond the node's address.
#include <string>
#include <string_view>

#include "common/net.hpp"
#include "gateway/admission/node_relays.hpp"
#include "gateway/observe/events.hpp"
#include "gateway/transport/connections.hpp"

namespace quillmoor::gateway {

struct StreamNode {
  std::string id;
  std::string controlAddress;  // "host:port"; empty when this node does not know the node
};

struct RelayPeer {
  std::string peer;     // "203.0.113.7:52110", for the other node and the log
  std::string address;  // the address alone, for its share of the relays
};

// Owns the connection; `bufferedAfterGreeting` are the bytes the greeting's reader read past
// its line. The relay holds a place in `relays` for the hop's life, or is refused and closed
// at once. `tracked` is the connection's place among the control port's, for the drain.
asio::awaitable<void> relayDataConnection(tcp::socket socket, std::string_view streamId,
                                          std::string bufferedAfterGreeting, StreamNode node, RelayPeer from,
                                          NodeRelays& relays, Connections::Tracked tracked, Events& events);

}  // namespace quillmoor::gateway
