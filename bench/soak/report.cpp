/*
 * Turns a finished run's counters into a Markdown report and a console summary. crossCheck first
 * gathers what the two processes said about themselves, from the gateway's metrics text and the
 * client's output files, into a CrossCheck. The caller judges that against the Soak's own
 * counters, then hands the same CrossCheck, Verdict and duration to writeReport and printSummary.
 * Neither of those decides anything: pass or fail rests only on whether the verdict lists
 * problems. The number formatters at the end also serve the sampling and judging code, so a change
 * there alters sample lines and problem texts too.
 */
#include "bench/soak/report.hpp"

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "bench/soak/in_flight.hpp"
#include "bench/soak/messages.hpp"
#include "bench/soak/metrics.hpp"
#include "support/proc.hpp"

namespace soak {
namespace {

using quillmoor::support::loadAverage;
using quillmoor::support::machineText;

// Returns what a shell command prints on standard output, without the newlines and spaces at its
// end, so the text can sit in the middle of a report line. The exit status is not looked at; a
// pipe that can't be opened gives an empty string, which the caller has to interpret.
std::string commandOutput(const char* command) {
  std::string out;
  if (FILE* pipe = ::popen(command, "r")) {
    // A line longer than the buffer arrives in several reads and is joined again by the appending.
    char chunk[256];
    while (std::fgets(chunk, sizeof chunk, pipe)) out += chunk;
    ::pclose(pipe);
  }
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

// The commit the gateway and client were built from (the checkout that holds their build
// directory, which may be an earlier one's), and whether their sources differed from it.
std::string sourceText(const std::string& binDir) {
  const std::string git = "git -C '" + binDir + "' ";
  const std::string commit = commandOutput((git + "rev-parse --short HEAD 2>/dev/null").c_str());
  // Git's error text is discarded, so a missing git or a directory outside any checkout shows up
  // here as empty output.
  if (commit.empty()) return "unknown";
  // Porcelain output has a line for each changed or untracked path and none for an unchanged tree,
  // so any text means changed. The ":/" makes the paths count from the top of the checkout;
  // without it git would look for them below the binary directory given to -C.
  const bool changed = !commandOutput((git + "status --porcelain -- :/cli :/common :/gateway 2>/dev/null").c_str()).empty();
  return commit + (changed ? " with uncommitted changes in cli/, common/ or gateway/" : "");
}

}  // namespace

// With no metrics text the gateway's counts stay 0 and metricsRead stays false, but the client's
// files are counted all the same.
CrossCheck crossCheck(const Soak& soak, const std::optional<std::string>& metrics) {
  CrossCheck c;
  if (metrics) {
    const auto closed = metricValue(*metrics, "quillmoor_gateway_streams_closed_total");
    const auto cutOff = metricValue(*metrics, "quillmoor_gateway_streams_cut_off_total");
    const auto refused = metricValue(*metrics, "quillmoor_gateway_refusals_total{reason=\"public_request\"}");
    // Tests that each counter was found, not its value: a refusal count of 0 still counts as read.
    // If one is missing it becomes 0 below, so only this flag tells "none" from "not found".
    c.metricsRead = closed && cutOff && refused;
    c.gatewayClosed = closed.value_or(0);
    c.gatewayCutOff = cutOff.value_or(0);
    c.gatewayRefused = refused.value_or(0);
  }
  std::string line;
  std::ifstream clientOut(soak.opt.workDir + "/client.out");
  while (std::getline(clientOut, line)) {
    // A line counts once however often the path occurs in it, and lines without the path are
    // passed over. A file that can't be opened gives 0 rows.
    if (line.find("/soak/") != std::string::npos) ++c.clientRows;
  }
  std::ifstream clientErr(soak.opt.workDir + "/client.err");
  while (std::getline(clientErr, line)) {
    if (line.empty()) continue;
    ++c.clientDiagnostics;
    // Only the examples stop at five: 12 lines of diagnostics give a count of 12 and the first 5
    // texts.
    if (c.diagnosticsExamples.size() < 5) c.diagnosticsExamples.push_back(line);
  }
  return c;
}

// Builds the whole text in memory and writes it in one go at the end, replacing an earlier report
// at that path. The duration is in seconds and includes the sampling pauses.
void writeReport(Soak& soak, const CrossCheck& c, const Verdict& v, double duration) {
  std::ostringstream md;
  // The time spent settling before samples is taken out, so that it doesn't lower the throughput:
  // 100 s with 10 s of pauses leaves 90 s, and 9,000 streams then show as 100 per second.
  const double streaming = duration - seconds(soak.paused);
  char line[512];
  md << "# Soak\n\n";
  md << "Produced by `bench/soak.sh`: the real `quillmoor-gateway` and `quillmoor-tunnel` on loopback; "
        "the driver (`quillmoor-soak`) plays the visitors and the local server. Every request and response "
        "body carries a checksum seeded with its request id, computed by its sender and checked by its receiver.\n\n";
  std::time_t now = std::time(nullptr);
  char when[64];
  std::strftime(when, sizeof when, "%Y-%m-%d %H:%M:%S %Z", std::localtime(&now));
  md << "- Run: " << when << ", command `" << soak.opt.command << "`\n";
  md << "- Source: " << sourceText(soak.opt.binDir) << "\n";
  md << "- Machine: " << machineText() << "; load average at the end " << loadAverage() << "\n";
  // The abandon option is a fraction, so 0.05 prints as 5%.
  md << "- Settings: " << soak.opt.streams << " streams, " << soak.opt.concurrency << " in flight, "
     << soak.opt.abandon * 100 << "% abandoned, time limit "
     << soak.opt.timeLimit << " s, stream time limit " << soak.opt.streamTimeout << " s, seed " << soak.opt.seed;
  if (soak.opt.inspector) md << "; the gateway's request inspector on, keeping " << soak.opt.inspectKeep << " requests\n";
  else md << "; the gateway started without a request inspector, so none of its counts were read\n";
  // This description is fixed text, not derived from the options or counters; it has to be changed
  // by hand together with the workload itself.
  md << "- Workload: 65% of streams carry one request, the rest 2-5 on one connection; the last answer closes the "
        "stream from the local server's side on half of them, the visitor hangs up on the other half. One head in five, "
        "in either direction, is written in two pieces. Body sizes in both directions: 60% up to 1 KiB, 25% up to 16 KiB, 10% up to 256 KiB, 5% up to 1 MiB.\n\n";
  md << "**Result: " << (v.ok() ? "PASS" : "FAIL") << "**\n\n";
  for (const auto& p : v.problems) md << "- " << p << "\n";
  if (!v.problems.empty()) md << "\n";

  md << "| Figure | Value |\n|---|---:|\n";
  md << "| Streams completed | " << soak.done << " of " << soak.opt.streams << " |\n";
  md << "| Streams failed (lost, corrupted, cut, timed out) | " << soak.failedStreams << " |\n";
  md << "| Local-server failures | " << soak.serverFailures << " |\n";
  md << "| Requests (all answered and verified) | " << soak.requests << " |\n";
  md << "| Streams with keep-alive (2-5 requests) | " << soak.keepAliveStreams << " |\n";
  md << "| Streams ended by the local server / by the visitor | " << soak.closedByServer << " / " << soak.closedByVisitor << " |\n";
  md << "| Request bodies, visitor to local server, bytes | " << gib(soak.requestBodyBytes) << " |\n";
  md << "| Response bodies, local server to visitor, bytes | " << gib(soak.responseBodyBytes) << " |\n";
  md << "| Request bytes on the wire (heads and bodies) | " << gib(soak.requestWireBytes) << " |\n";
  md << "| Response bytes on the wire (heads and bodies) | " << gib(soak.responseWireBytes) << " |\n";
  md << "| Largest request / response body, bytes | " << soak.largestRequest << " / " << soak.largestResponse << " |\n";
  md << "| Heads written in two pieces (both directions) | " << soak.splitWrites << " |\n";
  if (soak.opt.abandon > 0) {
    md << "| Streams abandoned by the visitor mid-response (reset) / seen as reset at the local server | "
       << soak.abandonedStreams << " / " << soak.abandonedAtServer << " |\n";
  }
  md << "| Local server: connections / requests | " << soak.serverConnections << " / " << soak.serverRequests << " |\n";
  md << "| Local server: connections the client ended after a keep-alive answer | " << soak.endedAfterKeepAlive << " |\n";
  // One buffer serves all the formatted rows, so each must be appended to the report before the
  // next is written into it.
  std::snprintf(line, sizeof line, "| Duration, s (streaming / with sampling pauses) | %.1f / %.1f |\n", streaming, duration);
  md << line;
  // A run with no streaming time shows 0 instead of dividing by zero.
  std::snprintf(line, sizeof line, "| Streams per second (streaming time) | %.0f |\n", streaming > 0 ? soak.done / streaming : 0.0);
  md << line;
  if (soak.opt.inspector) {
    md << "| Gateway /metrics: streams closed / cut off / refused | " << c.gatewayClosed << " / " << c.gatewayCutOff
       << " / " << c.gatewayRefused << " |\n";
  }
  md << "| Client: request rows / diagnostics on stderr | " << c.clientRows << " / " << c.clientDiagnostics << " |\n\n";

  // Puts into words the rule that judge() and reference() apply, so it must change with them.
  // Growth equal to the margin still passes, hence "at most".
  md << "Resident memory (VmRSS) and open descriptors, sampled when no stream was in flight and the descriptor "
        "counts had settled. Flat means: at the end, RSS at most "
     << mib(soak.opt.rssMarginKib) << " MiB above the sample at half the streams (the 1,000-stream one in short runs) and descriptors at most " << soak.opt.fdMargin
     << " above it, for both processes.\n\n";
  md << "| Point | Streams | Time, s | Gateway RSS, MiB | Gateway fds | Client RSS, MiB | Client fds | Failures so far |\n";
  md << "|---|---:|---:|---:|---:|---:|---:|---:|\n";
  for (const auto& s : soak.samples) {
    // The casts match %llu whatever type std::uint64_t is on the platform. The strings from mib()
    // live until the call ends, long enough for their c_str().
    std::snprintf(line, sizeof line, "| %s | %llu | %.1f | %s | %ld | %s | %ld | %llu |\n", s.label.c_str(),
                  static_cast<unsigned long long>(s.streams), s.elapsed, mib(s.gateway.rssKib).c_str(), s.gateway.fds,
                  mib(s.client.rssKib).c_str(), s.client.fds, static_cast<unsigned long long>(s.failures));
    md << line;
  }
  if (!soak.samples.empty()) {
    const auto& last = soak.samples.back();
    // VmHWM is a high-water mark kept by the kernel, so the last sample's value covers the earlier
    // ones as well.
    md << "\nPeak RSS (VmHWM) at the end: gateway " << mib(last.gateway.peakKib) << " MiB, client "
       << mib(last.client.peakKib) << " MiB.\n";
  }
  // The budget comes from the same function that judge() uses, so the limits shown here are those
  // the verdict was reached with.
  md << "\n" << inFlightMarkdown(soak.inFlightSamples, inFlightBudget(soak), soak.opt.inFlightEvery, soak.opt.inspector, 12);
  if (!soak.failureKinds.empty()) {
    md << "\n## Failures\n\n| Kind | Count |\n|---|---:|\n";
    for (const auto& [kind, n] : soak.failureKinds) md << "| " << kind << " | " << n << " |\n";
    md << "\nFirst examples:\n\n";
    for (const auto& e : soak.examples) md << "- `" << e << "`\n";
  }
  if (!c.diagnosticsExamples.empty()) {
    md << "\nClient diagnostics (first lines):\n\n";
    for (const auto& e : c.diagnosticsExamples) md << "- `" << firstLine(e) << "`\n";
  }
  md << "\nLogs of the run: `" << soak.opt.workDir << "/` (gateway.log, client.out, client.err).\n";

  // An output stream doesn't create missing directories, so they come first. The temporary stream
  // closes at the end of its statement, before the summary names the report.
  std::filesystem::create_directories(std::filesystem::path(soak.opt.report).parent_path());
  std::ofstream(soak.opt.report) << md.str();
}

void printSummary(const Soak& soak, const CrossCheck& check, const Verdict& verdict, double duration, const Sample* ref,
                  const Sample* end) {
  const Options& opt = soak.opt;
  std::printf("\nstreams %llu of %llu, requests %llu, failures %llu (visitor %llu, local server %llu)\n",
              static_cast<unsigned long long>(soak.done), static_cast<unsigned long long>(opt.streams),
              static_cast<unsigned long long>(soak.requests), static_cast<unsigned long long>(soak.totalFailures()),
              static_cast<unsigned long long>(soak.failedStreams), static_cast<unsigned long long>(soak.serverFailures));
  std::printf("bytes visitor -> local server %s (bodies), %s (wire)\n", gib(soak.requestBodyBytes).c_str(),
              gib(soak.requestWireBytes).c_str());
  std::printf("bytes local server -> visitor %s (bodies), %s (wire)\n", gib(soak.responseBodyBytes).c_str(),
              gib(soak.responseWireBytes).c_str());
  if (soak.opt.abandon > 0) {
    std::printf("abandoned by the visitor %llu (reset seen at the local server %llu)\n",
                static_cast<unsigned long long>(soak.abandonedStreams), static_cast<unsigned long long>(soak.abandonedAtServer));
  }
  // The check for empty protects the dereferences below: max_element would return end(). The two
  // peaks may come from different samples, so each is printed with its own stream count; among
  // equal peaks the earliest is taken.
  if (const auto& in = soak.inFlightSamples; !in.empty()) {
    const auto gateway = std::max_element(in.begin(), in.end(), [](auto& a, auto& b) { return a.gatewayFds < b.gatewayFds; });
    const auto client = std::max_element(in.begin(), in.end(), [](auto& a, auto& b) { return a.clientFds < b.clientFds; });
    std::printf("in flight (%zu samples): gateway at most %ld fds (%llu streams in flight), client at most %ld fds (%llu)\n",
                in.size(), gateway->gatewayFds, static_cast<unsigned long long>(gateway->streams), client->clientFds,
                static_cast<unsigned long long>(client->streams));
  }
  if (opt.inspector) {
    std::printf("gateway /metrics: %llu closed, %llu cut off, %llu refused\n",
                static_cast<unsigned long long>(check.gatewayClosed), static_cast<unsigned long long>(check.gatewayCutOff),
                static_cast<unsigned long long>(check.gatewayRefused));
  }
  std::printf("client rows %llu, client diagnostics %llu\n", static_cast<unsigned long long>(check.clientRows),
              static_cast<unsigned long long>(check.clientDiagnostics));
  // With a single sample both pointers name it, and the line shows the same figures twice.
  if (ref && end) {
    std::printf("gateway RSS %s -> %s MiB, fds %ld -> %ld; client RSS %s -> %s MiB, fds %ld -> %ld (%s -> %s)\n",
                mib(ref->gateway.rssKib).c_str(), mib(end->gateway.rssKib).c_str(), ref->gateway.fds, end->gateway.fds,
                mib(ref->client.rssKib).c_str(), mib(end->client.rssKib).c_str(), ref->client.fds, end->client.fds,
                ref->label.c_str(), end->label.c_str());
  }
  for (const auto& [kind, n] : soak.failureKinds) std::printf("  %s: %llu\n", kind.c_str(), static_cast<unsigned long long>(n));
  for (const auto& e : soak.examples) std::printf("  e.g. %s\n", e.c_str());
  std::printf("duration %.1f s (%.1f s without sampling pauses)\n", duration, duration - seconds(soak.paused));
  std::printf("%s; report: %s\n", verdict.ok() ? "PASS" : "FAIL", opt.report.c_str());
  for (const auto& p : verdict.problems) std::printf("  - %s\n", p.c_str());
  std::fflush(stdout);
}

std::string mib(long kib) {
  char text[32];
  // Dividing by 1024.0 keeps the fraction: 1536 KiB gives "1.50", where whole-number division
  // would give 1.
  std::snprintf(text, sizeof text, "%.2f", kib / 1024.0);
  return text;
}

std::string gib(std::uint64_t bytes) {
  char text[64];
  // The exact count stands beside the rounded one because small totals vanish in rounding: 5000000
  // bytes print as "5000000 (0.00 GiB)".
  std::snprintf(text, sizeof text, "%llu (%.2f GiB)", static_cast<unsigned long long>(bytes), bytes / 1073741824.0);
  return text;
}

std::string withCommas(std::uint64_t n) {
  // Built forwards: g++ 12 warns wrongly (-Wrestrict) about inserting into the digits.
  const std::string digits = std::to_string(n);
  std::string text;
  for (std::size_t i = 0; i < digits.size(); ++i) {
    // A comma goes in where the digits still to come are a multiple of three: 1234567 gets one
    // before index 1 (6 left) and index 4 (3 left), giving "1,234,567". Without the test on i,
    // 100000 would start with a comma.
    if (i > 0 && (digits.size() - i) % 3 == 0) text += ',';
    text += digits[i];
  }
  return text;
}

}  // namespace soak
