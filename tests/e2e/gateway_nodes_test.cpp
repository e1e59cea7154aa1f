// Several gateway nodes sharing one registry in a redis-server the test starts: a tunnel
// held on one node is served through the others, its name is held on all of them at once,
// and a balancer may spread a client's connections over them all.
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <set>

#include "tests/e2e/gateway_fixture.hpp"
#include "tests/support/certificates.hpp"
#include "tests/support/redis_server.hpp"

namespace {

using namespace gateway_testing;

struct CurlResult {
  std::optional<int> exit;
  std::string out;  // what -w printed
};

CurlResult curl(std::vector<std::string> args) {
  args.insert(args.begin(), {"-sS", "--max-time", "20"});
  Process process("/usr/bin/curl", args);
  return {process.waitExit(30000ms), process.out()};
}

class Nodes : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!RedisServer::installed()) GTEST_SKIP() << "redis-server is not installed (scripts/setup.sh installs it)";
    redis = std::make_unique<RedisServer>();
  }

  GatewayProcess& startNode(const std::string& id, std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"--registry", redis->url(), "--node-id", id};
    args.insert(args.end(), extra.begin(), extra.end());
    nodes.push_back(std::make_unique<GatewayProcess>(args));
    EXPECT_TRUE(nodes.back()->started()) << nodes.back()->log();
    return *nodes.back();
  }

  std::unique_ptr<Process> startClient(const std::string& gateway, const std::string& subdomain) {
    return std::make_unique<Process>(binaryPath("quillmoor-tunnel"),
                                     std::vector<std::string>{"-gateway", gateway, "-subdomain", subdomain,
                                                              local.portText()});
  }

  // One sample of a node's /metrics ("name{labels}" without the prefix), or nothing.
  static std::optional<std::uint64_t> metric(const GatewayProcess& node, const std::string& sample) {
    const auto page =
        publicRequest(node.inspectPort, getRequest("127.0.0.1:" + std::to_string(node.inspectPort), "/metrics"));
    const std::string line = "\nquillmoor_gateway_" + sample + " ";
    const std::size_t at = page && page->status == 200 ? page->body.find(line) : std::string::npos;
    if (at == std::string::npos) return std::nullopt;
    return std::stoull(page->body.substr(at + line.size()));
  }

  static std::string url(int port, const std::string& path, const std::string& subdomain = "app") {
    return "http://" + subdomain + ".localhost:" + std::to_string(port) + path;
  }

  std::unique_ptr<RedisServer> redis;
  std::vector<std::unique_ptr<GatewayProcess>> nodes;
  LocalServer local;
  TempDir temp;
};

// The request reaches B, which holds no tunnel; A's client answers. Bodies both ways come
// through whole, and A logs the visitor's own address and port, not B's.
TEST_F(Nodes, ATunnelOnOneNodeIsServedThroughAnotherByteForByte) {
  GatewayProcess& a = startNode("node-a");
  GatewayProcess& b = startNode("node-b");
  auto client = startClient(a.controlAddress(), "app");
  ASSERT_TRUE(client->waitStdout("Online")) << client->out() << a.log();

  // B learns of the name through the registry's notice, at once but not within the call.
  ASSERT_TRUE(eventually([&] {
    return curl({"-o", "/dev/null", "-w", "%{http_code}", url(b.httpPort, "/hello")}).out == "200";
  })) << b.log();

  constexpr std::size_t size = 3 * 1024 * 1024;
  const std::string upload = patternBytes(size, 11);
  std::ofstream(temp.file("upload"), std::ios::binary) << upload;
  const auto echoed = curl({"-H", "Expect:", "--data-binary", "@" + temp.file("upload"), "-o", temp.file("echo"), "-w",
                            "%{http_code} %{local_port}", url(b.httpPort, "/echo")});
  ASSERT_EQ(echoed.exit, 0);
  std::smatch match;
  ASSERT_TRUE(std::regex_match(echoed.out, match, std::regex("200 (\\d+)"))) << echoed.out;
  EXPECT_TRUE(readFile(temp.file("echo")) == upload) << "the echoed body differs";
  EXPECT_TRUE(a.process().waitStderr("(visitor 127.0.0.1:" + std::string(match[1]) + ", tunnel app)")) << a.log();
  EXPECT_TRUE(b.process().waitStderr("from 127.0.0.1:" + std::string(match[1]) + " to node node-a at 127.0.0.1:" +
                                     std::to_string(a.httpPort)))
      << b.log();

  const auto downloaded =
      curl({"-o", temp.file("big"), "-w", "%{http_code}", url(b.httpPort, "/big?size=" + std::to_string(size))});
  EXPECT_EQ(downloaded.out, "200");
  EXPECT_TRUE(readFile(temp.file("big")) == patternBytes(size, 7)) << "the downloaded body differs";

  // A name nobody holds is still B's own 404, not a hop.
  EXPECT_EQ(curl({"-o", "/dev/null", "-w", "%{http_code}", url(b.httpPort, "/", "nobody")}).out, "404");
}

