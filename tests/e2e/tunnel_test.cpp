// The whole tunnel on loopback: curl or the test's own HTTP client, the gateway,
// the real client, and a local HTTP server of the test's own.
#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <future>
#include <iterator>
#include <regex>

#include "tests/e2e/gateway_fixture.hpp"

namespace {

using namespace gateway_testing;

// The exit code is empty when curl was still running at the limit, so comparing it with 0 fails
// for a timeout as well as for an error.
struct CurlResult {
  std::optional<int> exit;
  std::string out;  // what -w printed
};

// Runs curl to its end. The common options go in front of the caller's, and curl's own 50 seconds
// run out before the 60 of `limit`, so a stuck transfer normally ends with curl's error code.
// Without `--fail` an HTTP error still exits with 0, so tests that care about the status print it
// with `-w`.
CurlResult curl(std::vector<std::string> args, Millis limit = 60000ms) {
  args.insert(args.begin(), {"-sS", "--max-time", "50"});
  Process process("/usr/bin/curl", args);
  CurlResult result;
  result.exit = process.waitExit(limit);
  // Read after the wait, since `-w` prints only when a transfer is over.
  result.out = process.out();
  return result;
}

// Each test gets its own local server, gateway and online client named `app`. The client starts in
// `SetUp` because it needs the control address of a gateway that is already up.
class EndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(gateway.started()) << gateway.log();
    client = startClient("app");
    ASSERT_TRUE(client->waitStdout("Online")) << client->out() << client->err();
  }

  // Returns without waiting for registration: the caller waits for "Online", or for the exit when
  // a refusal is expected. Every client started here forwards to the same local server.
  std::unique_ptr<Process> startClient(const std::string& subdomain) {
    return std::make_unique<Process>(binaryPath("quillmoor-tunnel"),
                                     std::vector<std::string>{"-gateway", gateway.controlAddress(), "-subdomain",
                                                              subdomain, local.portText()});
  }

  std::string url(const std::string& path, const std::string& subdomain = "app") const {
    return "http://" + subdomain + ".localhost:" + std::to_string(gateway.httpPort) + path;
  }

  // Members are destroyed in reverse order, so the client goes before the gateway, and the gateway
  // before the local server.
  LocalServer local;
  GatewayProcess gateway;
  std::unique_ptr<Process> client;
  TempDir temp;
};

TEST_F(EndToEnd, CurlGetsTheLocalSiteAndTheClientShowsTheRow) {
  const auto got = curl({"-o", temp.file("body"), "-w", "%{http_code}", url("/hello")});
  EXPECT_EQ(got.exit, 0);
  EXPECT_EQ(got.out, "200");
  EXPECT_EQ(readFile(temp.file("body")), "hello from the local server");
  EXPECT_TRUE(client->waitStdout("/hello")) << client->out();
  EXPECT_TRUE(std::regex_search(client->out(), std::regex("GET .*/hello +.*200 OK")));
  // curl closes its connection when done, which the gateway cannot tell from a half-close:
  // the keep-alive stream ends at the half-closed limit (5 seconds).
  EXPECT_TRUE(gateway.process().waitStderr("bytes out", 10000ms));
}

TEST_F(EndToEnd, TenMebibytesEachWayArriveByteForByte) {
  constexpr std::size_t size = 10 * 1024 * 1024;
  const std::string body = patternBytes(size, 42);
  // The unnamed stream closes at the end of this statement, so the whole file is on disk before
  // curl reads it.
  std::ofstream(temp.file("upload"), std::ios::binary) << body;

  // An empty `Expect:` removes the header with which curl would ask for a 100 Continue before
  // sending a large body.
  const auto echoed = curl({"-H", "Expect:", "--data-binary", "@" + temp.file("upload"), "-o", temp.file("echo"),
                            "-w", "%{http_code}", url("/echo")});
  EXPECT_EQ(echoed.exit, 0);
  EXPECT_EQ(echoed.out, "200");
  // Compared inside `EXPECT_TRUE` so that a failure does not print two bodies of 10 MiB.
  EXPECT_TRUE(readFile(temp.file("echo")) == body) << "the echoed body differs";

  const auto downloaded =
      curl({"-o", temp.file("big"), "-w", "%{http_code}", url("/big?size=" + std::to_string(size))});
  EXPECT_EQ(downloaded.exit, 0);
  EXPECT_TRUE(readFile(temp.file("big")) == patternBytes(size, 7)) << "the downloaded body differs";
}

