// The soak: many streams through the real gateway and client, every body checksummed end to
// end in both directions, and the memory and descriptors of both processes sampled at quiet
// points along the way. This process plays the visitors and the local server.
#include <asio.hpp>
#include <asio/experimental/as_tuple.hpp>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cctype>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

extern char** environ;

namespace {

using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
constexpr auto nothrow = asio::experimental::as_tuple(asio::use_awaitable);

constexpr std::size_t maxBody = 1 << 20;
constexpr std::size_t poolSize = 2 * maxBody;
constexpr std::size_t maxBuffered = maxBody + 64 * 1024;
constexpr std::size_t failureExamples = 20;

struct Options {
  std::uint64_t streams = 100000;
  int concurrency = 48;
  double timeLimit = 900;
  double streamTimeout = 60;
  long rssMarginKib = 2048;
  long fdMargin = 0;
  double abandon = 0;
  std::uint64_t seed = 0;
  std::string binDir = "build/bin";
  std::string workDir = "build/soak";
  std::string report = "bench/results/soak.md";
  std::string command;
};

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

std::string hex64(std::uint64_t v) {
  char text[17];
  std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(v));
  return text;
}

// Seeded with the request id, so a body that reaches the wrong request fails as well.
std::uint64_t bodySum(std::string_view id, std::string_view body) {
  std::uint64_t h = 0x243f6a8885a308d3ULL ^ body.size();
  auto mix = [&h](std::uint64_t w) {
    h ^= w;
    h *= 0x9e3779b97f4a7c15ULL;
    h ^= h >> 31;
  };
  for (unsigned char c : id) mix(c);
  std::size_t i = 0;
  for (; i + 8 <= body.size(); i += 8) {
    std::uint64_t w;
    std::memcpy(&w, body.data() + i, 8);
    mix(w);
  }
  std::uint64_t tail = 0;
  std::memcpy(&tail, body.data() + i, body.size() - i);
  mix(tail + 1);
  return h;
}

bool equalNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

// The value of a header in a head that ends with an empty line; empty when absent.
std::string_view headerValue(std::string_view head, std::string_view name) {
  std::size_t pos = head.find("\r\n");
  while (pos != std::string_view::npos && pos + 2 < head.size()) {
    const std::size_t start = pos + 2;
    const std::size_t end = head.find("\r\n", start);
    if (end == std::string_view::npos) break;
    const std::string_view line = head.substr(start, end - start);
    const std::size_t colon = line.find(':');
    if (colon != std::string_view::npos && equalNoCase(line.substr(0, colon), name)) {
      std::string_view value = line.substr(colon + 1);
      while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
      while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
      return value;
    }
    pos = end;
  }
  return {};
}

std::optional<std::size_t> parseSize(std::string_view text) {
  std::size_t v = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc{} || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return v;
}

std::string firstLine(std::string_view bytes) {
  std::string line(bytes.substr(0, std::min(bytes.find("\r\n"), std::size_t{120})));
  for (char& c : line) {
    if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) >= 0x7f) c = '?';
  }
  return line;
}

// Closes the socket when its time is up, which ends whatever waits on it.
class Watchdog {
 public:
  Watchdog(tcp::socket& socket, Clock::duration limit)
      : state_(std::make_shared<State>(State::armed)), timer_(socket.get_executor(), limit) {
    timer_.async_wait([state = state_, &socket](const asio::error_code& ec) {
      if (ec || *state != State::armed) return;
      *state = State::fired;
      asio::error_code ignored;
      socket.close(ignored);
    });
  }
  ~Watchdog() {
    if (*state_ == State::armed) *state_ = State::disarmed;
    timer_.cancel();
  }
  bool fired() const { return *state_ == State::fired; }

 private:
  enum class State { armed, fired, disarmed };
  std::shared_ptr<State> state_;
  asio::steady_timer timer_;
};

struct Failure {
  std::string kind;
  std::string detail;
};

struct ProcessSample {
  long rssKib = -1;
  long peakKib = -1;
  long fds = -1;
};

ProcessSample sampleProcess(pid_t pid) {
  ProcessSample s;
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) s.rssKib = std::atol(line.c_str() + 6);
    if (line.rfind("VmHWM:", 0) == 0) s.peakKib = std::atol(line.c_str() + 6);
  }
  std::error_code ec;
  long n = 0;
  for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    ++n;
  }
  if (!ec) s.fds = n;
  return s;
}

struct Sample {
  std::string label;
  std::uint64_t streams = 0;
  double elapsed = 0;
  ProcessSample gateway;
  ProcessSample client;
  std::uint64_t failures = 0;
  std::string load;
};

std::string loadAverage() {
  std::ifstream in("/proc/loadavg");
  std::string a, b, c;
  in >> a >> b >> c;
  return a + " " + b + " " + c;
}

