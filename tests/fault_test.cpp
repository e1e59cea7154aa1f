// The client against misbehaving peers, end to end: peers that stop reading, stay silent,
// send a first line without end, flood the control connection, or reset during
// registration. After each the client is still serving (or ends as it must), its memory
// and descriptors are back in bounds, and every stream that completed arrived intact.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <thread>

#include "tests/support/support.hpp"

namespace {

using namespace testing_support;
using Clock = std::chrono::steady_clock;

constexpr std::size_t MiB = 1024 * 1024;
// Growth of the client's resident memory that a relay pushing back on a stalled peer never needs.
constexpr long memoryBoundKiB = 32 * 1024;

// Resident and peak memory in KiB, or -1 each once the process has gone.
MemoryUse memoryOf(pid_t pid) { return memoryUse(pid).value_or(MemoryUse{}); }
// Growth that a line cut at 1 MiB stays under, where a 2 MiB line read whole takes more.
// (AddressSanitizer's redzones and quarantine take more, still far below a 2 MiB line read whole.)
constexpr long lineMemoryBoundKiB = (sanitizedBuild ? 12 : 3) * 1024;

// Bytes of a test stream by offset: binary, and a lost, repeated or reordered chunk of
// any power-of-two size changes what follows.
std::string pattern(std::uint64_t from, std::size_t size) {
  std::string bytes(size, '\0');
  for (std::size_t k = 0; k < size; ++k) {
    const std::uint64_t i = from + k;
    bytes[k] = static_cast<char>((i * 131 + i / 4093) & 0xFF);
  }
  return bytes;
}

// Sends what the socket takes until every byte is out, the time is up or the connection
// fails, so a client that stops reading fails a test instead of hanging it; returns the
// number of bytes the socket took.
std::size_t sendWithin(Conn& conn, std::string_view bytes, Clock::time_point end) {
  std::size_t sent = 0;
  while (sent < bytes.size() && Clock::now() < end) {
    pollfd p{conn.fd(), POLLOUT, 0};
    const auto left = std::chrono::duration_cast<Millis>(end - Clock::now()).count();
    if (::poll(&p, 1, static_cast<int>(std::max<long>(left, 0))) <= 0) continue;
    const ssize_t n = ::send(conn.fd(), bytes.data() + sent, bytes.size() - sent, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    if (n <= 0) break;
    sent += static_cast<std::size_t>(n);
  }
  return sent;
}

bool sendAll(Conn& conn, std::string_view bytes, Millis limit = defaultWait) {
  return sendWithin(conn, bytes, Clock::now() + limit) == bytes.size();
}

// The pattern, as fast as the socket takes it, for at most total bytes or the given time.
std::uint64_t sendPattern(Conn& conn, std::uint64_t total, Millis duration) {
  const auto end = Clock::now() + duration;
  std::uint64_t sent = 0;
  while (sent < total && Clock::now() < end) {
    const std::string block = pattern(sent, static_cast<std::size_t>(std::min<std::uint64_t>(256 * 1024, total - sent)));
    const std::size_t n = sendWithin(conn, block, end);
    sent += n;
    if (n < block.size()) break;
  }
  return sent;
}

// Reads size bytes and checks them against the pattern, a MiB at a time.
::testing::AssertionResult receivesPattern(Conn& conn, std::uint64_t size) {
  for (std::uint64_t at = 0; at < size;) {
    const std::size_t piece = static_cast<std::size_t>(std::min<std::uint64_t>(MiB, size - at));
    const auto got = conn.readExactly(piece);
    if (!got) return ::testing::AssertionFailure() << "stream ended after " << at << " of " << size << " bytes";
    if (*got != pattern(at, piece)) return ::testing::AssertionFailure() << "bytes differ in [" << at << ", +" << piece << ")";
    at += piece;
  }
  return ::testing::AssertionSuccess();
}

// Room for a burst of streams in this process too: two connections per stream.
bool raiseOwnDescriptorLimit(rlim_t wanted) {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return false;
  if (limit.rlim_cur >= wanted) return true;
  if (limit.rlim_max < wanted) return false;
  limit.rlim_cur = limit.rlim_max;
  return ::setrlimit(RLIMIT_NOFILE, &limit) == 0;
}

// The client's own address on a connection that a scripted peer accepted.
std::string clientAddress(const Conn& accepted) {
  sockaddr_in address{};
  socklen_t length = sizeof address;
  ::getpeername(accepted.fd(), reinterpret_cast<sockaddr*>(&address), &length);
  return "127.0.0.1:" + std::to_string(ntohs(address.sin_port));
}

const std::string stamp = "\\d{4}/\\d{2}/\\d{2} \\d{2}:\\d{2}:\\d{2} ";

// A client started against a scripted gateway and a local server, taken up to its REGISTER
// line: the probe accepted and the control connection open.
struct RegisteringClient {
  Listener local{"127.0.0.1"};
  Listener gateway{"127.0.0.1"};
  Process client{binaryPath("quillmoor-tunnel"), {"-gateway", gateway.address(), std::to_string(local.port())}};
  std::optional<Conn> control;

  ::testing::AssertionResult untilRegister() {
    if (!local.accept()) return ::testing::AssertionFailure() << "no probe";
    control = gateway.accept();
    if (!control) return ::testing::AssertionFailure() << "no control connection";
    const auto line = control->readLine();
    if (line != "REGISTER random\n") return ::testing::AssertionFailure() << "registration: " << line.value_or("(none)");
    return ::testing::AssertionSuccess();
  }
};

// A registered client between a scripted gateway and a scripted local server. Whatever a
// test does, the client must still be up at its end and end cleanly with the control connection.
class Faults : public ::testing::Test {
 protected:
  struct Stream {
    Conn data;   // the gateway's side, greeting already read
    Conn local;  // the local server's side
  };

  void SetUp() override {
    client.emplace(binaryPath("quillmoor-tunnel"),
                   std::vector<std::string>{"-gateway", gateway.address(), std::to_string(local->port())});
    ASSERT_TRUE(local->accept()) << "no probe of the local server";
    auto accepted = gateway.accept();
    ASSERT_TRUE(accepted) << "no control connection";
    control = std::move(*accepted);
    ASSERT_EQ(control.readLine(), "REGISTER random\n");
    ASSERT_TRUE(control.send("SUCCESS name\n"));
    ASSERT_TRUE(client->waitStdout("Status\033[0m\n")) << client->out() << client->err();
    ASSERT_TRUE(eventually([&] { return openDescriptors(client->pid()) > 0; }));
    descriptorsAtStart = openDescriptors(client->pid());
    memoryAtStartKiB = memoryOf(client->pid()).residentKiB;
    ASSERT_GT(memoryAtStartKiB, 0);
    seen = client->out().size();
  }

  void TearDown() override {
    if (!client || !control.valid()) return;
    EXPECT_EQ(client->waitExit(0ms), std::nullopt) << "the client ended: " << client->err();
    control.close();
    EXPECT_EQ(client->waitExit(), 0) << client->err();
  }

  // Announces a stream and takes both of its connections, checking the greeting.
  std::optional<Stream> open(const std::string& id) {
    if (!control.send("OPEN " + id + "\n")) return std::nullopt;
    auto localConn = local->accept();
    auto dataConn = gateway.accept();
    if (!localConn || !dataConn) return std::nullopt;
    const auto greeting = dataConn->readLine();
    EXPECT_EQ(greeting, "DATA " + id + "\n");
    if (greeting != "DATA " + id + "\n") return std::nullopt;
    return Stream{std::move(*dataConn), std::move(*localConn)};
  }

  // A whole stream with binary bodies both ways, compared byte for byte: the client still serves.
  void expectServed(const std::string& id) {
    SCOPED_TRACE("stream " + id);
    auto s = open(id);
    ASSERT_TRUE(s);
    const std::string request = "POST /" + id + " HTTP/1.1\r\nContent-Length: 100000\r\n\r\n" + pattern(1, 100000);
    ASSERT_TRUE(sendAll(s->data, request));
    EXPECT_TRUE(s->local.readExactly(request.size()) == request);
    const std::string response = "HTTP/1.1 200 OK\r\n\r\n" + pattern(7, 300000);
    ASSERT_TRUE(sendAll(s->local, response));
    s->local.close();
    EXPECT_TRUE(s->data.readToEnd() == response);
  }

  void expectDescriptorsBack() {
    EXPECT_TRUE(eventually([&] { return openDescriptors(client->pid()) == descriptorsAtStart; }))
        << "at start " << descriptorsAtStart << ", now " << openDescriptors(client->pid());
  }

  std::string newOutput() {
    const std::string& out = client->out();
    std::string fresh = out.substr(seen);
    seen = out.size();
    return fresh;
  }

  std::string localAddress() const { return "localhost:" + std::to_string(local->port()); }

  Listener gateway{"127.0.0.1", 1024};
  std::optional<Listener> local{std::in_place, "127.0.0.1", 1024};
  std::optional<Process> client;
  Conn control;
  int descriptorsAtStart = 0;
  long memoryAtStartKiB = 0;
  std::size_t seen = 0;
};

// A peer that stops reading must stop the sender, not fill the client's memory; what the
// sender got out before the stall arrives whole once the peer reads again.
TEST_F(Faults, PeerThatNeverReadsHoldsTheSenderBackWithBoundedMemory) {
  struct Case {
    const char* name;
    bool gatewayStalls;  // else the local server stalls
  };
  const Case cases[] = {
      {"gateway never reads a streaming response", true},
      {"local server never reads a streaming request body", false},
  };
  constexpr std::uint64_t streamSize = 256 * MiB;
  constexpr Millis sendingTime = 2500ms;
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = open("stall" + std::to_string(n++));
    ASSERT_TRUE(s);
    if (c.gatewayStalls) {
      ASSERT_TRUE(s->data.send("GET /big HTTP/1.1\r\n\r\n"));
      ASSERT_EQ(s->local.readUntil("\r\n\r\n"), "GET /big HTTP/1.1\r\n\r\n");
    }
    Conn& sender = c.gatewayStalls ? s->local : s->data;
    Conn& stalled = c.gatewayStalls ? s->data : s->local;
    const std::string head = c.gatewayStalls ? "HTTP/1.1 200 OK\r\n\r\n" : "POST /upload HTTP/1.1\r\n\r\n";
    ASSERT_TRUE(sender.send(head));

    std::atomic<bool> sending = true;
    std::uint64_t sent = 0;
    std::thread senderThread([&] {
      sent = sendPattern(sender, streamSize, sendingTime);
      sending = false;
    });
    long peakKiB = 0;
    while (sending) {
      peakKiB = std::max(peakKiB, memoryOf(client->pid()).residentKiB);
      std::this_thread::sleep_for(50ms);
    }
    senderThread.join();
    const long highWaterKiB = memoryOf(client->pid()).peakResidentKiB;
    std::printf("[ stall    ] %s: %llu MiB taken in %lld ms; VmRSS %ld KiB at start, peak %ld KiB, VmHWM %ld KiB\n",
                c.name, static_cast<unsigned long long>(sent / MiB), static_cast<long long>(sendingTime.count()),
                memoryAtStartKiB, peakKiB, highWaterKiB);
    EXPECT_LT(sent, streamSize) << "the client took the whole stream from a sender whose peer never reads";
    EXPECT_LT(peakKiB - memoryAtStartKiB, memoryBoundKiB);
    EXPECT_LT(highWaterKiB - memoryAtStartKiB, memoryBoundKiB);

    EXPECT_EQ(stalled.readExactly(head.size()), head);
    EXPECT_TRUE(receivesPattern(stalled, sent));
    stalled.resetClose();
    EXPECT_TRUE(sender.waitClosed()) << "the stream did not end with the reset";
    EXPECT_EQ(client->waitExit(0ms), std::nullopt);
  }
  expectDescriptorsBack();
  expectServed("after-stalls");
  expectDescriptorsBack();
}

// Nothing in a stream has a deadline: silent peers keep it open, other streams go on,
// and the end of the control connection still ends the run at once.
TEST_F(Faults, SilentPeersKeepTheirStreamsOpenUntilTheRunEnds) {
  auto noRequest = open("no-request-line");
  ASSERT_TRUE(noRequest);
  auto noStatus = open("no-status-line");
  ASSERT_TRUE(noStatus);
  ASSERT_TRUE(noStatus->data.send("GET /slow HTTP/1.1\r\n\r\n"));
  ASSERT_EQ(noStatus->local.readUntil("\r\n\r\n"), "GET /slow HTTP/1.1\r\n\r\n");

  expectServed("beside-the-silent-ones");
  EXPECT_FALSE(noRequest->local.waitClosed(300ms)) << "a stream waiting for its request line was ended";
  EXPECT_FALSE(noRequest->data.waitClosed(0ms));
  EXPECT_FALSE(noStatus->data.waitClosed(0ms)) << "a stream waiting for its status line was ended";
  EXPECT_FALSE(noStatus->local.waitClosed(0ms));
  ASSERT_EQ(client->waitExit(0ms), std::nullopt);
  EXPECT_TRUE(eventually([&] { return openDescriptors(client->pid()) == descriptorsAtStart + 4; }))
      << "two connections per silent stream, now " << openDescriptors(client->pid());

  const auto closedAt = Clock::now();
  control.close();
  EXPECT_EQ(client->waitExit(1000ms), 0) << client->err();
  const auto tookMs = std::chrono::duration_cast<Millis>(Clock::now() - closedAt).count();
  std::printf("[ silent   ] exit %lld ms after the control connection closed\n", static_cast<long long>(tookMs));
  EXPECT_TRUE(std::regex_match(client->err(), std::regex(stamp + "\033\\[31mDisconnected from gateway: EOF\033\\[0m\n")))
      << client->err();
  for (Conn* conn : {&noRequest->data, &noRequest->local, &noStatus->data, &noStatus->local})
    EXPECT_TRUE(conn->waitClosed(1000ms));
}

// A first line is held whole in memory until its line feed; past 1 MiB the stream ends.
TEST_F(Faults, FirstLineWithoutEndIsCutAtTheBound) {
  struct Case {
    const char* name;
    bool fromGateway;  // the request line, else the status line
  };
  const Case cases[] = {{"request line of 4 MiB without a line feed", true},
                        {"status line of 4 MiB without a line feed", false}};
  const std::string endless(4 * MiB, 'x');
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = open("endless" + std::to_string(n++));
    ASSERT_TRUE(s);
    if (!c.fromGateway) {
      ASSERT_TRUE(s->data.send("GET /endless HTTP/1.1\r\n\r\n"));
      ASSERT_EQ(s->local.readUntil("\r\n\r\n"), "GET /endless HTTP/1.1\r\n\r\n");
    }
    Conn& sender = c.fromGateway ? s->data : s->local;
    Conn& other = c.fromGateway ? s->local : s->data;
    // The send fails once the client gives the line up, so it runs apart from the checks.
    std::thread senderThread([&] { sendAll(sender, endless); });
    EXPECT_EQ(other.readToEnd(), "") << "bytes of an unfinished first line were passed on";
    senderThread.join();
    EXPECT_TRUE(sender.waitClosed());
    const long highWaterKiB = memoryOf(client->pid()).peakResidentKiB;
    std::printf("[ endless  ] %s: VmRSS %ld KiB at start, VmHWM %ld KiB\n", c.name, memoryAtStartKiB, highWaterKiB);
    EXPECT_LT(highWaterKiB - memoryAtStartKiB, memoryBoundKiB);
  }
  EXPECT_EQ(newOutput(), "") << "no row for a stream without a whole first line";
  expectDescriptorsBack();
  expectServed("after-endless-lines");
  expectDescriptorsBack();
}

