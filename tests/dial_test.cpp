/*
 * Checks address splitting, the race between address families, time limits, error texts and socket
 * options of the dialer, mostly against real sockets on the loopback interface. Most tests go
 * through runDial, which drives one dial on a fresh io_context and copies the result into an
 * Outcome, so the assertions run after the loop has stopped. Refused connects come from closedPort
 * and hanging ones from Blackhole. Tests look at finished first, since the other results mean
 * nothing while a dial is pending, and they use time bounds to tell one path through the dialer
 * from another.
 */
#include "common/dial.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>

#include <functional>

#include "tests/support/support.hpp"

namespace {

using namespace testing_support;
using quillmoor::tcp;
using Clock = std::chrono::steady_clock;

// While finished is false the dial was still pending when runDial's limit ran out, and the other
// fields keep their defaults. An empty error means connected, and only then is peer filled.
struct Outcome {
  bool finished = false;
  std::string error;
  std::string peer;  // remote address of the connection won
  Millis elapsed{};
};

// Runs one dial on an io_context of its own, as the client's main thread would.
Outcome runDial(std::function<asio::awaitable<quillmoor::Dialed>()> dial, Millis limit = 10000ms) {
  asio::io_context io;
  Outcome outcome;
  const auto start = Clock::now();
  // Captures by reference hold because the coroutine runs only inside run_for below, while this
  // frame is alive.
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    quillmoor::Dialed dialed = co_await dial();
    outcome.elapsed = std::chrono::duration_cast<Millis>(Clock::now() - start);
    outcome.error = dialed.error;
    // With an error code, a peer that has already gone gives no exception; one thrown here would
    // end the coroutine before finished is set.
    asio::error_code ec;
    if (dialed.error.empty()) outcome.peer = quillmoor::endpointText(dialed.socket.remote_endpoint(ec));
    outcome.finished = true;
  }, asio::detached);
  // Returns as soon as no work is left, so the limit is a ceiling and a quick dial costs no
  // waiting.
  io.run_for(limit);
  return outcome;
}

Outcome dialEndpoints(std::vector<tcp::endpoint> endpoints, std::optional<Millis> limit = std::nullopt) {
  // The captured copies live in runDial's parameter for the whole run. The deadline is worked out
  // only when the coroutine calls this, so the limit counts from the start of the dial.
  return runDial([=]() {
    std::optional<Clock::time_point> deadline;
    if (limit) deadline = Clock::now() + *limit;
    return quillmoor::dialEndpoints(endpoints, deadline);
  });
}

Outcome dialTcp(std::string address, std::optional<std::chrono::milliseconds> limit = std::nullopt) {
  return runDial([=]() { return quillmoor::dialTcp(address, limit); });
}

tcp::endpoint endpoint(const char* host, int port) {
  return tcp::endpoint(asio::ip::make_address(host), static_cast<unsigned short>(port));
}

// A port on which nothing listens: a refused connect.
int closedPort(const char* host) {
  // The port number is read while the listener holds it; the listener is gone on return, so a
  // later connect finds nobody there.
  Listener listener(host);
  return listener.port();
}

// A listener whose accept queue is full: the kernel drops further SYNs, so a connect
// to it neither succeeds nor fails until the connecting side gives up.
struct Blackhole {
  explicit Blackhole(const char* host) : listener(host, 0) {
    // Connects without ever accepting until one attempt yields nothing within 300 ms, which is the
    // sign that the queue is full. If all eight get through, holds stays false.
    for (int i = 0; i < 8; ++i) {
      auto conn = connectTo(host, listener.port(), 300ms);
      if (!conn) {
        holds = true;
        return;
      }
      queued.push_back(std::move(*conn));
    }
  }
  // Comes before queued, so the waiting connections are closed before the listener is.
  Listener listener;
  std::vector<Conn> queued;
  // Tests must check this before they rely on a hang: where connects still succeed, their timings
  // would mean nothing.
  bool holds = false;
};

TEST(SplitHostPort, LastColonSplitsAndBracketsHoldIpv6) {
  struct Case {
    const char* address;
    const char* host;
    const char* port;
    const char* error;
  };
  // The port is plain text here, so "ssh" and an empty port pass while a missing colon does not.
  // Rows with an error expect host and port to be empty, not half split. "::1:80" is refused
  // because colons remain before the last one without brackets around them.
  const Case cases[] = {
      {"localhost:3000", "localhost", "3000", ""},
      {"[::1]:8081", "::1", "8081", ""},
      {":80", "", "80", ""},
      {"host:", "host", "", ""},
      {"localhost:ssh", "localhost", "ssh", ""},
      {"localhost", "", "", "missing port in address"},
      {"", "", "", "missing port in address"},
      {"[::1]", "", "", "missing port in address"},
      {"[::1]x:80", "", "", "missing port in address"},
      {"::1:80", "", "", "too many colons in address"},
      {"[::1]:80:80", "", "", "too many colons in address"},
      {"[::1:80", "", "", "missing ']' in address"},
      {"a]:80", "", "", "unexpected ']' in address"},
      {"a[b:80", "", "", "unexpected '[' in address"},
      {"[a[b]:80", "", "", "unexpected '[' in address"},
  };
  for (const auto& c : cases) {
    const quillmoor::HostPort split = quillmoor::splitHostPort(c.address);
    EXPECT_EQ(split.error, c.error) << c.address;
    EXPECT_EQ(split.host, c.host) << c.address;
    EXPECT_EQ(split.port, c.port) << c.address;
  }
}

