// Starting the gateway binary: help, option errors, ports already taken, the tokens file,
// the ports file.
#include <csignal>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <utility>

#include "tests/e2e/gateway_fixture.hpp"
#include "tests/support/certificates.hpp"

namespace {

using namespace gateway_testing;

// waitExit gives an optional that stays empty while the process is still running, so a gateway
// that starts serving instead of printing its help fails the comparison with 0. The empty error
// stream is part of the rule: help that was asked for is not reported as an error.
TEST(GatewayStart, HelpGoesToStandardOutputWithStatusZero) {
  Process gateway(binaryPath("quillmoor-gateway"), {"--help"});
  EXPECT_EQ(gateway.waitExit(), 0);
  EXPECT_NE(gateway.out().find("--control-port N"), std::string::npos) << gateway.out();
  EXPECT_EQ(gateway.err(), "");
}

// The exit status tells two failures apart throughout these tests: 2 when the command line itself
// is wrong, 1 when the options are well formed but the start fails, as with a taken port or an
// unreadable file.
TEST(GatewayStart, ABadOptionIsNamedWithStatusTwo) {
  Process gateway(binaryPath("quillmoor-gateway"), {"--http-port", "eighty"});
  EXPECT_EQ(gateway.waitExit(), 2);
  EXPECT_NE(gateway.err().find("--http-port needs a port from 0 to 65535, not 'eighty'"), std::string::npos)
      << gateway.err();
  EXPECT_NE(gateway.err().find("--help"), std::string::npos);
}

TEST(GatewayStart, APortAlreadyTakenIsNamedWithStatusOne) {
  // Holds its port until the test returns, so it has to outlive each gateway started in the loop.
  Listener taken;
  for (const char* option : {"--control-port", "--http-port", "--auth-port"}) {
    // Port 0 lets the system choose a free port, which leaves the option under test as the one
    // that can collide.
    std::vector<std::string> args = {"--control-port", "0", "--http-port", "0", "--auth-port", "0", "--inspect", "off"};
    // The option now appears twice, first with 0 and then with the taken port, so the test relies
    // on the later value winning.
    args.push_back(option);
    args.push_back(std::to_string(taken.port()));
    Process gateway(binaryPath("quillmoor-gateway"), args);
    EXPECT_EQ(gateway.waitExit(), 1) << option;
    EXPECT_NE(gateway.err().find("cannot listen"), std::string::npos) << gateway.err();
    EXPECT_NE(gateway.err().find("127.0.0.1:" + std::to_string(taken.port()) + ": address already in use"),
              std::string::npos)
        << gateway.err();
  }
}

// The parent directory does not exist, so opening the file fails whatever rights the test runs
// with.
TEST(GatewayStart, AnUnreadableTokensFileStopsTheStart) {
  Process gateway(binaryPath("quillmoor-gateway"),
                  {"--control-port", "0", "--http-port", "0", "--auth-port", "0", "--inspect", "off", "--tokens-file",
                   "/nonexistent/tokens"});
  EXPECT_EQ(gateway.waitExit(), 1);
  EXPECT_NE(gateway.err().find("cannot read tokens file /nonexistent/tokens"), std::string::npos) << gateway.err();
}

// Nobody could sign in to authorize a waiting client: the command line is wrong.
TEST(GatewayStart, RequireAuthWithATokensFileWithoutTokensIsAnOptionError) {
  TempDir dir;
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before the gateway reads it. Its lines are empty, three spaces and one tab: the file is
  // readable, but blank lines must not count as tokens.
  std::ofstream(dir.file("tokens")) << "\n   \n\t\n";
  Process gateway(binaryPath("quillmoor-gateway"), {"--control-port", "0", "--http-port", "0", "--auth-port", "0",
                                                    "--tokens-file", dir.file("tokens"), "--require-auth"});
  EXPECT_EQ(gateway.waitExit(), 2);
  EXPECT_NE(gateway.err().find("--require-auth needs an authtoken to sign in with, and the tokens file " +
                               dir.file("tokens") + " holds none"),
            std::string::npos)
      << gateway.err();
}

TEST(GatewayStart, APortsFileThatCannotBeWrittenStopsTheStart) {
  Process gateway(binaryPath("quillmoor-gateway"), {"--control-port", "0", "--http-port", "0", "--auth-port", "0",
                                                    "--inspect", "off", "--ports-file", "/nonexistent/gateway.ports"});
  EXPECT_EQ(gateway.waitExit(), 1);
  // The comparison is case-sensitive: the system's reason is in lower case here, while the TLS
  // certificate message below has it with a capital N.
  EXPECT_NE(gateway.err().find("cannot write ports file /nonexistent/gateway.ports: no such file or directory"),
            std::string::npos)
      << gateway.err();
}

// The certificate is loaded before any port is taken, so a bad file stops the start.
TEST(GatewayStart, CertificateFilesThatCannotBeUsedStopTheStart) {
  TestPki pki;
  const auto leaf = pki.issue("leaf", "*.example.test", "Test Org");
  // Same host name as the first leaf but a different key, so pairing one's chain with the other's
  // key can fail on the key alone.
  const auto other = pki.issue("other", "*.example.test", "Other Org");
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string message;
  };
  // A certificate without its key is a command-line error, hence 2; the other cases name both
  // files and fail on loading them, hence 1. The third passes a readable key file as the
  // certificate, and its message is checked only up to the path.
  const std::vector<Case> cases = {
      {{"--tls-cert", leaf.chainFile}, 2, "--tls-cert needs --tls-key too"},
      {{"--tls-cert", "/nonexistent/cert.pem", "--tls-key", leaf.keyFile}, 1,
       "cannot read TLS certificate file /nonexistent/cert.pem: No such file or directory"},
      {{"--tls-cert", leaf.keyFile, "--tls-key", leaf.keyFile}, 1, "TLS certificate file " + leaf.keyFile},
      {{"--tls-cert", leaf.chainFile, "--tls-key", other.keyFile}, 1,
       "TLS key file " + other.keyFile + " does not match the certificate in " + leaf.chainFile},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"--control-port", "0", "--http-port", "0", "--https-port", "0", "--auth-port", "0",
                                     "--inspect", "off"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    Process gateway(binaryPath("quillmoor-gateway"), args);
    EXPECT_EQ(gateway.waitExit(), c.status) << c.message;
    EXPECT_NE(gateway.err().find(c.message), std::string::npos) << gateway.err();
  }
}

