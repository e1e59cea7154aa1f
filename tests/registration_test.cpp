// The client's start-up and registration, run as the real binary against a scripted
// local server and a scripted gateway on loopback.
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <memory>

#include "tests/support/support.hpp"

namespace {

using namespace testing_support;
using Args = std::vector<std::string>;

// The option summary shows the path the client was started with, so the same string serves to run
// it and to build the expected text.
const std::string tunnelBinary = binaryPath("quillmoor-tunnel");
const std::string defaultGateway = "gateway.quillmoor.dev:8081";

// A zone away from UTC, so a stamp in UTC instead of local time shows; the client inherits it.
const bool zoneSet = [] {
  ::setenv("TZ", "QMT-5:30", 1);
  ::tzset();
  // The value itself means nothing; giving it one runs the two calls above before main, ahead of
  // any client a test starts.
  return true;
}();

// Spelled out here instead of calling the client's own text functions, so a change to those shows
// up as a failure.
std::string connecting(const std::string& gateway) {
  return "\033[36mConnecting to Quillmoor Tunnel Gateway at " + gateway + "...\033[0m\n";
}

// Takes the session as it appears on the screen, after control characters were escaped, not as the
// gateway sent it.
std::string prompt(const std::string& host, const std::string& shownSession) {
  return "\n\033[33mTo authorize this tunnel, please visit the following URL in your browser:\033[0m\n"
         "\033[36;4mhttp://" + host + "/developer-tunnels/auth?session=" + shownSession + "\033[0m\n\n"
         "Waiting for authorization from website...\n";
}

// Has no line feed at the end because expectLogLine adds it.
std::string refused(const std::string& reply) { return "\033[31mRegistration failed: " + reply + "\033[0m"; }

std::string optionSummary() {
  return "Usage of " + tunnelBinary + ":\n" +
         "  -gateway string\n"
         "    \tTunnel gateway TCP address (default \"gateway.quillmoor.dev:8081\")\n"
         "  -subdomain string\n"
         "    \tRequested subdomain prefix (use 'random' for a generated URI) (default \"random\")\n"
         "  -token string\n"
         "    \tYour Quillmoor developer tunnel authtoken\n";
}

// Printed on standard output with status 1 when the port is missing; the option summary above goes
// to standard error instead.
const std::string usage =
    "Quillmoor Developer Tunnel Client\n"
    "Usage: quillmoor-tunnel [options] <local_port>\n"
    "Example:\n"
    "  quillmoor-tunnel 3000                         (Random URL)\n"
    "  quillmoor-tunnel -subdomain test-app 8080    (Custom URL)\n"
    "  quillmoor-tunnel -token YOURTOKEN 3000       (Exposed via token)\n";

// A port on which nothing listens.
int closedPort() {
  // The listener closes when the function returns, so the number belongs to a port that was free a
  // moment ago, and connecting to it is refused until something else takes it.
  Listener listener("127.0.0.1");
  return listener.port();
}

std::string peerText(const Conn& conn) {
  sockaddr_storage storage{};
  // Goes in as the size of the buffer and comes back as the size of the address, which the name
  // lookup below then needs.
  socklen_t length = sizeof storage;
  ::getpeername(conn.fd(), reinterpret_cast<sockaddr*>(&storage), &length);
  char host[NI_MAXHOST], port[NI_MAXSERV];
  ::getnameinfo(reinterpret_cast<sockaddr*>(&storage), length, host, sizeof host, port, sizeof port,
                NI_NUMERICHOST | NI_NUMERICSERV);
  return std::string(host) + ":" + port;
}

// A run of the client: its process and the wall-clock seconds it ran in.
struct ClientRun {
  // Members are initialised in the order they are declared, so started must stay ahead of process:
  // the clock is then read before the client can log anything.
  explicit ClientRun(const Args& args) : started(std::time(nullptr)), process(tunnelBinary, args) {}
  // Also notes the end of the run, which expectLogLine relies on: without a call to exit, ended
  // stays 0 and no stamp matches. A later call overwrites the time of one that ran into its limit.
  std::optional<int> exit(Millis limit = defaultWait) {
    auto status = process.waitExit(limit);
    ended = std::time(nullptr);
    return status;
  }
  // Standard error holds exactly one log line: the local time of some second of the run, then message.
  void expectLogLine(const std::string& message) {
    const std::string& err = process.err();
    // A stamp such as "2024/03/05 07:08:09 " is 20 bytes with its blank. Stopping on shorter
    // output keeps substr(20) from throwing.
    ASSERT_GE(err.size(), 20u) << err;
    bool stampMatches = false;
    // The client logs at an unknown second, so each second of the run is tried: a run from
    // 10:00:01 to 10:00:03 allows three stamps.
    for (std::time_t t = started; t <= ended && !stampMatches; ++t) {
      std::tm local{};
      ::localtime_r(&t, &local);
      char stamp[32];
      std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &local);
      stampMatches = err.compare(0, 20, stamp) == 0;
    }
    EXPECT_TRUE(stampMatches) << "stamp not in local time during the run: " << err.substr(0, 20);
    // Compares everything behind the stamp, so a second log line or a missing line feed fails as
    // well.
    EXPECT_EQ(err.substr(20), message + "\n");
  }
  std::time_t started, ended = 0;
  Process process;
};