TEST(DialEndpoints, OtherFamilyStartsAtOnceWhenTheFirstIsRefused) {
  Listener v4("127.0.0.1");
  const Outcome outcome = dialEndpoints({endpoint("::1", closedPort("::1")), endpoint("127.0.0.1", v4.port())});
  ASSERT_TRUE(outcome.finished);
  EXPECT_EQ(outcome.error, "");
  EXPECT_EQ(outcome.peer, v4.address());
  // Lies below the head start of at least 290 ms that the next test expects, so a dialer that sat
  // out the head start after a refusal would fail here.
  EXPECT_LT(outcome.elapsed, 200ms);
  // The dialed socket closed with its coroutine, but the finished handshake still waits in the
  // accept queue.
  EXPECT_TRUE(v4.accept(1000ms).has_value());
}

TEST(DialEndpoints, OtherFamilyWinsAfterTheHeadStartWhenTheFirstHangs) {
  Blackhole hole("127.0.0.1");
  if (!hole.holds) GTEST_SKIP() << "a full accept queue does not hold connects here";
  Listener v6("::1");
  const Outcome outcome = dialEndpoints({endpoint("127.0.0.1", hole.listener.port()), endpoint("::1", v6.port())});
  ASSERT_TRUE(outcome.finished);
  EXPECT_EQ(outcome.error, "");
  EXPECT_EQ(outcome.peer, v6.address());
  // The lower bound shows that the second family waited its turn, the upper one that it did not
  // wait for the first connect to fail.
  EXPECT_GE(outcome.elapsed, 290ms);
  EXPECT_LT(outcome.elapsed, 1000ms);
}

TEST(DialEndpoints, FirstFamilyConnectsWithoutStartingTheOther) {
  Listener v4("127.0.0.1");
  Listener v6("::1");
  const Outcome outcome = dialEndpoints({endpoint("127.0.0.1", v4.port()), endpoint("::1", v6.port())});
  ASSERT_TRUE(outcome.finished);
  EXPECT_EQ(outcome.peer, v4.address());
  // The peer alone does not prove this: an attempt that started and lost the race could still be
  // found in this queue.
  EXPECT_FALSE(v6.accept(500ms).has_value());
}

TEST(DialEndpoints, WhenAllFailTheFirstErrorOfTheFirstFamilyIsReported) {
  const int a = closedPort("::1"), b = closedPort("::1"), c = closedPort("127.0.0.1");
  // All three are refused, so the address and port in the text tell which refusal was kept: a, not
  // b of the same family and not c of the other.
  const Outcome outcome = dialEndpoints({endpoint("::1", a), endpoint("127.0.0.1", c), endpoint("::1", b)});
  ASSERT_TRUE(outcome.finished);
  EXPECT_EQ(outcome.error, "dial tcp [::1]:" + std::to_string(a) + ": connect: connection refused");
}

TEST(DialEndpoints, TimeLimitEndsAHangingConnectWithTimeout) {
  Blackhole hole("127.0.0.1");
  if (!hole.holds) GTEST_SKIP() << "a full accept queue does not hold connects here";
  const Outcome outcome = dialEndpoints({endpoint("127.0.0.1", hole.listener.port())}, 500ms);
  ASSERT_TRUE(outcome.finished);
  EXPECT_EQ(outcome.error, "dial tcp " + hole.listener.address() + ": i/o timeout");
  EXPECT_GE(outcome.elapsed, 480ms);
  // Stays under the two seconds an address gets in the next test, so a shorter overall limit must
  // win over that minimum.
  EXPECT_LT(outcome.elapsed, 1500ms);
}

TEST(DialEndpoints, EachAddressGetsAtLeastTwoSecondsOfTheLimit) {
  Blackhole hole("127.0.0.1");
  if (!hole.holds) GTEST_SKIP() << "a full accept queue does not hold connects here";
  // Of the same family as the hanging address, so no head start brings it in early: it is tried
  // once the first has used up its share.
  Listener next("127.0.0.1");
  // 3 s over two addresses: the first gets 2 s (not 1.5 s, not all 3 s), the second the rest.
  const Outcome outcome =
      dialEndpoints({endpoint("127.0.0.1", hole.listener.port()), endpoint("127.0.0.1", next.port())}, 3000ms);
  ASSERT_TRUE(outcome.finished);
  EXPECT_EQ(outcome.peer, next.address());
  EXPECT_GE(outcome.elapsed, 1950ms);
  EXPECT_LT(outcome.elapsed, 2700ms);
}

