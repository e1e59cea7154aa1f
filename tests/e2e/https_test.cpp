// HTTPS on the public side, end to end on loopback: the gateway with a wildcard certificate
// from a throwaway CA for *.example.test, the real client, a local server of the test's
// own, and clients that resolve app.example.test to 127.0.0.1 (curl --resolve, openssl
// s_client -servername, and the test's own TLS client).
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

#include "tests/e2e/gateway_fixture.hpp"
#include "tests/support/certificates.hpp"
#include "tests/support/tls_client.hpp"

namespace {

using namespace gateway_testing;

// What a finished tool left behind. `exit` stays optional so that a tool with no exit status is
// not mistaken for a success: an empty one fails EXPECT_EQ(exit, 0) and passes EXPECT_NE(exit, 0).
struct ToolResult {
  std::optional<int> exit;
  std::string out;
  std::string err;
};

// Runs a tool to its end and gathers what it wrote. The default limit of 60 s lies above the 50 s
// that curlArgs gives curl with --max-time, so a stuck curl gives up by itself first and its own
// error text reaches `err`.
ToolResult runTool(const std::string& path, const std::vector<std::string>& args, Millis limit = 60000ms) {
  Process process(path, args);
  ToolResult result;
  // The wait comes before the reads: output taken from a tool still running could be cut short.
  result.exit = process.waitExit(limit);
  result.out = process.out();
  result.err = process.err();
  return result;
}

// Replaces the target in place. Without overwrite_existing, copy_file fails on a target that
// exists, which is the case at each swap after gatewayArgs made the first copies.
void copyFile(const std::string& from, const std::string& to) {
  std::filesystem::copy_file(from, to, std::filesystem::copy_options::overwrite_existing);
}

// The certificate the gateway serves sits in files of the test's own, so a test can swap them.
class Https : public ::testing::Test {
 protected:
  // Derived fixtures hand their flags in here because the gateway is started while the members are
  // built; by SetUp it is too late to add one.
  explicit Https(std::vector<std::string> extraArgs = {})
      : first(pki.issue("first", "*.example.test", "First Org")), gateway(gatewayArgs(std::move(extraArgs))) {}

  // Builds the command line and, as a side effect, puts the first certificate and key in place,
  // since the gateway needs them when it starts. It runs inside the initializer list, so it may
  // touch only members declared before `gateway`.
  std::vector<std::string> gatewayArgs(std::vector<std::string> extra) {
    copyFile(first.chainFile, files.file("chain.pem"));
    copyFile(first.keyFile, files.file("key.pem"));
    // Port 0 lets the system pick a free port; the tests read the real one from gateway.httpsPort.
    std::vector<std::string> args = {"--domain", "example.test", "--https-port", "0", "--tls-cert",
                                     files.file("chain.pem"), "--tls-key", files.file("key.pem")};
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
  }

  // The checks sit here and not in the constructor, where a fatal assertion cannot be used. A
  // failure here also keeps the test body from running. When it passes, each test starts with the
  // tunnel "app" up and leading to `local`.
  void SetUp() override {
    ASSERT_TRUE(gateway.started()) << gateway.log();
    ASSERT_GT(gateway.httpsPort, 0) << "the ports file names no https port";
    client = std::make_unique<Process>(binaryPath("quillmoor-tunnel"),
                                       std::vector<std::string>{"-gateway", gateway.controlAddress(), "-subdomain",
                                                                "app", local.portText()});
    ASSERT_TRUE(client->waitStdout("Online")) << client->out() << client->err();
  }

  // Puts the common options before a test's own. --resolve pins one host and port pair, so `port`
  // must be the one in the URL; a request that moves on to another port needs a second --resolve.
  // Passing the throwaway CA keeps curl's certificate check on.
  std::vector<std::string> curlArgs(int port, std::vector<std::string> args) {
    std::vector<std::string> all = {"-sS", "--max-time", "50", "--cacert", pki.caFile(), "--resolve",
                                    "app.example.test:" + std::to_string(port) + ":127.0.0.1"};
    all.insert(all.end(), args.begin(), args.end());
    return all;
  }
  std::string httpsUrl(const std::string& path) const {
    return "https://app.example.test:" + std::to_string(gateway.httpsPort) + path;
  }
  // Returns a fresh value on each call, so a test can change its copy, as the TLS 1.1 check does
  // with maxVersion, without touching another connection's options.
  TlsClientOptions tlsOptions() const {
    TlsClientOptions options;
    options.caFile = pki.caFile();
    options.serverName = "app.example.test";
    return options;
  }

