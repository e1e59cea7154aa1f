// The gateway binary against misbehaving peers: heads that never end, bad and stolen DATA
// greetings, clients that reset during registration or authorization, resets mid-stream
// in either direction, and a visitor or client that stops reading. After each the gateway
// lives on, answers and logs as it must, holds no more descriptors than before, and every
// stream that completed arrived byte for byte.
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <fstream>
#include <regex>
#include <thread>

#include "tests/e2e/gateway_fixture.hpp"

namespace {

using namespace gateway_testing;
using Clock = std::chrono::steady_clock;

constexpr std::size_t MiB = 1024 * 1024;
// Growth of the gateway's resident memory that a relay pushing back on a stalled peer never needs.
constexpr long memoryBoundKiB = 16 * 1024;

// A failed reading falls back to a default MemoryUse, so the sampling loop below needs no error
// path.
long residentKiB(pid_t pid) { return memoryUse(pid).value_or(MemoryUse{}).residentKiB; }

// Sends what the socket takes until every byte is out, the time is up or the connection
// fails, counting progress in `sent`; a peer that stops reading fails a test, never hangs it.
bool sendWithin(Conn& conn, std::string_view bytes, Millis limit, std::atomic<std::size_t>& sent) {
  // The deadline is fixed once for the whole transfer, so slow progress does not extend it.
  const auto end = Clock::now() + limit;
  std::size_t done = 0;
  while (done < bytes.size() && Clock::now() < end) {
    pollfd p{conn.fd(), POLLOUT, 0};
    // Waiting in slices of at most 50 ms brings the loop back to the deadline check even when the
    // peer stops reading. An interrupted poll takes the same path. A broken connection makes poll
    // report an event, so the send below runs and picks up the error.
    if (::poll(&p, 1, 50) <= 0) continue;
    // MSG_DONTWAIT matters even after POLLOUT: the socket may have room for less than the piece
    // offered, and a blocking send would wait past the deadline. MSG_NOSIGNAL turns a write to a
    // closed connection into an error return instead of a SIGPIPE that would kill the test binary.
    // Pieces of at most 1 MiB keep `sent` current.
    const ssize_t n = ::send(conn.fd(), bytes.data() + done, std::min<std::size_t>(bytes.size() - done, 1 << 20),
                             MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
    // Published after each accepted piece, because the stall test reads it from another thread
    // while this loop is still running.
    sent = done;
  }
  // False here means the time ran out with bytes left over; a failed connection has already
  // returned above.
  return done == bytes.size();
}

// Runs one gateway per test and keeps the descriptor count it should return to. A test calls
// start() first, then usually registerApp(), which raises that count by one. From then on
// nextOpen() takes the announced stream id from `control`, and dataConnection() answers it as the
// tunnel's client would, while visit() plays the public side.
class GatewayFaults : public ::testing::Test {
 protected:
  void start(std::vector<std::string> args = {}) {
    gateway = std::make_unique<GatewayProcess>(std::move(args));
    ASSERT_TRUE(gateway->started()) << gateway->log();
    // Counted once the listeners are up, so descriptors the gateway keeps for itself are not
    // mistaken for a leak.
    baseline = openDescriptors(pid());
  }

  // A scripted tunnel client on "app"; its control connection is part of the baseline.
  void registerApp() {
    auto conn = connectTo("127.0.0.1", gateway->controlPort);
    ASSERT_TRUE(conn);
    conn->send("REGISTER app\n");
    ASSERT_EQ(conn->readLine(), "SUCCESS app\n");
    // Kept in the fixture because the tunnel lives as long as this connection: a local Conn would
    // close on return and take the name with it.
    control = std::move(*conn);
    // Waiting for exactly one more descriptor also proves that nothing from an earlier step is
    // still open. Raising the baseline without the wait could hide a leftover connection.
    ASSERT_TRUE(eventually([&] { return openDescriptors(pid()) == baseline + 1; }));
    baseline += 1;
  }

  // Runs after every test, failed ones included, so it has to cope with a test that ended before
  // start() made a gateway. The 0 ms wait just asks whether the process has exited.
  void TearDown() override {
    if (!gateway) return;
    EXPECT_FALSE(gateway->process().waitExit(0ms)) << "the gateway lives on\n" << gateway->log();
    EXPECT_EQ(gateway->log().find("internal error"), std::string::npos) << gateway->log();
  }

  pid_t pid() { return gateway->process().pid(); }

  // Every connection a case opened has been let go.
  bool descriptorsBack() {
    // Polled, because the gateway closes its sockets some time after the test sees the effect. The
    // count must match exactly, so connections the test itself still holds open have to be closed
    // first.
    return eventually([&] { return openDescriptors(pid()) == baseline; }, 5000ms);
  }

  // Takes one line from `control` and returns the 32 hex digits of its stream id. A timeout, a
  // close or a line of another shape gives an empty string, so a caller that needs a stream has to
  // check for it or fail at its next read.
  std::string nextOpen(Millis limit = defaultWait) {
    const auto line = control.readLine(limit);
    std::smatch match;
    if (!line || !std::regex_match(*line, match, std::regex("OPEN ([0-9a-f]{32})\n"))) return {};
    return match[1];
  }

  // Opens a new connection to the control port, where the first line decides its role: DATA joins
  // it to a waiting visitor, REGISTER would make it a tunnel. The id is sent unchecked, so tests
  // can also pass one that is already in use.
  Conn dataConnection(const std::string& streamId) {
    auto data = connectTo("127.0.0.1", gateway->controlPort);
    EXPECT_TRUE(data);
    if (!data) return {};
    data->send("DATA " + streamId + "\n");
    return std::move(*data);
  }

  // Returns without waiting for an answer, so the caller can leave a request unfinished. Empty
  // `bytes` gives a visitor that connects and stays silent.
  Conn visit(const std::string& bytes) {
    auto visitor = connectTo("127.0.0.1", gateway->httpPort);
    EXPECT_TRUE(visitor);
    if (!visitor) return {};
    visitor->send(bytes);
    return std::move(*visitor);
  }

  std::unique_ptr<GatewayProcess> gateway;
  int baseline = 0;
  Conn control;
};

TEST_F(GatewayFaults, AHeadThatNeverEndsGets408AtTheHeadTimeout) {
  start({"--head-timeout", "0.3"});
  registerApp();
  // Three places to stall: before any byte, after the request line, and after a complete Host
  // field. None contains the blank line that ends a head, so the gateway has to give up by time.
  const std::string partials[] = {"", "GET / HTTP/1.1\r\n", "GET / HTTP/1.1\r\nHost: app.localhost\r\n"};
  std::vector<Conn> visitors;
  const auto begin = Clock::now();
  // All three connect before any answer is read, so their timeouts run side by side.
  for (const auto& partial : partials) visitors.push_back(visit(partial));
  for (auto& visitor : visitors) {
    const auto response = readResponse(visitor, 3000ms);
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status, 408);
    EXPECT_NE(response->body.find("did not arrive within 0.3 seconds."), std::string::npos) << response->body;
  }
  // Guards against a gateway that answers 408 at once. The clock started before the first connect,
  // so the span covers the whole 0.3 s, and the bound leaves 50 ms of slack.
  EXPECT_GE(Clock::now() - begin, 250ms);
  EXPECT_FALSE(control.readLine(100ms)) << "nothing was announced";
  // Drops the test's own ends before the descriptors are counted.
  visitors.clear();
  EXPECT_TRUE(descriptorsBack());
  EXPECT_EQ(countOf(gateway->log(), "refused with 408"), 3u) << gateway->log();
}

TEST_F(GatewayFaults, BadDataGreetingsAreClosedAtOnce) {
  start();
  registerApp();
  // A well-formed id that was not announced, an empty id, and an unknown id with response bytes
  // right behind it, which must not be taken for a stream.
  const std::string greetings[] = {
      "DATA 0123456789abcdef0123456789abcdef\n",
      "DATA \n",
      "DATA 0123456789abcdef0123456789abcdef\nHTTP/1.1 200 OK\r\n\r\nbytes for nobody",
  };
  for (const auto& greeting : greetings) {
    auto data = connectTo("127.0.0.1", gateway->controlPort);
    ASSERT_TRUE(data);
    data->send(greeting);
    EXPECT_TRUE(data->waitClosed(1000ms)) << greeting;
    // The "?" stands for a failed read, which would otherwise look the same as the empty answer
    // expected here.
    EXPECT_EQ(data->readToEnd(100ms).value_or("?"), "") << "nothing is sent back";
  }
  EXPECT_TRUE(descriptorsBack());
  EXPECT_TRUE(eventually([&] { return countOf(gateway->log(), "unknown stream id") == 3; }))
      << gateway->process().err();
}

TEST_F(GatewayFaults, AStolenStreamIdIsClosedAndTheStreamItNamesCompletesIntact) {
  start();
  registerApp();
  const std::string body = patternBytes(4 * MiB, 1);
  const std::string head = "POST /upload HTTP/1.1\r\nHost: app.localhost\r\nContent-Length: " +
                           std::to_string(body.size()) + "\r\n\r\n";
  Conn visitor = visit(head);
  std::atomic<std::size_t> uploaded{0};
  // The body goes out on its own thread because this one plays the tunnel's client. Sending 4 MiB
  // from here could block once the buffers fill, with nobody reading the data connection.
  std::thread upload([&] { sendWithin(visitor, body, 20000ms, uploaded); });

  const std::string id = nextOpen();
  ASSERT_FALSE(id.empty());
  Conn data = dataConnection(id);
  const std::string sent = forwarded(head);
  // Reads the rewritten head and the first 1000 body bytes, which proves that the id is paired and
  // bytes are flowing before the second greeting arrives.
  std::string request = data.readExactly(sent.size() + 1000).value_or("");
  ASSERT_EQ(request.size(), sent.size() + 1000) << "the stream is under way";

  // A second greeting for the paired id, mid-stream.
  Conn thief = dataConnection(id);
  EXPECT_TRUE(thief.waitClosed(1000ms));
  EXPECT_EQ(thief.readToEnd(100ms).value_or("?"), "") << "the thief sees no byte of the stream";

  // Takes up where the first read stopped: 4194304 - 1000 = 4193304 bytes remain. A byte lost or
  // diverted to the second connection would show in the comparison below.
  request += data.readExactly(body.size() - 1000, 20000ms).value_or("");
  upload.join();
  EXPECT_TRUE(request == sent + body) << "the request arrived intact";

  const std::string response = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n";
  std::atomic<std::size_t> downloaded{0};
  std::thread download([&] {
    sendWithin(data, response + body, 20000ms, downloaded);
    data.close();
  });
  const auto got = readResponse(visitor, 20000ms);
  download.join();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->status, 200);
  EXPECT_TRUE(got->body == body) << "the response arrived intact";
  visitor.close();
  // Bytes in count the request as forwarded, added X-Forwarded-* fields included, not as the
  // visitor sent it. Bytes out count head and body: 44 + 4194304 = 4194348. The log names the
  // stream by the first 8 digits of its id.
  EXPECT_TRUE(gateway->process().waitStderr("Stream " + id.substr(0, 8) + " closed: " +
                                            std::to_string(sent.size() + body.size()) + " bytes in, " +
                                            std::to_string(response.size() + body.size()) + " bytes out\n"))
      << gateway->log();
  EXPECT_TRUE(descriptorsBack());
}

