#include "gateway/public/node_relay.hpp"

#include "gateway/public/public_port.hpp"
#include "gateway/transport/node_hop.hpp"

namespace quillmoor::gateway {

asio::awaitable<void> relayToOwner(ByteStream& visitor, const RelayedRequest& request, const OwnerNode& owner,
                                   Events& events) {
  events.nodeRelayStarted({NodeHopKind::visitor, owner.id});
  const NodeHop hop = co_await hopToNode(visitor, request.peer, owner.httpAddress, request.readAlready, nodeDialLimit,
                                         request.overTls);
  reportHop(events, hop, NodeHopKind::visitor, request.what, request.peer, owner.id, owner.httpAddress);
  if (!hop.reached)
    co_await refusePublicRequest(visitor, request.peer, 502,
                                 "The tunnel at " + request.host +
                                     " is served by another gateway node, which could not be reached.",
                                 events);
}

}  // namespace quillmoor::gateway