TEST_F(EndToEnd, TwoRequestsOnOneKeepAliveConnection) {
  // The `-o` files pair with the URLs in order, and `-w` prints once per transfer: 1 new
  // connection for the first, 0 for the second, hence "1 0 ".
  const auto both = curl({"-o", temp.file("first"), "-o", temp.file("second"), "-w", "%{num_connects} ",
                          url("/hello"), url("/echo")});
  EXPECT_EQ(both.exit, 0);
  EXPECT_EQ(both.out, "1 0 ") << "curl reused its connection for the second request";
  EXPECT_EQ(readFile(temp.file("first")), "hello from the local server");
  EXPECT_EQ(readFile(temp.file("second")), "hello from the local server");

  // The same with the test's own client, looking at the bytes.
  auto conn = connectTo("127.0.0.1", gateway.httpPort);
  ASSERT_TRUE(conn);
  ASSERT_TRUE(conn->send("POST /echo HTTP/1.1\r\nHost: app.localhost\r\nContent-Length: 5\r\n\r\nfirst"));
  const auto first = readResponse(*conn);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->body, "first");
  // Sent only after the first response was read in full, so what is read next belongs to this
  // request.
  ASSERT_TRUE(conn->send("POST /echo HTTP/1.1\r\nHost: app.localhost\r\nContent-Length: 6\r\n\r\nsecond"));
  const auto second = readResponse(*conn);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->body, "second");
}

TEST_F(EndToEnd, AnUpgradedConnectionPassesThroughAndEchoes) {
  auto conn = connectTo("127.0.0.1", gateway.httpPort);
  ASSERT_TRUE(conn);
  conn->send("GET /socket HTTP/1.1\r\nHost: app.localhost\r\nConnection: Upgrade\r\nUpgrade: echo\r\n\r\n");
  const auto head = conn->readUntil("\r\n\r\n");
  ASSERT_TRUE(head);
  EXPECT_TRUE(head->starts_with("HTTP/1.1 101 Switching Protocols\r\n")) << *head;
  // A short message, a large one, and one with bytes that are not text. The last needs its length
  // of 9 spelled out, because its leading NUL would otherwise end the string at once.
  for (const std::string& message :
       std::vector<std::string>{"ping", std::string(100000, 'x'), std::string("\x00\xff binary", 9)}) {
    ASSERT_TRUE(conn->send(message));
    EXPECT_EQ(conn->readExactly(message.size()), message);
  }
  EXPECT_TRUE(client->waitStdout("101 Switching Protocols"));
}

TEST_F(EndToEnd, FiftyConcurrentRequests) {
  constexpr int count = 50;
  std::promise<void> go;
  // Shared, because all fifty threads wait on the same signal. Nothing may leave the test before
  // `set_value`: the futures from `std::async` wait for their threads when destroyed, and those
  // would still be waiting here.
  std::shared_future<void> start = go.get_future().share();
  std::vector<std::future<std::optional<HttpResponse>>> responses;
  for (int i = 0; i < count; ++i) {
    // `i` is captured by value, as the loop changes it while the threads run.
    responses.push_back(std::async(std::launch::async, [&, i] {
      start.wait();
      const std::string body = "request " + std::to_string(i);
      return publicRequest(gateway.httpPort,
                           "POST /echo HTTP/1.1\r\nHost: app.localhost\r\nConnection: close\r\nContent-Length: " +
                               std::to_string(body.size()) + "\r\n\r\n" + body,
                           20000ms);
    }));
  }
  go.set_value();
  int ok = 0;
  for (int i = 0; i < count; ++i) {
    const auto response = responses[i].get();
    // Each body carries its own number, so a response delivered to the wrong visitor does not
    // count.
    if (response && response->status == 200 && response->body == "request " + std::to_string(i)) ++ok;
  }
  EXPECT_EQ(ok, count);
  EXPECT_EQ(local.requests(), count);
}

