/*
 * Judges samples taken while streams run against a budget, and turns the same samples into a
 * Markdown section. A descriptor allowance that grows with the streams in flight is the yardstick:
 * inFlightProblems measures both processes against it and also compares the gateway's open streams
 * with the soak's own count. inFlightMarkdown prints the rows picked by tableRows, works out peaks
 * over the whole run, and calls inFlightProblems again for its closing sentence, so the report and
 * the check follow one rule. Nothing is kept between calls; the results depend on the arguments
 * alone.
 */
#include "bench/soak/in_flight.hpp"

#include <algorithm>
#include <cstdio>
#include <functional>
#include <sstream>

namespace soak {
namespace {

// Counts the samples whose excess (how far past their bound they are) is positive and
// describes the worst of them.
std::optional<std::string> breach(const std::vector<InFlightSample>& samples, const std::string& what,
                                  const std::function<long(const InFlightSample&)>& excess,
                                  const std::function<std::string(const InFlightSample&)>& describe) {
  std::size_t count = 0;
  const InFlightSample* worst = nullptr;
  for (const auto& s : samples) {
    const long over = excess(s);
    // Exactly on the bound is still within it; only a positive excess counts.
    if (over <= 0) continue;
    ++count;
    // The strict comparison keeps the earliest sample when several are equally bad. The pointer
    // refers into the caller's vector, which outlives this call.
    if (!worst || over > excess(*worst)) worst = &s;
  }
  if (!worst) return std::nullopt;
  return what + " in " + std::to_string(count) + " of " + std::to_string(samples.size()) +
         " samples taken while streams were in flight; the worst: " + describe(*worst);
}

// The differences here may go below zero. Taken between unsigned counts, 3 - 5 would wrap to a
// huge number and look like a breach.
long signedCount(std::uint64_t n) { return static_cast<long>(n); }

}  // namespace

// With 20 descriptors at the start, 3 streams and a margin of 48, the allowance is 20 + 3 * (2 +
// 4) + 48 = 86.
long descriptorAllowance(long quiet, std::uint64_t streams, long margin) {
  return quiet + signedCount(streams) * (socketsPerStream + pipeDescriptorsPerStream) + margin;
}

std::vector<std::string> inFlightProblems(const std::vector<InFlightSample>& samples, const InFlightBudget& budget) {
  std::vector<std::string> problems;
  // One check serves both processes: the pointer to member selects whose descriptors are read, and
  // the quiet count passed along must belong to the same process.
  auto descriptors = [&](const std::string& name, long InFlightSample::*fds, long quiet) {
    auto allowed = [&, quiet](const InFlightSample& s) { return descriptorAllowance(quiet, s.streams, budget.fdMargin); };
    auto found = breach(
        samples, name + " descriptors above what its streams in flight need",
        [&](const InFlightSample& s) { return s.*fds < 0 ? 0 : s.*fds - allowed(s); },
        [&](const InFlightSample& s) {
          return std::to_string(s.*fds) + " with " + std::to_string(s.streams) + " streams in flight (allowed " +
                 std::to_string(allowed(s)) + ")";
        });
    if (found) problems.push_back(*found);
  };
  descriptors("gateway", &InFlightSample::gatewayFds, budget.gatewayQuiet);
  descriptors("client", &InFlightSample::clientFds, budget.clientQuiet);

  // The soak's count moves while /metrics answers, so the gateway's figure is compared with
  // the most it was. Only from above: the gateway counts a stream open once its data
  // connection has come, the soak from its connect, so a stream whose head is being read,
  // whose client is reaching the local server or whose data connection is on its way is in
  // flight but not yet open.
  auto describe = [](const InFlightSample& s) {
    // Dereferencing is fine because only a sample with a positive excess is described, and a
    // sample without a gateway figure has an excess of 0.
    return std::to_string(*s.gatewayOpen) + " streams open in the gateway while the soak had " +
           std::to_string(s.streams) + " to " + std::to_string(s.streamsAtAnswer) + " in flight";
  };
  const long margin = signedCount(budget.streamMargin);
  auto above = breach(
      samples, "the gateway held more streams open than were in flight",
      [&](const InFlightSample& s) {
        // The suffix matters: both returns of the lambda must deduce the same type, long.
        if (!s.gatewayOpen) return 0L;
        // With 10 streams at counting, 14 at the answer and a margin of 8, 22 open gives 22 - 14 -
        // 8 = 0 and passes, while 23 is a breach by 1.
        return signedCount(*s.gatewayOpen) - signedCount(std::max(s.streams, s.streamsAtAnswer)) - margin;
      },
      describe);
  if (above) problems.push_back(*above);
  return problems;
}

std::vector<std::size_t> tableRows(const std::vector<InFlightSample>& samples, std::size_t rows) {
  std::vector<std::size_t> chosen;
  if (samples.empty() || rows == 0) return chosen;
  // The index of the sample with the most gateway descriptors, the first one on a tie. The return
  // above for an empty vector guarantees there is an element to point at.
  const auto most = static_cast<std::size_t>(
      std::max_element(samples.begin(), samples.end(),
                       [](const auto& a, const auto& b) { return a.gatewayFds < b.gatewayFds; }) -
      samples.begin());
  if (samples.size() <= rows) {
    for (std::size_t i = 0; i < samples.size(); ++i) chosen.push_back(i);
    return chosen;
  }
  // Evenly spread, first and last included, over all rows but one, which the peak takes.
  const std::size_t spread = rows - 1;
  // For 101 samples and 6 rows, spread is 5 and the indices are r * 100 / 4: 0, 25, 50, 75, 100. A
  // spread of 1 would divide by zero, so it takes index 0; with a single row the loop does not run
  // and only the peak is shown.
  for (std::size_t r = 0; r < spread; ++r) chosen.push_back(spread == 1 ? 0 : r * (samples.size() - 1) / (spread - 1));
  chosen.push_back(most);
  std::sort(chosen.begin(), chosen.end());
  // The peak may already be among the spread rows. unique only drops neighbours, hence the sort
  // before it, and the table may then come out shorter than asked.
  chosen.erase(std::unique(chosen.begin(), chosen.end()), chosen.end());
  return chosen;
}

std::string inFlightMarkdown(const std::vector<InFlightSample>& samples, const InFlightBudget& budget, double every,
                             bool inspector, std::size_t rows) {
  std::ostringstream md;
  char line[256];
  md << "## While streams are in flight\n\n";
  std::snprintf(line, sizeof line, "Every %.2g s while streams were handed out (%zu samples): ", every, samples.size());
  md << line
     << "the streams the soak had in flight, each process's open descriptors counted at that moment, the local "
        "server's open connections"
     << (inspector ? " and the gateway's `streams open` from its /metrics, asked right after" : "") << ". "
     << "A stream in flight needs " << socketsPerStream << " sockets in each process (in the gateway the visitor's and "
     << "the data connection, in the client the data connection and the local server's) and, while bodies are spliced, "
     << "a pipe each way (" << pipeDescriptorsPerStream << " descriptors). Within the budget means: at most "
     << socketsPerStream + pipeDescriptorsPerStream << " descriptors per stream in flight above the count at the start "
     << "(gateway " << budget.gatewayQuiet << ", client " << budget.clientQuiet << ": listeners, the control "
     << "connection, the registry, the log), plus " << budget.fdMargin << " for the copy's idle pipes and streams "
     << "ending as they are counted";
  if (inspector) md << "; and the gateway's open streams at most " << budget.streamMargin << " above the soak's count";
  md << ".\n\n";
  // Leaving here matters for the verdict too: without samples inFlightProblems finds nothing, and
  // the closing text would claim a good result that nobody measured.
  if (samples.empty()) {
    md << "No sample was taken.\n";
    return md.str();
  }

  md << "| Time, s | Streams in flight | Gateway fds | Client fds | Local server connections | Gateway streams open |\n";
  md << "|---:|---:|---:|---:|---:|---:|\n";
  for (const std::size_t i : tableRows(samples, rows)) {
    const auto& s = samples[i];
    // A dash keeps a missing answer apart from a gateway that reported 0 open streams.
    const std::string open = s.gatewayOpen ? std::to_string(*s.gatewayOpen) : "-";
    std::snprintf(line, sizeof line, "| %.1f | %llu | %ld | %ld | %llu | %s |\n", s.elapsed,
                  static_cast<unsigned long long>(s.streams), s.gatewayFds, s.clientFds,
                  static_cast<unsigned long long>(s.serverConnections), open.c_str());
    md << line;
  }

  // Peaks over all samples, and what each process held above its start per stream in
  // flight, over all samples together (one sample with a stream or two would say little).
  std::uint64_t mostStreams = 0, mostServer = 0, allStreams = 0;
  long mostGateway = 0, mostClient = 0, gatewayAbove = 0, clientAbove = 0;
  // Optional rather than 0, because these can be negative and because unset means that no sample
  // carried a gateway figure.
  std::optional<long> mostOpenAbove, mostOpenBelow;
  for (const auto& s : samples) {
    mostStreams = std::max(mostStreams, s.streams);
    mostServer = std::max(mostServer, s.serverConnections);
    mostGateway = std::max(mostGateway, s.gatewayFds);
    mostClient = std::max(mostClient, s.clientFds);
    allStreams += s.streams;
    gatewayAbove += s.gatewayFds - budget.gatewayQuiet;
    clientAbove += s.clientFds - budget.clientQuiet;
    if (s.gatewayOpen) {
      // The stream margin is not subtracted here, so the report can name a small positive figure
      // that the check accepts.
      const long above = signedCount(*s.gatewayOpen) - signedCount(std::max(s.streams, s.streamsAtAnswer));
      // The first sample with a figure is compared with itself through value_or, so a negative
      // maximum survives.
      mostOpenAbove = std::max(mostOpenAbove.value_or(above), above);
      // The smaller of the two counts is used for falling short, the larger for exceeding. With 10
      // and then 14 in flight and 12 open, both differences are -2: inside the range is neither
      // above nor below.
      const long below = signedCount(std::min(s.streams, s.streamsAtAnswer)) - signedCount(*s.gatewayOpen);
      mostOpenBelow = std::max(mostOpenBelow.value_or(below), below);
    }
  }
  // The ratio divides sums, so busy samples weigh more. With a quiet count of 20, samples of 38
  // descriptors for 3 streams and 26 for 1 give (18 + 6) / 4 = 6.00. The divisor is at least 1 in
  // case no sample had a stream.
  std::snprintf(line, sizeof line,
                "\nPeaks over all samples: %llu streams in flight, gateway %ld fds, client %ld fds, local server %llu "
                "connections; above the start's count, %.2f descriptors per stream in flight in the gateway and "
                "%.2f in the client, over all samples",
                static_cast<unsigned long long>(mostStreams), mostGateway, mostClient,
                static_cast<unsigned long long>(mostServer), gatewayAbove / static_cast<double>(std::max<std::uint64_t>(allStreams, 1)),
                clientAbove / static_cast<double>(std::max<std::uint64_t>(allStreams, 1)));
  md << line;
  if (mostOpenAbove && *mostOpenAbove > 0) {
    md << "; the gateway's open streams at most " << *mostOpenAbove << " above the soak's in-flight count";
  } else if (mostOpenAbove) {
    md << "; the gateway's open streams never above the soak's in-flight count";
  }
  // Both maxima are set by the same samples, so whenever this clause is written one of the two
  // above precedes it and the "and" has something to join.
  if (mostOpenBelow && *mostOpenBelow > 0) {
    md << " and at most " << *mostOpenBelow << " below it (a stream is open in the gateway only once its data "
       << "connection has come)";
  }
  md << ".\n\n";

  if (inFlightProblems(samples, budget).empty()) {
    md << "What it shows: the descriptors held while streams run follow the streams really in flight, so a finished "
          "visit gives its descriptors back at once instead of lingering.\n";
  } else {
    md << "What it shows: the descriptors held while streams run outgrow what the streams really in flight need, so "
          "finished visits still hold theirs (the problems above name the worst sample).\n";
  }
  return md.str();
}

}  // namespace soak
