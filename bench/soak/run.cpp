// A soak run from start to end: the gateway and the client on free ports, the streams with
// their sampling points, then the verdict and the report.
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/this_coro.hpp>

#include "bench/soak/metrics.hpp"
#include "bench/soak/report.hpp"
#include "bench/soak/soak.hpp"
#include "support/ports_file.hpp"

namespace soak {
namespace {

using quillmoor::support::ChildProcess;
using quillmoor::support::ListeningPorts;
using quillmoor::support::Redirect;

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

bool start(ChildProcess& child, std::vector<std::string> argv, const std::string& out, const std::string& err) {
  auto spawned = quillmoor::support::spawnProcess({std::move(argv), Redirect::toFile(out), Redirect::toFile(err)});
  if (!spawned.error.empty()) {
    std::cerr << "soak: " << spawned.error << "\n";
    return false;
  }
  child = std::move(spawned.child);
  return true;
}

// Polls a file until a pattern shows, while the process that writes it lives.
asio::awaitable<bool> awaitText(ChildProcess& child, const std::string& path, std::string_view pattern,
                                Clock::duration limit) {
  const auto until = Clock::now() + limit;
  while (Clock::now() < until) {
    if (readFile(path).find(pattern) != std::string::npos) co_return true;
    if (!child.running()) break;
    co_await sleepFor(50ms);
  }
  co_return false;
}

// Polls for the gateway's ports file, while the gateway lives.
asio::awaitable<std::optional<ListeningPorts>> awaitPorts(ChildProcess& gateway, const std::string& path,
                                                          Clock::duration limit) {
  const auto until = Clock::now() + limit;
  while (Clock::now() < until) {
    if (auto ports = quillmoor::support::readPortsFile(path)) co_return ports;
    if (!gateway.running()) break;
    co_await sleepFor(50ms);
  }
  co_return std::nullopt;
}

// 1. The gateway on free ports, named in its ports file; 2. the client for our local server,
// under a fixed subdomain. False, with the reason on standard error, when either fails.
asio::awaitable<bool> startGatewayAndClient(Soak& soak, tcp::acceptor& acceptor) {
  const Options& opt = soak.opt;
  const std::string gatewayLog = opt.workDir + "/gateway.log";
  const std::string portsFile = opt.workDir + "/gateway.ports";
  std::error_code ignored;
  std::filesystem::remove(portsFile, ignored);  // one left by an earlier run would name its ports
  std::vector<std::string> argv{opt.binDir + "/quillmoor-gateway", "--control-port", "0", "--http-port", "0",
                                "--auth-port", "0", "--ports-file", portsFile};
  if (opt.inspector) argv.insert(argv.end(), {"--inspect", "127.0.0.1:0", "--inspect-keep", std::to_string(opt.inspectKeep)});
  if (!start(soak.gateway, std::move(argv), opt.workDir + "/gateway.out", gatewayLog)) co_return false;
  const auto ports = co_await awaitPorts(soak.gateway, portsFile, 10s);
  const unsigned short controlPort = ports ? ports->port("control") : 0;
  const unsigned short httpPort = ports ? ports->port("http") : 0;
  soak.inspectPort = ports ? ports->port("inspect") : 0;
  if (controlPort == 0 || httpPort == 0 || (opt.inspector && soak.inspectPort == 0)) {
    std::cerr << "soak: the gateway did not start (" << soak.gateway.exitText() << "); its log:\n" << readFile(gatewayLog);
    soak.gateway.stop();
    co_return false;
  }
  soak.httpPort = httpPort;
  soak.host = "soak.localhost:" + std::to_string(httpPort);

  const std::string localPort = std::to_string(acceptor.local_endpoint().port());
  if (!start(soak.client,
             {opt.binDir + "/quillmoor-tunnel", "-gateway", "127.0.0.1:" + std::to_string(controlPort), "-subdomain",
              "soak", localPort},
             opt.workDir + "/client.out", opt.workDir + "/client.err")) {
    soak.gateway.stop();
    co_return false;
  }
  if (!co_await awaitText(soak.client, opt.workDir + "/client.out", "Forwarding", 10s)) {
    std::cerr << "soak: the client did not register (" << soak.client.exitText() << "); its output:\n"
              << readFile(opt.workDir + "/client.out") << readFile(opt.workDir + "/client.err");
    soak.client.stop();
    soak.gateway.stop();
    co_return false;
  }
  std::printf("gateway pid %d (control %u, http %u), client pid %d, local server on %s; %llu streams, %d in flight\n",
              soak.gateway.pid(), controlPort, httpPort, soak.client.pid(), localPort.c_str(),
              static_cast<unsigned long long>(opt.streams), opt.concurrency);
  std::fflush(stdout);
  co_return true;
}

// 3. Streams, paused at each sampling point until the last one in flight has finished.
// True when the gateway or the client ended on the way.
asio::awaitable<bool> runStreams(Soak& soak) {
  auto ex = co_await asio::this_coro::executor;
  const Options& opt = soak.opt;
  soak.start = Clock::now();
  soak.deadline = soak.start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(opt.timeLimit));
  bool crashed = !co_await takeSample(soak, "start");

