// The client end to end: a scripted gateway and a scripted local server on loopback,
// the real binary in between.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <set>
#include <thread>

#include "cli/tunnel/screen.hpp"
#include "tests/support/support.hpp"

namespace {

using namespace testing_support;

const std::string green = "\033[32m", yellow = "\033[33m", red = "\033[31m", white = "\033[37m";
const std::string reset = "\033[0m";

std::string blanks(std::size_t n) { return std::string(n, ' '); }

// The row as the terminal receives it; cells are given already filled.
std::string row(const std::string& methodCell, const std::string& pathCell, const std::string& colour,
                const std::string& status) {
  return green + methodCell + reset + " " + pathCell + " " + colour + status + reset + "\n";
}

// Fills ASCII text to width.
std::string ascii(const std::string& text, std::size_t width) {
  return text.size() >= width ? text : text + blanks(width - text.size());
}

// Bytes that are not text, so nothing along the way may treat them as such.
std::string binaryBody(std::size_t size) {
  std::string body(size, '\0');
  for (std::size_t i = 0; i < size; ++i) body[i] = static_cast<char>((i * 131 + i / 7) & 0xFF);
  return body;
}

int peerPort(const Conn& conn) {
  sockaddr_in peer{};
  socklen_t length = sizeof peer;
  ::getpeername(conn.fd(), reinterpret_cast<sockaddr*>(&peer), &length);
  return ntohs(peer.sin_port);
}

// Records in which order the kernel saw the client end two connections: one epoll ready
// list keeps events in the order they came.
class EndOrder {
 public:
  EndOrder(const Conn& data, const Conn& local) : epoll_(::epoll_create1(EPOLL_CLOEXEC)) {
    add(data, 0);
    add(local, 1);
  }
  ~EndOrder() { ::close(epoll_); }

  // Drops what happened so far, such as the wake-up of a connection's own shutdown.
  void forgetSoFar() {
    epoll_event events[2];
    while (::epoll_wait(epoll_, events, 2, 0) > 0) {
    }
  }

  // "data" and "local" in the order their ends came; fewer when the time is up.
  std::vector<std::string> order(Millis limit = defaultWait) {
    std::vector<std::string> ended;
    const auto end = std::chrono::steady_clock::now() + limit;
    while (ended.size() < 2 && std::chrono::steady_clock::now() < end) {
      epoll_event events[2];
      const int n = ::epoll_wait(epoll_, events, 2, 50);
      for (int i = 0; i < n; ++i) {
        const std::string name = events[i].data.u32 == 0 ? "data" : "local";
        if (events[i].events & (EPOLLRDHUP | EPOLLHUP | EPOLLERR) &&
            std::find(ended.begin(), ended.end(), name) == ended.end())
          ended.push_back(name);
      }
    }
    return ended;
  }

 private:
  void add(const Conn& conn, std::uint32_t id) {
    epoll_event event{};
    event.events = EPOLLIN | EPOLLRDHUP | EPOLLET;
    event.data.u32 = id;
    ::epoll_ctl(epoll_, EPOLL_CTL_ADD, conn.fd(), &event);
  }
  int epoll_;
};

// A registered client with its status screen up, between a scripted gateway and local server.
class Tunnel : public ::testing::Test {
 protected:
  struct Stream {
    Conn data;   // the gateway's side of the data connection, greeting already read
    Conn local;  // the local server's side
  };

  void SetUp() override {
    client.emplace(binaryPath("quillmoor-tunnel"),
                   std::vector<std::string>{"-gateway", gateway.address(), std::to_string(local.port())});
    auto probe = local.accept();
    ASSERT_TRUE(probe) << "no probe of the local server";
    auto accepted = gateway.accept();
    ASSERT_TRUE(accepted) << "no control connection";
    control = std::move(*accepted);
    ASSERT_EQ(control.readLine(), "REGISTER random\n");
    ASSERT_TRUE(control.send("SUCCESS name\n"));
    ASSERT_TRUE(client->waitStdout("Status\033[0m\n")) << client->out() << client->err();
    seen = client->out().size();
  }

  std::string localAddress() const { return "localhost:" + std::to_string(local.port()); }

  // Announces a stream and takes both of its connections, checking the greeting.
  std::optional<Stream> open(const std::string& id) {
    if (!control.send("OPEN " + id + "\n")) return std::nullopt;
    auto localConn = local.accept();
    auto dataConn = gateway.accept();
    if (!localConn || !dataConn) return std::nullopt;
    const auto greeting = dataConn->readLine();
    EXPECT_EQ(greeting, "DATA " + id + "\n");
    if (greeting != "DATA " + id + "\n") return std::nullopt;
    return Stream{std::move(*dataConn), std::move(*localConn)};
  }

