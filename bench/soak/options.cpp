/*
 * Turns the command line into an Options value, or prints why it cannot. parseOptions starts from
 * the defaults, reads the arguments as name and value pairs, and checks the ranges once all are
 * read, so the order of options does not matter. Errors go to stderr and come back as nullopt,
 * whereas a request for help prints the usage text and ends the process.
 */
#include "bench/soak/options.hpp"

#include <chrono>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <stdexcept>

namespace soak {

// The defaults are written into the text, not read from Options, so a default that changes has to
// be changed here as well.
void usage(std::ostream& out) {
  out << "Usage: quillmoor-soak [options]\n\n"
         "Runs streams through a fresh quillmoor-gateway and quillmoor-tunnel on loopback, checks every\n"
         "body end to end and samples both processes' memory and descriptors.\n\n"
         "  --streams N          streams to run (default 100000)\n"
         "  --concurrency N      streams in flight (default 48)\n"
         "  --time-limit S       stop starting streams after S seconds (default 900)\n"
         "  --stream-timeout S   a stream without progress for S seconds fails (default 60)\n"
         "  --rss-margin-kib N   allowed RSS growth from the sample at half the streams to the end (default 2048)\n"
         "  --fd-margin N        allowed descriptor growth (default 0)\n"
         "  --abandon P          fraction of streams that the visitor resets mid-response (default 0)\n"
         "  --inspect-keep N     requests the gateway's inspector keeps (default 1000, the gateway's)\n"
         "  --inspector off      start the gateway without its inspector and read no /metrics (for a\n"
         "                       gateway from before it; default on)\n"
         "  --in-flight-every S  sample descriptors and streams while streams run every S seconds (default 0.2)\n"
         "  --in-flight-fd-margin N      descriptors allowed while streams run beyond the quiet count and\n"
         "                               what the streams in flight need (default 48)\n"
         "  --in-flight-stream-margin N  how far the gateway's open streams may stand above the streams\n"
         "                               in flight (default 8)\n"
         "  --seed N             random seed (default: from the clock)\n"
         "  --bin-dir DIR        where quillmoor-gateway and quillmoor-tunnel are (default build/bin)\n"
         "  --work-dir DIR       logs of the run (default build/soak)\n"
         "  --report PATH        the Markdown summary (default bench/results/soak.md)\n";
}

std::optional<Options> parseOptions(int argc, char** argv) {
  Options opt;
  // Set before the loop so that --seed can replace it. Without that option the clock makes runs
  // differ.
  opt.seed = static_cast<std::uint64_t>(std::chrono::system_clock::now().time_since_epoch().count());
  opt.command = "quillmoor-soak";
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // The command is rebuilt from the arguments as they are consumed, joined by single spaces and
    // without quoting.
    opt.command += " " + arg;
    // Help takes no value, so it must be handled before the test for one. It is recognised only
    // where an option name is expected: after --report, "-h" would be taken as the path.
    if (arg == "-h" || arg == "--help") {
      usage(std::cout);
      std::exit(0);
    }
    // This comes before the name is looked at, so an unknown option in last place is also reported
    // as lacking a value.
    if (i + 1 >= argc) {
      std::cerr << "soak: " << arg << " needs a value\n";
      return std::nullopt;
    }
    // The extra step consumes the value. In "--streams 500 --seed 7" the name is read at 1, the
    // value at 2, and the loop moves on to the name at 3.
    const std::string value = argv[++i];
    opt.command += " " + value;
    // The std::sto* functions throw when the text does not start with a number or the number does
    // not fit its type; the catch below turns either into one message naming the option.
    try {
      if (arg == "--streams") opt.streams = std::stoull(value);
      else if (arg == "--concurrency") opt.concurrency = std::stoi(value);
      else if (arg == "--time-limit") opt.timeLimit = std::stod(value);
      else if (arg == "--stream-timeout") opt.streamTimeout = std::stod(value);
      else if (arg == "--rss-margin-kib") opt.rssMarginKib = std::stol(value);
      else if (arg == "--fd-margin") opt.fdMargin = std::stol(value);
      else if (arg == "--abandon") opt.abandon = std::stod(value);
      else if (arg == "--inspect-keep") opt.inspectKeep = std::stoull(value);
      else if (arg == "--inspector") {
        // Thrown only to reach the catch below, so a wrong word here is reported like a malformed
        // number.
        if (value != "on" && value != "off") throw std::invalid_argument(value);
        opt.inspector = value == "on";
      }
      else if (arg == "--in-flight-every") opt.inFlightEvery = std::stod(value);
      else if (arg == "--in-flight-fd-margin") opt.inFlightFdMargin = std::stol(value);
      else if (arg == "--in-flight-stream-margin") opt.inFlightStreamMargin = std::stoull(value);
      else if (arg == "--seed") opt.seed = std::stoull(value);
      else if (arg == "--bin-dir") opt.binDir = value;
      else if (arg == "--work-dir") opt.workDir = value;
      else if (arg == "--report") opt.report = value;
      else {
        std::cerr << "soak: unknown option " << arg << "\n";
        return std::nullopt;
      }
    } catch (const std::exception&) {
      std::cerr << "soak: bad value for " << arg << ": " << value << "\n";
      return std::nullopt;
    }
  }
  // The ends of the --abandon range are allowed: 0 and 1 pass, 1.5 is refused. The margins and
  // --inspect-keep are not tested here, so 0 is accepted for them.
  if (opt.streams == 0 || opt.concurrency <= 0 || opt.timeLimit <= 0 || opt.streamTimeout <= 0 ||
      opt.inFlightEvery <= 0 || opt.abandon < 0 || opt.abandon > 1) {
    std::cerr << "soak: streams, concurrency, time limits and --in-flight-every must be positive, --abandon from 0 to 1\n";
    return std::nullopt;
  }
  return opt;
}

}  // namespace soak