class Registration : public ::testing::Test {
 protected:
  // Stands for the user's own server, which the client probes before it goes to the gateway. Both
  // listeners are new for each test.
  Listener local{"127.0.0.1"};
  Listener gateway{"127.0.0.1"};

  std::string port() const { return std::to_string(local.port()); }

  // Flags go between the gateway address and the port, because the local port comes last on the
  // client's command line.
  std::unique_ptr<ClientRun> start(Args flags = {}) {
    Args args{"-gateway", gateway.address()};
    args.insert(args.end(), flags.begin(), flags.end());
    args.push_back(port());
    return std::make_unique<ClientRun>(args);
  }

  // The probe comes first and goes without a byte; then the control connection and its line.
  Conn acceptControl(const std::string& expectedLine = "REGISTER random\n") {
    // Waits for the gateway connection first, although the probe comes earlier. Once the client
    // has reached the gateway, its probe must already be queued at the local listener, so the
    // accept there may use a wait of 0; a late probe would be missed and reported.
    auto control = gateway.accept();
    EXPECT_TRUE(control.has_value()) << "no control connection";
    // A function that returns a value cannot use ASSERT, so failure is recorded above and an empty
    // connection is returned.
    if (!control) return Conn();
    auto probe = local.accept(Millis(0));
    EXPECT_TRUE(probe.has_value()) << "the gateway was contacted before the probe";
    if (probe) {
      // An empty string here means that the client closed the probe without sending a byte; a
      // probe left open would not give one within the 500 ms.
      EXPECT_EQ(probe->readToEnd(500ms), std::optional<std::string>("")) << "probe not closed empty";
    }
    EXPECT_EQ(control->readLine(), expectedLine);
    return std::move(*control);
  }
};

TEST_F(Registration, CommandLineOutcomesMakeNoConnection) {
  struct Case {
    const char* name;
    Args args;
    int status;
    std::string out, err;
  };
  // The cases that name a gateway name this listener, so a connection made by mistake shows up in
  // the accept after the loop.
  const std::string gw = gateway.address();
  // Asking for help gives 0, a malformed option 2 and a missing port 1. Bad options are reported
  // together with the summary, even where the port is missing too, as in the "missing value" case.
  const Case cases[] = {
      {"help", {"-gateway", gw, "-h", port()}, 0, "", optionSummary()},
      {"help with a value", {"--help=x"}, 0, "", optionSummary()},
      {"undefined option", {"-gateway", gw, "-x", port()}, 2, "", "flag provided but not defined: -x\n" + optionSummary()},
      {"missing value", {"-gateway", gw, "-token"}, 2, "", "flag needs an argument: -token\n" + optionSummary()},
      {"bad syntax", {"---gateway", gw, port()}, 2, "", "bad flag syntax: ---gateway\n" + optionSummary()},
      {"no port", {"-gateway", gw, "-subdomain", "a"}, 1, usage, ""},
      {"nothing at all", {}, 1, usage, ""},
  };
  for (const auto& c : cases) {
    ClientRun run(c.args);
    EXPECT_EQ(run.exit(), c.status) << c.name;
    EXPECT_EQ(run.process.out(), c.out) << c.name;
    EXPECT_EQ(run.process.err(), c.err) << c.name;
  }
  // One wait covers all the runs, since a connection made by any of them would still be queued.
  // The local listener then needs no further wait.
  EXPECT_FALSE(gateway.accept(200ms).has_value());
  EXPECT_FALSE(local.accept(Millis(0)).has_value());
}

