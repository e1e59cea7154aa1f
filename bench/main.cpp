// quillmoor-bench: runs every scenario against the tunnel client, HAProxy and no relay,
// interleaved so that each repetition compares the three under the same machine load,
// and appends one CSV row per figure.
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <set>
#include <sstream>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>

#include "bench/harness.hpp"
#include "support/proc.hpp"
#include "support/spawn.hpp"

namespace bench {
namespace {

using quillmoor::support::ChildProcess;
using quillmoor::support::Redirect;

// The same words are accepted by --relays and written to the relay column of the CSV.
std::string_view relayName(RelayKind kind) {
  switch (kind) {
    case RelayKind::client: return "client";
    case RelayKind::haproxy: return "haproxy";
    case RelayKind::none: return "none";
  }
  return "?";
}

// Filled by parseArgs() and read-only afterwards. The defaults describe a full run; --quick
// replaces the sizes and the run count.
struct Settings {
  std::string client;
  std::string haproxy = "/usr/sbin/haproxy";
  std::string haproxyTemplate;
  std::string out = "bench/results/raw.csv";
  std::string work = "/tmp/quillmoor-bench";
  std::vector<std::string> clientPrefix;  // e.g. a profiler that runs the client
  // Empty means all scenarios.
  std::vector<std::string> scenarios;
  std::vector<RelayKind> relays{RelayKind::client, RelayKind::haproxy, RelayKind::none};
  int runs = 3;
  bool quick = false;
  // 1 GiB, handed to runBulk() as the total, whatever the number of streams.
  std::uint64_t bulkBytes = 1ull << 30;
  int shortStreams = 20000;
  int shortInFlight = 64;
  int idleStreams = 10000;
  // Divides the idle CPU figure, so it must not be zero.
  int idleSeconds = 5;
  // Limit of the watchdog in runOne(). The alarm set in benchMain() (240 s, or 900 s with a client
  // prefix) ends the whole program, so a longer limit here never gets its turn.
  std::chrono::seconds runLimit{60};
};

// direction and streams are read for bulk scenarios alone; the short and idle ones take their
// counts from Settings.
struct Scenario {
  std::string name;
  enum Kind { bulk, shortStreams, idle } kind;
  Direction direction = Direction::toGateway;
  int streams = 1;
};

// The order here is the order of execution. The names are matched against --only and written to
// the CSV, so renaming one changes both.
std::vector<Scenario> allScenarios() {
  return {
      {"bulk_to_gateway_1", Scenario::bulk, Direction::toGateway, 1},
      {"bulk_to_gateway_8", Scenario::bulk, Direction::toGateway, 8},
      {"bulk_to_local_1", Scenario::bulk, Direction::toLocal, 1},
      {"bulk_to_local_8", Scenario::bulk, Direction::toLocal, 8},
      {"short", Scenario::shortStreams},
      {"idle", Scenario::idle},
  };
}

// Empty parts are dropped: "a,,b" gives a and b, and empty text gives an empty list. There is no
// quoting, so an argument inside --client-prefix cannot contain a space.
std::vector<std::string> splitOn(const std::string& text, char separator) {
  std::vector<std::string> parts;
  std::istringstream in(text);
  for (std::string part; std::getline(in, part, separator);)
    if (!part.empty()) parts.push_back(part);
  return parts;
}

const char* usage =
    "usage: quillmoor-bench [--client PATH] [--haproxy PATH] [--haproxy-config TEMPLATE]\n"
    "                       [--out raw.csv] [--work DIR] [--runs N] [--quick]\n"
    "                       [--only bulk_to_gateway_1,...,short,idle] [--relays client,haproxy,none]\n"
    "                       [--client-prefix 'perf record -g -o FILE --'] [--run-limit SECONDS]\n";

// Returns nullopt for an unknown option or relay name, which makes benchMain() print the usage
// text. Checks that involve several settings are left to benchMain().
std::optional<Settings> parseArgs(int argc, char** argv) {
  Settings settings;
  const std::string self = argv[0];
  // By default the client is looked for beside this program: "build/quillmoor-bench" gives
  // "build/quillmoor-tunnel". Without a slash, rfind returns npos, npos + 1 is 0, and the bare
  // client name remains.
  settings.client = self.substr(0, self.rfind('/') + 1) + "quillmoor-tunnel";
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // Advances i past the value, so call it once per option. An option at the end of the line gets
    // an empty string.
    auto value = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
    if (arg == "--client") settings.client = value();
    else if (arg == "--haproxy") settings.haproxy = value();
    else if (arg == "--haproxy-config") settings.haproxyTemplate = value();
    else if (arg == "--out") settings.out = value();
    else if (arg == "--work") settings.work = value();
    else if (arg == "--runs") settings.runs = std::max(1, std::atoi(value().c_str()));
    else if (arg == "--quick") settings.quick = true;
    else if (arg == "--run-limit") settings.runLimit = std::chrono::seconds(std::max(1, std::atoi(value().c_str())));
    else if (arg == "--only") settings.scenarios = splitOn(value(), ',');
    else if (arg == "--client-prefix") settings.clientPrefix = splitOn(value(), ' ');
    else if (arg == "--relays") {
      // The list replaces the default relays instead of adding to them. If nothing is left,
      // benchMain() refuses to run.
      settings.relays.clear();
      for (const auto& name : splitOn(value(), ',')) {
        if (name == "client") settings.relays.push_back(RelayKind::client);
        else if (name == "haproxy") settings.relays.push_back(RelayKind::haproxy);
        else if (name == "none") settings.relays.push_back(RelayKind::none);
        else return std::nullopt;
      }
    } else return std::nullopt;
  }
  // Applied after the loop, so it wins regardless of option order: "--quick --runs 5" still makes
  // one run.
  if (settings.quick) {
    // A smoke run: every path once, in seconds.
    settings.bulkBytes = 16ull << 20;
    settings.shortStreams = 500;
    settings.idleStreams = 200;
    settings.idleSeconds = 1;
    settings.runs = 1;
  }
  return settings;
}

// Two descriptors per stream in the relay, plus its own few.
int idleStreamsWithin(int wanted) {
  rlimit limit{};
  ::getrlimit(RLIMIT_NOFILE, &limit);
  // Counts against the hard limit, which benchMain() makes the soft one. With a limit of 20000,
  // (20000 - 150) / 2 is 9925, rounded down to 9900 streams, so a wish for 10000 becomes 9900.
  const long fit = (static_cast<long>(limit.rlim_max) - 150) / 2 / 100 * 100;
  return static_cast<int>(std::min<long>(wanted, fit));
}

// Binding port 0 makes the kernel pick a port. The probe closes on return, which leaves the number
// for the relay to bind.
unsigned short freePort() {
  asio::io_context io;
  tcp::acceptor probe(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  return probe.local_endpoint().port();
}

class CsvOut {
 public:
  // One file per benchmark run: ratios only make sense between figures of the same run.
  explicit CsvOut(const std::string& path) : out_(path, std::ios::trunc) {}
  // Flushed row by row because onAlarm() leaves through _exit, which would lose anything still
  // buffered. The copy on stderr lets a person follow the run.
  void row(const std::string& scenario, RelayKind relay, int run, const std::string& metric, double value) {
    out_ << scenario << ',' << relayName(relay) << ',' << run << ',' << metric << ',' << value << '\n';
    out_.flush();
    std::fprintf(stderr, "  %-18s %-8s run %d  %-20s %.4g\n", scenario.c_str(), std::string(relayName(relay)).c_str(),
                 run, metric.c_str(), value);
  }
  // Keeps the five columns of row(): "meta" stands in for the scenario, the relay is empty and the
  // run is 0.
  void meta(const std::string& key, const std::string& value) {
    out_ << "meta,," << 0 << ',' << key << ',' << value << '\n';
    out_.flush();
  }
  bool ok() const { return out_.good(); }

 private:
  std::ofstream out_;
};

// One relay process, started fresh for every scenario run so its memory starts clean.
struct RelayUnderTest {
  // Decides which of the other fields are in use: port for haproxy and none, tunnel for the
  // client.
  RelayKind kind;
  ChildProcess process{};   // none for the baseline without a relay
  unsigned short port = 0;  // what the gateway side connects to (baselines)
  // Null for the baselines, which closeTunnel() accepts. The object is not freed after the run, so
  // this pointer does not own it.
  TunnelSide* tunnel = nullptr;
  // startRelay() changes this to SIGINT when the client runs under a prefix command.
  int stopSignal = SIGTERM;
};

// A relay's output goes to files; it dies with the benchmark, so a harness that hits its
// time limit or crashes leaves no relay behind.
ChildProcess startProcess(std::vector<std::string> argv, const std::string& stdoutPath, const std::string& stderrPath) {
  auto spawned = quillmoor::support::spawnProcess(
      {std::move(argv), Redirect::appendTo(stdoutPath), Redirect::appendTo(stderrPath), true});
  // A failed spawn is reported but still returns a child object, so callers must check started().
  if (!spawned.error.empty()) std::fprintf(stderr, "%s\n", spawned.error.c_str());
  return std::move(spawned.child);
}

// The CPU time is a running total; runOne() subtracts two readings to get the cost of an interval.
struct ProcStats {
  long rssKiB = 0;
  double cpuSeconds = 0;  // user + system
};
// Gives nothing unless both figures could be read, so a caller never mixes a real reading with a
// missing one.
std::optional<ProcStats> readProcStats(pid_t pid) {
  const auto memory = quillmoor::support::memoryUse(pid);
  const auto cpu = quillmoor::support::cpuSeconds(pid);
  if (!memory || !cpu) return std::nullopt;
  return ProcStats{memory->residentKiB, *cpu};
}

// Tries to connect, pausing 20 ms between attempts, and gives up early once the process has ended.
// The limit is checked between attempts and does not cut one short.
asio::awaitable<bool> waitUntilListening(ChildProcess& process, unsigned short port, std::chrono::seconds limit) {
  auto ex = co_await asio::this_coro::executor;
  const auto deadline = Clock::now() + limit;
  asio::steady_timer pause(ex);
  while (Clock::now() < deadline && process.running()) {
    // A new socket per attempt, so a failed connect leaves nothing behind for the next.
    tcp::socket probe(ex);
    auto [ec] = co_await probe.async_connect(tcp::endpoint(asio::ip::address_v4::loopback(), port), nothrow);
    if (!ec) co_return true;
    pause.expires_after(std::chrono::milliseconds(20));
    co_await pause.async_wait(nothrow);
  }
  co_return false;
}

// Fills the four placeholders of the template wherever they occur, and returns the text without
// writing it.
std::string haproxyConfig(const std::string& templatePath, unsigned short listenPort, unsigned short localPort,
                          int maxConnections, int maxPipes) {
  std::ifstream in(templatePath);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto replace = [&](const std::string& key, const std::string& value) {
    // The search resumes at the start of the inserted value. It ends because the values are plain
    // numbers; a value that contained its own key would be replaced forever.
    for (auto at = text.find(key); at != std::string::npos; at = text.find(key, at)) text.replace(at, key.size(), value);
  };
  replace("@LISTEN_PORT@", std::to_string(listenPort));
  replace("@LOCAL_PORT@", std::to_string(localPort));
  replace("@MAXCONN@", std::to_string(maxConnections));
  replace("@MAXPIPES@", std::to_string(maxPipes));
  return text;
}

asio::awaitable<std::optional<RelayUnderTest>> startRelay(RelayKind kind, const Settings& settings,
                                                          unsigned short localPort, tcp::acceptor& gatewayListener,
                                                          bool manyStreams) {
  // Returns once the relay can take streams, or nullopt after stopping a process that did not get
  // that far. What the caller must connect through depends on the kind: a port for the baselines,
  // a registered tunnel for the client.
  RelayUnderTest relay{kind};
  if (kind == RelayKind::none) {
    // The gateway side connects straight to the local server, so nothing is started.
    relay.port = localPort;
    co_return std::move(relay);
  }
  if (kind == RelayKind::haproxy) {
    relay.port = freePort();
    const std::string config = settings.work + "/haproxy.cfg";
    // Two descriptors per connection and per pipe must fit under the open-file limit: the idle
    // run needs the connections, the others the pipes that splicing takes while bytes are in flight.
    const int idle = idleStreamsWithin(settings.idleStreams);
    // With a limit of 20000 the idle run gets 9920 connections and 32 pipes, which is 19840 + 64 =
    // 19904 descriptors. The other runs get 4096 and 1024, which is 10240.
    const std::string text = manyStreams ? haproxyConfig(settings.haproxyTemplate, relay.port, localPort, idle + 20, 32)
                                         : haproxyConfig(settings.haproxyTemplate, relay.port, localPort, 4096, 1024);
    // The temporary stream closes at the end of this statement, so the file is complete before
    // haproxy is started to read it.
    std::ofstream(config) << text;
    // -db keeps haproxy in the foreground, so the pid held here is the one that gets measured and
    // stopped.
    relay.process = startProcess({settings.haproxy, "-db", "-f", config}, settings.work + "/haproxy.out",
                                 settings.work + "/haproxy.err");
    if (!relay.process.started() || !co_await waitUntilListening(relay.process, relay.port, std::chrono::seconds(10))) {
      std::fprintf(stderr, "haproxy did not start; see %s/haproxy.err\n", settings.work.c_str());
      relay.process.stop(SIGKILL);
      co_return std::nullopt;
    }
    co_return std::move(relay);
  }
  // The prefix comes first, so its command receives the client and the client's arguments as its
  // own. The gateway address points at the listener that runOne() opened, which is already
  // listening when the client starts.
  std::vector<std::string> argv = settings.clientPrefix;
  argv.push_back(settings.client);
  argv.insert(argv.end(), {"-gateway", "127.0.0.1:" + std::to_string(gatewayListener.local_endpoint().port()),
                           std::to_string(localPort)});
  if (!settings.clientPrefix.empty()) relay.stopSignal = SIGINT;  // lets a profiler write its data
  relay.process = startProcess(argv, settings.work + "/client.out", settings.work + "/client.err");
  // The limit applies once to the connection and again to the registration line, so a slow client
  // can take up to twice as long. A prefix command gets more time to start up.
  relay.tunnel = co_await acceptTunnel(gatewayListener, std::chrono::seconds(settings.clientPrefix.empty() ? 10 : 60));
  if (!relay.process.started() || !relay.tunnel) {
    std::fprintf(stderr, "the client did not register; see %s/client.err\n", settings.work.c_str());
    relay.process.stop(SIGKILL);
    co_return std::nullopt;
  }
  co_return std::move(relay);
}

asio::awaitable<void> sleepFor(std::chrono::milliseconds duration) {
  asio::steady_timer timer(co_await asio::this_coro::executor, duration);
  co_await timer.async_wait(nothrow);
}

// ok feeds the exit code of the program; giveUp makes benchMain() skip this pair of scenario and
// relay from then on.
struct RunOutcome {
  bool ok = false;
  bool giveUp = false;  // the relay did not start or stalled: its later runs would go the same way
};

// Runs one scenario against one relay and writes its figures.
asio::awaitable<RunOutcome> runOne(const Scenario& scenario, RelayKind kind, int run, const Settings& settings,
                                   unsigned short localPort, CsvOut& csv) {
  // Order matters here: start the relay, arm the watchdog, drive the traffic, disarm, check that
  // the relay still lives, then close the tunnel and stop the process.
  auto ex = co_await asio::this_coro::executor;
  // A fresh listener on a port chosen by the kernel for this run. The tunnel keeps a reference to
  // it, so it has to stay in this frame until closeTunnel() has been called.
  tcp::acceptor gatewayListener(ex, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  gatewayListener.listen(4096);
  // The same calculation that startRelay() uses for haproxy's connection limit, so the two agree.
  const int idleStreams = idleStreamsWithin(settings.idleStreams);
  const auto began = Clock::now();
  auto relay = co_await startRelay(kind, settings, localPort, gatewayListener, scenario.kind == Scenario::idle);
  if (!relay) co_return RunOutcome{false, true};
  Opener opener(kind, relay->tunnel, relay->port);
  bool ok = true;

  // A relay that stalls is killed, which ends every stream of the run with an error, and the
  // benchmark goes on with the next run instead of waiting for the last-resort alarm.
  bool timedOut = false;
  asio::steady_timer watchdog(ex, settings.runLimit);
  // pid and tunnel are copied, while the rest is captured by reference from this coroutine's
  // frame. The handler shares the thread with the traffic, so timedOut needs no lock.
  watchdog.async_wait([&, pid = relay->process.pid(), tunnel = relay->tunnel](asio::error_code ec) {
    // An error here means that the timer was cancelled because the run finished in time.
    if (ec) return;
    timedOut = true;
    std::fprintf(stderr, "%s: %s took over %lld s; stopping it\n", scenario.name.c_str(),
                 std::string(relayName(kind)).c_str(), static_cast<long long>(settings.runLimit.count()));
    // kill() with 0 or a negative pid would signal a whole group of processes, so a run without a
    // relay process must not reach it.
    if (pid > 0) ::kill(pid, SIGKILL);
    // Wakes streams still waiting for their greeting, which then fail at once instead of sitting
    // out their 30 seconds.
    closeTunnel(tunnel);
  });

  switch (scenario.kind) {
    case Scenario::bulk: {
      const auto result = co_await runBulk(opener, scenario.direction, scenario.streams, settings.bulkBytes);
      // Megabytes are decimal: 1073741824 bytes in 2 s give 536.9. A run with failures writes its
      // error count in place of a rate, so no rate comes from a partial transfer.
      if (result.errors == 0)
        csv.row(scenario.name, kind, run, "mb_per_s", static_cast<double>(result.bytes) / 1e6 / result.seconds);
      else
        csv.row(scenario.name, kind, run, "errors", result.errors);
      ok = result.errors == 0;
      break;
    }
    case Scenario::shortStreams: {
      // The relay's CPU per stream holds up on a busy machine where rates do not.
      const auto cpuBefore = relay->process.started() ? readProcStats(relay->process.pid()) : std::nullopt;
      const auto result = co_await runShort(opener, settings.shortStreams, settings.shortInFlight);
      const auto cpuAfter = relay->process.started() ? readProcStats(relay->process.pid()) : std::nullopt;
      // A run with failed streams is no measure of the relay's speed; only its failures are kept.
      if (result.errors == 0) {
        csv.row(scenario.name, kind, run, "streams_per_s", result.completed / result.seconds);
        // 0.8 s of CPU over 20000 streams gives 40 microseconds per stream.
        if (cpuBefore && cpuAfter && result.completed > 0)
          csv.row(scenario.name, kind, run, "cpu_us_per_stream",
                  (cpuAfter->cpuSeconds - cpuBefore->cpuSeconds) * 1e6 / result.completed);
        csv.row(scenario.name, kind, run, "p50_ms", percentile(result.latencyMs, 0.50));
        csv.row(scenario.name, kind, run, "p99_ms", percentile(result.latencyMs, 0.99));
      }
      // Written even when it is 0, unlike in the bulk scenario.
      csv.row(scenario.name, kind, run, "errors", result.errors);
      ok = result.errors == 0;
      break;
    }
    case Scenario::idle: {
      // Lets the relay settle after its start, so that start-up work does not blur the reading
      // that the later ones are compared with.
      co_await sleepFor(std::chrono::milliseconds(300));
      const auto before = readProcStats(relay->process.pid());
      const long descriptorsBefore = quillmoor::support::openDescriptors(relay->process.pid());
      // The sockets must stay in this variable until the last reading. Dropping them closes the
      // streams, and the figures would then describe an emptying relay.
      auto streams = co_await openIdle(opener, idleStreams, settings.shortInFlight);
      // Gives the relay a second to finish its work on the new streams. The reading that follows
      // ends the memory measurement and starts the CPU one.
      co_await sleepFor(std::chrono::milliseconds(1000));
      const auto after = readProcStats(relay->process.pid());
      const long descriptorsAfter = quillmoor::support::openDescriptors(relay->process.pid());
      co_await sleepFor(std::chrono::seconds(settings.idleSeconds));
      const auto idleEnd = readProcStats(relay->process.pid());
      // Counts the streams really open, so failed ones do not make the cost per stream look
      // smaller.
      const auto held = static_cast<double>(streams.sockets.size());
      if (before && after && idleEnd && held > 0) {
        csv.row(scenario.name, kind, run, "streams", held);
        csv.row(scenario.name, kind, run, "rss_before_kib", before->rssKiB);
        csv.row(scenario.name, kind, run, "rss_after_kib", after->rssKiB);
        // Growth from 5000 to 85000 KiB with 10000 streams held gives 8 KiB per stream. held is a
        // double, so fractions survive.
        csv.row(scenario.name, kind, run, "rss_per_stream_kib", (after->rssKiB - before->rssKiB) / held);
        // A negative count marks a reading that failed, so the row is left out.
        if (descriptorsBefore >= 0 && descriptorsAfter >= 0)
          csv.row(scenario.name, kind, run, "fds_per_stream", (descriptorsAfter - descriptorsBefore) / held);
        // 0.05 s of CPU over 5 idle seconds gives 10 ms per second.
        csv.row(scenario.name, kind, run, "cpu_ms_per_s",
                (idleEnd->cpuSeconds - after->cpuSeconds) * 1000.0 / settings.idleSeconds);
      }
      csv.row(scenario.name, kind, run, "errors", streams.errors);
      ok = streams.errors == 0;
      break;
    }
  }

  // The watchdog must be off before the relay is stopped on purpose below, or a slow stop could be
  // reported as a stall.
  watchdog.cancel();
  // This row comes on top of whatever the scenario wrote, and the run counts as failed even if no
  // stream reported an error.
  if (timedOut) {
    csv.row(scenario.name, kind, run, "timeouts", 1);
    ok = false;
  }
  // Checked before the control connection closes, which ends the client by design.
  if (!timedOut && relay->process.started() && !relay->process.running()) {
    std::fprintf(stderr, "%s ended during %s\n", std::string(relayName(kind)).c_str(), scenario.name.c_str());
    ok = false;
  }
  // Closing both sockets ends the tunnel's accept and watch coroutines, without which io.run() in
  // benchMain() would not return. closed_ is set first, so the accept coroutine leaves without
  // touching the listener, which may be gone by then.
  closeTunnel(relay->tunnel);
  // A profiler running the client may take a while to write its data.
  relay->process.stop(relay->stopSignal, std::chrono::seconds(120));
  std::fprintf(stderr, "  (%.1f s)\n", std::chrono::duration<double>(Clock::now() - began).count());
  // Stream errors alone do not give up on the relay; its next run is still tried.
  co_return RunOutcome{ok, timedOut};
}

// Runs as a signal handler, so it keeps to write and _exit, which are allowed there; stdio is not.
// It works even while the event loop is blocked and the watchdog cannot run. Exit code 3 tells
// this end apart from 1 (failure) and 2 (usage).
void onAlarm(int) {
  const char message[] = "quillmoor-bench: a scenario ran over its time limit\n";
  [[maybe_unused]] auto n = ::write(2, message, sizeof message - 1);
  _exit(3);
}

}  // namespace

int benchMain(int argc, char** argv) {
  const auto parsed = parseArgs(argc, argv);
  // The default relay list includes haproxy, so a template is required unless --relays leaves
  // haproxy out.
  const bool needsTemplate =
      parsed && std::find(parsed->relays.begin(), parsed->relays.end(), RelayKind::haproxy) != parsed->relays.end();
  if (!parsed || parsed->relays.empty() || (needsTemplate && parsed->haproxyTemplate.empty())) {
    std::fputs(usage, stderr);
    return 2;
  }
  const Settings& settings = *parsed;
  ::signal(SIGPIPE, SIG_IGN);
  ::signal(SIGALRM, onAlarm);
  // Raises the soft limit to the hard one before any child is started, because the local server
  // and the relays inherit it.
  rlimit limit{};
  ::getrlimit(RLIMIT_NOFILE, &limit);
  limit.rlim_cur = limit.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &limit);

  std::error_code madeWork;
  std::filesystem::create_directories(settings.work, madeWork);

  unsigned short localPort = 0;
  // Forked before the CSV file and any event loop exist, so the child holds no copy of them. One
  // server serves all runs.
  ChildProcess localServer(startLocalServer(localPort));
  CsvOut csv(settings.out);
  if (!csv.ok()) {
    std::fprintf(stderr, "cannot write %s\n", settings.out.c_str());
    return 1;
  }
  csv.meta("load_start", quillmoor::support::loadAverage());
  // The count after the descriptor limit is applied, which may be lower than the one asked for.
  csv.meta("idle_streams", std::to_string(idleStreamsWithin(settings.idleStreams)));
  csv.meta("bulk_bytes", std::to_string(settings.bulkBytes));
  csv.meta("short_streams", std::to_string(settings.shortStreams));
  csv.meta("short_in_flight", std::to_string(settings.shortInFlight));
  // Head and body together, not just the 13 bytes of text.
  csv.meta("short_response_bytes", std::to_string(smallResponse().size()));
  csv.meta("idle_seconds", std::to_string(settings.idleSeconds));
  csv.meta("runs", std::to_string(settings.runs));

  bool ok = true;
  // Keyed by scenario and relay, so a relay that stalls in one scenario still gets its chance in
  // the others.
  std::set<std::pair<std::string, RelayKind>> givenUp;
  for (const auto& scenario : allScenarios()) {
    if (!settings.scenarios.empty() &&
        std::find(settings.scenarios.begin(), settings.scenarios.end(), scenario.name) == settings.scenarios.end())
      continue;
    for (int run = 1; run <= settings.runs; ++run) {
      // Rotate the order so no relay always runs first (on the coldest caches) or last.
      std::vector<RelayKind> order = settings.relays;
      // With client, haproxy, none: run 2 starts with haproxy, run 3 with none, and run 4 is like
      // run 1. The list cannot be empty here, which the modulo relies on; that was checked with
      // the arguments.
      std::rotate(order.begin(), order.begin() + (run - 1) % static_cast<int>(order.size()), order.end());
      for (RelayKind kind : order) {
        if (scenario.kind == Scenario::idle && kind == RelayKind::none) continue;  // no relay to measure
        std::fprintf(stderr, "%s / %s / run %d\n", scenario.name.c_str(), std::string(relayName(kind)).c_str(), run);
        if (givenUp.count({scenario.name, kind})) continue;
        ::alarm(settings.clientPrefix.empty() ? 240 : 900);
        // A new loop per run, so no handler or timer of one run can reach the next. One thread
        // drives it, which the unlocked state of the tunnel and the wait groups depends on.
        asio::io_context io(1);
        RunOutcome outcome;
        asio::co_spawn(io, runOne(scenario, kind, run, settings, localPort, csv),
                       [&](std::exception_ptr error, RunOutcome result) {
                         // An exception that escapes runOne() arrives here instead of leaving
                         // io.run(), so the remaining runs go on.
                         if (error) {
                           try {
                             std::rethrow_exception(error);
                           } catch (const std::exception& e) {
                             std::fprintf(stderr, "error: %s\n", e.what());
                           }
                         }
                         outcome = result;
                         // Must follow the assignment above: with an exception, result is just a
                         // default value and would not mark the relay as given up.
                         if (error) outcome = RunOutcome{false, true};
                       });
        // Returns when all coroutines of the run have ended, including the detached ones of the
        // tunnel. The alarm stays armed until then, so a coroutine that never ends is caught too.
        io.run();
        ::alarm(0);
        if (!outcome.ok) ok = false;
        if (outcome.giveUp) givenUp.insert({scenario.name, kind});
      }
    }
  }
  csv.meta("load_end", quillmoor::support::loadAverage());
  localServer.stop(SIGKILL);
  // One failed run is enough for exit code 1, even though the later runs were still made and
  // written.
  return ok ? 0 : 1;
}

}  // namespace bench

int main(int argc, char** argv) { return bench::benchMain(argc, argv); }
