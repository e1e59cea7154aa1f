#pragma once
// The registry's contract as a test fixture over a registry factory, with stand-ins for the
// tasks that listen to it. Listeners hear of changes on the io_context, so the tests run it.
#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <ostream>
#include <string>

#include <asio/io_context.hpp>
#include <gtest/gtest.h>

#include "gateway/registry/registry.hpp"
#include "tests/support/run_until.hpp"

namespace registry_contract {

using namespace quillmoor::gateway;
using namespace std::chrono_literals;
using Opening = Registry::Opening;
using NameRefusal = Registry::NameRefusal;

// A registry on a node of the given id; registries made for two nodes by one implementation
// share their store, where it has one.
struct Implementation {
  const char* name;
  std::function<std::unique_ptr<Registry>(const asio::any_io_executor&, RegistryLimits)> make;
  bool shared = false;  // several nodes share one store
  // Before each test: an empty store (and a reason to skip when there can be none).
  std::function<std::string(asio::io_context&)> clear = [](asio::io_context&) { return std::string{}; };
  // Whether a started registry is ready for its verbs.
  std::function<bool(Registry&)> ready = [](Registry&) { return true; };
};
inline void PrintTo(const Implementation& implementation, std::ostream* out) { *out << implementation.name; }

// Stands in for a control task: keeps the notices it is given, up to its queue's size.
struct FakeControl final : TunnelListener {
  explicit FakeControl(std::size_t queue) : maxNotices(queue) {}
  bool streamOpened(const std::string& streamId) override {
    if (released) ADD_FAILURE() << "a notice for " << streamId << " reached a listener whose name was released";
    if (notices.size() >= maxNotices) return false;
    notices.push_back(streamId);
    return true;
  }
  void authorizationDecided() override {
    if (released) ADD_FAILURE() << "a decision reached a listener whose name was released";
    ++decisions;
  }
  void nameLost() override {
    if (released) ADD_FAILURE() << "a lost name's notice reached a listener whose name was released";
    ++lost;
  }
  std::size_t maxNotices;
  std::deque<std::string> notices;
  int decisions = 0;
  int lost = 0;
  bool released = false;  // the task has let go of its name, and may be gone
};

// Stands in for a waiting public request; it must hear at most once, and never after it left.
struct FakeRequest final : StreamListener {
  void tunnelGone() override { heard(gone); }
  void turnedAway() override { heard(refused); }
  void heard(int& what) {
    if (left) ADD_FAILURE() << "a stream's listener heard after it stopped waiting";
    ++what;
    EXPECT_EQ(gone + refused, 1) << "a stream's listener hears once";
  }
  bool told() const { return gone + refused > 0; }
  int gone = 0;
  int refused = 0;
  bool left = false;  // the request has stopped waiting, and may be gone
};

// Each test owns its io_context and its registry, made by the implementation's factory; the
// stand-ins belong to the test and report any word that reaches them after they let go.
class RegistryContract : public ::testing::TestWithParam<Implementation> {
 protected:
  // A held name and the control task behind it.
  struct Held {
    Held() = default;
    Held(Held&&) = default;
    ~Held() { release(); }
    // On the destructor's way out: the name goes from this node at once.
    void release() {
      name.drop();
      if (control) control->released = true;
    }
    std::unique_ptr<FakeControl> control;
    TunnelName name;
  };

  std::unique_ptr<Registry> make(RegistryLimits limits, const NodeIdentity& node = nodeA) {
    auto made = GetParam().make(io.get_executor(), limits);
    made->start(node);
    EXPECT_TRUE(until([&] { return GetParam().ready(*made); })) << "the registry did not get ready";
    return made;
  }
  template <class T>
  T await(asio::awaitable<T> task) {
    return testing_support::runAwaitable(io, std::move(task));
  }
  Held reserve(Registry& on, const std::string& requested, std::size_t queue = 4) {
    Held held;
    held.control = std::make_unique<FakeControl>(queue);
    auto reservation = await(on.reserve(requested, "127.0.0.1:5000", *held.control));
    EXPECT_EQ(reservation.refusal, NameRefusal::none) << requested;
    held.name = std::move(reservation.name);
    return held;
  }
  Held registered(const std::string& name, std::size_t queue = 4) {
    Held held = reserve(*registry, name, queue);
    await(registry->goLive(held.name.subdomain()));
    return held;
  }
  NameRefusal refusalFor(Registry& on, const std::string& requested) {
    FakeControl control(4);
    auto reservation = await(on.reserve(requested, "127.0.0.1:5000", control));
    EXPECT_FALSE(reservation.name) << requested;
    return reservation.refusal;
  }
  std::string open(const std::string& subdomain, FakeRequest& request) {
    const auto opened = registry->openStream(subdomain, request);
    EXPECT_EQ(opened.outcome, Opening::opened) << subdomain;
    return opened.id;
  }
  // A data connection came for the stream: its request hears nothing more once it has it.
  bool claim(FakeRequest& request, const std::string& id) {
    request.left = registry->claimStream(id);
    return request.left;
  }
  // The request gave up, and may go.
  void forget(FakeRequest& request, const std::string& id) {
    request.left = true;
    registry->forgetStream(id);
  }
  std::optional<Registry::Session> findSession(const std::string& id) { return await(registry->findSession(id)); }
  bool until(const std::function<bool()>& done) { return testing_support::runUntil(io, done); }
  // Lets every notice on its way arrive, for checking what was not heard.
  void settle() {
    io.restart();
    io.run_for(200ms);
  }

  static inline const NodeIdentity nodeA{"node-a", "127.0.0.1:7001", "127.0.0.1:7101"};
  static inline const NodeIdentity nodeB{"node-b", "127.0.0.1:7002", "127.0.0.1:7102"};

  void SetUp() override {
    if (const std::string skip = GetParam().clear(io); !skip.empty()) GTEST_SKIP() << skip;
    registry = make({100, 4});
  }

  asio::io_context io;  // first, so that it goes last
  std::unique_ptr<Registry> registry;
};

}  // namespace registry_contract
