#include "gateway/control/data_relay.hpp"

#include "common/byte_stream.hpp"
#include "common/protocol.hpp"
#include "gateway/transport/node_hop.hpp"

namespace quillmoor::gateway {
namespace {

// A place among the relays, or the refusal reported and an empty place.
NodeRelays::Place placeRelay(NodeRelays& relays, const RelayPeer& from, Events& events) {
  NodeRelays::Entered entered = relays.enter(from.address);
  switch (entered.full) {
    case NodeRelays::Full::no: break;
    case NodeRelays::Full::address:
      events.refused({Refusal::nodeRelaysAddressFull, from.peer, from.address, std::to_string(relays.perAddress())});
      break;
    case NodeRelays::Full::total:
      events.refused({Refusal::nodeRelaysFull, from.peer, from.address,
                      std::to_string(relays.total()) + " are passed on already (the limit)"});
      break;
    case NodeRelays::Full::descriptors:
      events.refused(
          {Refusal::nodeRelaysFull, from.peer, from.address, "visitors hold their half of the descriptors"});
      break;
  }
  return std::move(entered.place);
}

}  // namespace

asio::awaitable<void> relayDataConnection(tcp::socket socket, std::string_view streamId,
                                          std::string bufferedAfterGreeting, StreamNode node, RelayPeer from,
                                          NodeRelays& relays, Connections::Tracked tracked, Events& events) {
  if (node.controlAddress.empty()) {
    events.refused({Refusal::unknownStream, from.peer, {}, {}});
    co_return closeConnection(socket);
  }
  // Two descriptors for as long as the other node keeps the hop: within the relays' share.
  const NodeRelays::Place place = placeRelay(relays, from, events);
  if (!place) co_return closeConnection(socket);
  TcpStream connection(std::move(socket));
  tracked.onEnd([&connection] { connection.close(); });
  // The greeting goes first, as the client sent it; the other node reads it behind the header.
  const std::string early = protocol::formatData(streamId) + bufferedAfterGreeting;
  events.nodeRelayStarted({NodeHopKind::dataConnection, node.id});
  const NodeHop hop = co_await hopToNode(connection, from.peer, node.controlAddress, early);
  tracked = {};
  connection.close();
  reportHop(events, hop, NodeHopKind::dataConnection, "the data connection of stream " + std::string(streamId.substr(0, 8)),
            from.peer, node.id, node.controlAddress);
}

}  // namespace quillmoor::gateway