// The ports file names the ports the log names, each serves its listener, and the file is
// renamed into place: no temporary file is left beside it.
TEST(GatewayStart, ThePortsFileNamesTheListenersAsBound) {
  TempDir dir;
  Process gateway(binaryPath("quillmoor-gateway"), {"--control-port", "0", "--http-port", "0", "--auth-port", "0",
                                                    "--inspect", "127.0.0.1:0", "--ports-file", dir.file("ports")});
  std::optional<quillmoor::support::ListeningPorts> ports;
  // The gateway writes the file some time after the process starts, so this polls. The lambda
  // stores each attempt in ports, which is therefore filled once the wait succeeds; the assertion
  // guards the dereferences below.
  ASSERT_TRUE(eventually([&] { return (ports = quillmoor::support::readPortsFile(dir.file("ports"))).has_value(); }))
      << gateway.err();
  const std::string text = readFile(dir.file("ports"));
  // An exact comparison fixes the order of the names, one per line, and the final newline. The
  // numbers come from the same file, so whether they are real is left to the log lines and
  // connections below.
  EXPECT_EQ(text, "control=" + std::to_string(ports->port("control")) + "\nhttp=" + std::to_string(ports->port("http")) +
                      "\nauth=" + std::to_string(ports->port("auth")) +
                      "\ninspect=" + std::to_string(ports->port("inspect")) + "\n");
  for (const auto& [name, line] :
       {std::pair{"control", "Control connections on 127.0.0.1:" + std::to_string(ports->port("control")) + "\n"},
        {"http", "Public HTTP on 127.0.0.1:" + std::to_string(ports->port("http")) + " "},
        {"auth", "Authorization page on 127.0.0.1:" + std::to_string(ports->port("auth")) + "\n"},
        {"inspect", "Request inspector on http://127.0.0.1:" + std::to_string(ports->port("inspect")) + "/\n"}})
    EXPECT_TRUE(gateway.waitStderr(line)) << name << "\n" << text << gateway.err();
  // Counted once the ports file is known to exist, so the single entry is that file.
  const std::filesystem::directory_iterator files(dir.file("")), end;
  EXPECT_EQ(std::distance(files, end), 1);

  auto control = connectTo("127.0.0.1", ports->port("control"));
  ASSERT_TRUE(control);
  control->send("REGISTER app\n");
  EXPECT_EQ(control->readLine(), "SUCCESS app\n");
  // No tunnel holds this name, so the 404 is the gateway's own answer and needs no client.
  const auto page = publicRequest(ports->port("http"), getRequest("nobody.localhost", "/"));
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 404) << page->head;
  auto auth = connectTo("127.0.0.1", ports->port("auth"));
  ASSERT_TRUE(auth && auth->send(getRequest("localhost", "/")));
  const auto authPage = readResponse(*auth);
  ASSERT_TRUE(authPage);
  // Whatever status the page has will do; a parsed response shows that the port speaks HTTP.
  EXPECT_NE(authPage->status, 0) << authPage->head;
}

