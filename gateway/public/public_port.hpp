#pragma once
// The public ports: plain HTTP, and HTTPS with a certificate. A visitor's request is routed
// by its Host to a tunnel, announced on the tunnel's control connection, and relayed both
// ways once the client's data connection comes.
#include <memory>
#include <string>

#include "gateway/admission/way_in.hpp"
#include "gateway/app/options.hpp"
#include "gateway/observe/events.hpp"
#include "gateway/public/relay.hpp"
#include "gateway/streams/data_wait.hpp"
#include "gateway/registry/registry.hpp"
#include "gateway/streams/waiting_streams.hpp"
#include "gateway/transport/arrival.hpp"
#include "gateway/transport/connections.hpp"

namespace quillmoor::gateway {

// One per public port; main owns it and everything it refers to for the whole run. Each
// visitor's task owns its connection and its stream.
class PublicPort final : public Replays {
 public:
  // `tls` null: plain HTTP.
  PublicPort(const GatewayOptions& options, Registry& registry, WaitingStreams& streams, VisitorLimits& limits,
             const TlsContextHolder* tls, Events& events, RequestIds& ids)
      : options_(options),
        registry_(registry),
        streams_(streams),
        wayIn_{limits, limits.publicPort, tls, options.tlsHandshakeTimeout, events, connections_},
        events_(events),
        ids_(ids),
        tls_(tls != nullptr) {}

  asio::awaitable<void> handle(Arrival arrival);
  // Sends a captured request through its tunnel again, as a stream of its own whose visitor
  // is no connection; reported like any other request, with replayOf set.
  asio::awaitable<Started> replay(std::string tunnel, std::string request, std::uint64_t replayOf) override;
  // The connections it holds, for a stopping gateway to end.
  Connections& connections() { return connections_; }

 private:
  asio::awaitable<void> serve(Visitor visitor);
  // A refusal once the stream may hold places of its own: they go back before the page lingers.
  asio::awaitable<void> refuseStream(PublicStream& stream, const Visitor& visitor, int status,
                                     const std::string& message);
  asio::awaitable<void> relayReplay(std::shared_ptr<PublicStream> stream, RequestRead head,
                                    std::shared_ptr<DataWait> waiting, std::string tunnel, StreamLabels labels,
                                    std::uint64_t id);

  const GatewayOptions& options_;
  Registry& registry_;
  WaitingStreams& streams_;  // where the data connection finds a waiting request
  Connections connections_;  // declared before the way in, which refers to it
  WayIn wayIn_;
  Events& events_;
  RequestIds& ids_;  // main's, shared with the other public port
  bool tls_;
};

// Answers a public request with the gateway's own page, and reports it.
asio::awaitable<void> refusePublicRequest(ByteStream& visitor, const std::string& peer, int status,
                                          const std::string& message, Events& events);

}  // namespace quillmoor::gateway