TEST_F(Registration, ProbeFailureNamesTheLocalAddressAndStopsBeforeTheGateway) {
  // "abc" is not checked as a number beforehand: it ends in the same message as a port where
  // nothing listens.
  for (const std::string& badPort : {std::to_string(closedPort()), std::string("abc")}) {
    ClientRun run({"-gateway", gateway.address(), badPort});
    EXPECT_EQ(run.exit(), 1) << badPort;
    // This error is for the user, so it goes to standard output without a time stamp, and the log
    // stays empty.
    EXPECT_EQ(run.process.out(),
              "\033[31mError: No local server listening on localhost:" + badPort + ". Start your server first.\033[0m\n");
    EXPECT_EQ(run.process.err(), "");
  }
  EXPECT_FALSE(gateway.accept(200ms).has_value());
}

TEST_F(Registration, ProbeIsOneEmptyConnectionBeforeTheGateway) {
  auto run = start();
  Conn control = acceptControl();
  ASSERT_TRUE(control.send("SUCCESS app\n"));
  // This text appears only after the registration succeeded, so the client is past its start when
  // the test looks for a second connection.
  ASSERT_TRUE(run->process.waitStdout("HTTP Requests:"));
  EXPECT_FALSE(local.accept(200ms).has_value()) << "a second connection to the local server";
}

TEST_F(Registration, RegistrationLineIsSentAsComposed) {
  struct Case {
    Args flags;
    std::string line;
  };
  // The token goes out with its blanks, " t k " included. An empty subdomain is sent as empty and
  // not replaced by "random", and an empty token is treated like none.
  const Case cases[] = {
      {{}, "REGISTER random\n"},
      {{"-subdomain", "random"}, "REGISTER random\n"},
      {{"-token", "abc123"}, "REGISTER random token=abc123\n"},
      {{"--subdomain=app", "-token", " t k "}, "REGISTER app token= t k \n"},
      {{"-subdomain", ""}, "REGISTER \n"},
      {{"-subdomain", "", "-token="}, "REGISTER \n"},
  };
  for (const auto& c : cases) {
    auto run = start(c.flags);
    Conn control = acceptControl(c.line);
    // A reply that is neither SUCCESS nor PENDING_AUTH counts as a refusal, which ends the client
    // at once.
    ASSERT_TRUE(control.send("NO\n"));
    EXPECT_EQ(run->exit(), 1);
    // Nothing else is ever sent on the control connection.
    EXPECT_EQ(control.readToEnd(), std::optional<std::string>(""));
  }
}

TEST_F(Registration, AuthorizationPromptThenSuccessInLocalGatewayMode) {
  auto run = start({"-subdomain", "app"});
  Conn control = acceptControl("REGISTER app\n");
  ASSERT_TRUE(control.send("PENDING_AUTH s-1?a=b&c#d\r\n"));
  ASSERT_TRUE(run->process.waitStdout("Waiting for authorization from website...\n"));
  // The gateway is on loopback, so the prompt names the local authorization page on port 3000. The
  // session stands in the URL unchanged, even its ? and #.
  EXPECT_EQ(run->process.out(), connecting(gateway.address()) + prompt("localhost:3000", "s-1?a=b&c#d"));
  // No poll and no time limit: the client only waits for the gateway.
  EXPECT_FALSE(run->exit(300ms).has_value());
  EXPECT_EQ(run->process.err(), "");

  // The name is taken as the gateway sends it, blank included, and goes into the public URL as it
  // is.
  ASSERT_TRUE(control.send("SUCCESS my app\n"));
  ASSERT_TRUE(run->process.waitStdout("HTTP Requests:"));
  EXPECT_NE(run->process.out().find("http://my app.localhost:8080"), std::string::npos) << run->process.out();
  control.close();
  // Losing the gateway after a successful registration ends with 0; the same loss before it ends
  // with 1, as the next test shows.
  EXPECT_EQ(run->exit(), 0);
  run->expectLogLine("\033[31mDisconnected from gateway: EOF\033[0m");
}

