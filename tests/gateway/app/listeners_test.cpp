#include "gateway/app/listeners.hpp"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <set>
#include <string>

#include "gateway/observe/counters.hpp"
#include "gateway/transport/proxy_protocol.hpp"
#include "tests/support/run_until.hpp"
#include "tests/support/support.hpp"

namespace {

using quillmoor::gateway::writePortsFile;

std::set<std::string> namesIn(const std::string& directory) {
  std::set<std::string> names;
  if (DIR* dir = ::opendir(directory.c_str())) {
    while (const dirent* entry = ::readdir(dir))
      if (std::string(entry->d_name) != "." && std::string(entry->d_name) != "..") names.insert(entry->d_name);
    ::closedir(dir);
  }
  return names;
}

// In a directory others can write to, links planted where the file or its temporary copy
// would go must not let the gateway overwrite what they point to: the temporary name is
// new and unguessable, and the rename replaces a link at the path itself, not its target.
TEST(PortsFile, IsWrittenWholeAndNeverThroughAPlantedLink) {
  testing_support::TempDir dir;
  const std::string victim = dir.file("victim");
  std::ofstream(victim) << "precious\n";
  const std::string path = dir.file("ports");
  // Where a temporary name made from the process id would be, and the path itself.
  for (const std::string& planted : {path + "." + std::to_string(::getpid()) + ".tmp", path})
    ASSERT_EQ(::symlink(victim.c_str(), planted.c_str()), 0) << planted;

  EXPECT_EQ(writePortsFile(path, "control=1\nhttp=2\n"), "");
  EXPECT_EQ(testing_support::readFile(victim), "precious\n");
  struct stat status {};
  ASSERT_EQ(::lstat(path.c_str(), &status), 0);
  EXPECT_TRUE(S_ISREG(status.st_mode)) << "the link at the path is replaced by the file";
  EXPECT_EQ(testing_support::readFile(path), "control=1\nhttp=2\n");
  // Written again over the first: the same whole file, and no temporary left behind.
  EXPECT_EQ(writePortsFile(path, "control=3\n"), "");
  EXPECT_EQ(testing_support::readFile(path), "control=3\n");
  EXPECT_EQ(namesIn(dir.file("")), (std::set<std::string>{"ports", "ports." + std::to_string(::getpid()) + ".tmp", "victim"}));
}

using namespace quillmoor;
using namespace quillmoor::gateway;
using namespace std::chrono_literals;
using testing_support::runUntil;

// A listener's way in for connections another node passes on: from a trusted peer a PROXY
// header may come first and then names who is connecting; without one, or from anyone
// else, the connection is served as it came, not a byte taken from it.

struct Served {
  std::string peer;
  std::string address;
  std::string bytes;  // what the handler could still read
};

// One listener on loopback whose handler records who it was told the connection is from.
class NodeHeadersTest : public ::testing::Test {
 protected:
  void listen(bool trusted) {
    ListenerRow row{"the public HTTP port", "public HTTP", "http", 0,
                    [this](Arrival arrival) -> asio::awaitable<void> {
                      Served served{arrival.peer, arrival.address, {}};
                      co_await asio::async_read(arrival.socket, asio::dynamic_buffer(served.bytes), nothrow);
                      served_ = std::move(served);
                    },
                    0ms, [](const std::string&) { return std::vector<std::string>{}; }};
    listeners_.add(std::move(row), {[trusted](const asio::ip::address&) { return trusted; }, 300ms});
    ASSERT_EQ(listeners_.open(asio::ip::make_address("127.0.0.1")), "");
    listeners_.start();
  }

  // Connects, sends the bytes after `pause`, ends its side; what the handler was given, or
  // nothing when the connection was refused.
  std::optional<Served> send(const std::string& bytes, std::chrono::milliseconds pause = 0ms) {
    tcp::socket peer(io_);
    peer.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), listeners_.boundPort("http")));
    sentFrom_ = endpointText(peer.local_endpoint());
    served_.reset();
    const auto refusals = counters_.refusals(Refusal::proxyHeader);
    asio::steady_timer timer(io_, pause);
    timer.async_wait([&](asio::error_code) {
      asio::write(peer, asio::buffer(bytes));
      peer.shutdown(tcp::socket::shutdown_send);
    });
    runUntil(io_, [&] { return served_.has_value() || counters_.refusals(Refusal::proxyHeader) > refusals; }, 3000ms);
    return served_;
  }

  asio::io_context io_;
  Counters counters_;
  Listeners listeners_{io_, counters_};
  std::optional<Served> served_;
  std::string sentFrom_;
};

const std::string request = "GET / HTTP/1.1\r\nHost: app.localhost\r\n\r\n";
const std::string visitorHeader = formatProxyV2(tcp::endpoint(asio::ip::make_address("198.51.100.9"), 40000),
                                                tcp::endpoint(asio::ip::make_address("127.0.0.1"), 8080));

TEST_F(NodeHeadersTest, FromATrustedPeerTheHeaderNamesTheVisitorAndIsTakenOff) {
  listen(true);
  const auto served = send(visitorHeader + request);
  ASSERT_TRUE(served);
  EXPECT_EQ(served->peer, "198.51.100.9:40000");
  EXPECT_EQ(served->address, "198.51.100.9");
  EXPECT_EQ(served->bytes, request);
}

// A trusted peer need not send a header: a visitor on this machine, a plain request (even
// one after a blank line), a TLS handshake, or one that is slower than the limit all go on
// untouched.
TEST_F(NodeHeadersTest, FromATrustedPeerWithoutAHeaderEveryByteStays) {
  listen(true);
  const std::string clientHello("\x16\x03\x01\x00\x05hello", 10);
  for (const auto& [bytes, pause] : {std::pair{request, 0ms}, std::pair{clientHello, 0ms},
                                     std::pair{"\r\n" + request, 0ms}, std::pair{request, 500ms}}) {
    const auto served = send(bytes, pause);
    ASSERT_TRUE(served);
    EXPECT_EQ(served->peer, sentFrom_);
    EXPECT_EQ(served->bytes, bytes);
  }
}

TEST_F(NodeHeadersTest, FromAnyOtherPeerTheHeaderIsNoHeader) {
  listen(false);
  const auto served = send(visitorHeader + request);
  ASSERT_TRUE(served);
  EXPECT_EQ(served->peer, sentFrom_);
  EXPECT_EQ(served->bytes, visitorHeader + request);
}

TEST_F(NodeHeadersTest, ABrokenHeaderFromATrustedPeerIsRefused) {
  listen(true);
  std::string broken = visitorHeader;
  broken[12] = 0x31;  // version 3
  EXPECT_FALSE(send(broken + request));
  EXPECT_EQ(counters_.refusals(Refusal::proxyHeader), 1u);
}

}  // namespace
