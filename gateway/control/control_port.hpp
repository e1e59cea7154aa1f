#pragma once
// The control port: "REGISTER ..." makes a connection a tunnel's control connection for as
// long as it lives, "DATA <stream id>" the data connection of a waiting public request.
#include <memory>
#include <string>

#include "common/protocol.hpp"
#include "gateway/admission/descriptors.hpp"
#include "gateway/admission/limits.hpp"
#include "gateway/admission/node_relays.hpp"
#include "gateway/admission/token_check.hpp"
#include "gateway/app/options.hpp"
#include "gateway/control/waiting_room.hpp"
#include "gateway/http/public_urls.hpp"
#include "gateway/observe/events.hpp"
#include "gateway/registry/registry.hpp"
#include "gateway/streams/waiting_streams.hpp"
#include "gateway/transport/arrival.hpp"
#include "gateway/transport/connections.hpp"

namespace quillmoor::gateway {

// Main owns it and everything it refers to for the whole run. It owns the admission of
// control-port connections; each connection's task owns its socket. Data connections it
// passes on to other nodes hold descriptors of `relayDescriptors`, the visitors' budget.
class ControlPort {
 public:
  ControlPort(const GatewayOptions& options, Registry& registry, WaitingStreams& streams, TokenGate& tokens,
              const PublicUrls& urls, const std::string& nodeId, DescriptorBudget& relayDescriptors, Events& events)
      : options_(options),
        registry_(registry),
        streams_(streams),
        tokens_(tokens),
        urls_(urls),
        nodeId_(nodeId),
        events_(events),
        greetings_(greetingsWithin(options, openFileLimit())),
        tunnelsPerAddress_(options.maxTunnelsPerAddress),
        waitingRoom_(options.maxWaitingAuth, options.maxWaitingAuthPerAddress),
        relays_(relayDescriptors) {}

  asio::awaitable<void> handle(Arrival arrival);
  // The connections it holds, for a stopping gateway to end.
  Connections& connections() { return connections_; }

  struct Session;  // a tunnel's control connection, as its task and the registry share it

 private:
  asio::awaitable<void> serveTunnel(std::shared_ptr<Session> session, protocol::RegisterRequest request,
                                    const std::string& address);
  asio::awaitable<std::string> awaitAuthorization(Session& session, const std::string& subdomain);
  asio::awaitable<void> refuseAndClose(tcp::socket& socket, const std::string& client, const std::string& reason);
  // This node's tunnels registered or authorized, not waiting for the browser.
  std::size_t registeredTunnels() const;
  std::string waitingRoomFullReason(WaitingRoom::Full full) const;
  // The options' limits on connections without a first line, within their share of descriptors.
  static Unfinished greetingsWithin(const GatewayOptions& options, std::size_t openFiles);

  const GatewayOptions& options_;
  Registry& registry_;
  WaitingStreams& streams_;  // where a DATA greeting finds the request it serves
  TokenGate& tokens_;
  const PublicUrls& urls_;
  const std::string& nodeId_;  // this node's: a stream id naming another node is relayed there
  Events& events_;
  Unfinished greetings_;          // connections that have not sent their first line
  PeerCounts tunnelsPerAddress_;  // tunnels registered or waiting, per address
  WaitingRoom waitingRoom_;       // registrations waiting for the browser, outside the tunnels' limit
  NodeRelays relays_;             // data connections passed on to other nodes
  Connections connections_;
};

}  // namespace quillmoor::gateway