// A child process with its output in files; it gets no descriptor of ours but these.
struct Child {
  std::string name;
  pid_t pid = -1;
  bool exited = false;
  int status = 0;

  bool alive() {
    if (exited) return false;
    if (pid <= 0) return false;
    if (::waitpid(pid, &status, WNOHANG) == pid) exited = true;
    return !exited;
  }
  std::string exitText() const {
    if (!exited) return "running";
    if (WIFEXITED(status)) return "exited with status " + std::to_string(WEXITSTATUS(status));
    if (WIFSIGNALED(status)) return std::string("killed by signal ") + strsignal(WTERMSIG(status));
    return "ended";
  }
  void stop() {
    if (!alive()) return;
    ::kill(pid, SIGTERM);
    for (int i = 0; i < 50; ++i) {
      if (::waitpid(pid, &status, WNOHANG) == pid) {
        exited = true;
        return;
      }
      ::usleep(100000);
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    exited = true;
  }
};

bool spawnChild(Child& child, const std::vector<std::string>& argv, const std::string& out, const std::string& err) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  const int rc = posix_spawn(&child.pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    std::cerr << "soak: cannot start " << argv[0] << ": " << std::strerror(rc) << "\n";
    child.pid = -1;
    return false;
  }
  return true;
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream all;
  all << in.rdbuf();
  return all.str();
}

struct Soak {
  explicit Soak(Options o) : opt(std::move(o)), rng(opt.seed) {
    pool.resize(poolSize);
    for (std::size_t i = 0; i + 8 <= pool.size(); i += 8) {
      const std::uint64_t w = rng();
      std::memcpy(pool.data() + i, &w, 8);
    }
  }

  Options opt;
  std::mt19937_64 rng;
  std::string pool;
  unsigned short httpPort = 0;
  std::string host;

  Child gateway{"gateway"};
  Child client{"client"};

  // Progress: streams are handed out up to `limit`, which stops at each sampling point.
  std::uint64_t issued = 0;
  std::uint64_t done = 0;
  std::uint64_t inFlight = 0;
  std::uint64_t limit = 0;
  int workersRunning = 0;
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

  std::map<std::string, std::uint64_t> failureKinds;
  std::vector<std::string> examples;
  std::vector<Sample> samples;

  bool chance(double p) { return std::uniform_real_distribution<double>(0, 1)(rng) < p; }
  std::size_t uniform(std::size_t lo, std::size_t hi) { return std::uniform_int_distribution<std::size_t>(lo, hi)(rng); }

  // Mostly small bodies, with a tail up to 1 MiB.
  std::size_t randomSize() {
    const double p = std::uniform_real_distribution<double>(0, 1)(rng);
    if (p < 0.60) return uniform(0, 1024);
    if (p < 0.85) return uniform(1025, 16 * 1024);
    if (p < 0.95) return uniform(16 * 1024 + 1, 256 * 1024);
    return uniform(256 * 1024 + 1, maxBody);
  }
  std::string_view randomBody(std::size_t size) {
    return std::string_view(pool).substr(uniform(0, pool.size() - size), size);
  }

  std::uint64_t totalFailures() const { return failedStreams + serverFailures; }

  void record(const std::string& side, const Failure& f) {
    ++failureKinds[side + ": " + f.kind];
    if (examples.size() < failureExamples) examples.push_back(side + ": " + f.kind + ": " + f.detail);
  }
  void serverFailed(Failure f) {
    ++serverFailures;
    record("local server", f);
  }
};

std::string streamError(const Watchdog& dog, const asio::error_code& ec) {
  return dog.fired() ? "no progress within the stream time limit" : ec.message();
}

// A head and body in one write, or one in five times with the head split at a random point,
// so that the relays also see heads arrive in pieces.
asio::awaitable<std::tuple<asio::error_code, std::size_t>> writeMessage(Soak& soak, tcp::socket& socket,
                                                                        std::string_view head, std::string_view body) {
  std::size_t split = 0;
  if (soak.chance(0.2)) {
    split = soak.uniform(1, head.size() - 1);
    auto [ec, n] = co_await asio::async_write(socket, asio::buffer(head.data(), split), nothrow);
    if (ec) co_return std::make_tuple(ec, n);
    ++soak.splitWrites;
  }
  const std::array<asio::const_buffer, 2> rest{asio::buffer(head.data() + split, head.size() - split),
                                               asio::buffer(body.data(), body.size())};
  auto [ec, n] = co_await asio::async_write(socket, rest, nothrow);
  co_return std::make_tuple(ec, split + n);
}

