#include "gateway/transport/node_hop.hpp"

#include <charconv>
#include <optional>

#include <asio/experimental/awaitable_operators.hpp>

#include "common/copy.hpp"
#include "common/dial.hpp"
#include "gateway/transport/proxy_protocol.hpp"

namespace quillmoor::gateway {
namespace {

// Both connections of a hop; whichever direction fails first cuts both, once.
struct HopEnds {
  ByteStream& from;
  TcpStream node;
  bool cut = false;

  void cutBoth() {
    if (cut) return;
    cut = true;
    from.resetOnClose(true);
    node.resetOnClose(true);
    node.close();
    from.close();
  }
};

// The peer's endpoint back from the text a port shows ("[2001:db8::1]:443").
std::optional<tcp::endpoint> endpointOfText(std::string_view text) {
  const HostPort split = splitHostPort(text);
  if (!split.error.empty()) return std::nullopt;
  std::uint16_t port = 0;
  const char* end = split.port.data() + split.port.size();
  const auto [last, ec] = std::from_chars(split.port.data(), end, port);
  if (ec != std::errc() || last != end) return std::nullopt;
  asio::error_code bad;
  const asio::ip::address address = asio::ip::make_address(split.host, bad);
  if (bad) return std::nullopt;
  return tcp::endpoint(address, port);
}

asio::awaitable<void> oneWay(HopEnds& ends, ByteStream& source, ByteStream& destination, CopyProgress& progress) {
  const asio::error_code ec = co_await copyStream(source, destination, &progress);
  if (ec || ends.cut) co_return ends.cutBoth();
  // What was sent is whole: the close after it must not throw away what is still in flight.
  destination.resetOnClose(false);
  co_await destination.shutdownSend();
}

}  // namespace

asio::awaitable<NodeHop> hopToNode(ByteStream& from, std::string_view peer, const std::string& address,
                                   std::string_view early, std::chrono::milliseconds dialLimit, bool overTls) {
  NodeHop hop;
  const auto source = endpointOfText(peer);
  if (!source) {
    // Only a port that cannot tell its peer shows one so; the other node could not either.
    hop.failure = "the address of " + std::string(peer) + " is not known";
    co_return hop;
  }
  Dialed dialed = co_await dialTcp(address, dialLimit);
  if (!dialed.error.empty()) {
    hop.failure = std::move(dialed.error);
    co_return hop;
  }
  asio::error_code ec;
  const tcp::endpoint node = dialed.socket.remote_endpoint(ec);
  if (ec) {
    hop.failure = "the connection to " + address + " ended at once: " + errorReason(ec);
    co_return hop;
  }
  hop.reached = true;
  HopEnds ends{from, TcpStream(std::move(dialed.socket))};
  // Until a direction has ended in order, any close (a stopping gateway's included) is a cut.
  from.resetOnClose(true);
  ends.node.resetOnClose(true);
  const std::string first = formatProxyV2(*source, node, overTls) + std::string(early);
  if (co_await ends.node.writeAll(first)) {
    ends.cutBoth();
    hop.cutOff = true;
    co_return hop;
  }

  using namespace asio::experimental::awaitable_operators;
  CopyProgress toNode, fromNode;
  // Both directions are awaited, so neither outlives the connections it copies between.
  co_await (oneWay(ends, from, ends.node, toNode) && oneWay(ends, ends.node, from, fromNode));
  hop.bytesIn = early.size() + toNode.bytes;
  hop.bytesOut = fromNode.bytes;
  hop.cutOff = ends.cut;
  ends.node.close();
  co_return hop;
}

void reportHop(Events& events, const NodeHop& hop, NodeHopKind kind, std::string what, std::string peer, std::string nodeId,
               std::string nodeAddress) {
  NodeRelayed relay;
  relay.what = std::move(what);
  relay.peer = std::move(peer);
  relay.nodeId = std::move(nodeId);
  relay.nodeAddress = std::move(nodeAddress);
  relay.failure = hop.failure;
  relay.bytesIn = hop.bytesIn;
  relay.bytesOut = hop.bytesOut;
  relay.cutOff = hop.cutOff;
  relay.kind = kind;
  events.nodeRelayed(relay);
}

}  // namespace quillmoor::gateway