TEST(DialTcp, ErrorTextsOfAddressLookupAndConnect) {
  const int refused = closedPort("127.0.0.1");
  const int refused6 = closedPort("::1");
  struct Case {
    std::string address;
    std::string error;
  };
  // The prefix tells the stage that failed: before an endpoint is known the text names the address
  // or host, afterwards the endpoint tried, with IPv6 in brackets. The invalid domain is reserved,
  // so that lookup cannot find a host.
  const Case cases[] = {
      {"localhost", "dial tcp: address localhost: missing port in address"},
      {"[::1]", "dial tcp: address [::1]: missing port in address"},
      {"nosuch.invalid:80", "dial tcp: lookup nosuch.invalid: no such host"},
      {"127.0.0.1:" + std::to_string(refused),
       "dial tcp 127.0.0.1:" + std::to_string(refused) + ": connect: connection refused"},
      {"[::1]:" + std::to_string(refused6),
       "dial tcp [::1]:" + std::to_string(refused6) + ": connect: connection refused"},
  };
  for (const auto& c : cases) {
    const Outcome outcome = dialTcp(c.address, 3000ms);
    ASSERT_TRUE(outcome.finished) << c.address;
    EXPECT_EQ(outcome.error, c.error) << c.address;
  }
}

TEST(DialTcp, ServiceNamePortIsSettledBeforeTheHost) {
  const Outcome ssh = dialTcp("127.0.0.1:ssh", 3000ms);
  ASSERT_TRUE(ssh.finished);
  // The machine may or may not run a server on port 22; either result shows that "ssh" became 22.
  if (ssh.error.empty()) EXPECT_EQ(ssh.peer, "127.0.0.1:22");
  else EXPECT_EQ(ssh.error, "dial tcp 127.0.0.1:22: connect: connection refused");

  // An unknown service fails before the host is looked up.
  const Outcome unknown = dialTcp("nosuch.invalid:nosuchservice", 3000ms);
  ASSERT_TRUE(unknown.finished);
  EXPECT_NE(unknown.error.find("nosuchservice"), std::string::npos) << unknown.error;
  EXPECT_EQ(unknown.error.find("nosuch.invalid"), std::string::npos) << unknown.error;
}

TEST(DialTcp, HostNameConnectsAndTheConnectionHasItsOptions) {
  Listener listener("127.0.0.1");
  asio::io_context io;
  // Declared after io, so the socket inside is destroyed before the context it belongs to.
  std::optional<quillmoor::Dialed> dialed;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    dialed.emplace(co_await quillmoor::dialTcp("localhost:" + std::to_string(listener.port())));
  }, asio::detached);
  io.run_for(5000ms);
  ASSERT_TRUE(dialed.has_value());
  // Skip rather than fail where localhost names only ::1.
  if (!dialed->error.empty()) GTEST_SKIP() << dialed->error;
  asio::ip::tcp::no_delay noDelay;
  asio::socket_base::keep_alive keepAlive;
  dialed->socket.get_option(noDelay);
  dialed->socket.get_option(keepAlive);
  EXPECT_TRUE(noDelay.value());
  EXPECT_TRUE(keepAlive.value());
  // Zero at the start, so an option that could not be read fails its comparison below.
  int idle = 0, interval = 0, count = 0;
  // Each call writes the length back here; all three options are ints, so the value stays right
  // for the next call.
  socklen_t size = sizeof(int);
  ::getsockopt(dialed->socket.native_handle(), IPPROTO_TCP, TCP_KEEPIDLE, &idle, &size);
  ::getsockopt(dialed->socket.native_handle(), IPPROTO_TCP, TCP_KEEPINTVL, &interval, &size);
  ::getsockopt(dialed->socket.native_handle(), IPPROTO_TCP, TCP_KEEPCNT, &count, &size);
  // With these values a silent peer is given up after about 15 + 9 * 15 = 150 seconds.
  EXPECT_EQ(idle, 15);
  EXPECT_EQ(interval, 15);
  EXPECT_EQ(count, 9);
}

// Out of descriptors, the resolver may fail to open the hosts file and then hear from DNS
// that the name is unknown; by the time that answer is read, streams that ended may have
// given descriptors back, so a look then finds none missing. A shortage the process met
// while the lookup ran is taken for the cause; without one the name is unknown.
TEST(DialTcp, ALookupThatFailsWhileDescriptorsRunShortNamesTheShortage) {
  // The round without a shortage goes first, before this test has noted one.
  for (const bool shortage : {false, true}) {
    SCOPED_TRACE(shortage ? "a shortage met meanwhile" : "none");
    asio::io_context io;
    Outcome outcome;
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
      outcome.error = (co_await quillmoor::dialTcp("nosuch.invalid:80")).error;
      outcome.finished = true;
    }, asio::detached);
    // Runs once the lookup is under way, and before its answer is read.
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
      // The order of the co_spawn calls matters: on this single thread the dial runs up to its
      // first wait before this coroutine starts.
      if (shortage) quillmoor::noteDescriptorShortage(asio::error::no_descriptors);
      co_return;
    }, asio::detached);
    io.run_for(5000ms);
    ASSERT_TRUE(outcome.finished);
    EXPECT_EQ(outcome.error, shortage ? "dial tcp: lookup nosuch.invalid: too many open files"
                                      : "dial tcp: lookup nosuch.invalid: no such host");
  }
}

}  // namespace