// One registry, one holder: the second client is refused on every node while the first
// lives, and generated names never collide across nodes.
TEST_F(Nodes, ANameIsHeldOnEveryNodeAtOnce) {
  GatewayProcess& a = startNode("node-a");
  GatewayProcess& b = startNode("node-b");
  GatewayProcess& c = startNode("node-c");
  auto holder = startClient(a.controlAddress(), "app");
  ASSERT_TRUE(holder->waitStdout("Online")) << holder->out() << a.log();
  for (GatewayProcess* other : {&b, &c}) {
    auto second = startClient(other->controlAddress(), "app");
    EXPECT_EQ(second->waitExit(10000ms), 1) << second->out() << other->log();
    EXPECT_NE(second->err().find("Registration failed: ERROR subdomain 'app' is already taken"), std::string::npos)
        << second->out() << second->err();
  }

  std::vector<std::unique_ptr<Process>> randoms;
  for (int i = 0; i < 9; ++i) randoms.push_back(startClient(nodes[i % 3]->controlAddress(), "random"));
  std::set<std::string> names;
  for (auto& client : randoms) {
    ASSERT_TRUE(client->waitStdout("Online")) << client->out();
    std::smatch match;
    ASSERT_TRUE(client->waitStdout(".localhost:8080"));
    const std::string out = client->out();
    ASSERT_TRUE(std::regex_search(out, match, std::regex("http://([a-z0-9-]+)\\.localhost:8080"))) << out;
    names.insert(match[1]);
  }
  EXPECT_EQ(names.size(), randoms.size());
}

// A node that dies without a word loses its names within the lease (15 s); until then the
// other nodes answer its tunnels' visitors themselves.
TEST_F(Nodes, ANodeKilledLosesItsNameWithinTheLease) {
  GatewayProcess& a = startNode("node-a");
  GatewayProcess& b = startNode("node-b");
  auto holder = startClient(a.controlAddress(), "app");
  ASSERT_TRUE(holder->waitStdout("Online")) << holder->out() << a.log();
  ASSERT_TRUE(eventually([&] {
    return curl({"-o", "/dev/null", "-w", "%{http_code}", url(b.httpPort, "/hello")}).out == "200";
  })) << b.log();
  a.process().kill(SIGKILL);
  ASSERT_TRUE(a.process().waitExit(5000ms).has_value());
  const auto killed = std::chrono::steady_clock::now();
  // Until its lease runs out, B still takes A for the holder: a visitor gets B's own 502 page,
  // at once, and B says why.
  EXPECT_EQ(curl({"-o", "/dev/null", "-w", "%{http_code}", url(b.httpPort, "/hello")}).out, "502") << b.log();
  EXPECT_TRUE(b.process().waitStderr("to node node-a at 127.0.0.1:" + std::to_string(a.httpPort) +
                                     ": dial tcp 127.0.0.1:" + std::to_string(a.httpPort) +
                                     ": connect: connection refused"))
      << b.log();
  // The visitor served through A and the one it could no longer reach.
  EXPECT_GE(metric(b, "node_relays_total{kind=\"visitor\"}").value_or(0), 2u);
  EXPECT_EQ(metric(b, "node_relays_failed_total{kind=\"visitor\"}"), 1u);
  EXPECT_EQ(metric(b, "node_relays_total{kind=\"data_connection\"}"), 0u);
  std::unique_ptr<Process> successor;
  ASSERT_TRUE(eventually([&] {
    successor = startClient(b.controlAddress(), "app");
    return successor->waitStdout("Online", 2000ms);
  }, 20000ms)) << b.log();
  EXPECT_LT(std::chrono::steady_clock::now() - killed, 20s);
  EXPECT_EQ(curl({"-o", "/dev/null", "-w", "%{http_code}", url(b.httpPort, "/hello")}).out, "200") << b.log();
}