TEST_F(EndToEnd, AnUnknownSubdomainGets404NamingTheHost) {
  const auto got = curl({"-o", temp.file("page"), "-w", "%{http_code}", url("/", "nobody")});
  EXPECT_EQ(got.out, "404");
  EXPECT_NE(readFile(temp.file("page")).find("No tunnel is online at nobody.localhost:" +
                                             std::to_string(gateway.httpPort)),
            std::string::npos);
}

TEST_F(EndToEnd, KillingTheClientMidStreamEndsItsStreamsAndFreesTheSubdomain) {
  // One stream whose response has begun, one whose response has not.
  auto begun = connectTo("127.0.0.1", gateway.httpPort);
  auto waiting = connectTo("127.0.0.1", gateway.httpPort);
  ASSERT_TRUE(begun && waiting);
  begun->send(getRequest("app.localhost", "/slow"));
  waiting->send(getRequest("app.localhost", "/stall"));
  const auto head = begun->readUntil("\r\n\r\n");
  ASSERT_TRUE(head);
  EXPECT_TRUE(head->starts_with("HTTP/1.1 200 OK"));
  // Both requests must have reached the local server before the kill; otherwise the streams might
  // not be in progress yet.
  ASSERT_TRUE(eventually([&] { return local.stalled() == 2; }));

  // SIGKILL cannot be caught, so the client gets no chance to close its streams or sign off.
  client->kill(SIGKILL);
  ASSERT_TRUE(client->waitExit());

  const auto rest = begun->readToEnd();
  ASSERT_TRUE(rest) << "the begun response ends with a closed connection";
  EXPECT_LT(rest->size(), 1000000u);
  const auto failed = readResponse(*waiting);
  ASSERT_TRUE(failed);
  // Nothing had been sent to this visitor, so the gateway can still answer with an error; the
  // other already had its 200 and can only be cut off.
  EXPECT_EQ(failed->status, 502);

  // Waiting for this line first makes the 404 below certain not to race with the removal of the
  // tunnel.
  ASSERT_TRUE(gateway.process().waitStderr("Tunnel gone: app"));
  EXPECT_EQ(publicRequest(gateway.httpPort, getRequest("app.localhost", "/hello"))->status, 404);
  // A name still held would be refused as taken, so coming online shows that it was freed.
  auto again = startClient("app");
  ASSERT_TRUE(again->waitStdout("Online")) << again->out() << again->err();
  const auto got = curl({"-o", temp.file("body"), "-w", "%{http_code}", url("/hello")});
  EXPECT_EQ(got.out, "200");
}

TEST_F(EndToEnd, ATakenAndAnInvalidSubdomainAreRefused) {
  // The fixture's own client has held `app` since `SetUp`.
  auto rival = startClient("app");
  EXPECT_EQ(rival->waitExit(), 1);
  EXPECT_NE(rival->err().find("Registration failed: ERROR subdomain 'app' is already taken"), std::string::npos)
      << rival->err();

  auto invalid = startClient("Not_Valid");
  EXPECT_EQ(invalid->waitExit(), 1);
  EXPECT_NE(invalid->err().find("Registration failed: ERROR subdomain 'Not_Valid' is not a valid DNS label"),
            std::string::npos)
      << invalid->err();
}

TEST_F(EndToEnd, ARandomSubdomainIsServedUnderTheNameTheClientShows) {
  Process random(binaryPath("quillmoor-tunnel"), {"-gateway", gateway.controlAddress(), local.portText()});
  ASSERT_TRUE(random.waitStdout("Forwarding"));
  ASSERT_TRUE(random.waitStdout("\n", 1000ms));
  std::smatch match;
  // Kept in a variable because `match` points into the searched string.
  const std::string screen = random.out();
  ASSERT_TRUE(std::regex_search(screen, match, std::regex("http://([a-z]+-[a-z]+-[0-9]{4})\\.localhost:8080"))) << screen;
  // Only the name comes from the screen. The port comes from `url`, since the 8080 shown there
  // need not be the gateway's public port.
  const auto got = curl({"-o", temp.file("body"), "-w", "%{http_code}", url("/hello", match[1])});
  EXPECT_EQ(got.out, "200");
  EXPECT_EQ(readFile(temp.file("body")), "hello from the local server");
}

}  // namespace
