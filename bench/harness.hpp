// The benchmark harness: a local server (child process) and a gateway side (this process)
// that drive one relay (the tunnel client, HAProxy, or nothing) with the same traffic.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

namespace bench {

using asio::ip::tcp;
using Clock = std::chrono::steady_clock;
constexpr auto nothrow = asio::experimental::as_tuple(asio::use_awaitable);

enum class RelayKind { client, haproxy, none };

// ---- What the local server answers; the gateway side checks the exact bytes. ----
std::string smallResponse();
std::string idleResponseHead();
std::string downloadHead(std::uint64_t bytes);
std::string uploadResponse(std::uint64_t received);
std::string uploadRequestHead(std::uint64_t bytes);
std::string downloadRequest(std::uint64_t bytes);
std::string smallRequest();
std::string idleRequest();

// One read-only block of filler bytes that every sender writes from.
asio::const_buffer filler(std::size_t bytes);
constexpr std::size_t ioChunk = 1024 * 1024;

// Forks the local server on a listener bound to 127.0.0.1 and returns its pid and port.
// It runs this program's code rather than another's, so it is forked, not spawned.
// It ends with this process (parent-death signal) or on SIGTERM.
pid_t startLocalServer(unsigned short& port);

// ---- Waiting for several coroutines on one thread ----
class WaitGroup {
 public:
  explicit WaitGroup(asio::any_io_executor ex) : timer_(ex, Clock::time_point::max()) {}
  void add(int n) { count_ += n; }
  void done() {
    if (--count_ == 0) timer_.cancel();
  }
  asio::awaitable<void> wait() {
    while (count_ > 0) co_await timer_.async_wait(nothrow);
  }

 private:
  int count_ = 0;
  asio::steady_timer timer_;
};

// ---- The gateway side: opens a stream through the relay under test ----
struct Opened {
  tcp::socket socket;
  std::string leftover;  // bytes that arrived behind the DATA greeting
  Clock::time_point start;  // OPEN written (client) or connect started (others)
};

class TunnelSide;  // the control connection and data listener played for the client

class Opener {
 public:
  // For the client: the tunnel side that has registered it. For the others: the port to connect to.
  Opener(RelayKind kind, TunnelSide* tunnel, unsigned short port) : kind_(kind), tunnel_(tunnel), port_(port) {}
  asio::awaitable<std::optional<Opened>> open();

 private:
  RelayKind kind_;
  TunnelSide* tunnel_;
  unsigned short port_;
};

// Accepts the client's control connection, registers it and pairs data connections with OPEN notices.
asio::awaitable<TunnelSide*> acceptTunnel(tcp::acceptor& listener, std::chrono::seconds limit);
void closeTunnel(TunnelSide* tunnel);

// ---- Scenarios ----
enum class Direction { toGateway, toLocal };

struct BulkResult {
  double seconds = 0;
  std::uint64_t bytes = 0;
  int errors = 0;
};
asio::awaitable<BulkResult> runBulk(Opener& opener, Direction direction, int streams, std::uint64_t totalBytes);

struct ShortResult {
  double seconds = 0;
  int completed = 0;
  int errors = 0;
  std::vector<double> latencyMs;  // OPEN/connect to last response byte
};
asio::awaitable<ShortResult> runShort(Opener& opener, int streams, int inFlight);

// Opens idle streams and keeps them until the caller drops the vector.
struct IdleStreams {
  std::vector<tcp::socket> sockets;
  int errors = 0;
};
asio::awaitable<IdleStreams> openIdle(Opener& opener, int streams, int inFlight);

double percentile(std::vector<double> values, double p);

}  // namespace bench