// HAProxy spreads every connection round robin over three nodes, as a team's balancer would:
// the client's control connection lands on one node and most of its data connections on the
// others, and most visitors on a node without the tunnel. Every request is answered.
TEST_F(Nodes, BehindARoundRobinBalancerEveryRequestIsAnswered) {
  const std::string haproxy = "/usr/sbin/haproxy";
  if (!std::filesystem::exists(haproxy)) GTEST_SKIP() << "haproxy is not installed (scripts/setup.sh installs it)";
  for (const char* id : {"node-a", "node-b", "node-c"}) startNode(id, {"--proxy-protocol"});
  int publicFront = 0, controlFront = 0;
  {
    Listener a, b;  // free ports, let go for HAProxy to bind
    publicFront = a.port();
    controlFront = b.port();
  }
  std::string config =
      "global\n    maxconn 2000\n"
      "defaults\n    mode tcp\n    timeout connect 5s\n    timeout client 60s\n    timeout server 60s\n"
      "frontend public\n    bind 127.0.0.1:" + std::to_string(publicFront) + "\n    default_backend http\n"
      "frontend control\n    bind 127.0.0.1:" + std::to_string(controlFront) + "\n    default_backend control\n";
  for (const char* backend : {"http", "control"}) {
    config += std::string("backend ") + backend + "\n    balance roundrobin\n";
    for (std::size_t i = 0; i < nodes.size(); ++i)
      config += "    server n" + std::to_string(i) + " 127.0.0.1:" +
                std::to_string(backend == std::string("http") ? nodes[i]->httpPort : nodes[i]->controlPort) +
                " send-proxy-v2\n";
  }
  std::ofstream(temp.file("haproxy.cfg")) << config;
  Process balancer(haproxy, {"-db", "-f", temp.file("haproxy.cfg")});
  ASSERT_TRUE(eventually([&] { return connectTo("127.0.0.1", controlFront, 200ms).has_value(); }))
      << balancer.out() << balancer.err();

  auto client = startClient("127.0.0.1:" + std::to_string(controlFront), "app");
  ASSERT_TRUE(client->waitStdout("Online")) << client->out() << client->err();
  auto answered = [&] {
    const auto response = publicRequest(publicFront, getRequest("app.localhost", "/hello", "Connection: close\r\n"));
    return response && response->status == 200 && response->body == "hello from the local server";
  };
  // Every node knows the route once a full round of them answers.
  ASSERT_TRUE(eventually([&] { return answered() && answered() && answered(); }));

  int ok = 0;
  for (int i = 0; i < 200; ++i) ok += answered() ? 1 : 0;
  EXPECT_EQ(ok, 200);
  std::string logs;
  for (auto& node : nodes) logs += node->log();
  // Two of three visitors, and two of three data connections, reached a node without the tunnel.
  EXPECT_GE(countOf(logs, "Relayed GET app.localhost"), 100u) << logs.substr(0, 4000);
  EXPECT_GE(countOf(logs, "Relayed the data connection of stream"), 100u) << logs.substr(0, 4000);
  EXPECT_EQ(countOf(logs, "Could not relay"), 0u);
  balancer.kill(SIGTERM);
  EXPECT_TRUE(balancer.waitExit(5000ms).has_value());
}

// What a node passes on starts with a PROXY v2 header naming the visitor. Another node is
// believed only from the peers --proxy-protocol-from names (loopback by default); from any
// other peer the header is no header, and a request that starts with it is malformed.
TEST_F(Nodes, APassedOnVisitorIsBelievedOnlyFromTrustedPeers) {
  GatewayProcess& trusting = startNode("node-a");
  GatewayProcess& wary = startNode("node-b", {"--proxy-protocol-from", "192.0.2.0/24,2001:db8::/32"});
  // What node-c would write for a visitor at 198.51.100.9:40000.
  std::string header("\r\n\r\n\0\r\nQUIT\n\x21\x11\x00\x0c", 16);
  header += std::string("\xc6\x33\x64\x09\x7f\x00\x00\x01\x9c\x40\x1f\x90", 12);
  const std::string request = getRequest("nobody.localhost", "/", "Connection: close\r\n");

  const auto believed = publicRequest(trusting.httpPort, header + request);
  ASSERT_TRUE(believed);
  EXPECT_EQ(believed->status, 404);
  EXPECT_TRUE(trusting.process().waitStderr("Public request from 198.51.100.9:40000 refused with 404"))
      << trusting.log();

  const auto refused = publicRequest(wary.httpPort, header + request);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 400);
  EXPECT_TRUE(wary.process().waitStderr("Public request from 127.0.0.1:")) << wary.log();
  EXPECT_EQ(wary.log().find("198.51.100.9"), std::string::npos) << wary.log();

  // A plain visitor from a trusted peer is served as it came, header or not.
  EXPECT_EQ(publicRequest(trusting.httpPort, request)->status, 404);
}