TEST_F(GatewayFaults, AClientResettingWithItsReplyUnreadFreesTheName) {
  start();
  auto conn = connectTo("127.0.0.1", gateway->controlPort);
  ASSERT_TRUE(conn);
  conn->send("REGISTER app\n");
  // The log line shows that the name is taken before the reset. Without this wait the reset could
  // overtake the registration and test something else.
  ASSERT_TRUE(gateway->process().waitStderr("Tunnel registered: app"));
  conn->resetClose();

  // The text stops at the colon because the client's port is ephemeral.
  EXPECT_TRUE(gateway->process().waitStderr("Tunnel gone: app (client 127.0.0.1:"));
  EXPECT_TRUE(descriptorsBack());
  EXPECT_EQ(publicRequest(gateway->httpPort, getRequest("app.localhost", "/"))->status, 404);
  // Registering the same name again succeeds only if the reset released it.
  registerApp();
}

TEST_F(GatewayFaults, AClientResettingDuringAuthorizationFreesTheNameAndEndsTheSession) {
  TempDir dir;
  // The temporary stream closes at the end of the statement, so the token is on disk before the
  // gateway starts and reads the file.
  std::ofstream(dir.file("tokens")) << "fault-s3cret-token\n";
  start({"--tokens-file", dir.file("tokens"), "--require-auth"});
  auto conn = connectTo("127.0.0.1", gateway->controlPort);
  ASSERT_TRUE(conn);
  conn->send("REGISTER app\n");
  const auto pending = conn->readLine();
  std::smatch match;
  ASSERT_TRUE(pending && std::regex_match(*pending, match, std::regex("PENDING_AUTH ([0-9a-f]{32})\n")));
  const std::string session = match[1];
  conn->resetClose();

  EXPECT_TRUE(gateway->process().waitStderr("Tunnel gone while waiting for authorization: app (client 127.0.0.1:"))
      << gateway->log();
  EXPECT_TRUE(descriptorsBack());
  // Asks for the session the way a browser would, on the authorization port, with the id taken
  // from the PENDING_AUTH line.
  const auto page = publicRequest(gateway->authPort, getRequest("localhost:" + std::to_string(gateway->authPort),
                                                                "/developer-tunnels/auth?session=" + session));
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 404) << "the session ended with its tunnel";

  auto again = connectTo("127.0.0.1", gateway->controlPort);
  ASSERT_TRUE(again);
  again->send("REGISTER app\n");
  EXPECT_TRUE(again->readLine().value_or("").starts_with("PENDING_AUTH ")) << "the name is free";
}