  // The order of these members matters. They are built from top to bottom, whatever the
  // initializer list says: `first` is issued by `pki`, and `gateway` needs the copies made from
  // `first` into `files`. They are destroyed in reverse, so the client goes before the gateway,
  // and the gateway before the files it reads.
  TestPki pki;
  TestPki::Leaf first;
  TempDir files;  // the certificate files the gateway reads
  LocalServer local;
  GatewayProcess gateway;
  std::unique_ptr<Process> client;
  TempDir temp;
};

TEST_F(Https, LargeBodiesArriveByteForByteBothWaysOverHttp11) {
  // That is 6291456 bytes. A TLS record carries at most 16384, so each direction takes at least
  // 384 records.
  constexpr std::size_t size = 6 * 1024 * 1024;
  const std::string body = patternBytes(size, 42);
  std::ofstream(temp.file("upload"), std::ios::binary) << body;

  // The empty "Expect:" stops curl from asking for a 100 Continue before a large upload, and
  // --data-binary sends the file unchanged. With the body going to a file by -o, stdout holds just
  // the -w text, here "200 1.1".
  const auto echoed = runTool("/usr/bin/curl", curlArgs(gateway.httpsPort, {"-H", "Expect:", "--data-binary",
                                                                             "@" + temp.file("upload"), "-o",
                                                                             temp.file("echo"), "-w",
                                                                             "%{http_code} %{http_version}",
                                                                             httpsUrl("/echo")}));
  EXPECT_EQ(echoed.exit, 0) << echoed.err;
  EXPECT_EQ(echoed.out, "200 1.1") << "curl offers h2; the gateway must choose HTTP/1.1";
  // Compared inside EXPECT_TRUE so that a failure does not print two bodies of 6 MiB.
  EXPECT_TRUE(readFile(temp.file("echo")) == body) << "the echoed body differs";

  const auto downloaded = runTool("/usr/bin/curl", curlArgs(gateway.httpsPort, {"-o", temp.file("big"), "-w",
                                                                                 "%{http_code}",
                                                                                 httpsUrl("/big?size=" + std::to_string(size))}));
  EXPECT_EQ(downloaded.exit, 0) << downloaded.err;
  EXPECT_EQ(downloaded.out, "200");
  EXPECT_TRUE(readFile(temp.file("big")) == patternBytes(size, 7)) << "the downloaded body differs";
  // The logged URL carries the port because it is not the default one for https;
  // HttpsBehindBalancer covers the case where it is left out.
  EXPECT_TRUE(gateway.process().waitStderr("Tunnel registered: app -> https://app.example.test:" +
                                           std::to_string(gateway.httpsPort)));
}

// Records the gateway has already taken off the socket must be relayed without waiting for
// more bytes from the visitor, who sends nothing more until it has its response.
TEST_F(Https, ABodyInRecordsBehindTheHeadIsRelayedAtOnce) {
  std::string error;
  auto visitor = TlsClient::open(gateway.httpsPort, tlsOptions(), &error);
  ASSERT_TRUE(visitor) << error;
  // The length covers both later pieces: "first, " is 7 bytes and "second!" is 7, 14 in all. If
  // either stayed behind in the gateway, the echo could not be complete.
  const std::string head = "POST /echo HTTP/1.1\r\nHost: app.example.test\r\nContent-Length: 14\r\n\r\n";
  // Once the TLS layer has read records from the socket, polling that socket no longer reports
  // them. A relay that waited for readiness alone would hang here, with the visitor waiting for
  // its answer.
  ASSERT_TRUE(visitor->sendRecordsTogether({head, "first, ", "second!"}));
  const auto response = visitor->readResponse();
  ASSERT_TRUE(response) << gateway.log();
  EXPECT_TRUE(response->first.starts_with("HTTP/1.1 200 OK\r\n")) << response->first;
  EXPECT_EQ(response->second, "first, second!");
}

TEST_F(Https, AnUpgradedConnectionEchoesOverTls) {
  std::string error;
  auto visitor = TlsClient::open(gateway.httpsPort, tlsOptions(), &error);
  ASSERT_TRUE(visitor) << error;
  // Checked first because the Upgrade mechanism used below belongs to HTTP/1.1; HTTP/2 has none.
  EXPECT_EQ(visitor->alpn(), "http/1.1");
  ASSERT_TRUE(visitor->send("GET /socket HTTP/1.1\r\nHost: app.example.test\r\nConnection: Upgrade\r\nUpgrade: echo\r\n\r\n"));
  const auto head = visitor->readUntil("\r\n\r\n");
  ASSERT_TRUE(head);
  EXPECT_TRUE(head->starts_with("HTTP/1.1 101 Switching Protocols\r\n")) << *head;
  // A short message, one that needs at least 19 records (300000 / 16384 is about 18.3), and one
  // with bytes that are not text. The last gives its length, 9, because a string built from the
  // bare literal would end at its leading zero byte and be empty.
  for (const std::string& message :
       std::vector<std::string>{"ping", std::string(300000, 'x'), std::string("\x00\xff binary", 9)}) {
    ASSERT_TRUE(visitor->send(message));
    // After the 101 the stream has no framing, so the message's size is what tells where its echo
    // ends. Reading it whole before the next send keeps the echoes apart.
    EXPECT_EQ(visitor->readExactly(message.size()), message);
  }
}

TEST_F(Https, OnlyTls12And13WithAlpnHttp11AreAccepted) {
  const std::string connect = "127.0.0.1:" + std::to_string(gateway.httpsPort);
  struct Case {
    std::string name;
    std::vector<std::string> args;
    bool accepted;
    std::string expected;  // in s_client's output when accepted
  };
  // The TLS 1.1 case lowers OpenSSL's security level to 0 so that s_client itself is willing to
  // offer that version; otherwise the tool could give up before the gateway had its say. The h2
  // case shares no protocol with the gateway, which must then end the handshake rather than go on
  // without one.
  const std::vector<Case> cases = {
      {"browsers offer h2 first", {"-alpn", "h2,http/1.1"}, true, "ALPN protocol: http/1.1"},
      {"TLS 1.3", {"-tls1_3"}, true, "TLSv1.3"},
      {"TLS 1.2", {"-tls1_2"}, true, "TLSv1.2"},
      {"TLS 1.1 is refused", {"-tls1_1", "-cipher", "DEFAULT@SECLEVEL=0"}, false, ""},
      {"h2 alone is refused", {"-alpn", "h2"}, false, ""},
  };
  for (const auto& c : cases) {
    // With -verify_return_error a failed certificate check ends s_client, instead of being
    // reported while the handshake goes on.
    std::vector<std::string> args = {"s_client", "-connect", connect, "-servername", "app.example.test",
                                     "-CAfile", pki.caFile(), "-verify_return_error"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const auto result = runTool("/usr/bin/openssl", args, 20000ms);
    if (c.accepted) {
      EXPECT_EQ(result.exit, 0) << c.name << "\n" << result.err;
      EXPECT_NE(result.out.find(c.expected), std::string::npos) << c.name << "\n" << result.out;
      EXPECT_NE(result.out.find("Verify return code: 0 (ok)"), std::string::npos) << c.name;
    } else {
      EXPECT_NE(result.exit, 0) << c.name << "\n" << result.out;
    }
  }
  // The refusals are the gateway's: its log names them.
  EXPECT_TRUE(gateway.process().waitStderr("failed: unsupported protocol")) << gateway.log();
  EXPECT_TRUE(gateway.process().waitStderr("failed: no application protocol")) << gateway.log();

  // And the same refusal seen from the test's own client, which offers no more than TLS 1.1.
  TlsClientOptions old = tlsOptions();
  old.maxVersion = TLS1_1_VERSION;
  std::string error;
  EXPECT_FALSE(TlsClient::open(gateway.httpsPort, old, &error));
}

TEST_F(Https, SighupSwapsTheCertificateForNewHandshakesAndABadFileKeepsTheOld) {
  std::string error;
  // Opened before the swap and left unused until after it, to show that a reload leaves an open
  // session alone.
  auto before = TlsClient::open(gateway.httpsPort, tlsOptions(), &error);
  ASSERT_TRUE(before) << error;
  EXPECT_EQ(before->organization(), "First Org");

  // Same CA and same wildcard name as the first, so clients accept either one and the organization
  // alone tells which is served.
  const auto second = pki.issue("second", "*.example.test", "Second Org");
  copyFile(second.chainFile, files.file("chain.pem"));
  copyFile(second.keyFile, files.file("key.pem"));
  gateway.process().kill(SIGHUP);
  // The signal is handled in the gateway's own time. Without this wait the next handshake could
  // still get the first certificate.
  ASSERT_TRUE(gateway.process().waitStderr("Reloaded the TLS certificate from " + files.file("chain.pem")));

  auto after = TlsClient::open(gateway.httpsPort, tlsOptions(), &error);
  ASSERT_TRUE(after) << error;
  EXPECT_EQ(after->organization(), "Second Org");
  ASSERT_TRUE(after->send(getRequest("app.example.test", "/hello")));
  const auto response = after->readResponse();
  ASSERT_TRUE(response);
  EXPECT_EQ(response->second, "hello from the local server");
  // The connection opened before keeps working on the certificate it started with.
  ASSERT_TRUE(before->send(getRequest("app.example.test", "/hello")));
  const auto old = before->readResponse();
  ASSERT_TRUE(old);
  EXPECT_EQ(old->second, "hello from the local server");

  // A half-copied renewal: the old key with the first certificate does not match.
  copyFile(first.chainFile, files.file("chain.pem"));
  gateway.process().kill(SIGHUP);
  // Waiting for the failure first gives the next handshake its meaning: made before the reload was
  // tried, it would show "Second Org" in any case.
  ASSERT_TRUE(gateway.process().waitStderr("Reloading the TLS certificate failed, the one loaded before stays"));
  EXPECT_TRUE(gateway.process().waitStderr("does not match the certificate"));
  auto kept = TlsClient::open(gateway.httpsPort, tlsOptions(), &error);
  ASSERT_TRUE(kept) << error;
  EXPECT_EQ(kept->organization(), "Second Org");

  // The same swap as a user sees it through curl.
  const auto seen = runTool("/usr/bin/curl", curlArgs(gateway.httpsPort, {"-v", "-o", "/dev/null", httpsUrl("/hello")}));
  EXPECT_EQ(seen.exit, 0) << seen.err;
  // curl's -v output, with the certificate's subject in it, goes to stderr, so the organization is
  // looked for there.
  EXPECT_NE(seen.err.find("O=Second Org"), std::string::npos) << seen.err;
}

TEST_F(Https, SigtermWithTunnelsAndStreamsOpenExitsZeroWithinTwoSecondsAndOneLine) {
  std::string error;
  auto visitor = TlsClient::open(gateway.httpsPort, tlsOptions(), &error);
  ASSERT_TRUE(visitor) << error;
  ASSERT_TRUE(visitor->send("GET /socket HTTP/1.1\r\nHost: app.example.test\r\nConnection: Upgrade\r\nUpgrade: echo\r\n\r\n"));
  // The 101 shows that this stream is relayed end to end before the signal goes out. The stalled
  // request below is held to the same standard by the local server's count.
  ASSERT_TRUE(visitor->readUntil("\r\n\r\n"));
  auto plain = connectTo("127.0.0.1", gateway.httpPort);
  ASSERT_TRUE(plain);
  // The plain port reaches the tunnel here because this fixture does not pass --http-redirect.
  ASSERT_TRUE(plain->send("GET /stall HTTP/1.1\r\nHost: app.example.test\r\n\r\n"));
  ASSERT_TRUE(eventually([&] { return local.stalled() == 1; }));

  gateway.process().kill(SIGTERM);
  // An exit later than 2 s leaves the optional empty, which does not equal 0, so slowness fails
  // here as well as a bad status.
  EXPECT_EQ(gateway.process().waitExit(2000ms), 0) << gateway.log();
  EXPECT_EQ(countOf(gateway.log(), "Stopping on SIGTERM"), 1u) << gateway.log();
  EXPECT_NE(gateway.log().find("Stopping on SIGTERM: closing 1 tunnel and every stream"), std::string::npos);
  EXPECT_TRUE(visitor->waitClosed());
  EXPECT_TRUE(plain->waitClosed());
  // The client sees its tunnel end, as when the gateway ends a tunnel that was up.
  EXPECT_EQ(client->waitExit(5000ms), 0) << client->out() << client->err();
}

// A stopping gateway drains: a visitor it has not started relaying (here one still sending
// its head) is told the session ends, as TLS asks, rather than having it cut under it.
TEST_F(Https, AStoppingGatewayEndsTheTlsSessionsItHasNotRelayedWithCloseNotify) {
  std::string error;
  auto visitor = TlsClient::open(gateway.httpsPort, tlsOptions(), &error);
  ASSERT_TRUE(visitor) << error;
  // There is neither a Host line nor the blank line that ends a head, so the gateway cannot yet
  // know which tunnel the request is for.
  ASSERT_TRUE(visitor->send("GET /hello HTTP/1.1\r\n"));
  std::this_thread::sleep_for(200ms);  // the gateway reads the first line of the head
  gateway.process().kill(SIGTERM);
  // A bare close of the socket would not do: close_notify is how a TLS peer tells an intended end
  // from a cut connection.
  EXPECT_TRUE(visitor->waitCloseNotify()) << gateway.log();
  EXPECT_EQ(gateway.process().waitExit(2000ms), 0) << gateway.log();
}

// The base fixture still brings the tunnel "app" up, so a request that slipped past the redirect
// would have a local server to reach.
class HttpsWithRedirect : public Https {
 protected:
  HttpsWithRedirect() : Https({"--http-redirect"}) {}
};

TEST_F(HttpsWithRedirect, ThePlainPortAnswers308ToTheSameHostAndTargetOnHttps) {
  const std::string https = std::to_string(gateway.httpsPort);
  struct Case {
    std::string request;
    int status;
    std::string location;
  };
  // The port in the Host header gives way to the HTTPS one. The second host has no tunnel and is
  // redirected all the same. The third request names its target in absolute form, from which the
  // path /abs must be kept. The last has no Host, which HTTP/1.1 requires, so there is nowhere to
  // send it; its empty location skips the header check.
  const std::vector<Case> cases = {
      {getRequest("app.example.test:" + std::to_string(gateway.httpPort), "/path?q=1"), 308,
       "https://app.example.test:" + https + "/path?q=1"},
      {getRequest("other.example.test", "/"), 308, "https://other.example.test:" + https + "/"},
      {"GET http://app.example.test/abs HTTP/1.1\r\nHost: app.example.test\r\n\r\n", 308,
       "https://app.example.test:" + https + "/abs"},
      {"GET / HTTP/1.1\r\n\r\n", 400, ""},
  };
  for (const auto& c : cases) {
    const auto response = publicRequest(gateway.httpPort, c.request);
    ASSERT_TRUE(response) << c.request;
    EXPECT_EQ(response->status, c.status) << c.request << response->head;
    if (!c.location.empty()) {
      // The line breaks on both sides pin the whole header, so a location with something added at
      // its end does not match.
      EXPECT_NE(response->head.find("\r\nLocation: " + c.location + "\r\n"), std::string::npos) << response->head;
    }
  }
  // A query with no path names the root page: kept there, or refused, never a redirect elsewhere.
  const auto query = publicRequest(gateway.httpPort,
                                   "GET http://app.example.test?next=/admin HTTP/1.1\r\nHost: app.example.test\r\n\r\n");
  ASSERT_TRUE(query);
  if (query->status == 308) {
    EXPECT_NE(query->head.find("\r\nLocation: https://app.example.test:" + https + "/?next=/admin\r\n"),
              std::string::npos)
        << query->head;
  } else {
    EXPECT_EQ(query->status / 100, 4) << query->head;
    EXPECT_EQ(query->head.find("\r\nLocation:"), std::string::npos) << query->head;
  }
  // This must stay ahead of the curl run below, which does reach the local server.
  EXPECT_EQ(local.requests(), 0) << "nothing on the plain port reaches the tunnel";

  // curl follows it to the tunnel.
  const auto followed = runTool("/usr/bin/curl",
                                curlArgs(gateway.httpPort, {"--resolve", "app.example.test:" + https + ":127.0.0.1",
                                                            "-L", "-w", " %{http_code} %{num_redirects}",
                                                            "http://app.example.test:" + std::to_string(gateway.httpPort) +
                                                                "/hello"}));
  // curlArgs pins the plain port, and the extra --resolve pins the HTTPS port for the second hop.
  // With no -o, stdout holds the body followed by the -w text: status 200 after 1 redirect.
  EXPECT_EQ(followed.exit, 0) << followed.err;
  EXPECT_EQ(followed.out, "hello from the local server 200 1");
}

// The gateway still listens on a port the system picked; the flag changes the port it names to
// others.
class HttpsBehindBalancer : public Https {
 protected:
  HttpsBehindBalancer() : Https({"--http-redirect", "--public-https-port", "443"}) {}
};

TEST_F(HttpsBehindBalancer, TheRedirectAndTheLoggedUrlsNameThePublicPort) {
  const auto response = publicRequest(gateway.httpPort, getRequest("app.example.test", "/x"));
  ASSERT_TRUE(response);
  EXPECT_EQ(response->status, 308);
  // 443 is the default for https, so the URL carries no port at all, neither 443 nor the one
  // listened on.
  EXPECT_NE(response->head.find("\r\nLocation: https://app.example.test/x\r\n"), std::string::npos) << response->head;
  // The space at the end of the pattern matters: without it, a URL that went on with ":" and a
  // port would match too.
  EXPECT_TRUE(gateway.process().waitStderr("Tunnel registered: app -> https://app.example.test ")) << gateway.log();
}

}  // namespace
