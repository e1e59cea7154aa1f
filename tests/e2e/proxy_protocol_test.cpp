// The gateway behind a load balancer (--proxy-protocol): every connection on the public
// HTTP, public HTTPS and control ports starts with a PROXY header, version 1 or 2, and the
// address it carries is the one the log shows. Scripted peers send the headers here; a real
// HAProxy from Debian sends them in the last test.
#include <filesystem>
#include <fstream>
#include <regex>

#include "tests/e2e/gateway_fixture.hpp"
#include "tests/support/certificates.hpp"
#include "tests/support/tls_client.hpp"

namespace {

using namespace gateway_testing;

std::string proxyV1(const std::string& family, const std::string& source, int port) {
  const std::string destination = family == "TCP6" ? "2001:db8::2" : "192.0.2.1";
  return "PROXY " + family + " " + source + " " + destination + " " + std::to_string(port) + " 443\r\n";
}

const std::string v2Signature("\r\n\r\n\0\r\nQUIT\n", 12);

// Version 2, PROXY command, TCP over IPv4, as HAProxy's send-proxy-v2 sends it.
std::string proxyV2(const std::array<unsigned char, 4>& source, int port) {
  std::string header = v2Signature + "\x21\x11" + std::string("\x00\x0c", 2);
  header.append(reinterpret_cast<const char*>(source.data()), 4);
  header += std::string("\xc0\x00\x02\x01", 4);  // 192.0.2.1
  header += static_cast<char>(port >> 8);
  header += static_cast<char>(port & 0xff);
  header += std::string("\x01\xbb", 2);  // 443
  return header;
}

// Version 2 LOCAL, as health checks send it: no address, so the socket's own peer stands.
const std::string proxyV2Local = v2Signature + std::string("\x20\x00\x00\x00", 4);

class ProxyProtocol : public ::testing::Test {
 protected:
  ProxyProtocol()
      : leaf(pki.issue("leaf", "*.example.test", "Test Org")),
        gateway({"--proxy-protocol", "--domain", "example.test", "--https-port", "0", "--tls-cert", leaf.chainFile,
                 "--tls-key", leaf.keyFile, "--head-timeout", "1", "--greeting-timeout", "1"}) {}

  void SetUp() override { ASSERT_TRUE(gateway.started()) << gateway.log(); }

  // A scripted tunnel client whose control connection comes through the balancer.
  void registerTunnel(const std::string& header) {
    auto conn = connectTo("127.0.0.1", gateway.controlPort);
    ASSERT_TRUE(conn);
    conn->send(header + "REGISTER app\n");
    ASSERT_EQ(conn->readLine(), "SUCCESS app\n") << gateway.log();
    control = std::move(*conn);
  }

  // Takes the next OPEN, pairs a data connection (through the balancer too) and answers "ok".
  void answerNextStream(const std::string& header) {
    const auto line = control.readLine();
    std::smatch match;
    ASSERT_TRUE(line && std::regex_match(*line, match, std::regex("OPEN ([0-9a-f]{32})\n"))) << gateway.log();
    auto data = connectTo("127.0.0.1", gateway.controlPort);
    ASSERT_TRUE(data);
    data->send(header + "DATA " + std::string(match[1]) + "\n");
    ASSERT_TRUE(data->readUntil("\r\n\r\n")) << gateway.log();
    data->send("HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok");
    data->shutdownWrite();
    dataConnections.push_back(std::move(*data));
  }