TEST_F(Faults, BurstOf1000NoticesIsServedWhole) {
  constexpr int count = 1000;
  if (!raiseOwnDescriptorLimit(2 * count + 64)) GTEST_SKIP() << "too few descriptors for this process";
  std::string notices;
  for (int i = 0; i < count; ++i) notices += "OPEN n" + std::to_string(i) + "\n";
  ASSERT_TRUE(control.send(notices));

  std::vector<Conn> locals, datas;
  for (int i = 0; i < count; ++i) {
    auto conn = local->accept();
    ASSERT_TRUE(conn) << "local connection " << i;
    locals.push_back(std::move(*conn));
  }
  std::vector<std::string> idOfData;
  for (int i = 0; i < count; ++i) {
    auto conn = gateway.accept();
    ASSERT_TRUE(conn) << "data connection " << i;
    const auto greeting = conn->readLine();
    ASSERT_TRUE(greeting && greeting->starts_with("DATA n") && greeting->back() == '\n');
    const std::string id = greeting->substr(5, greeting->size() - 6);
    ASSERT_TRUE(conn->send("GET /" + id + " HTTP/1.1\r\n\r\n"));
    idOfData.push_back(id);
    datas.push_back(std::move(*conn));
  }
  EXPECT_EQ(std::set<std::string>(idOfData.begin(), idOfData.end()).size(), static_cast<std::size_t>(count));

  auto responseFor = [](const std::string& id) {
    return "HTTP/1.1 200 OK\r\n\r\n" + id + pattern(std::stoull(id.substr(1)), 2000);
  };
  // The client prints rows on the thread that relays, so its standard output is drained
  // all along: 1,000 rows overflow the pipe and would stop the relay.
  for (auto& conn : locals) {
    client->out();
    const auto requestLine = conn.readLine();
    ASSERT_TRUE(requestLine && conn.readLine() == "\r\n");
    const std::string id = requestLine->substr(5, requestLine->find(' ', 4) - 5);
    ASSERT_TRUE(conn.send(responseFor(id)));
    conn.close();
  }
  int intact = 0;
  for (std::size_t i = 0; i < datas.size(); ++i) {
    client->out();
    intact += datas[i].readToEnd() == responseFor(idOfData[i]);
  }
  EXPECT_EQ(intact, count);

  const std::string rows = newOutput();
  EXPECT_EQ(std::count(rows.begin(), rows.end(), '\n'), count);
  int rowsFound = 0;
  for (int i = 0; i < count; ++i) {
    const std::string path = "/n" + std::to_string(i);
    const std::string row = "\033[32mGET    \033[0m " + path + std::string(40 - path.size(), ' ') + " \033[32m200 OK\033[0m\n";
    rowsFound += rows.find(row) != std::string::npos;
  }
  EXPECT_EQ(rowsFound, count);
  EXPECT_EQ(client->err(), "");
  expectDescriptorsBack();
}