// One public stream: a connection to the gateway carrying one or more requests, each body
// and each answer checked against the checksum that its sender computed.
asio::awaitable<std::optional<Failure>> runStream(Soak& soak, std::uint64_t index) {
  auto ex = co_await asio::this_coro::executor;
  tcp::socket socket(ex);
  Watchdog dog(socket, std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(soak.opt.streamTimeout)));
  auto [connectError] = co_await socket.async_connect(tcp::endpoint(asio::ip::address_v4::loopback(), soak.httpPort), nothrow);
  if (connectError) co_return Failure{"connect", streamError(dog, connectError)};
  asio::error_code ignored;
  socket.set_option(tcp::no_delay(true), ignored);

  // An abandoned stream asks for a large answer and resets the connection once part of it
  // has come, the way a visitor who goes away does; it has a single request.
  const bool abandon = soak.opt.abandon > 0 && soak.chance(soak.opt.abandon);
  const int requests = abandon || soak.chance(0.65) ? 1 : static_cast<int>(soak.uniform(2, 5));
  // The last answer ends the stream from the local server's side, or the visitor hangs up.
  const bool serverCloses = soak.chance(0.5);
  if (requests > 1) ++soak.keepAliveStreams;
  std::string in;
  for (int r = 0; r < requests; ++r) {
    const std::string id = std::to_string(index) + "-" + std::to_string(r);
    const std::size_t requestSize = soak.randomSize();
    const std::size_t responseSize = abandon ? soak.uniform(512 * 1024, maxBody) : soak.randomSize();
    const bool closeAfter = r + 1 == requests && serverCloses;
    const std::string_view body = soak.randomBody(requestSize);
    const std::string head = std::string(requestSize == 0 && soak.chance(0.5) ? "GET" : "POST") + " /soak/" + id +
                             " HTTP/1.1\r\nHost: " + soak.host + "\r\nContent-Length: " + std::to_string(requestSize) +
                             "\r\nX-Soak-Sum: " + hex64(bodySum(id, body)) + "\r\nX-Soak-Want: " +
                             std::to_string(responseSize) + "\r\nConnection: " + (closeAfter ? "close" : "keep-alive") +
                             (abandon ? "\r\nX-Soak-Abandon: 1" : "") + "\r\n\r\n";
    auto [writeError, written] = co_await writeMessage(soak, socket, head, body);
    if (writeError) co_return Failure{"request write", id + ": " + streamError(dog, writeError)};
    soak.requestWireBytes += written;
    soak.requestBodyBytes += requestSize;
    soak.largestRequest = std::max(soak.largestRequest, requestSize);

    auto [headError, headLength] =
        co_await asio::async_read_until(socket, asio::dynamic_buffer(in, maxBuffered), "\r\n\r\n", nothrow);
    if (headError) {
      co_return Failure{in.empty() ? "no response" : "response head cut", id + ": " + streamError(dog, headError)};
    }
    const std::string_view responseHead(in.data(), headLength);
    if (responseHead.substr(0, 13) != "HTTP/1.1 200 ") {
      co_return Failure{"status", id + ": " + firstLine(responseHead)};
    }
    const auto length = parseSize(headerValue(responseHead, "Content-Length"));
    if (!length || *length != responseSize) {
      co_return Failure{"response length", id + ": wanted " + std::to_string(responseSize) + ", head says " +
                                               std::string(headerValue(responseHead, "Content-Length"))};
    }
    if (headerValue(responseHead, "X-Soak-Id") != id) {
      co_return Failure{"crossed streams", id + ": answer for " + std::string(headerValue(responseHead, "X-Soak-Id"))};
    }
    const std::string expectedSum(headerValue(responseHead, "X-Soak-Sum"));
    if (abandon) {
      socket.set_option(asio::socket_base::linger(true, 0), ignored);
      socket.close(ignored);
      ++soak.abandonedStreams;
      co_return std::nullopt;
    }
    if (in.size() < headLength + *length) {
      auto [bodyError, n] = co_await asio::async_read(socket, asio::dynamic_buffer(in, maxBuffered),
                                                      asio::transfer_exactly(headLength + *length - in.size()), nothrow);
      if (bodyError) co_return Failure{"response body cut", id + ": " + streamError(dog, bodyError)};
    }
    if (hex64(bodySum(id, std::string_view(in).substr(headLength, *length))) != expectedSum) {
      co_return Failure{"corrupt response", id + ": " + std::to_string(*length) + " bytes"};
    }
    if (in.size() != headLength + *length) {
      co_return Failure{"bytes after response", id + ": " + std::to_string(in.size() - headLength - *length)};
    }
    in.clear();
    soak.responseWireBytes += headLength + *length;
    soak.responseBodyBytes += *length;
    soak.largestResponse = std::max(soak.largestResponse, *length);
    ++soak.requests;
  }

  if (serverCloses) {
    // The local server's close must come through as the end of the public connection.
    char byte;
    auto [endError, n] = co_await socket.async_read_some(asio::buffer(&byte, 1), nothrow);
    if (!endError) co_return Failure{"bytes after response", "stream " + std::to_string(index)};
    if (endError != asio::error::eof) co_return Failure{"end of stream", std::to_string(index) + ": " + streamError(dog, endError)};
    ++soak.closedByServer;
  } else {
    ++soak.closedByVisitor;
  }
  socket.close(ignored);
  co_return std::nullopt;
}