// A scripted client holds its tunnel on A and sends a stream's data connection to B, as a
// client behind a balancer does: B passes it on to A, whose stream id names it, greeting and
// all. A stream id naming a node nobody knows is closed at once, like any unknown stream.
TEST_F(Nodes, ADataConnectionThatReachesAnotherNodeIsPassedOnToItsStream) {
  GatewayProcess& a = startNode("node-a");
  GatewayProcess& b = startNode("node-b");
  auto control = connectTo("127.0.0.1", a.controlPort);
  ASSERT_TRUE(control);
  control->send("REGISTER app\n");
  ASSERT_EQ(control->readLine(), "SUCCESS app\n") << a.log();

  auto visitor = connectTo("127.0.0.1", a.httpPort);
  ASSERT_TRUE(visitor);
  visitor->send(getRequest("app.localhost", "/over-there"));
  const auto open = control->readLine();
  std::smatch match;
  ASSERT_TRUE(open && std::regex_match(*open, match, std::regex("OPEN ([0-9a-f]+\\.node-a)\n"))) << *open;
  auto data = connectTo("127.0.0.1", b.controlPort);
  ASSERT_TRUE(data);
  data->send("DATA " + std::string(match[1]) + "\n");
  const auto head = data->readUntil("\r\n\r\n");
  ASSERT_TRUE(head) << a.log() << b.log();
  EXPECT_TRUE(head->starts_with("GET /over-there HTTP/1.1\r\n")) << *head;
  data->send("HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok");
  data->shutdownWrite();  // as the client ends both directions once its stream is done
  const auto response = readResponse(*visitor);
  ASSERT_TRUE(response) << a.log() << b.log();
  EXPECT_EQ(response->status, 200);
  EXPECT_EQ(response->body, "ok");
  EXPECT_TRUE(b.process().waitStderr("Relayed the data connection of stream " + std::string(match[1]).substr(0, 8) +
                                     " from 127.0.0.1:"))
      << b.log();
  EXPECT_EQ(metric(b, "node_relays_total{kind=\"data_connection\"}"), 1u);
  EXPECT_EQ(metric(b, "node_relays_failed_total{kind=\"data_connection\"}"), 0u);
  EXPECT_EQ(metric(a, "node_relays_total{kind=\"data_connection\"}"), 0u) << "A served it, it passed nothing on";

  auto stray = connectTo("127.0.0.1", b.controlPort);
  ASSERT_TRUE(stray);
  stray->send("DATA 0123456789abcdef0123456789abcdef.node-z\n");
  EXPECT_TRUE(stray->waitClosed(2000ms));
}