TEST_F(Faults, BurstOf1000NoticesWithoutALocalServerIsLoggedAndSurvived) {
  constexpr int count = 1000;
  const int port = local->port();
  local.reset();  // the probe has passed; now nothing listens there
  std::string notices;
  for (int i = 0; i < count; ++i) notices += "OPEN gone" + std::to_string(i) + "\n";
  ASSERT_TRUE(control.send(notices));

  const std::string refused = "Failed to connect to local server localhost:" + std::to_string(port) +
                              ": dial tcp 127.0.0.1:" + std::to_string(port) + ": connect: connection refused\n";
  auto lines = [&] {
    const std::string& err = client->err();
    std::size_t found = 0;
    for (auto at = err.find(refused); at != std::string::npos; at = err.find(refused, at + 1)) ++found;
    return found;
  };
  EXPECT_TRUE(eventually([&] { return lines() == count; }, 20000ms)) << lines() << " log lines";
  const std::string& err = client->err();
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), count) << "other lines on standard error";
  const std::regex stampOnly(stamp);
  int stamped = 0;
  for (std::size_t at = 0, end; (end = err.find('\n', at)) != std::string::npos; at = end + 1)
    stamped += end - at + 1 == 20 + refused.size() && std::regex_match(err.substr(at, 20), stampOnly) &&
               err.compare(at + 20, refused.size(), refused) == 0;
  EXPECT_EQ(stamped, count) << "log lines with a time stamp and the message alone";
  EXPECT_FALSE(gateway.accept(300ms)) << "a data connection without a local connection";
  ASSERT_EQ(client->waitExit(0ms), std::nullopt);
  expectDescriptorsBack();

  try {
    local.emplace("127.0.0.1", 1024, port);
  } catch (const std::exception& e) {
    std::printf("[ skipped  ] the local server's port %d is taken again: %s\n", port, e.what());
    return;
  }
  expectServed("local-server-back");
  expectDescriptorsBack();
}