  TestPki pki;
  TestPki::Leaf leaf;
  GatewayProcess gateway;
  Conn control;
  std::vector<Conn> dataConnections;
};

TEST_F(ProxyProtocol, TheAddressInTheHeaderIsTheOneLoggedOnEachPort) {
  registerTunnel(proxyV2({192, 0, 2, 44}, 5001));
  EXPECT_TRUE(gateway.process().waitStderr("Tunnel registered: app -> https://app.example.test:" +
                                           std::to_string(gateway.httpsPort) + " (client 192.0.2.44:5001"))
      << gateway.log();

  struct Case {
    std::string name;
    std::string header;
    std::string logged;  // the visitor as the log shows it; a regex
  };
  const std::vector<Case> cases = {
      {"v1 over IPv4", proxyV1("TCP4", "203.0.113.7", 52110), "visitor 203\\.0\\.113\\.7:52110,"},
      {"v1 over IPv6", proxyV1("TCP6", "2001:db8::7", 52111), "visitor \\[2001:db8::7\\]:52111,"},
      {"v1 UNKNOWN keeps the socket's peer", "PROXY UNKNOWN\r\n", "visitor 127\\.0\\.0\\.1:\\d+,"},
      {"v2 over IPv4", proxyV2({198, 51, 100, 9}, 40000), "visitor 198\\.51\\.100\\.9:40000,"},
      {"v2 LOCAL keeps the socket's peer", proxyV2Local, "visitor 127\\.0\\.0\\.1:\\d+,"},
  };
  for (const auto& c : cases) {
    for (const bool https : {false, true}) {
      SCOPED_TRACE(c.name + (https ? " on HTTPS" : " on HTTP"));
      const std::size_t opened = countOf(gateway.log(), " opened: ");
      std::optional<std::string> body;
      if (https) {
        TlsClientOptions options;
        options.caFile = pki.caFile();
        options.serverName = "app.example.test";
        options.clearPrefix = c.header;
        std::string error;
        auto visitor = TlsClient::open(gateway.httpsPort, options, &error);
        ASSERT_TRUE(visitor) << error << gateway.log();
        ASSERT_TRUE(visitor->send(getRequest("app.example.test", "/")));
        answerNextStream(proxyV2Local);
        if (auto response = visitor->readResponse()) body = response->second;
      } else {
        auto visitor = connectTo("127.0.0.1", gateway.httpPort);
        ASSERT_TRUE(visitor);
        visitor->send(c.header + getRequest("app.example.test", "/"));
        answerNextStream(proxyV1("TCP4", "192.0.2.44", 5002));
        if (auto response = readResponse(*visitor)) body = response->body;
      }
      EXPECT_EQ(body, "ok");
      ASSERT_TRUE(eventually([&] { return countOf(gateway.log(), " opened: ") > opened; }));
      const std::string log = gateway.log();
      const std::string latest = log.substr(log.rfind("opened: GET"));
      EXPECT_TRUE(std::regex_search(latest, std::regex(c.logged))) << latest;
    }
  }
}

TEST_F(ProxyProtocol, AConnectionWithoutAValidHeaderIsClosedAndLoggedWithoutFloodingTheLog) {
  struct Port {
    std::string name;
    int port;
    std::string bytes;  // what a peer that skips the balancer sends
  };
  const std::vector<Port> ports = {
      {"the control port", gateway.controlPort, "REGISTER app\n"},
      {"the public HTTP port", gateway.httpPort, getRequest("app.example.test", "/")},
      {"the public HTTPS port", gateway.httpsPort, std::string("\x16\x03\x01\x00\x05hello", 10)},
  };
  for (const auto& p : ports) {
    SCOPED_TRACE(p.name);
    auto direct = connectTo("127.0.0.1", p.port);
    ASSERT_TRUE(direct);
    direct->send(p.bytes);
    EXPECT_TRUE(direct->waitClosed(2000ms));
    EXPECT_TRUE(gateway.process().waitStderr("on " + p.name + ": no PROXY protocol header\n")) << gateway.log();

    auto broken = connectTo("127.0.0.1", p.port);
    ASSERT_TRUE(broken);
    broken->send("PROXY TCP4 1.2.3.400 192.0.2.1 1 2\r\n");
    EXPECT_TRUE(broken->waitClosed(2000ms));
    EXPECT_TRUE(gateway.process().waitStderr("on " + p.name + ": PROXY v1 header with a bad address"));

    auto silent = connectTo("127.0.0.1", p.port);
    ASSERT_TRUE(silent);
    EXPECT_TRUE(silent->waitClosed(3000ms)) << "closed after the 1 second limit";
    EXPECT_TRUE(gateway.process().waitStderr("on " + p.name + ": no PROXY protocol header within 1 second"));
  }

  // The authorization page is not behind the balancer: no header is asked for there.
  const auto page = publicRequest(gateway.authPort, getRequest("localhost:" + std::to_string(gateway.authPort),
                                                                   "/developer-tunnels/auth?session=x"));
  ASSERT_TRUE(page);
  EXPECT_NE(page->status, 0);

  // A crowd of them costs a bounded number of log lines.
  for (int i = 0; i < 60; ++i) {
    auto direct = connectTo("127.0.0.1", gateway.httpPort);
    ASSERT_TRUE(direct);
    direct->send("GET / HTTP/1.1\r\n\r\n");
    EXPECT_TRUE(direct->waitClosed(2000ms));
  }
  EXPECT_LE(countOf(gateway.log(), "Closed connection from"), 20u) << gateway.log();
}

// Debian's HAProxy in TCP mode with send-proxy-v2 in front of the HTTPS and control ports,
// health checks included, and the real client registering through it.
TEST_F(ProxyProtocol, BehindARealHaproxyTheLogShowsTheVisitorsOwnAddress) {
  const std::string haproxy = "/usr/sbin/haproxy";
  if (!std::filesystem::exists(haproxy)) GTEST_SKIP() << "haproxy is not installed (scripts/setup.sh installs it)";
  // Free ports for HAProxy's frontends: taken from the system, then let go for it to bind.
  int httpsFront = 0, controlFront = 0;
  {
    Listener a, b;
    httpsFront = a.port();
    controlFront = b.port();
  }
  TempDir dir;
  const std::string backend = " send-proxy-v2 check check-send-proxy inter 500ms\n";
  std::ofstream(dir.file("haproxy.cfg"))
      << "global\n    maxconn 200\n"
      << "defaults\n    mode tcp\n    timeout connect 5s\n    timeout client 60s\n    timeout server 60s\n"
      << "frontend public_https\n    bind 127.0.0.1:" << httpsFront << "\n    default_backend gateway_https\n"
      << "backend gateway_https\n    server gateway 127.0.0.1:" << gateway.httpsPort << backend
      << "frontend control\n    bind 127.0.0.1:" << controlFront << "\n    default_backend gateway_control\n"
      << "backend gateway_control\n    server gateway 127.0.0.1:" << gateway.controlPort << backend;
  Process balancer(haproxy, {"-db", "-f", dir.file("haproxy.cfg")});
  ASSERT_TRUE(eventually([&] { return connectTo("127.0.0.1", httpsFront, 200ms).has_value(); }))
      << balancer.out() << balancer.err();

  LocalServer local;
  Process client(binaryPath("quillmoor-tunnel"),
                 {"-gateway", "127.0.0.1:" + std::to_string(controlFront), "-subdomain", "app", local.portText()});
  ASSERT_TRUE(client.waitStdout("Online")) << client.out() << client.err() << gateway.log();

  TempDir temp;
  Process curl("/usr/bin/curl",
               {"-sS", "--max-time", "20", "--cacert", pki.caFile(), "--resolve",
                "app.example.test:" + std::to_string(httpsFront) + ":127.0.0.1", "-o", temp.file("body"), "-w",
                "%{http_code} %{local_port}", "https://app.example.test:" + std::to_string(httpsFront) + "/hello"});
  ASSERT_EQ(curl.waitExit(30000ms), 0) << curl.err();
  std::smatch match;
  const std::string out = curl.out();
  ASSERT_TRUE(std::regex_match(out, match, std::regex("200 (\\d+)"))) << out;
  EXPECT_EQ(readFile(temp.file("body")), "hello from the local server");
  // curl's own port, not the one HAProxy connected from.
  EXPECT_TRUE(gateway.process().waitStderr("(visitor 127.0.0.1:" + std::string(match[1]) + ", tunnel app)"))
      << gateway.log();

  // A few rounds of health checks (a LOCAL header, then a reset) leave no refusal in the log.
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(countOf(gateway.log(), "PROXY"), 1u) << gateway.log();  // the line at the start
  EXPECT_EQ(countOf(gateway.log(), "TLS handshake"), 0u) << gateway.log();
  balancer.kill(SIGTERM);
  EXPECT_TRUE(balancer.waitExit(5000ms).has_value());
}

}  // namespace
