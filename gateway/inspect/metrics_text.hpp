#pragma once
// /metrics: the gateway's counters in the Prometheus text format (version 0.0.4). A pure
// function, so a test reads the exact lines.
#include <string>

#include "gateway/observe/counters.hpp"

namespace quillmoor::gateway {

// What the inspector holds now; with the capture off, both are 0.
struct KeptRequests {
  std::size_t entries = 0;
  std::size_t bytes = 0;
};

// Every metric with its HELP and TYPE lines, names prefixed quillmoor_gateway_, counters
// ending in _total.
std::string metricsText(const Counters& counters, KeptRequests kept);

// "tls_handshake_failed": a refusal's reason as the label of quillmoor_gateway_refusals_total.
std::string_view refusalLabel(Refusal reason);

}  // namespace quillmoor::gateway