// Out of descriptors, the log names the shortage, not a name that would not resolve, and
// the client serves again once descriptors are free.
TEST_F(Faults, OutOfDescriptorsIsReportedAsSuch) {
  // The sanitizers test memory through a pipe of their own, so they fail where descriptors run out.
  if (sanitizedBuild) GTEST_SKIP() << "AddressSanitizer needs descriptors of its own";
  rlimit original{};
  ASSERT_EQ(::prlimit(client->pid(), RLIMIT_NOFILE, nullptr, &original), 0);
  // The lowest soft limit under which exactly `spare` descriptor numbers are free.
  auto limitLeaving = [&](int spare) {
    std::set<int> used;
    const std::string dir = "/proc/" + std::to_string(client->pid()) + "/fd";
    for (const auto& entry : std::filesystem::directory_iterator(dir)) used.insert(std::stoi(entry.path().filename()));
    int number = 0;
    for (int free = 0;; ++number) {
      if (used.count(number)) continue;
      if (free++ == spare) break;
    }
    return static_cast<rlim_t>(number);
  };
  const std::string port = std::to_string(local->port());
  struct Case {
    const char* name;
    int spare;
    bool localConnects;
    std::string message;
  };
  const Case cases[] = {
      {"none left for the lookup of localhost", 0, false,
       "Failed to connect to local server localhost:" + port + ": dial tcp: lookup localhost: too many open files\n"},
      {"one left, taken by the local connection", 1, true,
       "Failed to connect to gateway data socket: dial tcp " + gateway.address() + ": socket: too many open files\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const rlimit low{limitLeaving(c.spare), original.rlim_max};
    ASSERT_EQ(::prlimit(client->pid(), RLIMIT_NOFILE, &low, nullptr), 0);
    ASSERT_TRUE(control.send("OPEN short\n"));
    if (c.localConnects) {
      auto conn = local->accept();
      ASSERT_TRUE(conn);
      EXPECT_EQ(conn->readToEnd(), "");
    }
    EXPECT_TRUE(client->waitStderr(c.message)) << client->err();
    ASSERT_EQ(::prlimit(client->pid(), RLIMIT_NOFILE, &original, nullptr), 0);
  }
  EXPECT_EQ(client->err().find("no such host"), std::string::npos) << client->err();
  const std::string& err = client->err();
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 2) << err;
  EXPECT_FALSE(gateway.accept(0ms)) << "a data connection without a local connection";
  expectDescriptorsBack();
  expectServed("descriptors-free-again");
}

