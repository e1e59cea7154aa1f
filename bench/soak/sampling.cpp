// Sampling both processes' memory and descriptors at quiet points (no stream in flight and
// the descriptor counts settled), and their descriptors while streams are in flight.
#include <array>
#include <cstdio>

#include "bench/soak/metrics.hpp"
#include "bench/soak/report.hpp"
#include "bench/soak/soak.hpp"
#include "support/proc.hpp"

namespace soak {
namespace {

// Waits until the last streams' connections are gone from both processes: the local server
// holds none, and both descriptor counts have held still for a while.
asio::awaitable<void> settle(Soak& soak) {
  const auto until = Clock::now() + 5s;
  std::array<long, 3> last{-2, -2, -2};
  int steady = 0;
  while (Clock::now() < until && steady < 6) {
    co_await sleepFor(50ms);
    const std::array<long, 3> now{quillmoor::support::openDescriptors(soak.gateway.pid()),
                                  quillmoor::support::openDescriptors(soak.client.pid()),
                                  static_cast<long>(soak.serverOpen)};
    steady = (now == last && soak.serverOpen == 0) ? steady + 1 : 0;
    last = now;
  }
}

void printSample(const Sample& s, std::uint64_t total) {
  std::printf("[%7llu/%llu] %7.1f s  gateway %s MiB %ld fds  client %s MiB %ld fds  failures %llu  load %s\n",
              static_cast<unsigned long long>(s.streams), static_cast<unsigned long long>(total), s.elapsed,
              mib(s.gateway.rssKib).c_str(), s.gateway.fds, mib(s.client.rssKib).c_str(), s.client.fds,
              static_cast<unsigned long long>(s.failures), s.load.c_str());
  std::fflush(stdout);
}

}  // namespace

ProcessSample sampleProcess(pid_t pid) {
  ProcessSample s;
  if (const auto memory = quillmoor::support::memoryUse(pid)) {
    s.rssKib = memory->residentKiB;
    s.peakKib = memory->peakResidentKiB;
  }
  s.fds = quillmoor::support::openDescriptors(pid);
  return s;
}

asio::awaitable<bool> takeSample(Soak& soak, std::string label) {
  const auto before = Clock::now();
  co_await settle(soak);
  soak.paused += Clock::now() - before;
  if (!soak.gateway.running() || !soak.client.running()) co_return false;
  Sample s;
  s.label = std::move(label);
  s.streams = soak.done;
  s.elapsed = seconds(Clock::now() - soak.start);
  s.gateway = sampleProcess(soak.gateway.pid());
  s.client = sampleProcess(soak.client.pid());
  s.failures = soak.totalFailures();
  s.load = quillmoor::support::loadAverage();
  soak.samples.push_back(s);
  printSample(s, soak.opt.streams);
  co_return true;
}

asio::awaitable<void> sampleInFlight(Soak& soak) {
  const auto every = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(soak.opt.inFlightEvery));
  while (!soak.stopping) {
    co_await sleepFor(every);
    // Not while the streams drain to a quiet point: the settling counts would see the
    // connection to /metrics come and go.
    if (soak.stopping || soak.issued >= soak.limit || soak.inFlight == 0) continue;
    InFlightSample s;
    s.elapsed = seconds(Clock::now() - soak.start);
    // Counted together, with nothing run on this thread in between.
    s.streams = soak.inFlight;
    s.gatewayFds = quillmoor::support::openDescriptors(soak.gateway.pid());
    s.clientFds = quillmoor::support::openDescriptors(soak.client.pid());
    s.serverConnections = soak.serverOpen;
    if (s.gatewayFds < 0 || s.clientFds < 0) break;  // one of them has ended
    if (soak.opt.inspector) {
      if (const auto metrics = co_await fetchMetrics(soak.inspectPort, 2s)) {
        s.gatewayOpen = metricValue(*metrics, "quillmoor_gateway_streams_open");
      }
    }
    s.streamsAtAnswer = soak.inFlight;
    soak.inFlightSamples.push_back(s);
  }
  soak.samplerRunning = false;
}

InFlightBudget inFlightBudget(const Soak& soak) {
  InFlightBudget budget;
  if (!soak.samples.empty()) {
    budget.gatewayQuiet = soak.samples.front().gateway.fds;
    budget.clientQuiet = soak.samples.front().client.fds;
  }
  budget.fdMargin = soak.opt.inFlightFdMargin;
  budget.streamMargin = soak.opt.inFlightStreamMargin;
  return budget;
}

// Which sample the end is compared with: the last one at or before half the streams (the
// 1,000-stream one for short runs), or the start when there is no other. Memory first climbs
// to a high-water mark (the inspector's store filling to its limits, the allocator's pools
// growing to the largest bodies in flight); a leak goes on growing in the second half, the
// high-water mark does not.
const Sample* reference(const Soak& soak) {
  const Sample* chosen = nullptr;
  for (const auto& s : soak.samples) {
    if (s.label == "start" || s.label.starts_with("end")) continue;
    if (!chosen || s.streams * 2 <= soak.opt.streams) chosen = &s;
  }
  if (chosen) return chosen;
  return soak.samples.empty() ? nullptr : &soak.samples.front();
}

}  // namespace soak