// B ends an HTTPS visitor's TLS and passes the request to A's plain HTTP port; its header
// says so, and A serves it as HTTPS: the local server sees X-Forwarded-Proto: https and A's
// access log says https. Where A's HTTP port redirects to HTTPS, such a visitor is served,
// not redirected again, while a plain visitor passed on by B is still redirected.
TEST_F(Nodes, AnHttpsVisitorPassedOnIsServedAsHttps) {
  TestPki pki;
  const TestPki::Leaf leaf = pki.issue("nodes", "*.example.test", "Nodes Org");
  const std::vector<std::string> tls = {"--domain", "example.test", "--https-port", "0",
                                        "--tls-cert", leaf.chainFile, "--tls-key", leaf.keyFile};
  GatewayProcess& b = startNode("node-b", tls);
  ASSERT_GT(b.httpsPort, 0);
  auto visit = [&](const std::string& scheme, int port, const std::string& subdomain) {
    const std::string host = subdomain + ".example.test";
    return curl({"--cacert", pki.caFile(), "--resolve", host + ":" + std::to_string(port) + ":127.0.0.1", "-o",
                 temp.file("head"), "-w", "%{http_code}", scheme + "://" + host + ":" + std::to_string(port) + "/head"});
  };
  struct Owner {
    const char* behaviour;
    const char* id;
    const char* subdomain;
    bool redirects;
  };
  for (const Owner owner : {Owner{"owner serving HTTP", "node-a", "app", false},
                            Owner{"owner redirecting HTTP to HTTPS", "node-r", "web", true}}) {
    std::vector<std::string> args = tls;
    if (owner.redirects) args.push_back("--http-redirect");
    GatewayProcess& a = startNode(owner.id, args);
    auto client = startClient(a.controlAddress(), owner.subdomain);
    ASSERT_TRUE(client->waitStdout("Online")) << owner.behaviour << client->out() << a.log();
    ASSERT_TRUE(eventually([&] { return visit("https", b.httpsPort, owner.subdomain).out == "200"; }))
        << owner.behaviour << b.log() << a.log();
    const std::string head = readFile(temp.file("head"));
    EXPECT_NE(head.find("\r\nX-Forwarded-Proto: https\r\n"), std::string::npos) << owner.behaviour << head;
    EXPECT_NE(head.find("\r\nX-Forwarded-For: 127.0.0.1\r\n"), std::string::npos) << owner.behaviour << head;
    EXPECT_TRUE(a.process().waitStderr("GET " + std::string(owner.subdomain) + ".example.test:" +
                                       std::to_string(b.httpsPort) + " /head -> 200"))
        << owner.behaviour << a.log();
    EXPECT_TRUE(a.process().waitStderr("(tunnel " + std::string(owner.subdomain) + ", visitor 127.0.0.1, https)"))
        << owner.behaviour << a.log();
    // A plain visitor passed on keeps the owner's own route: served as HTTP, or redirected.
    EXPECT_EQ(visit("http", b.httpPort, owner.subdomain).out, owner.redirects ? "308" : "200")
        << owner.behaviour << a.log();
    if (!owner.redirects) {
      EXPECT_NE(readFile(temp.file("head")).find("\r\nX-Forwarded-Proto: http\r\n"), std::string::npos)
          << owner.behaviour;
    }
  }
}

// Redis goes away and comes back empty: the tunnel A holds keeps serving, through A and
// through B, which know the route already; a name neither knows gets 503, as nobody can tell
// whether it is online; a registration meanwhile is refused in the protocol's words, and once
// Redis is back A holds its name again, so B still refuses it and serves it through A.
TEST_F(Nodes, ARedisOutageKeepsLiveTunnelsServingAndTheirNamesHeld) {
  GatewayProcess& a = startNode("node-a");
  GatewayProcess& b = startNode("node-b");
  auto holder = startClient(a.controlAddress(), "app");
  ASSERT_TRUE(holder->waitStdout("Online")) << holder->out() << a.log();
  auto status = [&](GatewayProcess& node, const std::string& subdomain = "app") {
    return curl({"-o", temp.file("page"), "-w", "%{http_code}", url(node.httpPort, "/hello", subdomain)}).out;
  };
  ASSERT_TRUE(eventually([&] { return status(b) == "200"; })) << b.log();
  EXPECT_EQ(status(b, "nobody"), "404");

  redis->stop();
  EXPECT_EQ(status(a), "200") << a.log();
  EXPECT_EQ(status(b), "200") << b.log();
  for (GatewayProcess* node : {&a, &b}) {
    ASSERT_TRUE(eventually([&] { return status(*node, "nobody") == "503"; })) << node->log();
    EXPECT_NE(readFile(temp.file("page")).find("The gateway cannot reach its registry; try again later."),
              std::string::npos)
        << readFile(temp.file("page"));
  }
  auto meanwhile = startClient(b.controlAddress(), "other");
  EXPECT_EQ(meanwhile->waitExit(10000ms), 1);
  EXPECT_NE(meanwhile->err().find("ERROR the tunnel registry is unavailable; try again later"), std::string::npos)
      << meanwhile->err() << b.log();

  ASSERT_TRUE(redis->start()) << redis->log();
  std::unique_ptr<Process> other;
  ASSERT_TRUE(eventually([&] {
    other = startClient(b.controlAddress(), "other");
    return other->waitStdout("Online", 2000ms);
  }, 20000ms)) << b.log();
  auto second = startClient(b.controlAddress(), "app");
  EXPECT_EQ(second->waitExit(10000ms), 1) << b.log();
  EXPECT_NE(second->err().find("subdomain 'app' is already taken"), std::string::npos) << second->err();
  EXPECT_EQ(status(b), "200") << b.log();
  EXPECT_EQ(status(b, "nobody"), "404") << b.log();
  EXPECT_EQ(countOf(a.log(), "is out of reach"), 1u) << a.log();
}

}  // namespace