// The local server: checks each request body against its checksum and answers with a
// body of the size asked for, keeping the connection or closing it as the request says.
asio::awaitable<void> serveConnection(Soak& soak, tcp::socket socket) {
  ++soak.serverConnections;
  ++soak.serverOpen;
  Watchdog dog(socket, std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(2 * soak.opt.streamTimeout)));
  std::string in;
  for (;;) {
    auto [headError, headLength] =
        co_await asio::async_read_until(socket, asio::dynamic_buffer(in, maxBuffered), "\r\n\r\n", nothrow);
    if (headError) {
      // An end between requests is how a stream finishes (and how the client's probe looks).
      if (!in.empty()) soak.serverFailed({"request head cut", firstLine(in) + ": " + streamError(dog, headError)});
      else if (dog.fired()) soak.serverFailed({"connection left open", "no request and no end"});
      break;
    }
    const std::string_view head(in.data(), headLength);
    const std::size_t targetStart = head.find(' ');
    const std::size_t targetEnd = head.find(' ', targetStart + 1);
    const std::string_view target = head.substr(targetStart + 1, targetEnd - targetStart - 1);
    if (targetStart == std::string_view::npos || targetEnd == std::string_view::npos || target.rfind("/soak/", 0) != 0) {
      soak.serverFailed({"unexpected request", firstLine(head)});
      break;
    }
    const std::string id(target.substr(6));
    const auto length = parseSize(headerValue(head, "Content-Length"));
    const auto want = parseSize(headerValue(head, "X-Soak-Want"));
    if (!length || !want || *length > maxBody || *want > maxBody) {
      soak.serverFailed({"unexpected request", firstLine(head)});
      break;
    }
    const bool closeAfter = equalNoCase(headerValue(head, "Connection"), "close");
    const bool abandoned = headerValue(head, "X-Soak-Abandon") == "1";
    const std::string expectedSum(headerValue(head, "X-Soak-Sum"));
    if (in.size() < headLength + *length) {
      auto [bodyError, n] = co_await asio::async_read(socket, asio::dynamic_buffer(in, maxBuffered),
                                                      asio::transfer_exactly(headLength + *length - in.size()), nothrow);
      if (bodyError) {
        soak.serverFailed({"request body cut", id + ": " + streamError(dog, bodyError)});
        break;
      }
    }
    ++soak.serverRequests;
    if (hex64(bodySum(id, std::string_view(in).substr(headLength, *length))) != expectedSum) {
      soak.serverFailed({"corrupt request", id + ": " + std::to_string(*length) + " bytes"});
      const std::string refusal = "HTTP/1.1 500 Corrupt Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
      co_await asio::async_write(socket, asio::buffer(refusal), nothrow);
      break;
    }
    in.erase(0, headLength + *length);

    const std::string_view body = soak.randomBody(*want);
    const std::string responseHead = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(*want) + "\r\nX-Soak-Id: " + id +
                                     "\r\nX-Soak-Sum: " + hex64(bodySum(id, body)) +
                                     "\r\nConnection: " + (closeAfter ? "close" : "keep-alive") + "\r\n\r\n";
    auto [writeError, written] = co_await writeMessage(soak, socket, responseHead, body);
    if (writeError) {
      // The visitor of an abandoned stream resets it, and that may reach us while we write.
      if (abandoned && !dog.fired()) ++soak.abandonedAtServer;
      else soak.serverFailed({"response write", id + ": " + streamError(dog, writeError)});
      break;
    }
    if (closeAfter) break;
  }
  asio::error_code ignored;
  socket.close(ignored);
  --soak.serverOpen;
}

asio::awaitable<void> acceptLoop(Soak& soak, tcp::acceptor& acceptor) {
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer backoff(ex);
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(nothrow);
    if (ec == asio::error::operation_aborted || !acceptor.is_open()) break;
    if (ec) {
      // Out of descriptors, say: wait a little rather than spin.
      backoff.expires_after(10ms);
      co_await backoff.async_wait(nothrow);
      continue;
    }
    asio::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    asio::co_spawn(ex, serveConnection(soak, std::move(socket)), asio::detached);
  }
}

asio::awaitable<void> visitorWorker(Soak& soak) {
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer pause(ex);
  for (;;) {
    if (soak.stopping || soak.timeUp || soak.issued >= soak.opt.streams) break;
    if (Clock::now() >= soak.deadline) {
      soak.timeUp = true;
      break;
    }
    if (soak.issued >= soak.limit) {
      pause.expires_after(5ms);
      co_await pause.async_wait(nothrow);
      continue;
    }
    const std::uint64_t index = soak.issued++;
    ++soak.inFlight;
    const std::optional<Failure> failure = co_await runStream(soak, index);
    --soak.inFlight;
    ++soak.done;
    if (failure) {
      ++soak.failedStreams;
      soak.record("visitor", *failure);
    } else {
      ++soak.okStreams;
    }
  }
  --soak.workersRunning;
}