  std::vector<std::uint64_t> points;
  points.push_back(std::min<std::uint64_t>(1000, opt.streams));
  for (std::uint64_t p = 10000; p < opt.streams; p += 10000) points.push_back(p);
  if (points.back() != opt.streams) points.push_back(opt.streams);

  for (int i = 0; i < opt.concurrency; ++i) {
    ++soak.workersRunning;
    asio::co_spawn(ex, visitorWorker(soak), asio::detached);
  }
  soak.samplerRunning = true;
  asio::co_spawn(ex, sampleInFlight(soak), asio::detached);
  for (const std::uint64_t point : points) {
    if (crashed) break;
    soak.limit = point;
    while (!(soak.inFlight == 0 && (soak.issued >= point || soak.timeUp))) {
      co_await sleepFor(20ms);
      if (!soak.gateway.running() || !soak.client.running()) {
        crashed = true;
        soak.stopping = true;
        break;
      }
    }
    if (crashed) break;
    const bool last = point == opt.streams || soak.timeUp;
    std::string label = point == 1000 && !soak.timeUp ? "1,000 streams" : withCommas(soak.done) + " streams";
    if (last) label = soak.timeUp ? "end (time limit)" : "end";
    if (!co_await takeSample(soak, label)) crashed = true;
    if (last) break;
  }
  soak.stopping = true;
  const auto workersUntil = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(opt.streamTimeout + 10));
  while ((soak.workersRunning > 0 || soak.samplerRunning) && Clock::now() < workersUntil) co_await sleepFor(20ms);
  co_return crashed;
}

