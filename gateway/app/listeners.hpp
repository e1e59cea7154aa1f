#pragma once
// The gateway's shared state and its listeners: control, public HTTP, public HTTPS (with a
// certificate) and the authorization page.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "common/net.hpp"
#include "gateway/admission/limits.hpp"
#include "gateway/observe/burst_log.hpp"
#include "gateway/observe/log_throttle.hpp"
#include "gateway/app/options.hpp"
#include "gateway/admission/secrets.hpp"
#include "gateway/auth/sign_in.hpp"
#include "gateway/transport/tls_context.hpp"
#include "gateway/registry/tunnel_table.hpp"
#include "gateway/admission/visitors.hpp"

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
  std::unique_ptr<TlsContextHolder> tls;  // loaded before the start; null: no HTTPS
  std::uint16_t httpPort = 0;   // as bound, for the URLs the gateway shows
  std::uint16_t httpsPort = 0;  // as bound; 0 without HTTPS
  // Connections closed before their handler ran (no PROXY header, a failed handshake).
  LogThrottle refusals;
  // Admission on the control port and the authorization page (admission.hpp).
  Unfinished greetings{options.maxUnidentified, options.maxUnidentifiedPerAddress};  // control port
  PeerCounts tunnelsPerAddress{options.maxTunnelsPerAddress};  // registered or waiting
  FailedTokens failedTokens;  // registrations and sign-ins alike
  SignIns signIns;            // people who may decide on the authorization page
  BurstLog greetingEvictions{std::chrono::seconds(10), [](std::size_t n) {
    return "Closed " + std::to_string(n) +
           " more control-port connections that had not sent their first line, to make room";
  }};
  BurstLog greetingRefusals{std::chrono::seconds(10), [](std::size_t n) {
    return "Closed " + std::to_string(n) +
           " more new control-port connections from addresses at their limit of connections without a first line";
  }};
  BurstLog greetingFailures{std::chrono::seconds(10), [](std::size_t n) {
    return "Closed " + std::to_string(n) + " more control-port connections without a first line";
  }};
  VisitorLimits visitors{options};  // public and authorization-page connections

  // The ports visitors use: --public-http-port and --public-https-port, else as bound.
  std::uint16_t visibleHttpPort() const { return options.publicHttpPort ? options.publicHttpPort : httpPort; }
  std::uint16_t visibleHttpsPort() const { return options.publicHttpsPort ? options.publicHttpsPort : httpsPort; }

  // "http://app.localhost:8080", or "https://app.example.com" when HTTPS is served.
  std::string publicUrl(std::string_view subdomain) const;
};

// Binds the listeners and starts accepting on the io_context, then writes the ports file
// if asked. With --proxy-protocol, each connection's PROXY header is read before its
// handler. Returns a message when a listener cannot be had (e.g. a port taken) or the
// ports file cannot be written.
std::string startGateway(asio::io_context& io, Gateway& gateway);

}  // namespace quillmoor::gateway