asio::awaitable<void> sleepFor(Clock::duration d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(nothrow);
}

// Waits until the last streams' connections are gone from both processes: the local server
// holds none, and both descriptor counts have held still for a while.
asio::awaitable<void> settle(Soak& soak) {
  const auto until = Clock::now() + 5s;
  std::array<long, 3> last{-2, -2, -2};
  int steady = 0;
  while (Clock::now() < until && steady < 6) {
    co_await sleepFor(50ms);
    const std::array<long, 3> now{sampleProcess(soak.gateway.pid).fds, sampleProcess(soak.client.pid).fds,
                                  static_cast<long>(soak.serverOpen)};
    steady = (now == last && soak.serverOpen == 0) ? steady + 1 : 0;
    last = now;
  }
}

std::string mib(long kib) {
  char text[32];
  std::snprintf(text, sizeof text, "%.2f", kib / 1024.0);
  return text;
}

void printSample(const Sample& s, std::uint64_t total) {
  std::printf("[%7llu/%llu] %7.1f s  gateway %s MiB %ld fds  client %s MiB %ld fds  failures %llu  load %s\n",
              static_cast<unsigned long long>(s.streams), static_cast<unsigned long long>(total), s.elapsed,
              mib(s.gateway.rssKib).c_str(), s.gateway.fds, mib(s.client.rssKib).c_str(), s.client.fds,
              static_cast<unsigned long long>(s.failures), s.load.c_str());
  std::fflush(stdout);
}

asio::awaitable<bool> takeSample(Soak& soak, std::string label) {
  const auto before = Clock::now();
  co_await settle(soak);
  soak.paused += Clock::now() - before;
  if (!soak.gateway.alive() || !soak.client.alive()) co_return false;
  Sample s;
  s.label = std::move(label);
  s.streams = soak.done;
  s.elapsed = seconds(Clock::now() - soak.start);
  s.gateway = sampleProcess(soak.gateway.pid);
  s.client = sampleProcess(soak.client.pid);
  s.failures = soak.totalFailures();
  s.load = loadAverage();
  soak.samples.push_back(s);
  printSample(s, soak.opt.streams);
  co_return true;
}

// Polls a file until a pattern shows, while the process that writes it lives.
asio::awaitable<std::string> awaitText(Child& child, const std::string& path, std::string_view pattern,
                                       Clock::duration limit) {
  const auto until = Clock::now() + limit;
  while (Clock::now() < until) {
    std::string text = readFile(path);
    if (text.find(pattern) != std::string::npos) co_return text;
    if (!child.alive()) break;
    co_await sleepFor(50ms);
  }
  co_return std::string{};
}

std::optional<unsigned short> portAfter(const std::string& log, std::string_view label) {
  const std::size_t at = log.find(label);
  if (at == std::string::npos) return std::nullopt;
  const std::size_t end = log.find_first_of(" \n", at + label.size());
  const std::string_view address = std::string_view(log).substr(at + label.size(), end - at - label.size());
  const std::size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const auto port = parseSize(address.substr(colon + 1));
  if (!port || *port == 0 || *port > 65535) return std::nullopt;
  return static_cast<unsigned short>(*port);
}

struct CrossCheck {
  std::uint64_t gatewayClosed = 0;
  std::uint64_t gatewayCutOff = 0;
  std::uint64_t gatewayRefused = 0;
  std::uint64_t clientRows = 0;
  std::uint64_t clientDiagnostics = 0;
  std::vector<std::string> diagnosticsExamples;
};

CrossCheck crossCheck(const Soak& soak) {
  CrossCheck c;
  std::ifstream gatewayLog(soak.opt.workDir + "/gateway.log");
  std::string line;
  while (std::getline(gatewayLog, line)) {
    if (line.find(" closed: ") != std::string::npos) {
      ++c.gatewayClosed;
      if (line.find("(cut off)") != std::string::npos) ++c.gatewayCutOff;
    }
    if (line.find(" refused with ") != std::string::npos) ++c.gatewayRefused;
  }
  std::ifstream clientOut(soak.opt.workDir + "/client.out");
  while (std::getline(clientOut, line)) {
    if (line.find("/soak/") != std::string::npos) ++c.clientRows;
  }
  std::ifstream clientErr(soak.opt.workDir + "/client.err");
  while (std::getline(clientErr, line)) {
    if (line.empty()) continue;
    ++c.clientDiagnostics;
    if (c.diagnosticsExamples.size() < 5) c.diagnosticsExamples.push_back(line);
  }
  return c;
}

