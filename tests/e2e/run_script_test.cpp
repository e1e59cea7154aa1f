// scripts/run.sh with the local server on one of the ports the gateway wants (8080 public
// HTTP, 8081 control, 3000 authorization page): the gateway moves to a free port, the tunnel
// works, and when the public port moves the URL that works is shown. These tests take the
// usual ports themselves, so they skip when anything else holds one. And however the command
// ends, by a signal to it or to its whole group, it leaves no process behind.
#include <signal.h>
#include <stdlib.h>

#include <filesystem>
#include <regex>

#include "support/proc.hpp"
#include "tests/e2e/gateway_fixture.hpp"

namespace {

using namespace gateway_testing;

bool portFree(int port) {
  try {
    Listener probe("127.0.0.1", 1, port);
  } catch (const std::runtime_error&) {
    return false;
  }
  return !connectTo("::1", port, 500ms);
}

// The run command in a session of its own, so that an interrupt reaches it and the client
// together, as Ctrl-C in a terminal does. It runs the binaries of this build as they are;
// without a local port it serves its sample site.
class RunScript {
 public:
  explicit RunScript(const std::string& localPort = {}) {
    const auto buildDir = std::filesystem::path(binaryPath("quillmoor-gateway")).parent_path().parent_path();
    ::setenv("NO_BUILD", "1", 1);
    ::setenv("BUILD_DIR", buildDir.c_str(), 1);
    std::vector<std::string> args{"bash", std::string(QUILLMOOR_SOURCE_DIR) + "/scripts/run.sh"};
    if (!localPort.empty()) args.push_back(localPort);
    process_ = std::make_unique<Process>("/usr/bin/setsid", args);
  }
  ~RunScript() {
    // Whatever a failed test left running: the script and all it started share its session.
    if (!process_->waitExit(0ms)) ::kill(-process_->pid(), SIGKILL);
    for (pid_t pid : left()) ::kill(pid, SIGKILL);
  }
  Process& process() { return *process_; }
  void interrupt() { ::kill(-process_->pid(), SIGINT); }
  // What the script, and all it started, still has running: its session's processes.
  std::vector<pid_t> left() const { return quillmoor::support::sessionMembers(process_->pid()); }