// 4. What went wrong, if anything: lost or failed streams, what the gateway and the client
// reported against what the soak saw, and growth of memory or descriptors past the margins.
void judge(const Soak& soak, const CrossCheck& check, bool crashed, Verdict& verdict) {
  const Options& opt = soak.opt;
  if (soak.done < opt.streams) {
    verdict.problems.push_back("only " + std::to_string(soak.done) + " of " + std::to_string(opt.streams) +
                               " streams ran" + (soak.timeUp ? " within the time limit" : ""));
  }
  if (soak.failedStreams > 0) verdict.problems.push_back(std::to_string(soak.failedStreams) + " streams failed");
  if (soak.serverFailures > 0) verdict.problems.push_back(std::to_string(soak.serverFailures) + " failures at the local server");
  if (opt.inspector) {
    if (!check.metricsRead) verdict.problems.push_back("the gateway's /metrics could not be read at the end");
    if (check.gatewayClosed != soak.done) {
      verdict.problems.push_back("the gateway counted " + std::to_string(check.gatewayClosed) + " closed streams for " +
                                 std::to_string(soak.done));
    }
    if (check.gatewayCutOff > soak.abandonedStreams) verdict.problems.push_back("the gateway counted " + std::to_string(check.gatewayCutOff) + " streams cut off");
    if (check.gatewayRefused > 0) verdict.problems.push_back("the gateway refused " + std::to_string(check.gatewayRefused) + " requests");
  }
  if (check.clientRows != soak.done) {
    verdict.problems.push_back("the client printed " + std::to_string(check.clientRows) + " rows for " + std::to_string(soak.done) + " streams");
  }
  // The case that held descriptors once: a visit that ends in front of a local server that
  // keeps its connection open for another request.
  if (soak.done > 0 && soak.endedAfterKeepAlive == 0) {
    verdict.problems.push_back("no visit ended in front of a kept-alive local server connection");
  }
  if (soak.inFlightSamples.empty()) {
    if (!crashed) verdict.problems.push_back("no sample was taken while streams were in flight");
  } else if (!soak.samples.empty()) {
    const auto breaches = inFlightProblems(soak.inFlightSamples, inFlightBudget(soak));
    verdict.problems.insert(verdict.problems.end(), breaches.begin(), breaches.end());
    const auto& in = soak.inFlightSamples;
    if (opt.inspector && std::none_of(in.begin(), in.end(), [](const auto& s) { return s.gatewayOpen.has_value(); })) {
      verdict.problems.push_back("the gateway's /metrics gave no streams open while streams were in flight");
    }
  }

  const Sample* ref = reference(soak);
  const Sample* end = soak.samples.empty() ? nullptr : &soak.samples.back();
  if (!ref || !end || ref == end) {
    if (!crashed) verdict.problems.push_back("too few samples to compare memory and descriptors");
  } else {
    auto compare = [&](const char* name, const ProcessSample& a, const ProcessSample& b) {
      if (b.rssKib - a.rssKib > opt.rssMarginKib) {
        verdict.problems.push_back(std::string(name) + " RSS grew from " + mib(a.rssKib) + " to " + mib(b.rssKib) + " MiB");
      }
      if (b.fds - a.fds > opt.fdMargin) {
        verdict.problems.push_back(std::string(name) + " descriptors grew from " + std::to_string(a.fds) + " to " + std::to_string(b.fds));
      }
    };
    compare("gateway", ref->gateway, end->gateway);
    compare("client", ref->client, end->client);
  }
}

}  // namespace

asio::awaitable<int> runSoak(Soak& soak, tcp::acceptor& acceptor) {
  std::filesystem::create_directories(soak.opt.workDir);
  if (!co_await startGatewayAndClient(soak, acceptor)) co_return 1;
  const bool crashed = co_await runStreams(soak);
  const double duration = seconds(Clock::now() - soak.start);

  // Whether either ended during the run, then both stop.
  Verdict verdict;
  if (!soak.gateway.running()) verdict.problems.push_back("the gateway ended during the soak: " + soak.gateway.exitText());
  if (!soak.client.running()) verdict.problems.push_back("the client ended during the soak: " + soak.client.exitText());
  // The gateway's own counts, read while it still runs.
  // (An if, not a conditional expression: g++ 12 cannot compile a co_await inside one.)
  std::optional<std::string> metrics;
  if (soak.opt.inspector && soak.gateway.running()) metrics = co_await fetchMetrics(soak.inspectPort, 10s);
  soak.client.stop();
  soak.gateway.stop();
  asio::error_code ignored;
  acceptor.close(ignored);

  const CrossCheck check = crossCheck(soak, metrics);
  judge(soak, check, crashed, verdict);
  writeReport(soak, check, verdict, duration);
  const Sample* ref = reference(soak);
  printSummary(soak, check, verdict, duration, ref, soak.samples.empty() ? nullptr : &soak.samples.back());
  co_return verdict.ok() ? 0 : 1;
}

}  // namespace soak
