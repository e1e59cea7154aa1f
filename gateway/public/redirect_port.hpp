#pragma once
// The plain HTTP port under --http-redirect: every request is answered with a redirect to
// the same host and target on HTTPS.
#include <cstdint>

#include "gateway/admission/way_in.hpp"
#include "gateway/app/options.hpp"
#include "gateway/http/public_urls.hpp"
#include "gateway/observe/events.hpp"
#include "gateway/transport/arrival.hpp"
#include "gateway/transport/connections.hpp"

namespace quillmoor::gateway {

// Main owns it and everything it refers to for the whole run.
class RedirectPort {
 public:
  RedirectPort(const GatewayOptions& options, VisitorLimits& limits, const PublicUrls& urls, Events& events)
      : options_(options), urls_(urls), wayIn_{limits, limits.publicPort, nullptr, options.headTimeout, events, connections_},
        events_(events) {}

  // Reads the request head within the usual limits and answers 308 to HTTPS.
  asio::awaitable<void> handle(Arrival arrival);
  // The connections it holds, for a stopping gateway to end.
  Connections& connections() { return connections_; }

 private:
  const GatewayOptions& options_;
  const PublicUrls& urls_;
  Connections connections_;  // declared before the way in, which refers to it
  WayIn wayIn_;
  Events& events_;
};

}  // namespace quillmoor::gateway
