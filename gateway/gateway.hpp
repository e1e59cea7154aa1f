#pragma once
// The gateway's shared state and its three listeners.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "common/net.hpp"
#include "gateway/options.hpp"
#include "gateway/secrets.hpp"
#include "gateway/tunnels.hpp"
#include "gateway/visitors.hpp"

namespace quillmoor::gateway {

// The gateway's settings and shared state. main owns it for the whole run; every
// connection's task refers to it and owns nothing in it.
struct Gateway {
  explicit Gateway(GatewayOptions gatewayOptions)
      : options(std::move(gatewayOptions)),
        tunnels(std::make_unique<TunnelTable>(TunnelTable::Limits{options.maxTunnels, options.maxWaitingStreams})) {}

  GatewayOptions options;
  TokenList tokens;
  std::unique_ptr<Registry> tunnels;  // names, streams and sessions; no sockets
  std::uint16_t httpPort = 0;  // as bound, for the URLs the gateway shows
  std::size_t unidentified = 0;      // control-port connections still without their first line
  bool unidentifiedFullLogged = false;  // one log line per burst of refusals, not one each
  VisitorLimits visitors{options};      // public and authorization-page connections

  // "http://app.localhost:8080"
  std::string publicUrl(std::string_view subdomain) const;
};

// Binds the control, public HTTP and authorization listeners and starts accepting on
// the io_context, then writes the ports file if asked. Returns a message when a listener
// cannot be had (e.g. a port taken) or the ports file cannot be written.
std::string startGateway(asio::io_context& io, Gateway& gateway);

}  // namespace quillmoor::gateway
