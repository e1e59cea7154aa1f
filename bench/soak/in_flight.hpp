#pragma once
// Samples taken while streams are in flight, and the check that what the gateway and the
// client hold then stays near what those streams need: a finished visit must give its
// descriptors back at once, not linger. Pure figures, so the check is tested without a socket.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace soak {

struct InFlightSample {
  double elapsed = 0;
  std::uint64_t streams = 0;            // the soak's streams in flight when the descriptors were counted
  long gatewayFds = -1;
  long clientFds = -1;
  std::uint64_t serverConnections = 0;  // the local server's open connections at that moment
  // From the gateway's /metrics, asked right after counting, and the soak's streams in flight
  // when it answered; absent when the gateway has no inspector or did not answer.
  std::optional<std::uint64_t> gatewayOpen;
  std::uint64_t streamsAtAnswer = 0;
};

// What one stream in flight may hold in each process: its two sockets (in the gateway the
// visitor's and the data connection, in the client the data connection and the local
// server's) and, while bodies are spliced, a pipe of two descriptors in each direction.
constexpr long socketsPerStream = 2;
constexpr long pipeDescriptorsPerStream = 4;

struct InFlightBudget {
  // Each process's descriptors with no stream in flight (listeners, the control connection,
  // the registry, the log), as counted at the start.
  long gatewayQuiet = 0;
  long clientQuiet = 0;
  // Descriptors on top of those: the copy's pool of idle pipes and the sockets of streams
  // that end while they are counted.
  long fdMargin = 0;
  // How far the gateway's open streams may stand above the soak's in-flight count.
  std::uint64_t streamMargin = 0;
};

// The most descriptors a process may hold with `streams` in flight.
long descriptorAllowance(long quiet, std::uint64_t streams, long margin);

// One line per kind of breach (gateway or client descriptors over their allowance, the
// gateway's open streams too far above the soak's count), naming how many samples broke it
// and the worst one; empty when every sample is within the budget.
std::vector<std::string> inFlightProblems(const std::vector<InFlightSample>& samples, const InFlightBudget& budget);

// At most `rows` samples for a table: spread evenly over the run, the first and the last
// among them, and the one where the gateway held the most descriptors; indices in time order.
std::vector<std::size_t> tableRows(const std::vector<InFlightSample>& samples, std::size_t rows);

// The report's section on the in-flight samples: how they were taken and judged, a small
// table (`rows` of them, see tableRows), the peaks, and a sentence on what they show.
// `every` is the sampling interval in seconds; `inspector` whether /metrics was read.
std::string inFlightMarkdown(const std::vector<InFlightSample>& samples, const InFlightBudget& budget, double every,
                             bool inspector, std::size_t rows);

}  // namespace soak
