#pragma once
// The soak's command line.
#include <cstdint>
#include <optional>
#include <ostream>
#include <string>

namespace soak {

struct Options {
  std::uint64_t streams = 100000;
  int concurrency = 48;
  double timeLimit = 900;
  double streamTimeout = 60;
  long rssMarginKib = 2048;
  long fdMargin = 0;
  double abandon = 0;
  std::uint64_t inspectKeep = 1000;  // the gateway's --inspect-keep: its inspector is on throughout
  // Off for a gateway from before the inspector: started without its options, its counts
  // (closed streams, streams open) not read.
  bool inspector = true;
  double inFlightEvery = 0.2;
  long inFlightFdMargin = 48;
  std::uint64_t inFlightStreamMargin = 8;
  std::uint64_t seed = 0;
  std::string binDir = "build/bin";
  std::string workDir = "build/soak";
  std::string report = "bench/results/soak.md";
  std::string command;
};

void usage(std::ostream& out);
// Nullopt after a message on standard error; --help prints the usage and exits.
std::optional<Options> parseOptions(int argc, char** argv);

}  // namespace soak
