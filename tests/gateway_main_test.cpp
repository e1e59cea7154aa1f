// Starting the gateway binary: help, option errors, ports already taken, the tokens file.
#include "tests/gateway_fixture.hpp"

namespace {

using namespace gateway_testing;

TEST(GatewayStart, HelpGoesToStandardOutputWithStatusZero) {
  // Each Process runs the real binary to its exit, so the status and both streams are those a
  // user's shell would see.
  Process gateway(binaryPath("quillmoor-gateway"), {"--help"});
  EXPECT_EQ(gateway.waitExit(), 0);
  EXPECT_NE(gateway.out().find("--control-port N"), std::string::npos) << gateway.out();
  EXPECT_EQ(gateway.err(), "");
}

TEST(GatewayStart, ABadOptionIsNamedWithStatusTwo) {
  Process gateway(binaryPath("quillmoor-gateway"), {"--http-port", "eighty"});
  // Status 2 marks a mistake on the command line; a start that fails later, as in the next two
  // tests, ends with 1.
  EXPECT_EQ(gateway.waitExit(), 2);
  EXPECT_NE(gateway.err().find("--http-port needs a port from 0 to 65535, not 'eighty'"), std::string::npos)
      << gateway.err();
  EXPECT_NE(gateway.err().find("--help"), std::string::npos);
}

TEST(GatewayStart, APortAlreadyTakenIsNamedWithStatusOne) {
  // Held across the whole loop, so the port stays taken for each of the three runs.
  Listener taken;
  for (const char* option : {"--control-port", "--http-port", "--auth-port"}) {
    std::vector<std::string> args = {"--control-port", "0", "--http-port", "0", "--auth-port", "0"};
    // The option under test appears a second time, and the later value has to win. For --http-port
    // the list ends in "--http-port 0 --auth-port 0 --http-port <taken>", so only that one port
    // can clash.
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

TEST(GatewayStart, AnUnreadableTokensFileStopsTheStart) {
  Process gateway(binaryPath("quillmoor-gateway"),
                  {"--control-port", "0", "--http-port", "0", "--auth-port", "0", "--tokens-file", "/nonexistent/tokens"});
  // All three ports are 0, so no port in use can cause the status 1 checked here.
  EXPECT_EQ(gateway.waitExit(), 1);
  EXPECT_NE(gateway.err().find("cannot read tokens file /nonexistent/tokens"), std::string::npos) << gateway.err();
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
  // The log line below belongs to a public port other than 8080, so the test stops if the system
  // happened to pick 8080.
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
  // The first reply is already SUCCESS: no authorization step comes between on this gateway.
  EXPECT_EQ(conn->readLine(), "SUCCESS v6\n");
}

}  // namespace