 private:
  std::unique_ptr<Process> process_;
};

struct PortCase {
  const char* name;
  int localPort;
  bool publicPortMoves;
  bool controlPortMoves;
};

void PrintTo(const PortCase& c, std::ostream* os) { *os << c.name; }

class RunScriptPorts : public ::testing::TestWithParam<PortCase> {};

TEST_P(RunScriptPorts, TunnelsALocalServerOnAPortTheGatewayWants) {
  const PortCase& c = GetParam();
  for (int port : {8080, 8081, 3000})
    if (!portFree(port)) GTEST_SKIP() << "port " << port << " is taken by something else";
  LocalServer server(c.localPort);
  RunScript run(std::to_string(c.localPort));
  Process& script = run.process();

  ASSERT_TRUE(script.waitStdout("HTTP Requests:", 20s)) << script.out() << script.err();
  std::smatch match;
  const std::string out = script.out();
  ASSERT_TRUE(std::regex_search(out, match, std::regex("clients on port (\\d+), public HTTP on port (\\d+)"))) << out;
  const int controlPort = std::stoi(match[1]);
  const int httpPort = std::stoi(match[2]);
  EXPECT_EQ(controlPort != 8081, c.controlPortMoves) << out;
  EXPECT_EQ(httpPort != 8080, c.publicPortMoves) << out;
  // The client's screen names port 8080 whatever the gateway's public port is.
  ASSERT_TRUE(std::regex_search(out, match, std::regex("http://([a-z]+-[a-z]+-[0-9]{4})\\.localhost:8080"))) << out;
  const std::string host = std::string(match[1]) + ".localhost:" + std::to_string(httpPort);

  if (c.publicPortMoves) {
    EXPECT_NE(out.find("the URL that works is http://NAME.localhost:" + std::to_string(httpPort)), std::string::npos)
        << out;
    EXPECT_TRUE(script.waitStdout(">>> Open http://" + host + "/  (port " + std::to_string(httpPort) +
                                  ", not the 8080 above) <<<"))
        << script.out();
  } else {
    EXPECT_EQ(out.find("the URL that works"), std::string::npos) << out;
  }

  // The visitor keeps its connection until the client is gone: the client's side then closes
  // first, leaving no TIME_WAIT on the gateway's ports (a test binds 8081 without SO_REUSEADDR).
  auto visitor = connectTo("127.0.0.1", httpPort);
  ASSERT_TRUE(visitor && visitor->send(getRequest(host, "/hello")));
  const auto response = readResponse(*visitor);
  ASSERT_TRUE(response) << script.out() << script.err();
  EXPECT_EQ(response->status, 200);
  EXPECT_EQ(response->body, "hello from the local server");
  EXPECT_EQ(server.requests(), 1);

  // The inspector's address is printed beside the public URL, and it answers there.
  ASSERT_TRUE(std::regex_search(out, match, std::regex("Request inspector: http://127\\.0\\.0\\.1:(\\d+)/"))) << out;
  const int inspectPort = std::stoi(match[1]);
  const auto metrics = publicRequest(inspectPort, getRequest("127.0.0.1:" + match[1].str(), "/metrics"));
  ASSERT_TRUE(metrics) << out;
  EXPECT_EQ(metrics->status, 200);
  EXPECT_NE(metrics->body.find("quillmoor_gateway_tunnels_live 1\n"), std::string::npos) << metrics->body;

  // Ctrl-C ends the client and the script, and the script ends the gateway it started.
  run.interrupt();
  EXPECT_EQ(script.waitExit(10s), 130) << script.out() << script.err();
  EXPECT_TRUE(eventually([&] { return !connectTo("127.0.0.1", controlPort, 200ms); }))
      << "the gateway outlived the run command";
}

// A signal as the run command meets it: from `kill PID`, from `timeout` (which signals the whole
// group), from a closed terminal (SIGHUP to the group), from Ctrl-C, or SIGKILL, which no trap
// sees and the parent-death signal answers.
struct EndingCase {
  const char* name;
  int signal;
  bool toGroup;
  int status;  // as waitExit reports it: 128 + the signal
};

void PrintTo(const EndingCase& c, std::ostream* os) { *os << c.name; }

class RunScriptEnding : public ::testing::TestWithParam<EndingCase> {};

TEST_P(RunScriptEnding, StopsEverythingItStartedAndSaysHow) {
  const EndingCase& c = GetParam();
  RunScript run;
  Process& script = run.process();
  ASSERT_TRUE(script.waitStdout("HTTP Requests:", 20s)) << script.out() << script.err();
  if (script.out().find("Gateway started") == std::string::npos)
    GTEST_SKIP() << "another gateway answers on localhost:8081, so the script started none";
  EXPECT_GE(run.left().size(), 4u) << "the script, its gateway, its sample site and its client";

  ::kill(c.toGroup ? -script.pid() : script.pid(), c.signal);
  EXPECT_EQ(script.waitExit(10s), c.status) << script.out() << script.err();
  std::vector<pid_t> left;
  EXPECT_TRUE(eventually([&] { return (left = run.left()).empty(); }, 5s))
      << left.size() << " processes outlived the run command, the first " << left.front();
}

INSTANTIATE_TEST_SUITE_P(BySignal, RunScriptEnding,
                         ::testing::Values(EndingCase{"TermToTheScriptAlone", SIGTERM, false, 143},
                                           EndingCase{"TermToItsGroupAsTimeoutSends", SIGTERM, true, 143},
                                           EndingCase{"HangUpOfAClosedTerminal", SIGHUP, true, 129},
                                           EndingCase{"InterruptOfCtrlC", SIGINT, true, 130},
                                           EndingCase{"KillThatNoTrapSees", SIGKILL, false, 128 + SIGKILL}),
                         [](const auto& info) { return std::string(info.param.name); });

INSTANTIATE_TEST_SUITE_P(OnTheUsualPorts, RunScriptPorts,
                         ::testing::Values(PortCase{"PublicHttpPort", 8080, true, false},
                                           PortCase{"ControlPort", 8081, false, true},
                                           PortCase{"AuthorizationPagePort", 3000, false, false}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
