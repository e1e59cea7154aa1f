#pragma once
// The soak's verdict in words and figures: the cross-check against what the gateway logged
// and the client printed, the Markdown report and the summary on standard output.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "bench/soak/soak.hpp"

namespace soak {

struct CrossCheck {
  bool metricsRead = false;
  std::uint64_t gatewayClosed = 0;
  std::uint64_t gatewayCutOff = 0;
  std::uint64_t gatewayRefused = 0;
  std::uint64_t clientRows = 0;
  std::uint64_t clientDiagnostics = 0;
  std::vector<std::string> diagnosticsExamples;
};

// What the gateway counted (streams closed and cut off, public requests refused, from its
// /metrics text) and the client printed (a row per request, diagnostics on standard error,
// read from its files after the run).
CrossCheck crossCheck(const Soak& soak, const std::optional<std::string>& metrics);

struct Verdict {
  std::vector<std::string> problems;
  bool ok() const { return problems.empty(); }
};

void writeReport(Soak& soak, const CrossCheck& c, const Verdict& v, double duration);
// The figures and the verdict on standard output; ref and end are the samples compared, if any.
void printSummary(const Soak& soak, const CrossCheck& check, const Verdict& verdict, double duration, const Sample* ref,
                  const Sample* end);

std::string mib(long kib);           // "1.50"
std::string gib(std::uint64_t bytes);  // "1610612736 (1.50 GiB)"
std::string withCommas(std::uint64_t n);

}  // namespace soak
