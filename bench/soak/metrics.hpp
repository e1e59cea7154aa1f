#pragma once
// The gateway's counts as its inspector serves them on /metrics, so the soak reads numbers
// rather than the log's wording.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "bench/soak/soak.hpp"

namespace soak {

// The text of GET /metrics from the inspector on 127.0.0.1:port; nothing on failure or
// after `limit`.
asio::awaitable<std::optional<std::string>> fetchMetrics(unsigned short port, Clock::duration limit);

// The value of one sample, named with its labels as the text shows them:
// "quillmoor_gateway_refusals_total{reason=\"public_request\"}".
std::optional<std::uint64_t> metricValue(std::string_view text, std::string_view sample);

}  // namespace soak