TEST(GatewayStart, ListensOnLoopbackOnlyByDefault) {
  GatewayProcess gateway;
  ASSERT_TRUE(gateway.started()) << gateway.log();
  for (const char* label : {"Control connections on 127.0.0.1:", "Public HTTP on 127.0.0.1:", "Authorization page on 127.0.0.1:"})
    EXPECT_NE(gateway.log().find(label), std::string::npos) << gateway.log();
}

// Clients on this machine show port 8080 whatever the gateway's public port is.
TEST(GatewayStart, LogsTheUrlThatWorksWhenThePublicPortIsNot8080) {
  GatewayProcess gateway;
  ASSERT_TRUE(gateway.started()) << gateway.log();
  // On 8080 the URL shown and the URL that works would be the same, and the notice below would
  // have nothing to correct.
  ASSERT_NE(gateway.httpPort, 8080);
  EXPECT_NE(gateway.log().find("show http://<subdomain>.localhost:8080 on their screen; the URL that works is "
                               "http://<subdomain>.localhost:" +
                               std::to_string(gateway.httpPort) + "/"),
            std::string::npos)
      << gateway.log();
}

TEST(GatewayStart, ListensOnIpv6Loopback) {
  GatewayProcess gateway({"--listen", "::1"});
  ASSERT_TRUE(gateway.started()) << gateway.log();
  auto conn = connectTo("::1", gateway.controlPort);
  ASSERT_TRUE(conn);
  conn->send("REGISTER v6\n");
  EXPECT_EQ(conn->readLine(), "SUCCESS v6\n");
}

}  // namespace

namespace {

// Without HTTPS, SIGHUP has nothing to reload but must not end the gateway (its default
// action would); SIGINT stops it like SIGTERM.
TEST(GatewaySignals, SighupWithoutHttpsKeepsTheGatewayAndSigintStopsIt) {
  GatewayProcess gateway;
  ASSERT_TRUE(gateway.started()) << gateway.log();
  gateway.process().kill(SIGHUP);
  // Waiting for this line first proves the signal was handled; otherwise the 200 ms check could
  // pass before the gateway had acted on it.
  EXPECT_TRUE(gateway.process().waitStderr("SIGHUP: no TLS certificate to reload"));
  EXPECT_FALSE(gateway.process().waitExit(200ms).has_value());
  // Being alive is not enough: the gateway must still answer visitors after the signal.
  EXPECT_TRUE(publicRequest(gateway.httpPort, getRequest("nobody.localhost", "/")).has_value());

  gateway.process().kill(SIGINT);
  EXPECT_EQ(gateway.process().waitExit(2000ms), 0);
  // No client registered here, so the count is 0; the visitor's request above did not create a
  // tunnel.
  EXPECT_NE(gateway.log().find("Stopping on SIGINT: closing 0 tunnels and every stream"), std::string::npos)
      << gateway.log();
}

}  // namespace