std::string gib(std::uint64_t bytes) {
  char text[64];
  std::snprintf(text, sizeof text, "%llu (%.2f GiB)", static_cast<unsigned long long>(bytes), bytes / 1073741824.0);
  return text;
}

struct Verdict {
  std::vector<std::string> problems;
  bool ok() const { return problems.empty(); }
};

std::string machineText() {
  std::string cpu;
  std::ifstream info("/proc/cpuinfo");
  std::string line;
  while (std::getline(info, line)) {
    if (line.rfind("model name", 0) == 0) {
      cpu = line.substr(line.find(':') + 2);
      break;
    }
  }
  return std::to_string(sysconf(_SC_NPROCESSORS_ONLN)) + " CPUs (" + cpu + ")";
}

std::string commandOutput(const char* command) {
  std::string out;
  if (FILE* pipe = ::popen(command, "r")) {
    char chunk[256];
    while (std::fgets(chunk, sizeof chunk, pipe)) out += chunk;
    ::pclose(pipe);
  }
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

// The commit the gateway and client were built from, and whether their sources differed from it.
std::string sourceText() {
  const std::string commit = commandOutput("git rev-parse --short HEAD 2>/dev/null");
  if (commit.empty()) return "unknown";
  const bool changed = !commandOutput("git status --porcelain -- cli common gateway 2>/dev/null").empty();
  return commit + (changed ? " with uncommitted changes in cli/, common/ or gateway/" : "");
}

void writeReport(Soak& soak, const CrossCheck& c, const Verdict& v, double duration) {
  std::ostringstream md;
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
  md << "- Source: " << sourceText() << "\n";
  md << "- Machine: " << machineText() << "; load average at the end " << loadAverage() << "\n";
  md << "- Settings: " << soak.opt.streams << " streams, " << soak.opt.concurrency << " in flight, "
     << soak.opt.abandon * 100 << "% abandoned, time limit "
     << soak.opt.timeLimit << " s, stream time limit " << soak.opt.streamTimeout << " s, seed " << soak.opt.seed << "\n";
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
  std::snprintf(line, sizeof line, "| Duration, s (streaming / with sampling pauses) | %.1f / %.1f |\n", streaming, duration);
  md << line;
  std::snprintf(line, sizeof line, "| Streams per second (streaming time) | %.0f |\n", streaming > 0 ? soak.done / streaming : 0.0);
  md << line;
  md << "| Gateway log: streams closed / cut off / refused | " << c.gatewayClosed << " / " << c.gatewayCutOff << " / "
     << c.gatewayRefused << " |\n";
  md << "| Client: request rows / diagnostics on stderr | " << c.clientRows << " / " << c.clientDiagnostics << " |\n\n";

  md << "Resident memory (VmRSS) and open descriptors, sampled when no stream was in flight and the descriptor "
        "counts had settled. Flat means: at the end, RSS at most "
     << mib(soak.opt.rssMarginKib) << " MiB above the 1,000-stream sample and descriptors at most " << soak.opt.fdMargin
     << " above it, for both processes.\n\n";
  md << "| Point | Streams | Time, s | Gateway RSS, MiB | Gateway fds | Client RSS, MiB | Client fds | Failures so far |\n";
  md << "|---|---:|---:|---:|---:|---:|---:|---:|\n";
  for (const auto& s : soak.samples) {
    std::snprintf(line, sizeof line, "| %s | %llu | %.1f | %s | %ld | %s | %ld | %llu |\n", s.label.c_str(),
                  static_cast<unsigned long long>(s.streams), s.elapsed, mib(s.gateway.rssKib).c_str(), s.gateway.fds,
                  mib(s.client.rssKib).c_str(), s.client.fds, static_cast<unsigned long long>(s.failures));
    md << line;
  }
  if (!soak.samples.empty()) {
    const auto& last = soak.samples.back();
    md << "\nPeak RSS (VmHWM) at the end: gateway " << mib(last.gateway.peakKib) << " MiB, client "
       << mib(last.client.peakKib) << " MiB.\n";
  }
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

  std::filesystem::create_directories(std::filesystem::path(soak.opt.report).parent_path());
  std::ofstream(soak.opt.report) << md.str();
}

// Which sample the end is compared with: the one after 1,000 streams, or the start for shorter runs.
const Sample* reference(const Soak& soak) {
  for (const auto& s : soak.samples) {
    if (s.label == "1,000 streams") return &s;
  }
  return soak.samples.empty() ? nullptr : &soak.samples.front();
}

std::string withCommas(std::uint64_t n) {
  std::string digits = std::to_string(n);
  for (int i = static_cast<int>(digits.size()) - 3; i > 0; i -= 3) digits.insert(static_cast<std::size_t>(i), ",");
  return digits;
}

asio::awaitable<int> runSoak(Soak& soak, tcp::acceptor& acceptor) {
  auto ex = co_await asio::this_coro::executor;
  const Options& opt = soak.opt;
  std::filesystem::create_directories(opt.workDir);
  const std::string gatewayLog = opt.workDir + "/gateway.log";

  // 1. The gateway on free ports; its log names them.
  if (!spawnChild(soak.gateway,
                  {opt.binDir + "/quillmoor-gateway", "--control-port", "0", "--http-port", "0", "--auth-port", "0"},
                  opt.workDir + "/gateway.out", gatewayLog)) {
    co_return 1;
  }
  const std::string log = co_await awaitText(soak.gateway, gatewayLog, "Authorization page on", 10s);
  const auto controlPort = portAfter(log, "Control connections on ");
  const auto httpPort = portAfter(log, "Public HTTP on ");
  if (!controlPort || !httpPort) {
    std::cerr << "soak: the gateway did not start (" << soak.gateway.exitText() << "); its log:\n" << readFile(gatewayLog);
    soak.gateway.stop();
    co_return 1;
  }
  soak.httpPort = *httpPort;
  soak.host = "soak.localhost:" + std::to_string(*httpPort);

  // 2. The client for our local server, under a fixed subdomain.
  const std::string localPort = std::to_string(acceptor.local_endpoint().port());
  if (!spawnChild(soak.client,
                  {opt.binDir + "/quillmoor-tunnel", "-gateway", "127.0.0.1:" + std::to_string(*controlPort), "-subdomain",
                   "soak", localPort},
                  opt.workDir + "/client.out", opt.workDir + "/client.err")) {
    soak.gateway.stop();
    co_return 1;
  }
  if ((co_await awaitText(soak.client, opt.workDir + "/client.out", "Forwarding", 10s)).empty()) {
    std::cerr << "soak: the client did not register (" << soak.client.exitText() << "); its output:\n"
              << readFile(opt.workDir + "/client.out") << readFile(opt.workDir + "/client.err");
    soak.client.stop();
    soak.gateway.stop();
    co_return 1;
  }
  std::printf("gateway pid %d (control %u, http %u), client pid %d, local server on %s; %llu streams, %d in flight\n",
              soak.gateway.pid, *controlPort, *httpPort, soak.client.pid, localPort.c_str(),
              static_cast<unsigned long long>(opt.streams), opt.concurrency);
  std::fflush(stdout);

  soak.start = Clock::now();
  soak.deadline = soak.start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(opt.timeLimit));
  bool crashed = !co_await takeSample(soak, "start");

  // 3. Streams, paused at each sampling point until the last one in flight has finished.
  std::vector<std::uint64_t> points;
  points.push_back(std::min<std::uint64_t>(1000, opt.streams));
  for (std::uint64_t p = 10000; p < opt.streams; p += 10000) points.push_back(p);
  if (points.back() != opt.streams) points.push_back(opt.streams);

  for (int i = 0; i < opt.concurrency; ++i) {
    ++soak.workersRunning;
    asio::co_spawn(ex, visitorWorker(soak), asio::detached);
  }
  for (const std::uint64_t point : points) {
    if (crashed) break;
    soak.limit = point;
    while (!(soak.inFlight == 0 && (soak.issued >= point || soak.timeUp))) {
      co_await sleepFor(20ms);
      if (!soak.gateway.alive() || !soak.client.alive()) {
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
  while (soak.workersRunning > 0 && Clock::now() < workersUntil) co_await sleepFor(20ms);
  const double duration = seconds(Clock::now() - soak.start);

  // 4. Verdict, then both processes stop.
  Verdict verdict;
  const bool gatewayAlive = soak.gateway.alive();
  const bool clientAlive = soak.client.alive();
  if (!gatewayAlive) verdict.problems.push_back("the gateway ended during the soak: " + soak.gateway.exitText());
  if (!clientAlive) verdict.problems.push_back("the client ended during the soak: " + soak.client.exitText());
  soak.client.stop();
  soak.gateway.stop();
  asio::error_code ignored;
  acceptor.close(ignored);

  const CrossCheck check = crossCheck(soak);
  if (soak.done < opt.streams) {
    verdict.problems.push_back("only " + std::to_string(soak.done) + " of " + std::to_string(opt.streams) +
                               " streams ran" + (soak.timeUp ? " within the time limit" : ""));
  }
  if (soak.failedStreams > 0) verdict.problems.push_back(std::to_string(soak.failedStreams) + " streams failed");
  if (soak.serverFailures > 0) verdict.problems.push_back(std::to_string(soak.serverFailures) + " failures at the local server");
  if (check.gatewayClosed != soak.done) {
    verdict.problems.push_back("the gateway logged " + std::to_string(check.gatewayClosed) + " closed streams for " +
                               std::to_string(soak.done));
  }
  if (check.gatewayCutOff > soak.abandonedStreams) verdict.problems.push_back("the gateway logged " + std::to_string(check.gatewayCutOff) + " streams cut off");
  if (check.gatewayRefused > 0) verdict.problems.push_back("the gateway refused " + std::to_string(check.gatewayRefused) + " requests");
  if (check.clientRows != soak.done) {
    verdict.problems.push_back("the client printed " + std::to_string(check.clientRows) + " rows for " + std::to_string(soak.done) + " streams");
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

  writeReport(soak, check, verdict, duration);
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
  std::printf("gateway log: %llu closed, %llu cut off, %llu refused; client rows %llu, client diagnostics %llu\n",
              static_cast<unsigned long long>(check.gatewayClosed), static_cast<unsigned long long>(check.gatewayCutOff),
              static_cast<unsigned long long>(check.gatewayRefused), static_cast<unsigned long long>(check.clientRows),
              static_cast<unsigned long long>(check.clientDiagnostics));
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
  co_return verdict.ok() ? 0 : 1;
}

void usage(std::ostream& out) {
  out << "Usage: quillmoor-soak [options]\n\n"
         "Runs streams through a fresh quillmoor-gateway and quillmoor-tunnel on loopback, checks every\n"
         "body end to end and samples both processes' memory and descriptors.\n\n"
         "  --streams N          streams to run (default 100000)\n"
         "  --concurrency N      streams in flight (default 48)\n"
         "  --time-limit S       stop starting streams after S seconds (default 900)\n"
         "  --stream-timeout S   a stream without progress for S seconds fails (default 60)\n"
         "  --rss-margin-kib N   allowed RSS growth from the 1,000-stream sample to the end (default 2048)\n"
         "  --fd-margin N        allowed descriptor growth (default 0)\n"
         "  --abandon P          fraction of streams that the visitor resets mid-response (default 0)\n"
         "  --seed N             random seed (default: from the clock)\n"
         "  --bin-dir DIR        where quillmoor-gateway and quillmoor-tunnel are (default build/bin)\n"
         "  --work-dir DIR       logs of the run (default build/soak)\n"
         "  --report PATH        the Markdown summary (default bench/results/soak.md)\n";
}

std::optional<Options> parseOptions(int argc, char** argv) {
  Options opt;
  opt.seed = static_cast<std::uint64_t>(std::chrono::system_clock::now().time_since_epoch().count());
  opt.command = "quillmoor-soak";
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    opt.command += " " + arg;
    if (arg == "-h" || arg == "--help") {
      usage(std::cout);
      std::exit(0);
    }
    if (i + 1 >= argc) {
      std::cerr << "soak: " << arg << " needs a value\n";
      return std::nullopt;
    }
    const std::string value = argv[++i];
    opt.command += " " + value;
    try {
      if (arg == "--streams") opt.streams = std::stoull(value);
      else if (arg == "--concurrency") opt.concurrency = std::stoi(value);
      else if (arg == "--time-limit") opt.timeLimit = std::stod(value);
      else if (arg == "--stream-timeout") opt.streamTimeout = std::stod(value);
      else if (arg == "--rss-margin-kib") opt.rssMarginKib = std::stol(value);
      else if (arg == "--fd-margin") opt.fdMargin = std::stol(value);
      else if (arg == "--abandon") opt.abandon = std::stod(value);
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
  if (opt.streams == 0 || opt.concurrency <= 0 || opt.timeLimit <= 0 || opt.streamTimeout <= 0 ||
      opt.abandon < 0 || opt.abandon > 1) {
    std::cerr << "soak: streams, concurrency and time limits must be positive, --abandon from 0 to 1\n";
    return std::nullopt;
  }
  return opt;
}

}  // namespace

int main(int argc, char** argv) {
  auto options = parseOptions(argc, argv);
  if (!options) {
    usage(std::cerr);
    return 2;
  }
  asio::io_context io(1);
  Soak soak(std::move(*options));

  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  // The children must not inherit the local server's listening socket.
  ::fcntl(acceptor.native_handle(), F_SETFD, FD_CLOEXEC);

  asio::signal_set signals(io, SIGINT, SIGTERM);
  signals.async_wait([&](const asio::error_code& ec, int) {
    if (ec) return;
    soak.client.stop();
    soak.gateway.stop();
    std::_Exit(130);
  });

  int result = 1;
  asio::co_spawn(io, acceptLoop(soak, acceptor), asio::detached);
  asio::co_spawn(io, runSoak(soak, acceptor), [&](std::exception_ptr error, int status) {
    if (error) {
      try {
        std::rethrow_exception(error);
      } catch (const std::exception& e) {
        std::cerr << "soak: " << e.what() << "\n";
      }
      soak.client.stop();
      soak.gateway.stop();
    } else {
      result = status;
    }
    io.stop();
  });
  io.run();
  return result;
}