TEST_F(GatewayFaults, AResetMidStreamClosesTheOtherSideAndTheGatewayServesOn) {
  start();
  registerApp();
  // Two switches give the four cases: which side resets, and whether response bytes have reached
  // the visitor by then. The second decides whether the gateway can still send an error page.
  struct Case {
    const char* name;
    bool visitorResets;
    bool responseBegun;
  };
  const Case cases[] = {
      {"visitor resets while the request flows", true, false},
      {"visitor resets while the response flows", true, true},
      {"client resets while the request flows", false, false},
      {"client resets while the response flows", false, true},
  };
  // Both heads promise 8 MiB while the test sends 64 KiB, so every reset falls in the middle of a
  // body.
  const std::string head = "POST / HTTP/1.1\r\nHost: app.localhost\r\nContent-Length: 8388608\r\n\r\n";
  const std::string responseHead = "HTTP/1.1 200 OK\r\nContent-Length: 8388608\r\n\r\n";
  const std::string part = patternBytes(64 * 1024, 2);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Conn visitor = visit(head + part);
    Conn data = dataConnection(nextOpen());
    // Reading exactly what was sent confirms that the relay is running and leaves the data
    // connection with nothing unread before the reset.
    ASSERT_EQ(data.readExactly(forwarded(head).size() + part.size()), forwarded(head) + part);
    if (c.responseBegun) {
      data.send(responseHead + part);
      ASSERT_EQ(visitor.readExactly(responseHead.size() + part.size()), responseHead + part);
    }
    Conn& resetting = c.visitorResets ? visitor : data;
    Conn& other = c.visitorResets ? data : visitor;
    resetting.resetClose();
    // The one case with an answer: the client is gone and the visitor has received nothing, so a
    // 502 still fits. Once a 200 head is out, the gateway can just close.
    if (!c.visitorResets && !c.responseBegun) {
      const auto page = readResponse(visitor);
      ASSERT_TRUE(page) << "nothing reached the visitor yet, so the gateway answers";
      EXPECT_EQ(page->status, 502);
    }
    EXPECT_TRUE(other.waitClosed());
    other.close();
    EXPECT_TRUE(descriptorsBack());
  }
  // One cut-off line per case. Polled after the loop, since the log may lag behind the closed
  // sockets.
  EXPECT_TRUE(eventually([&] { return countOf(gateway->process().err(), "bytes out (cut off)") == 4; })) << gateway->log();

  // And the tunnel still carries a whole stream.
  Conn visitor = visit(getRequest("app.localhost", "/after"));
  Conn data = dataConnection(nextOpen());
  EXPECT_EQ(data.readUntil("\r\n\r\n"), forwarded(getRequest("app.localhost", "/after")));
  data.send("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
  data.close();
  EXPECT_EQ(readResponse(visitor)->body, "ok");
}

