#pragma once
// The soak: many streams through the real gateway and client, every body checksummed end to
// end in both directions, and the memory and descriptors of both processes sampled at quiet
// points along the way and every so often while streams are in flight. This process plays the visitors and the local server; this header
// holds what its parts share.
#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/use_awaitable.hpp>

#include "bench/soak/in_flight.hpp"
#include "bench/soak/options.hpp"
#include "support/spawn.hpp"

namespace soak {

using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
constexpr auto nothrow = asio::experimental::as_tuple(asio::use_awaitable);

inline double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

constexpr std::size_t maxBody = 1 << 20;
constexpr std::size_t poolSize = 2 * maxBody;
constexpr std::size_t maxBuffered = maxBody + 64 * 1024;
constexpr std::size_t failureExamples = 20;

struct Failure {
  std::string kind;
  std::string detail;
};

struct ProcessSample {
  long rssKib = -1;
  long peakKib = -1;
  long fds = -1;
};

struct Sample {
  std::string label;
  std::uint64_t streams = 0;
  double elapsed = 0;
  ProcessSample gateway;
  ProcessSample client;
  std::uint64_t failures = 0;
  std::string load;
};

// Everything the visitors, the local server, the sampling and the report share; one per run,
// used from the one thread that runs the io_context. It owns the gateway and client processes.
struct Soak {
  explicit Soak(Options o);

  Options opt;
  std::mt19937_64 rng;
  std::string pool;
  unsigned short httpPort = 0;
  unsigned short inspectPort = 0;  // the gateway's inspector, which serves /metrics
  std::string host;

  quillmoor::support::ChildProcess gateway;
  quillmoor::support::ChildProcess client;

  // Progress: streams are handed out up to `limit`, which stops at each sampling point.
  std::uint64_t issued = 0;
  std::uint64_t done = 0;
  std::uint64_t inFlight = 0;
  std::uint64_t limit = 0;
  int workersRunning = 0;
  bool samplerRunning = false;
  bool timeUp = false;
  bool stopping = false;
  Clock::time_point start;
  Clock::time_point deadline;
  Clock::duration paused{};

  // Visitor side.
  std::uint64_t okStreams = 0;
  std::uint64_t failedStreams = 0;
  std::uint64_t requests = 0;
  std::uint64_t keepAliveStreams = 0;
  std::uint64_t closedByServer = 0;
  std::uint64_t closedByVisitor = 0;
  std::uint64_t requestBodyBytes = 0;
  std::uint64_t requestWireBytes = 0;
  std::uint64_t responseBodyBytes = 0;
  std::uint64_t responseWireBytes = 0;
  std::size_t largestRequest = 0;
  std::size_t largestResponse = 0;

  // Local server side.
  std::uint64_t serverConnections = 0;
  std::uint64_t serverRequests = 0;
  std::uint64_t serverOpen = 0;
  std::uint64_t serverFailures = 0;
  std::uint64_t splitWrites = 0;
  std::uint64_t abandonedStreams = 0;
  std::uint64_t abandonedAtServer = 0;
  // Connections the client ended after a keep-alive answer, which the local server held open
  // for another request: a finished visit in front of a keep-alive local server.
  std::uint64_t endedAfterKeepAlive = 0;

  std::map<std::string, std::uint64_t> failureKinds;
  std::vector<std::string> examples;
  std::vector<Sample> samples;
  std::vector<InFlightSample> inFlightSamples;

  bool chance(double p) { return std::uniform_real_distribution<double>(0, 1)(rng) < p; }
  std::size_t uniform(std::size_t lo, std::size_t hi) { return std::uniform_int_distribution<std::size_t>(lo, hi)(rng); }

  // Mostly small bodies, with a tail up to 1 MiB.
  std::size_t randomSize();
  std::string_view randomBody(std::size_t size);

  std::uint64_t totalFailures() const { return failedStreams + serverFailures; }

  void record(const std::string& side, const Failure& f);
  void serverFailed(Failure f);
};

// soak.cpp
asio::awaitable<void> sleepFor(Clock::duration d);
// A head and body in one write, or one in five times with the head split at a random point,
// so that the relays also see heads arrive in pieces.
asio::awaitable<std::tuple<asio::error_code, std::size_t>> writeMessage(Soak& soak, tcp::socket& socket,
                                                                        std::string_view head, std::string_view body);

// visitors.cpp: hands out streams until the soak stops, the time is up or all have run.
asio::awaitable<void> visitorWorker(Soak& soak);

// local_server.cpp: accepts the client's connections to the local server.
asio::awaitable<void> acceptLoop(Soak& soak, tcp::acceptor& acceptor);

// sampling.cpp
ProcessSample sampleProcess(pid_t pid);
// Waits for a quiet point, then samples both processes; false when one of them has ended.
asio::awaitable<bool> takeSample(Soak& soak, std::string label);
// While streams are handed out, every --in-flight-every seconds: both processes' descriptors,
// the streams in flight and the gateway's open streams; ends when the soak stops, and then
// clears samplerRunning, which its starter sets.
asio::awaitable<void> sampleInFlight(Soak& soak);
// What the in-flight samples are held to: the descriptors counted at the start, with no
// stream in flight, and the margins of the options.
InFlightBudget inFlightBudget(const Soak& soak);
// Which sample the end is compared with: the last one at or before half the streams (at
// least the 1,000-stream one), or the start for shorter runs.
const Sample* reference(const Soak& soak);

// run.cpp: starts the gateway and the client, runs the streams, judges and reports; the exit status.
asio::awaitable<int> runSoak(Soak& soak, tcp::acceptor& acceptor);

}  // namespace soak
