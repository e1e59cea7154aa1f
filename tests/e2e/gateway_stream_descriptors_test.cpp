// The gateway binary with streams that hold every descriptor they can: a visitor that never
// reads a large answer keeps its socket, its data connection and a pipe full of bytes. Such
// streams to one tunnel must leave honest visitors of other tunnels and new registrations
// their descriptors, and a tunnel serves at most its limit of streams at once.
#include <sys/socket.h>

#include <atomic>
#include <mutex>
#include <regex>
#include <thread>

#include "tests/e2e/gateway_fixture.hpp"

namespace {

using namespace gateway_testing;

// A tunnel's client that takes every stream and answers it with more bytes than the
// visitor's connection can hold, keeping the data connection open.
class GreedyClient {
 public:
  GreedyClient(const GatewayProcess& gateway, const std::string& name) : controlPort_(gateway.controlPort) {
    auto control = registeredControl(gateway, name);
    if (!control) return;
    control_ = std::move(*control);
    thread_ = std::thread([this] { run(); });
  }
  ~GreedyClient() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  bool registered() const { return control_.valid(); }
  int paired() const { return paired_; }
  // Ends the oldest data connection it holds, as a client whose local server finished.
  void endOne() {
    std::lock_guard lock(mutex_);
    if (!data_.empty()) data_.erase(data_.begin());
  }

 private:
  void run() {
    const std::string body(256 * 1024, 'x');
    const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 100000000\r\n\r\n";
    while (!stop_) {
      const auto line = control_.readLine(100ms);
      std::smatch match;
      if (!line || !std::regex_match(*line, match, std::regex("OPEN ([0-9a-f]{32})\n"))) continue;
      auto data = connectTo("127.0.0.1", controlPort_, 2000ms);
      if (!data || !data->send("DATA " + std::string(match[1]) + "\n") || !data->send(head)) continue;
      // As much as goes without waiting: the rest of the answer would wait for a reader.
      for (int i = 0; i < 8; ++i)
        if (::send(data->fd(), body.data(), body.size(), MSG_DONTWAIT | MSG_NOSIGNAL) <= 0) break;
      ++paired_;
      std::lock_guard lock(mutex_);
      data_.push_back(std::move(*data));
    }
  }

  int controlPort_;
  Conn control_;
  std::atomic<bool> stop_{false};
  std::atomic<int> paired_{0};
  std::mutex mutex_;
  std::vector<Conn> data_;
  std::thread thread_;
};

// Under a descriptor limit of 512, visitors from four addresses open 600 streams to one
// tunnel and never read its answers; meanwhile visitors of another tunnel and a new
// registration must get through.
TEST(StreamDescriptors, StreamsThatHoldEveryDescriptorLeaveRoomForOtherTunnelsAndRegistrations) {
  constexpr int descriptorLimit = 512;
  constexpr int perAddress = 150;
  GatewayProcess gateway({}, descriptorLimit);
  ASSERT_TRUE(gateway.started()) << gateway.log();
  auto control = registeredControl(gateway, "app");
  ASSERT_TRUE(control);
  GreedyClient greedy(gateway, "flood");
  ASSERT_TRUE(greedy.registered());
  const int idle = openDescriptors(gateway.process().pid());

  std::vector<Conn> attack;
  const std::string flood = getRequest("flood.localhost", "/big");
  for (int address = 2; address <= 5; ++address)
    for (int i = 0; i < perAddress; ++i)
      if (auto conn = connectFrom("127.0.0." + std::to_string(address), "127.0.0.1", gateway.httpPort, 2000ms)) {
        conn->send(flood);
        attack.push_back(std::move(*conn));
      }
  // The streams the gateway takes are paired and fill up; the rest are answered or closed.
  std::this_thread::sleep_for(1500ms);
  const int descriptorsUnderAttack = openDescriptors(gateway.process().pid());

  const HonestTraffic honest = tryHonestTraffic(gateway, *control);

  std::printf("[ attack   ] %zu never-read streams to one tunnel from 4 addresses, descriptor limit %d: "
              "%d paired, gateway held %d descriptors (%d idle); %d of %d honest requests to another tunnel served\n",
              attack.size(), descriptorLimit, greedy.paired(), descriptorsUnderAttack, idle, honest.served, honest.tried);
  EXPECT_EQ(honest.served, honest.tried) << gateway.log();
  EXPECT_TRUE(honest.registered) << "a registration got through";
  // On top of what the gateway holds idle (listeners, the event loop, the tunnels), a few
  // data connections may be between their greeting and their stream.
  EXPECT_LE(descriptorsUnderAttack, idle + descriptorLimit / 2 + 4) << "streams keep to the visitors' half";
  EXPECT_FALSE(gateway.process().waitExit(0ms)) << gateway.log();
}

// Past --max-streams-per-tunnel a tunnel's visitor gets 503 with the gateway's page, and a
// stream that ends gives its place back.
TEST(StreamDescriptors, ATunnelServesAtMostItsLimitOfStreams) {
  GatewayProcess gateway({"--max-streams-per-tunnel", "3"});
  ASSERT_TRUE(gateway.started()) << gateway.log();
  GreedyClient greedy(gateway, "busy");
  ASSERT_TRUE(greedy.registered());
  const std::string request = getRequest("busy.localhost", "/big");
  std::vector<Conn> visitors;
  for (int i = 0; i < 3; ++i) {
    auto conn = connectTo("127.0.0.1", gateway.httpPort);
    ASSERT_TRUE(conn);
    conn->send(request);
    visitors.push_back(std::move(*conn));
  }
  ASSERT_TRUE(eventually([&] { return greedy.paired() == 3; })) << gateway.log();

  const auto refused = publicRequest(gateway.httpPort, request, 3000ms);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 503);
  EXPECT_NE(refused->body.find("its limit of 3 streams"), std::string::npos) << refused->body;
  EXPECT_EQ(greedy.paired(), 3) << "the client never heard of the refused one";

  // One stream ends on the client's side; its place is free again.
  greedy.endOne();
  visitors.front().close();
  EXPECT_TRUE(eventually([&] {
    auto conn = connectTo("127.0.0.1", gateway.httpPort);
    if (!conn || !conn->send(request)) return false;
    const auto head = conn->readUntil("\r\n\r\n", 2000ms);
    if (head && head->starts_with("HTTP/1.1 200")) {
      visitors.push_back(std::move(*conn));
      return true;
    }
    return false;
  })) << gateway.log();
  EXPECT_NE(gateway.log().find("refused with 503"), std::string::npos) << gateway.log();
}

}  // namespace