TEST_F(Registration, FailedRegistrationsEndWithOneFatalLogLine) {
  struct Case {
    const char* name;
    std::string replies;  // sent by the gateway, which then closes the connection
    std::optional<std::string> shownSession;
    std::string message;
  };
  const Case cases[] = {
      {"closed without a reply", "", {}, "Failed to read registration response: EOF"},
      {"partial line never read", "SUCCESS app", {}, "Failed to read registration response: EOF"},
      {"closed after the prompt", "PENDING_AUTH  s\n", " s", "Failed to read response after authorization: EOF"},
      {"refusal shown whole", " ERROR name taken \r\n", {}, refused("ERROR name taken")},
      {"success without a name", "SUCCESS  \n", {}, refused("SUCCESS")},
      {"keyword in another case", "success app\n", {}, refused("success app")},
      {"pending without a session", "PENDING_AUTH\n", {}, refused("PENDING_AUTH")},
      {"second pending is a refusal", "PENDING_AUTH a\nPENDING_AUTH b\n", "a", refused("PENDING_AUTH b")},
      {"network controls, raw bytes and direction controls escaped",
       "PENDING_AUTH \x1b]0;x\x07y\x9b\xe2\x80\xae\nNO \x1b[2J\xc2\x9b!\x9b\xe2\x81\xa6\n",
       "\\x1b]0;x\\x07y\\x9b\\u202e", refused("NO \\x1b[2J\\x9b!\\x9b\\u2066")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto run = start();
    Conn control = acceptControl();
    ASSERT_TRUE(control.send(c.replies));
    // Closing right after sending is part of the cases: the client has to use the lines it already
    // received before it reports the end.
    control.close();
    EXPECT_EQ(run->exit(), 1);
    // Without a shown session no prompt may appear at all, and refusals belong to the log, not to
    // standard output.
    EXPECT_EQ(run->process.out(), connecting(gateway.address()) +
                                      (c.shownSession ? prompt("localhost:3000", *c.shownSession) : ""));
    run->expectLogLine(c.message);
  }
}

TEST_F(Registration, ResetControlConnectionNamesBothEnds) {
  auto run = start();
  Conn control = acceptControl();
  // Read while the connection is open, since a closed socket no longer has a peer to ask for.
  const std::string own = peerText(control);
  ASSERT_TRUE(control.send("SUCCESS app\n"));
  ASSERT_TRUE(run->process.waitStdout("HTTP Requests:"));
  // A plain close would be reported as EOF; only a reset gives the longer message with both
  // addresses, the client's first.
  control.resetClose();
  EXPECT_EQ(run->exit(), 0);
  run->expectLogLine("\033[31mDisconnected from gateway: read tcp " + own + "->" + gateway.address() +
                     ": read: connection reset by peer\033[0m");
}

TEST_F(Registration, UnreachableGatewayIsTriedOnceWithoutFallback) {
  // Any address other than the default one gets no second try, even when it is on this machine.
  const std::string unreachable = "127.0.0.1:" + std::to_string(closedPort());
  ClientRun run({"-gateway", unreachable, port()});
  EXPECT_EQ(run.exit(), 1);
  EXPECT_EQ(run.process.out(), connecting(unreachable));
  run.expectLogLine("Failed to connect to gateway: dial tcp " + unreachable + ": connect: connection refused");
  // The probe is still queued here because nothing accepted it during the run.
  EXPECT_TRUE(local.accept(Millis(0)).has_value()) << "the probe came first";
}

// The fallback goes to the fixed port 8081 on this machine; these tests skip when
// it is taken, and when the default gateway's name resolves (that would reach out).
class Fallback : public Registration {
 protected:
  // A skip in SetUp also keeps the test body from running. The addresses of localhost are
  // collected here because the second test has to block each of them.
  void SetUp() override {
    addrinfo* found = nullptr;
    addrinfo hints{};
    // Asking for stream sockets only avoids the same address being listed once for each socket
    // type.
    hints.ai_socktype = SOCK_STREAM;
    if (::getaddrinfo("gateway.quillmoor.dev", "8081", &hints, &found) == 0) {
      ::freeaddrinfo(found);
      GTEST_SKIP() << "the default gateway's name resolves here";
    }
    if (::getaddrinfo("localhost", "8081", &hints, &found) != 0) GTEST_SKIP() << "localhost does not resolve";
    for (addrinfo* a = found; a; a = a->ai_next) localhostAddresses.push_back(address(a));
    ::freeaddrinfo(found);
  }

  static std::string address(const addrinfo* a) {
    char host[NI_MAXHOST], port[NI_MAXSERV];
    ::getnameinfo(a->ai_addr, a->ai_addrlen, host, sizeof host, port, sizeof port, NI_NUMERICHOST | NI_NUMERICSERV);
    // IPv6 addresses get brackets, as in "[::1]:8081", so the colon before the port stays
    // distinct; the client's error messages are compared with this form.
    return a->ai_family == AF_INET6 ? "[" + std::string(host) + "]:" + port : std::string(host) + ":" + port;
  }

  std::vector<std::string> localhostAddresses;  // "127.0.0.1:8081" and the like, in the resolver's order
};

TEST_F(Fallback, DefaultGatewayFallsBackToLocalGateway) {
  std::unique_ptr<Listener> local8081;
  try {
    // The constructor throws when the port cannot be had, and that becomes a skip, because another
    // program on 8081 is no failure of the client.
    local8081 = std::make_unique<Listener>("127.0.0.1", 128, 8081);
  } catch (const std::exception& e) {
    GTEST_SKIP() << "127.0.0.1:8081 is taken: " << e.what();
  }
  // Not started through start(), which passes a gateway address; the default has to be in force
  // for the fallback.
  ClientRun run({port()});
  auto control = local8081->accept();
  ASSERT_TRUE(control.has_value());
  EXPECT_EQ(control->readLine(), "REGISTER random\n");
  // Both replies go out together, so the client must keep the second line while it handles the
  // first.
  ASSERT_TRUE(control->send("PENDING_AUTH x\nSUCCESS app\n"));
  ASSERT_TRUE(run.process.waitStdout("HTTP Requests:"));
  // The replaced address is in force: local gateway mode for the prompt and the public URL.
  const std::string out = run.process.out();
  const std::string head = connecting(defaultGateway) +
                           "\033[33mGateway gateway.quillmoor.dev:8081 unreachable. Falling back to local gateway "
                           "localhost:8081...\033[0m\n" +
                           prompt("localhost:3000", "x");
  // Only the beginning is compared exactly, because the client's screen follows the prompt.
  EXPECT_EQ(out.substr(0, head.size()), head);
  EXPECT_NE(out.find("http://app.localhost:8080"), std::string::npos) << out;
  // A reset leaves no TIME_WAIT on 8081 that would make the next test skip.
  control->resetClose();
  EXPECT_EQ(run.exit(), 0);
}

TEST_F(Fallback, NothingAtTheLocalGatewayReportsItsError) {
  // Hold 8081 bound but not listening on every address localhost names: connects there are
  // refused. SO_REUSEADDR lets the bind through the TIME_WAIT that earlier tests leave on
  // 8081 (it still fails where something listens); ctest's resource lock keeps the other
  // tests that use 8081 away meanwhile.
  std::vector<int> held;
  for (const std::string& a : localhostAddresses) {
    // The bracket that address() puts around IPv6 is what tells the two families apart here.
    const bool v6 = a[0] == '[';
    const int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    addrinfo hints{}, *found = nullptr;
    // The host is already a number, so no name lookup is wanted.
    hints.ai_flags = AI_NUMERICHOST;
    hints.ai_family = v6 ? AF_INET6 : AF_INET;
    const std::string host = v6 ? a.substr(1, a.find(']') - 1) : a.substr(0, a.rfind(':'));
    ::getaddrinfo(host.c_str(), "8081", &hints, &found);
    const bool bound = found && ::bind(fd, found->ai_addr, found->ai_addrlen) == 0;
    if (found) ::freeaddrinfo(found);
    // Added before the result is looked at, so the socket that failed to bind is closed with the
    // others on the way to the skip.
    held.push_back(fd);
    if (!bound) {
      for (int h : held) ::close(h);
      GTEST_SKIP() << a << " is taken";
    }
  }
  // Typed explicitly or left to default, the default address falls back alike.
  for (const Args& args : {Args{port()}, Args{"-gateway", defaultGateway, port()}}) {
    ClientRun run(args);
    EXPECT_EQ(run.exit(), 1);
    EXPECT_EQ(run.process.out(),
              connecting(defaultGateway) +
                  "\033[33mGateway gateway.quillmoor.dev:8081 unreachable. Falling back to local gateway "
                  "localhost:8081...\033[0m\n");
    // The error names the first address in the resolver's order, which is why the list keeps that
    // order.
    run.expectLogLine("Failed to connect to gateway: dial tcp " + localhostAddresses.front() +
                      ": connect: connection refused");
  }
  // Released only after both runs, since each of them needs the port to refuse connections.
  for (int h : held) ::close(h);
}

}  // namespace