// A line from the gateway outside a stream is held whole until its line feed, so it is
// bounded at 1 MiB: past that the read fails, without the memory of the whole line.
TEST(GatewayLineFaults, LineOver1MiBEndsTheRunWithBoundedMemory) {
  const std::string tooLong = "line longer than 1048576 bytes";
  struct Case {
    const char* name;
    std::string before;   // sent by the gateway before the long line
    std::string waitFor;  // on standard output before the long line
    std::size_t length;   // of the long line, line feed included
    int status;
    std::string message;  // of the log line
  };
  const Case cases[] = {
      {"registration reply of 2 MiB", "", "...\033[0m\n", 2 * MiB, 1, "Failed to read registration response: " + tooLong},
      {"reply after authorization of 2 MiB", "PENDING_AUTH s\n", "Waiting for authorization from website...\n", 2 * MiB,
       1, "Failed to read response after authorization: " + tooLong},
      {"control line of 2 MiB", "SUCCESS name\n", "HTTP Requests:", 2 * MiB, 0,
       "\033[31mDisconnected from gateway: " + tooLong + "\033[0m"},
      {"control line one byte over", "SUCCESS name\n", "HTTP Requests:", MiB + 1, 0,
       "\033[31mDisconnected from gateway: " + tooLong + "\033[0m"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RegisteringClient run;
    Process& client = run.client;
    ASSERT_TRUE(client.recordPeakMemoryAtExit());
    ASSERT_TRUE(run.untilRegister());
    auto& control = run.control;
    ASSERT_TRUE(control->send(c.before));
    ASSERT_TRUE(client.waitStdout(c.waitFor)) << client.out();
    const long startKiB = statusKiB(client.pid(), "VmRSS");
    // The send fails once the client gives the line up, so it runs apart from the checks.
    std::thread gatewaySide([&conn = *control, length = c.length] {
      sendAll(conn, std::string(length - 1, 'x') + "\n", 10s);
    });
    EXPECT_EQ(client.waitExit(10s), c.status);
    gatewaySide.join();
    const std::string& err = client.err();
    EXPECT_TRUE(err.size() > 20 && std::regex_match(err.substr(0, 20), std::regex(stamp))) << err.substr(0, 200);
    EXPECT_TRUE(err.size() > 20 && err.substr(20) == c.message + "\n") << err.substr(0, 200);
    ASSERT_TRUE(client.peakMemoryKiB());
    const long growthKiB = *client.peakMemoryKiB() - startKiB;
    std::printf("[ long line] %s: VmRSS %ld KiB before it, peak %ld KiB (+%ld KiB)\n", c.name, startKiB,
                *client.peakMemoryKiB(), growthKiB);
    EXPECT_LT(growthKiB, lineMemoryBoundKiB);
  }
}

// Lines of exactly 1 MiB, line feed included, are read whole, as a reply and as a control line.
TEST(GatewayLineFaults, LinesOf1MiBPass) {
  RegisteringClient run;
  ASSERT_TRUE(run.untilRegister());
  auto& [local, gateway, client, control] = run;
  auto lineOf1MiB = [](const std::string& text) { return text + std::string(MiB - text.size() - 1, ' ') + "\n"; };
  ASSERT_TRUE(sendAll(*control, lineOf1MiB("SUCCESS name") + lineOf1MiB("PING") + "OPEN after\n"));
  ASSERT_TRUE(client.waitStdout("http://name.")) << client.err();
  auto localConn = local.accept();
  auto dataConn = gateway.accept();
  ASSERT_TRUE(localConn && dataConn) << client.err();
  EXPECT_EQ(dataConn->readLine(), "DATA after\n");
  EXPECT_EQ(client.err(), "");
}

// Every registration failure is fatal, a reset included, at either read.
TEST(RegistrationFaults, GatewayResettingDuringRegistrationEndsTheClient) {
  struct Case {
    const char* name;
    std::string reply;     // sent before the reset
    std::string waitFor;   // on standard output, before the reset
    std::string message;   // of the fatal line, before the read error
  };
  const Case cases[] = {
      {"before replying", "", "...\033[0m\n", "Failed to read registration response: "},
      {"while authorization is pending", "PENDING_AUTH s1\n", "Waiting for authorization from website...\n",
       "Failed to read response after authorization: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RegisteringClient run;
    ASSERT_TRUE(run.untilRegister());
    auto& [local, gateway, client, control] = run;
    ASSERT_TRUE(control->send(c.reply));
    ASSERT_TRUE(client.waitStdout(c.waitFor)) << client.out();
    const std::string connection = clientAddress(*control) + "->" + gateway.address();
    control->resetClose();
    EXPECT_EQ(client.waitExit(), 1);
    const std::string& err = client.err();
    ASSERT_GT(err.size(), 20u) << err;
    EXPECT_TRUE(std::regex_match(err.substr(0, 20), std::regex(stamp))) << err;
    EXPECT_EQ(err.substr(20), c.message + "read tcp " + connection + ": read: connection reset by peer\n");
  }
}

}  // namespace
