#include "gateway/control/data_relay.hpp"

#include "common/byte_stream.hpp"
#include "common/protocol.hpp"
#include "gateway/transport/node_hop.hpp"

namespace quillmoor::gateway {
asio::awaitable<void> relayDataConnection(tcp::socket socket, std::string_view streamId,
                                          std::string bufferedAfterGreeting, StreamNode node, std::string client,
                                          Connections::Tracked tracked, Events& events) {
  if (node.controlAddress.empty()) {
    events.refused({Refusal::unknownStream, client, {}, {}});
    co_return closeConnection(socket);
  }
  TcpStream connection(std::move(socket));
  tracked.onEnd([&connection] { connection.close(); });
  // The greeting goes first, as the client sent it; the other node reads it behind the header.
  const std::string early = protocol::formatData(streamId) + bufferedAfterGreeting;
  events.nodeRelayStarted({NodeHopKind::dataConnection, node.id});
  const NodeHop hop = co_await hopToNode(connection, client, node.controlAddress, early);
  tracked = {};
  connection.close();
  reportHop(events, hop, NodeHopKind::dataConnection, "the data connection of stream " + std::string(streamId.substr(0, 8)), client, node.id,
            node.controlAddress);
}

}  // namespace quillmoor::gateway