// A peer that stops reading holds the other side back: the gateway's memory stays flat,
// and once it reads again every byte arrives; a visitor that half-closes behind them
// still gets its response.
TEST_F(GatewayFaults, APeerThatStopsReadingHoldsTheSenderBackWithBoundedMemory) {
  start();
  registerApp();
  // Three times the memory bound: a gateway that took in the whole body would grow by about 48 MiB
  // and fail the 16 MiB check.
  constexpr std::size_t size = 48 * MiB;
  const std::string bytes = patternBytes(size, 3);
  const std::string okResponse = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
  for (const bool visitorStalls : {true, false}) {
    SCOPED_TRACE(visitorStalls ? "a visitor that does not read the response" : "a client that does not read the request");
    const long startKiB = residentKiB(pid());
    const std::string head = visitorStalls ? getRequest("app.localhost", "/big")
                                           : "POST /big HTTP/1.1\r\nHost: app.localhost\r\nContent-Length: " +
                                                 std::to_string(size) + "\r\n\r\n";
    const std::string responseHead = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(size) + "\r\n\r\n";
    Conn visitor = visit(head);
    Conn data = dataConnection(nextOpen());
    // Stops right after the head. In the second round the body waits behind it, unread until the
    // stall is over.
    ASSERT_EQ(data.readExactly(forwarded(head).size()), forwarded(head));

    Conn& sender = visitorStalls ? data : visitor;
    Conn& receiver = visitorStalls ? visitor : data;
    std::atomic<std::size_t> sent{0};
    std::atomic<bool> complete{false};
    // Sends on its own thread so that this one can sample memory during the stall and do the
    // reading afterwards. The 30 s limit has to cover both the stall and the drain.
    std::thread push([&] {
      if (visitorStalls) sender.send(responseHead);
      complete = sendWithin(sender, bytes, 30000ms, sent);
      // Half-closes after the whole request, leaving the visitor's reading side open for the
      // response.
      if (!visitorStalls) sender.shutdownWrite();
    });

    // The receiver reads nothing for a while; the sender soon has to wait.
    long peakKiB = startKiB;
    const auto stallEnd = Clock::now() + 1500ms;
    while (Clock::now() < stallEnd) {
      // Sampled about every 50 ms for 1.5 s, because a single reading at the end could miss a
      // passing peak. Starting from startKiB keeps the growth from coming out negative.
      peakKiB = std::max(peakKiB, residentKiB(pid()));
      std::this_thread::sleep_for(50ms);
    }
    const std::size_t sentWhileStalled = sent;
    // What was accepted sits in socket buffers and the gateway. Had all 48 MiB gone through,
    // nothing would have pushed back and the memory check would prove little.
    EXPECT_LT(sentWhileStalled, size) << "the sender was held back";

    std::string received;
    if (visitorStalls) {
      ASSERT_EQ(receiver.readExactly(responseHead.size(), 5000ms), responseHead);
      received = receiver.readExactly(size, 30000ms).value_or("");
    } else {
      received = receiver.readExactly(size, 30000ms).value_or("");
      // Sent after the full request has been read, so the response has to travel back past the
      // visitor's half-close.
      data.send(okResponse);
    }
    // Joined before `complete` is checked and before the visitor's socket is read or closed here,
    // as the thread uses both.
    push.join();
    EXPECT_TRUE(complete);
    EXPECT_EQ(received.size(), size);
    EXPECT_TRUE(received == bytes) << "every byte arrived in order";
    if (!visitorStalls) {
      EXPECT_EQ(readResponse(visitor)->body, "ok") << "the response follows the half-close";
    }
    std::printf("[ stall    ] %s: %zu KiB taken while stalled; gateway VmRSS %ld KiB at start, peak %ld KiB\n",
                visitorStalls ? "visitor" : "client", sentWhileStalled / 1024, startKiB, peakKiB);
    EXPECT_LT(peakKiB - startKiB, memoryBoundKiB);
    data.close();
    visitor.close();
    EXPECT_TRUE(descriptorsBack());
  }
}