  // Standard output printed since the last call.
  std::string newOutput() {
    const std::string& out = client->out();
    std::string fresh = out.substr(seen);
    seen = out.size();
    return fresh;
  }

  Listener gateway{"127.0.0.1", 512};
  Listener local{"127.0.0.1", 512};
  std::optional<Process> client;
  Conn control;
  std::size_t seen = 0;
};

TEST_F(Tunnel, ShowsTheStatusScreenOnceRegistered) {
  EXPECT_EQ(client->out(), "\033[36mConnecting to Quillmoor Tunnel Gateway at " + gateway.address() + "...\033[0m\n" +
                               quillmoor::statusScreenText("name", "localhost:8080", localAddress()));
  EXPECT_EQ(client->err(), "");
}

// Header lines and body that arrive behind the first line, in the same read, come first.
TEST_F(Tunnel, RelaysBothWaysByteForByteAndLaterRequestsWithoutRows) {
  auto s = open("s1");
  ASSERT_TRUE(s);
  const std::string request = "POST /echo?q=1 HTTP/1.1\r\nHost: name.localhost:8080\r\nContent-Length: 4096\r\n\r\n" +
                              binaryBody(4096);
  ASSERT_TRUE(s->data.send(request));
  EXPECT_EQ(s->local.readExactly(request.size()), request);
  ASSERT_TRUE(s->data.send("tail"));
  EXPECT_EQ(s->local.readExactly(4), "tail");

  const std::string response = "HTTP/1.1 200 OK\r\nContent-Length: 70000\r\n\r\n" + binaryBody(70000);
  ASSERT_TRUE(s->local.send(response));
  EXPECT_TRUE(s->data.readExactly(response.size()) == response);
  EXPECT_EQ(newOutput(), row("POST   ", ascii("/echo?q=1", 40), green, "200 OK"));

  const std::string second = "GET /second HTTP/1.1\r\n\r\n";
  ASSERT_TRUE(s->data.send(second));
  EXPECT_EQ(s->local.readExactly(second.size()), second);
  const std::string secondResponse = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n";
  ASSERT_TRUE(s->local.send(secondResponse));
  EXPECT_EQ(s->data.readExactly(secondResponse.size()), secondResponse);
  EXPECT_EQ(newOutput(), "");
}

TEST_F(Tunnel, PrintsOneRowPerStream) {
  struct Case {
    const char* name;
    std::string requestLine;
    std::string response;  // the status line, and maybe more
    std::string row;
  };
  const std::string ok = "HTTP/1.1 200 OK\r\n";
  const Case cases[] = {
      {"2xx is green", "GET /index.html HTTP/1.1\r\n", ok, row("GET    ", ascii("/index.html", 40), green, "200 OK")},
      {"3xx is yellow", "POST /form HTTP/1.1\r\n", "HTTP/1.1 302 Found\r\n",
       row("POST   ", ascii("/form", 40), yellow, "302 Found")},
      {"4xx is red", "GET /missing HTTP/1.1\r\n", "HTTP/1.1 404 Not Found\r\n",
       row("GET    ", ascii("/missing", 40), red, "404 Not Found")},
      {"5xx is red, bare line feeds", "GET /boom HTTP/1.0\n", "HTTP/1.0 503 Service Unavailable\n",
       row("GET    ", ascii("/boom", 40), red, "503 Service Unavailable")},
      {"1xx is white and only the first status line gets a row", "PUT /upload HTTP/1.1\r\n",
       "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 201 Created\r\nContent-Length: 0\r\n\r\n",
       row("PUT    ", ascii("/upload", 40), white, "100 Continue")},
      {"status line without a blank", "GET /odd HTTP/1.1\r\n", "HTTP/1.1\r\n",
       row("GET    ", ascii("/odd", 40), white, "---")},
      {"two blanks after the version", "GET /odd HTTP/1.1\r\n", "HTTP/1.1  200 OK\r\n",
       row("GET    ", ascii("/odd", 40), white, " 200 OK")},
      {"other first character is white", "GET /odd HTTP/1.1\r\n", "ICY 600 Whatever\r\n",
       row("GET    ", ascii("/odd", 40), white, "600 Whatever")},
      {"single field", "DELETE\r\n", ok, row("GET    ", ascii("/", 40), green, "200 OK")},
      {"empty request line", "\r\n", ok, row("GET    ", ascii("/", 40), green, "200 OK")},
      {"two blanks give an empty path", "GET  /a HTTP/1.1\r\n", ok, row("GET    ", blanks(40), green, "200 OK")},
      {"a tab separates nothing", "GET\t/a HTTP/1.1\r\n", ok,
       row("GET\t/a ", ascii("HTTP/1.1", 40), green, "200 OK")},
      {"white space around the line is trimmed for the row only", " \t GET /trim HTTP/1.1 \r\n", ok,
       row("GET    ", ascii("/trim", 40), green, "200 OK")},
      {"long method and path are not cut", "PROPPATCH /" + std::string(60, 'x') + " HTTP/1.1\r\n",
       "HTTP/1.1 207 Multi-Status\r\n", row("PROPPATCH", "/" + std::string(60, 'x'), green, "207 Multi-Status")},
      {"padding counts code points as shown", "GET /caf\xC3\xA9\xFF HTTP/1.1\r\n", ok,
       row("GET    ", "/caf\xC3\xA9\\xff" + blanks(31), green, "200 OK")},
      {"controls, raw bytes and overrides are shown escaped and padded as shown",
       "G\x7FT /a\033[2Jb\xE2\x80\xAE HTTP/1.1\r\n", "HTTP/1.1 200 \033[31mOK\xC2\x9B\x9B\r\n",
       row("G\\x7fT ", "/a\\x1b[2Jb\\u202e" + blanks(24), green, "200 \\x1b[31mOK\\x9b\\x9b")},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = open("row" + std::to_string(n++));
    ASSERT_TRUE(s);
    ASSERT_TRUE(s->data.send(c.requestLine));
    EXPECT_EQ(s->local.readExactly(c.requestLine.size()), c.requestLine);
    ASSERT_TRUE(s->local.send(c.response));
    EXPECT_EQ(s->data.readExactly(c.response.size()), c.response);
    // The row is written before the status line is forwarded, so it is there already.
    EXPECT_EQ(newOutput(), c.row);
  }
}

TEST_F(Tunnel, LongFirstLinesPassWholeAndOverlongOnesEndTheStream) {
  {
    auto s = open("long");
    ASSERT_TRUE(s);
    const std::string path = "/" + std::string(64 * 1024, 'p');
    const std::string request = "GET " + path + " HTTP/1.1\r\nHost: x\r\n\r\n";
    ASSERT_TRUE(s->data.send(request));
    EXPECT_TRUE(s->local.readExactly(request.size()) == request);
    const std::string status = "HTTP/1.1 200 " + std::string(64 * 1024, 's') + "\r\nX: y\r\n\r\n";
    // The row is larger than the pipe of standard output, so the gateway reads on its own.
    std::optional<std::string> relayed;
    std::thread gatewaySide([&data = s->data, &relayed, &status] { relayed = data.readExactly(status.size()); });
    EXPECT_TRUE(s->local.send(status));
    EXPECT_TRUE(client->waitStdout(row("GET    ", path, green, "200 " + std::string(64 * 1024, 's'))));
    gatewaySide.join();
    EXPECT_TRUE(relayed == status);
    newOutput();
  }
  // First lines are held whole up to 1 MiB, line feed included; one byte more ends the stream.
  constexpr std::size_t limit = 1024 * 1024;
  const std::string longPath = "/" + std::string(limit - 16, 'a');  // "GET ", " HTTP/1.1\r\n" fill the rest
  {
    SCOPED_TRACE("request line of exactly 1 MiB");
    auto s = open("at-limit");
    ASSERT_TRUE(s);
    const std::string line = "GET " + longPath + " HTTP/1.1\r\n";
    ASSERT_EQ(line.size(), limit);
    ASSERT_TRUE(s->data.send(line));
    EXPECT_TRUE(s->local.readExactly(line.size()) == line);
    ASSERT_TRUE(s->local.send("HTTP/1.1 200 OK\r\n"));
    EXPECT_TRUE(client->waitStdout(row("GET    ", longPath, green, "200 OK")));
    EXPECT_EQ(s->data.readLine(), "HTTP/1.1 200 OK\r\n");
    newOutput();
  }
  struct Case {
    const char* name;
    std::string requestLine;  // sent by the gateway
    std::string statusLine;   // sent by the local server once the request line arrived
  };
  const Case overlong[] = {
      {"request line one byte over", "GET " + longPath + "a HTTP/1.1\r\n", ""},
      {"request line over, no line feed yet", "GET " + longPath + std::string(64, 'a'), ""},
      {"status line one byte over", "GET / HTTP/1.1\r\n", "HTTP/1.1 200 " + std::string(limit - 14, 's') + "\r\n"},
  };
  for (const auto& c : overlong) {
    SCOPED_TRACE(c.name);
    auto s = open("overlong");
    ASSERT_TRUE(s);
    s->data.send(c.requestLine);  // may fail once the client gives up on it
    if (c.statusLine.empty()) {
      EXPECT_TRUE(s->data.waitClosed());
      EXPECT_EQ(s->local.readToEnd(), "");
    } else {
      EXPECT_TRUE(s->local.readExactly(c.requestLine.size()) == c.requestLine);
      s->local.send(c.statusLine);
      EXPECT_EQ(s->data.readToEnd(), "");
    }
  }
  EXPECT_EQ(newOutput().size(), 0u) << "no row for an overlong line";
}

TEST_F(Tunnel, EitherSideEndingBeforeItsFirstLineEndsTheStreamWithoutARow) {
  {
    SCOPED_TRACE("local server closes after its response");
    auto s = open("closes");
    ASSERT_TRUE(s);
    ASSERT_TRUE(s->data.send("GET / HTTP/1.1\r\n\r\n"));
    ASSERT_TRUE(s->local.readUntil("\r\n\r\n"));
    ASSERT_TRUE(s->local.send("HTTP/1.0 200 OK\r\n\r\nbody until close"));
    s->local.close();
    EXPECT_EQ(s->data.readToEnd(), "HTTP/1.0 200 OK\r\n\r\nbody until close");
    EXPECT_EQ(newOutput(), row("GET    ", ascii("/", 40), green, "200 OK"));
  }
  {
    SCOPED_TRACE("local server closes before a status line");
    auto s = open("early");
    ASSERT_TRUE(s);
    ASSERT_TRUE(s->data.send("GET / HTTP/1.1\r\n\r\n"));
    ASSERT_TRUE(s->local.readUntil("\r\n\r\n"));
    ASSERT_TRUE(s->local.send("HTTP/1.1 200"));  // no line feed yet
    s->local.close();
    EXPECT_EQ(s->data.readToEnd(), "");
  }
  {
    SCOPED_TRACE("gateway closes before a request line");
    auto s = open("nothing");
    ASSERT_TRUE(s);
    ASSERT_TRUE(s->data.send("GET / HT"));
    s->data.close();
    EXPECT_EQ(s->local.readToEnd(), "");
  }
  EXPECT_EQ(newOutput(), "");
}

// The gateway ends its sending side with the request; the response must still arrive whole.
TEST_F(Tunnel, HalfClosedRequestStillGetsTheWholeResponse) {
  auto s = open("half");
  ASSERT_TRUE(s);
  const std::string request = "POST /upload HTTP/1.1\r\nContent-Length: 3\r\n\r\nabc";
  ASSERT_TRUE(s->data.send(request));
  s->data.shutdownWrite();
  EXPECT_EQ(s->local.readToEnd(), request) << "the local server must see the end of the request";

  const std::string body = binaryBody(1024 * 1024);
  const std::string response = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  std::thread slowServer([&local = s->local, &response] {
    for (std::size_t at = 0; at < response.size(); at += 64 * 1024) {
      if (!local.send(std::string_view(response).substr(at, 64 * 1024))) return;
      std::this_thread::sleep_for(10ms);
    }
    local.close();
  });
  const auto received = s->data.readToEnd(10s);
  slowServer.join();
  ASSERT_TRUE(received);
  EXPECT_EQ(received->size(), response.size());
  EXPECT_TRUE(*received == response);
}

// The gateway aborts a stream with a reset. Once the request has ended in order, the client
// still watches the data connection, so a local server that never answers cannot keep the
// stream alive.
TEST_F(Tunnel, ResetAfterAHalfClosedRequestEndsTheStreamAtOnce) {
  ASSERT_TRUE(eventually([&] { return openDescriptors(client->pid()) > 0; }));
  const int before = openDescriptors(client->pid());
  struct Case {
    const char* name;
    std::string response;  // what the local server sends before it goes silent
  };
  const Case cases[] = {{"local server silent before its status line", ""},
                        {"local server silent mid-response", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\npart"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = open("wedged");
    ASSERT_TRUE(s);
    const std::string request = "GET /slow HTTP/1.1\r\n\r\n";
    ASSERT_TRUE(s->data.send(request));
    s->data.shutdownWrite();
    EXPECT_EQ(s->local.readToEnd(), request) << "the end of the request was not passed on";
    if (!c.response.empty()) {
      ASSERT_TRUE(s->local.send(c.response));
      EXPECT_EQ(s->data.readExactly(c.response.size()), c.response);
    }
    EXPECT_EQ(openDescriptors(client->pid()), before + 2);
    s->data.resetClose();
    EXPECT_TRUE(eventually([&] { return openDescriptors(client->pid()) == before; }, 1000ms))
        << "the stream outlived the gateway's reset";
    EXPECT_TRUE(eventually([&] { return !s->local.send("x"); }, 1000ms)) << "the local connection is still open";
  }
  EXPECT_EQ(newOutput(), row("GET    ", ascii("/slow", 40), green, "200 OK"));
}

// A reset that comes after bytes of the body have moved is an error, not an end of the
// request: the stream ends at once, and a response that follows gets no row.
TEST_F(Tunnel, ResetMidBodyEndsTheStreamWithoutARow) {
  ASSERT_TRUE(eventually([&] { return openDescriptors(client->pid()) > 0; }));
  const int before = openDescriptors(client->pid());
  auto s = open("mid-body");
  ASSERT_TRUE(s);
  const std::string head = "POST /upload HTTP/1.1\r\nContent-Length: 1000000\r\n\r\n";
  ASSERT_TRUE(s->data.send(head));
  ASSERT_EQ(s->local.readExactly(head.size()), head);
  const std::string part = binaryBody(200000);
  ASSERT_TRUE(s->data.send(part));
  ASSERT_TRUE(s->local.readExactly(part.size()) == part);
  s->data.resetClose();
  EXPECT_TRUE(eventually([&] { return openDescriptors(client->pid()) == before; }, 1000ms))
      << "the stream outlived the reset";
  EXPECT_TRUE(eventually([&] { return !s->local.send("HTTP/1.1 200 OK\r\n\r\n"); }, 1000ms))
      << "the local connection is still open";
  EXPECT_EQ(newOutput(), "");
}

// A kept-alive stream that has moved bodies both ways and gone quiet holds its two
// connections and nothing else (no pipe, whichever way the bytes were copied).
TEST_F(Tunnel, IdleKeptAliveStreamsHoldOnlyTheirTwoConnections) {
  ASSERT_TRUE(eventually([&] { return openDescriptors(client->pid()) > 0; }));
  const int before = openDescriptors(client->pid());
  std::vector<Stream> streams;
  for (int i = 0; i < 3; ++i) {
    auto s = open("kept-" + std::to_string(i));
    ASSERT_TRUE(s);
    const std::string head = "POST /upload HTTP/1.1\r\nContent-Length: 200000\r\n\r\n";
    const std::string upload = binaryBody(200000);
    ASSERT_TRUE(s->data.send(head));
    ASSERT_EQ(s->local.readExactly(head.size()), head);
    ASSERT_TRUE(s->data.send(upload));
    ASSERT_TRUE(s->local.readExactly(upload.size()) == upload);
    const std::string status = "HTTP/1.1 200 OK\r\nContent-Length: 200000\r\n\r\n";
    const std::string download = binaryBody(200000);
    ASSERT_TRUE(s->local.send(status));
    ASSERT_EQ(s->data.readExactly(status.size()), status);
    ASSERT_TRUE(s->local.send(download));
    ASSERT_TRUE(s->data.readExactly(download.size()) == download);
    streams.push_back(std::move(*s));
    EXPECT_TRUE(eventually([&] { return openDescriptors(client->pid()) == before + 2 * (i + 1); }, 1000ms))
        << "idle streams: " << i + 1 << ", descriptors: " << openDescriptors(client->pid()) - before;
  }
  // Each is still a working stream.
  ASSERT_TRUE(streams[1].data.send("GET /again HTTP/1.1\r\n\r\n"));
  EXPECT_TRUE(streams[1].local.readUntil("\r\n\r\n"));
}

// When a stream ends, the data connection is closed first and the local one second.
TEST_F(Tunnel, TeardownClosesTheDataConnectionBeforeTheLocalOne) {
  auto s = open("order");
  ASSERT_TRUE(s);
  ASSERT_TRUE(s->data.send("GET / HTTP/1.1\r\n\r\n"));
  ASSERT_TRUE(s->local.readUntil("\r\n\r\n"));
  ASSERT_TRUE(s->local.send("HTTP/1.1 204 No Content\r\n\r\n"));
  ASSERT_TRUE(s->data.readUntil("\r\n\r\n"));

  EndOrder ends(s->data, s->local);
  // Held still, the client cannot act on the end of the response before the record is clean.
  client->kill(SIGSTOP);
  int status = 0;
  ASSERT_EQ(::waitpid(client->pid(), &status, WUNTRACED), client->pid());
  ASSERT_TRUE(WIFSTOPPED(status));
  // On one CPU, the client's two closes queue their ends on that CPU's loopback queue in the
  // order it made them. Moved to another CPU between them, the second end can be delivered
  // first while the first waits for a busy CPU: the order seen would not be the order made.
  cpu_set_t allowed;
  ASSERT_EQ(::sched_getaffinity(0, sizeof allowed, &allowed), 0);
  int cpu = 0;
  while (!CPU_ISSET(cpu, &allowed)) ++cpu;
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(cpu, &one);
  ASSERT_EQ(::sched_setaffinity(client->pid(), sizeof one, &one), 0);
  s->local.shutdownWrite();  // the response is over, which ends the stream
  ends.forgetSoFar();
  client->kill(SIGCONT);
  EXPECT_EQ(ends.order(), (std::vector<std::string>{"data", "local"}));
}

// The row is printed before the status line goes to the gateway: while standard output
// is full, the status line waits.
TEST_F(Tunnel, RowIsPrintedBeforeTheStatusLineIsForwarded) {
  auto s = open("row-first");
  ASSERT_TRUE(s);
  newOutput();
  ASSERT_TRUE(client->setStdoutPipeSize(4096));
  const std::string path = "/" + std::string(16 * 1024, 'r');  // a row larger than the pipe
  ASSERT_TRUE(s->data.send("GET " + path + " HTTP/1.1\r\n\r\n"));
  ASSERT_TRUE(s->local.readUntil("\r\n\r\n"));
  ASSERT_TRUE(s->local.send("HTTP/1.1 200 OK\r\n\r\n"));
  EXPECT_EQ(s->data.readLine(300ms), std::nullopt) << "the status line went out before the row";
  EXPECT_TRUE(client->waitStdout(row("GET    ", path, green, "200 OK")));
  EXPECT_EQ(s->data.readLine(), "HTTP/1.1 200 OK\r\n");
}

// A gateway that drops the data connection while the response streams ends that stream only:
// the write towards it fails as an error, never as a signal to the process.
TEST_F(Tunnel, GatewayClosingMidResponseEndsOnlyThatStream) {
  auto s = open("dropped");
  ASSERT_TRUE(s);
  ASSERT_TRUE(s->data.send("GET /big HTTP/1.1\r\n\r\n"));
  ASSERT_TRUE(s->local.readUntil("\r\n\r\n"));
  ASSERT_TRUE(s->local.send("HTTP/1.1 200 OK\r\n\r\n"));
  ASSERT_TRUE(s->data.readUntil("\r\n\r\n"));
  s->data.close();

  const std::string piece(64 * 1024, 'z');
  EXPECT_TRUE(eventually([&] { return !s->local.send(piece); })) << "the local connection was never closed";
  ASSERT_EQ(client->waitExit(200ms), std::nullopt) << "the client ended";

  auto next = open("after");
  ASSERT_TRUE(next);
  ASSERT_TRUE(next->data.send("GET /next HTTP/1.1\r\n\r\n"));
  ASSERT_TRUE(next->local.readUntil("\r\n\r\n"));
  ASSERT_TRUE(next->local.send("HTTP/1.1 200 OK\r\n\r\n"));
  EXPECT_EQ(next->data.readUntil("\r\n\r\n"), "HTTP/1.1 200 OK\r\n\r\n");
}

TEST_F(Tunnel, WithoutALocalServerAStreamIsLoggedAndGetsNoDataConnection) {
  const int port = local.port();
  local.close();
  ASSERT_TRUE(control.send("OPEN gone\n"));
  const std::regex line("\\d{4}/\\d{2}/\\d{2} \\d{2}:\\d{2}:\\d{2} Failed to connect to local server localhost:" +
                        std::to_string(port) + ": dial tcp 127\\.0\\.0\\.1:" + std::to_string(port) +
                        ": connect: connection refused\n");
  EXPECT_TRUE(eventually([&] { return std::regex_match(client->err(), line); })) << client->err();
  EXPECT_FALSE(gateway.accept(300ms));
}

TEST_F(Tunnel, WithoutADataConnectionTheLocalConnectionIsClosedEmpty) {
  const int port = gateway.port();
  gateway.close();  // the control connection stays up
  ASSERT_TRUE(control.send("OPEN refused\n"));
  auto localConn = local.accept();
  ASSERT_TRUE(localConn);
  EXPECT_EQ(localConn->readToEnd(), "");
  const std::regex line("\\d{4}/\\d{2}/\\d{2} \\d{2}:\\d{2}:\\d{2} Failed to connect to gateway data socket: "
                        "dial tcp 127\\.0\\.0\\.1:" + std::to_string(port) + ": connect: connection refused\n");
  EXPECT_TRUE(eventually([&] { return std::regex_match(client->err(), line); })) << client->err();
}

TEST_F(Tunnel, ControlLoopStartsAStreamPerNoticeAndIgnoresOtherLines) {
  ASSERT_TRUE(control.send("OPEN a\n  OPEN b \r\nOPEN\nOPEN \nopen c\nOpen d\nPING\n\nOPEN  e\nOPEN x y\n"));
  std::multiset<std::string> greetings;
  std::vector<Conn> conns;
  for (int i = 0; i < 4; ++i) {
    auto dataConn = gateway.accept();
    ASSERT_TRUE(dataConn);
    greetings.insert(dataConn->readLine().value_or("none"));
    conns.push_back(std::move(*dataConn));
  }
  EXPECT_EQ(greetings, (std::multiset<std::string>{"DATA a\n", "DATA b\n", "DATA  e\n", "DATA x y\n"}));
  EXPECT_FALSE(gateway.accept(300ms));
}

TEST_F(Tunnel, ServesABurstOf200Streams) {
  constexpr int count = 200;
  std::string notices;
  for (int i = 0; i < count; ++i) notices += "OPEN b" + std::to_string(i) + "\n";
  ASSERT_TRUE(control.send(notices));  // fits one read of the control connection

  std::vector<Conn> locals, datas;
  for (int i = 0; i < count; ++i) {
    auto conn = local.accept();
    ASSERT_TRUE(conn) << "local connection " << i;
    locals.push_back(std::move(*conn));
  }
  std::set<std::string> ids;
  for (int i = 0; i < count; ++i) {
    auto conn = gateway.accept();
    ASSERT_TRUE(conn) << "data connection " << i;
    const auto greeting = conn->readLine();
    ASSERT_TRUE(greeting && greeting->starts_with("DATA b"));
    ids.insert(greeting->substr(5, greeting->size() - 6));
    ASSERT_TRUE(conn->send("GET /" + greeting->substr(5, greeting->size() - 6) + " HTTP/1.1\r\n\r\n"));
    datas.push_back(std::move(*conn));
  }
  EXPECT_EQ(ids.size(), static_cast<std::size_t>(count));

  for (auto& conn : locals) {
    const auto requestLine = conn.readLine();
    ASSERT_TRUE(requestLine && conn.readLine() == "\r\n");
    const std::string id = requestLine->substr(5, requestLine->find(' ', 4) - 5);
    ASSERT_TRUE(conn.send("HTTP/1.1 200 OK\r\n\r\nbody of " + id));
    conn.close();
  }
  int answered = 0;
  for (auto& conn : datas) answered += conn.readToEnd().value_or("").starts_with("HTTP/1.1 200 OK\r\n\r\nbody of b");
  EXPECT_EQ(answered, count);

  // Each row was written before its status line went out, so all of them are there now.
  const std::string rows = newOutput();
  EXPECT_EQ(std::count(rows.begin(), rows.end(), '\n'), count);
  for (int i = 0; i < count; ++i) {
    const std::string path = "/b" + std::to_string(i);
    EXPECT_NE(rows.find(row("GET    ", ascii(path, 40), green, "200 OK")), std::string::npos) << path;
  }
}

TEST_F(Tunnel, ControlConnectionEndingEndsTheRunWhileStreamsRelay) {
  auto s = open("busy");
  ASSERT_TRUE(s);
  ASSERT_TRUE(s->data.send("GET /stream HTTP/1.1\r\n\r\n"));
  ASSERT_TRUE(s->local.readUntil("\r\n\r\n"));
  ASSERT_TRUE(s->local.send("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"));
  ASSERT_TRUE(s->data.readUntil("\r\n\r\n"));

  control.close();
  EXPECT_EQ(client->waitExit(), 0);
  const std::regex line("\\d{4}/\\d{2}/\\d{2} \\d{2}:\\d{2}:\\d{2} \033\\[31mDisconnected from gateway: EOF\033\\[0m\n");
  EXPECT_TRUE(std::regex_match(client->err(), line)) << client->err();
  EXPECT_TRUE(s->data.waitClosed());
  EXPECT_TRUE(s->local.waitClosed());
}

TEST_F(Tunnel, ControlConnectionResetIsReportedWithTheReadError) {
  const std::string connection = "127.0.0.1:" + std::to_string(peerPort(control)) +
                                 "->127.0.0.1:" + std::to_string(gateway.port());
  control.resetClose();
  EXPECT_EQ(client->waitExit(), 0);
  EXPECT_NE(client->err().find("\033[31mDisconnected from gateway: read tcp " + connection +
                               ": read: connection reset by peer\033[0m\n"),
            std::string::npos)
      << client->err();
}

// Every way a stream can end gives its descriptors back.
TEST_F(Tunnel, StreamsOfEveryEndingReleaseTheirDescriptors) {
  ASSERT_TRUE(eventually([&] { return openDescriptors(client->pid()) > 0; }));
  const int before = openDescriptors(client->pid());
  {
    auto s = open("completed");
    ASSERT_TRUE(s);
    ASSERT_TRUE(s->data.send("GET / HTTP/1.1\r\n\r\n"));
    ASSERT_TRUE(s->local.readUntil("\r\n\r\n"));
    ASSERT_TRUE(s->local.send("HTTP/1.1 204 No Content\r\n\r\n"));
    ASSERT_TRUE(s->data.readUntil("\r\n\r\n"));
    s->local.shutdownWrite();
    EXPECT_TRUE(s->data.waitClosed());
  }
  {
    auto s = open("local-closes-early");
    ASSERT_TRUE(s);
    ASSERT_TRUE(s->data.send("GET / HTTP/1.1\r\n\r\n"));
    s->local.close();
    EXPECT_TRUE(s->data.waitClosed());
  }
  {
    auto s = open("gateway-resets");
    ASSERT_TRUE(s);
    ASSERT_TRUE(s->data.send("GET / HTTP/1.1\r\n\r\n"));
    ASSERT_TRUE(s->local.readUntil("\r\n\r\n"));
    ASSERT_TRUE(s->local.send("HTTP/1.1 200 OK\r\n\r\npart"));
    ASSERT_TRUE(s->data.readUntil("part"));
    s->data.resetClose();
    EXPECT_TRUE(s->local.waitClosed());
  }
  {
    // A broken request ends the stream at once, even before the local server has answered.
    auto s = open("gateway-resets-before-the-status-line");
    ASSERT_TRUE(s);
    ASSERT_TRUE(s->data.send("POST / HTTP/1.1\r\nContent-Length: 100\r\n\r\nsome"));
    ASSERT_TRUE(s->local.readUntil("some"));
    s->data.resetClose();
    EXPECT_TRUE(s->local.waitClosed());
  }
  {
    auto s = open("local-resets");
    ASSERT_TRUE(s);
    ASSERT_TRUE(s->data.send("GET / HTTP/1.1\r\n\r\n"));
    ASSERT_TRUE(s->local.readUntil("\r\n\r\n"));
    ASSERT_TRUE(s->local.send("HTTP/1.1 200 OK\r\n\r\npart"));
    ASSERT_TRUE(s->data.readUntil("part"));
    s->local.resetClose();
    EXPECT_TRUE(s->data.waitClosed());
  }
  {
    auto s = open("gateway-half-closes");
    ASSERT_TRUE(s);
    ASSERT_TRUE(s->data.send("GET / HTTP/1.1\r\n\r\n"));
    s->data.shutdownWrite();
    ASSERT_TRUE(s->local.readToEnd());
    ASSERT_TRUE(s->local.send("HTTP/1.1 200 OK\r\n\r\n"));
    s->local.close();
    EXPECT_TRUE(s->data.waitClosed());
  }
  {
    const int port = local.port();
    local.close();
    ASSERT_TRUE(control.send("OPEN no-local-server\n"));
    ASSERT_TRUE(client->waitStderr("local server localhost:" + std::to_string(port)));
  }
  EXPECT_TRUE(eventually([&] { return openDescriptors(client->pid()) == before; }))
      << "before " << before << ", now " << openDescriptors(client->pid());
}

}  // namespace