// The same with the real client and a local server: a visitor that resets mid-download
// ends its stream, and the tunnel serves the next request whole.
TEST_F(GatewayFaults, AVisitorResettingMidDownloadLeavesTheRealTunnelServing) {
  start();
  LocalServer local;
  Process client(binaryPath("quillmoor-tunnel"),
                 {"-gateway", gateway->controlAddress(), "-subdomain", "app", local.portText()});
  ASSERT_TRUE(client.waitStdout("Online")) << client.out() << client.err();
  // The real client's control connection takes the place of registerApp(), so the baseline rises
  // by one in the same way.
  ASSERT_TRUE(eventually([&] { return openDescriptors(pid()) == baseline + 1; }));
  baseline += 1;

  Conn visitor = visit(getRequest("app.localhost", "/big?size=" + std::to_string(64 * MiB)));
  // 256 KiB of the 64 MiB shows that the download is under way, with far more still to come when
  // the reset hits.
  ASSERT_TRUE(visitor.readExactly(256 * 1024));
  visitor.resetClose();
  EXPECT_TRUE(gateway->process().waitStderr("(cut off)")) << gateway->log();
  EXPECT_TRUE(descriptorsBack());

  const auto whole = publicRequest(gateway->httpPort, getRequest("app.localhost", "/big?size=1000000"), 10000ms);
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->status, 200);
  // Seed 7 is the one LocalServer uses for /big, so the expected bytes can be made here without
  // asking the server.
  EXPECT_TRUE(whole->body == patternBytes(1000000, 7));
  EXPECT_FALSE(client.waitExit(0ms)) << "the client serves on";
}

}  // namespace
