// What only a registry shared by several nodes does: names, sessions and sign-ins seen from
// another node, a lease lost to another node, Redis out of reach and back, a node leaving.
// Against a redis-server of the test's own, with short leases.
#include "gateway/registry/redis_registry.hpp"

#include <gtest/gtest.h>

#include "tests/gateway/registry/registry_contract.hpp"
#include "tests/support/recorded_notes.hpp"
#include "tests/support/redis_server.hpp"
#include "tests/support/run_until.hpp"

namespace {

using namespace quillmoor::gateway;
using namespace std::chrono_literals;
using registry_contract::FakeControl;
using registry_contract::FakeRequest;
using testing_support::RedisServer;

using Notes = testing_support::RecordedNotes;

// The nodes of a test are registries in one process, driven by one io_context, that know of each
// other only through the shared redis-server. Leases and renewals only advance while io runs.
class SharedRegistry : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!RedisServer::installed()) GTEST_SKIP() << "redis-server is not installed (scripts/setup.sh installs it)";
    server = std::make_unique<RedisServer>();
  }
  // Starts a node and returns once it has reached Redis. With a lease of 1500 ms renewed every 200
  // ms, about seven renewals fit into one lease, so a slow one does not lose a name, while a test
  // can still outwait a lease.
  std::unique_ptr<RedisRegistry> node(const NodeIdentity& identity, Notes& notes) {
    RedisRegistrySettings settings;
    settings.address = {"127.0.0.1", static_cast<std::uint16_t>(server->port()), 0};
    settings.lease = 1500ms;
    settings.renewEvery = 200ms;
    settings.replyLimit = 500ms;
    settings.longestBackoff = 300ms;
    auto made = std::make_unique<RedisRegistry>(io.get_executor(), RegistryLimits{100, 4}, settings, notes);
    made->start(identity);
    EXPECT_TRUE(until([&] { return made->available(); }));
    return made;
  }
  template <class T>
  T await(asio::awaitable<T> task) {
    return testing_support::runAwaitable(io, std::move(task));
  }
  Registry::Reservation reserve(Registry& on, const std::string& name, FakeControl& control) {
    return await(on.reserve(name, "127.0.0.1:5000", control));
  }
  // Looks at or changes Redis behind the registries' backs, over a new connection for each
  // command. If that fails the reply is a default one, so the caller's check fails rather than the
  // helper.
  RedisReply redis(std::vector<std::string> command) {
    const auto direct = await(RedisConnection::connect(io.get_executor(), {"127.0.0.1", static_cast<std::uint16_t>(server->port()), 0, 2s}));
    if (!direct.connection) return {};
    return await(direct.connection->command(std::move(command)));
  }
  bool until(const std::function<bool()>& done, std::chrono::milliseconds limit = 5s) {
    return testing_support::runUntil(io, done, limit);
  }

  const NodeIdentity a{"node-a", "127.0.0.1:7001", "127.0.0.1:7101"};
  const NodeIdentity b{"node-b", "127.0.0.1:7002", "127.0.0.1:7102"};
  std::unique_ptr<RedisServer> server;
  asio::io_context io;
  Notes notesA, notesB;
};

TEST_F(SharedRegistry, ANameIsHeldOnEveryNodeAndRoutedToItsHolder) {
  const auto nodeA = node(a, notesA);
  const auto nodeB = node(b, notesB);
  FakeControl controlA(4), controlB(4);
  auto held = reserve(*nodeA, "app", controlA);
  ASSERT_TRUE(held.name);
  // Refused although the tunnel is not live yet: the name is held from the reservation on.
  EXPECT_EQ(reserve(*nodeB, "app", controlB).refusal, Registry::NameRefusal::nameTaken);
  await(nodeA->goLive("app"));
  // route answers at once from what the node already knows, and news from another node takes a
  // moment to get there, hence the wait.
  ASSERT_TRUE(until([&] { return nodeB->route("app").kind == Route::Kind::remote; }));
  EXPECT_EQ(nodeB->route("app").nodeId, "node-a");
  EXPECT_EQ(nodeB->route("app").httpAddress, "127.0.0.1:7001");
  EXPECT_EQ(nodeB->node("node-a"), a);
  EXPECT_EQ(nodeA->route("app").kind, Route::Kind::local);

  // A node that starts later learns the names already held.
  Notes notesC;
  const auto nodeC = node({"node-c", "127.0.0.1:7003", "127.0.0.1:7103"}, notesC);
  // Needs no wait: a node counts as available only when it has learned the existing names.
  EXPECT_EQ(nodeC->route("app").nodeId, "node-a");

  // Renewed while held: still taken after twice its lease.
  testing_support::runUntil(io, [] { return false; }, 3s);
  EXPECT_EQ(reserve(*nodeB, "app", controlB).refusal, Registry::NameRefusal::nameTaken);

  // Released with an await, the name is free on the other nodes when it returns.
  await(held.name.release());
  // Tried once and without a wait, which proves that release returns only after Redis has freed
  // the name.
  auto taken = reserve(*nodeB, "app", controlB);
  EXPECT_TRUE(taken.name);
  // Node A now routes to B although B has only reserved the name and has not gone live.
  ASSERT_TRUE(until([&] { return nodeA->route("app").kind == Route::Kind::remote; }));
  EXPECT_EQ(nodeA->route("app").nodeId, "node-b");

  // Let go of on the destructor's way, it is freed in Redis soon after, well within its lease.
  taken.name.drop();
  const auto dropped = std::chrono::steady_clock::now();
  auto again = reserve(*nodeA, "app", controlA);
  // Each round runs io for 10 ms to let the removal go out, up to 100 times.
  for (int i = 0; i < 100 && !again.name; ++i) {
    testing_support::runUntil(io, [] { return false; }, 10ms);
    again = reserve(*nodeA, "app", controlA);
  }
  ASSERT_TRUE(again.name);
  // One second is less than the 1500 ms lease, so the name was freed by the drop and did not just
  // expire.
  EXPECT_LT(std::chrono::steady_clock::now() - dropped, 1s);

  // Generated names are taken in Redis like the others, under their node's id.
  std::vector<Registry::Reservation> generated;
  for (int i = 0; i < 10; ++i) {
    // Asking for "random" gets a generated name. The reservations are kept in the vector so that
    // all ten stay held while Redis is read.
    generated.push_back(reserve(i % 2 ? *nodeA : *nodeB, "random", controlA));
    ASSERT_TRUE(generated.back().name);
    const RedisReply value = redis({"GET", "quillmoor:name:" + generated.back().name.subdomain()});
    // The value in Redis begins with the holder's id and a space, 7 characters for both nodes; odd
    // rounds reserve on A and even ones on B.
    EXPECT_EQ(value.text.substr(0, 7), i % 2 ? "node-a " : "node-b ");
  }
}

TEST_F(SharedRegistry, ASessionOpenedOnOneNodeIsDecidedOnAnother) {
  const auto nodeA = node(a, notesA);
  const auto nodeB = node(b, notesB);
  FakeControl control(4);
  auto held = reserve(*nodeA, "app", control);
  const auto session = await(nodeA->openSession("app"));
  ASSERT_TRUE(session);
  // Node B never saw the session being opened, so it has to find it in Redis by its id, with the
  // token and the client's address intact.
  const auto found = await(nodeB->findSession(session->id));
  ASSERT_TRUE(found);
  EXPECT_EQ(found->subdomain, "app");
  EXPECT_EQ(found->csrfToken, session->csrfToken);
  EXPECT_EQ(found->client, "127.0.0.1:5000");
  // A wrong token must not use the session up: the right one still decides it on the next line.
  EXPECT_EQ(await(nodeB->decide(session->id, "wrong", true)), Registry::Decision::badCsrfToken);
  EXPECT_EQ(await(nodeB->decide(session->id, session->csrfToken, true)), Registry::Decision::decided);
  ASSERT_TRUE(until([&] { return control.decisions == 1; })) << "the holding node hears at once";
  EXPECT_EQ(nodeA->authorization("app"), Registry::Authorization::granted);
  // A session can be decided once. The opposite decision, made on the holding node itself, finds
  // it gone and leaves the grant in place.
  EXPECT_EQ(await(nodeA->decide(session->id, session->csrfToken, false)), Registry::Decision::unknownSession);
  // Time for a second notice to show up, longer than a renewal period of 200 ms; the control must
  // have heard of the decision only once.
  testing_support::runUntil(io, [] { return false; }, 300ms);
  EXPECT_EQ(control.decisions, 1);

  const std::string signIn = await(nodeA->openSignIn());
  // A sign-in is shared like a session: opened on one node, it is known on the other by its id
  // alone.
  EXPECT_TRUE(await(nodeB->isSignedIn(signIn)));
  held.name.drop();
  control.released = true;
}

TEST_F(SharedRegistry, ANameTakenByAnotherNodeMeanwhileEndsItsTunnel) {
  const auto nodeA = node(a, notesA);
  FakeControl control(4);
  FakeRequest request;
  auto held = reserve(*nodeA, "app", control);
  await(nodeA->goLive("app"));
  ASSERT_EQ(nodeA->openStream("app", request).outcome, Registry::Opening::opened);
  // As when Redis lost the lease (restarted empty, say) and another node took the name first.
  ASSERT_TRUE(redis({"SET", "quillmoor:name:app", "node-x 0123", "PX", "60000"}).ok());
  // Node A is not told of the change. It finds another holder's value when it next renews, within
  // about 200 ms, and then ends both the tunnel and the request that was open on it.
  ASSERT_TRUE(until([&] { return control.lost == 1 && request.told(); }));
  // Once only, though the renewals go on after the name is lost.
  EXPECT_EQ(request.gone, 1);
  EXPECT_EQ(nodeA->route("app").kind, Route::Kind::none);
  FakeControl other(4);
  EXPECT_EQ(reserve(*nodeA, "app", other).refusal, Registry::NameRefusal::nameTaken)
      << "not given again here before its tunnel has ended";
  await(held.name.release());
  control.released = true;
  // The release must compare before it deletes: the key now holds node-x's value, and removing it
  // by name alone would free a name that another node is using. The 60 s expiry is long enough for
  // the key not to have run out by itself.
  EXPECT_EQ(redis({"GET", "quillmoor:name:app"}).text, "node-x 0123") << "the other node's lease is left alone";
}

TEST_F(SharedRegistry, WhileRedisIsOutOfReachLiveTunnelsServeAndNewOnesAreRefused) {
  const auto nodeA = node(a, notesA);
  FakeControl control(4), refused(4);
  auto held = reserve(*nodeA, "app", control);
  await(nodeA->goLive("app"));
  server->stop();
  ASSERT_TRUE(until([&] { return !nodeA->available(); }));
  // Without Redis a node cannot know whether another one holds the name, so it refuses rather than
  // risk two holders, and gives a reason other than nameTaken.
  EXPECT_EQ(reserve(*nodeA, "other", refused).refusal, Registry::NameRefusal::unavailable);
  // An empty id is how openSignIn reports that nothing could be stored.
  EXPECT_EQ(await(nodeA->openSignIn()), "");
  FakeRequest request;
  // Opening a stream on a tunnel held here uses only the node's own state, so it needs no Redis.
  EXPECT_EQ(nodeA->openStream("app", request).outcome, Registry::Opening::opened) << "the live tunnel serves";
  EXPECT_EQ(nodeA->route("app").kind, Route::Kind::local);
  // Unknown is kept apart from none: with Redis gone, a missing name may still belong to a node
  // this one has not heard of.
  EXPECT_EQ(nodeA->route("nobody").kind, Route::Kind::unknown) << "held elsewhere, for all it knows";
  // With at most 300 ms between tries several of them fail in this time, and each must stay silent
  // after the first note. It is also as long as the lease.
  testing_support::runUntil(io, [] { return false; }, 1500ms);  // several tries to reconnect
  EXPECT_EQ(notesA.count("out of reach"), 1u) << "the outage is told once";

  ASSERT_TRUE(server->start()) << server->log();
  ASSERT_TRUE(until([&] { return nodeA->available(); }));
  EXPECT_EQ(notesA.count("reachable again"), 1u);
  // Back in touch, the node can say for certain that nobody holds the name.
  EXPECT_EQ(nodeA->route("nobody").kind, Route::Kind::none);
  // Redis came back empty; the lease is taken again.
  ASSERT_TRUE(until([&] { return redis({"GET", "quillmoor:name:app"}).text.starts_with("node-a "); }));
  // Started only after A has put its lease back, so the refusal below comes from the restored
  // entry.
  const auto nodeB = node(b, notesB);
  EXPECT_EQ(reserve(*nodeB, "app", refused).refusal, Registry::NameRefusal::nameTaken);
  // The outage outlasted the lease, but nobody took the name meanwhile, so the tunnel was never
  // told that it is lost.
  EXPECT_EQ(control.lost, 0);
  nodeA->claimStream(nodeA->openStream("app", request).id);
  held.name.drop();
  control.released = true;
}

TEST_F(SharedRegistry, ANodeThatLeavesFreesAllItsNamesAtOnce) {
  const auto nodeA = node(a, notesA);
  const auto nodeB = node(b, notesB);
  FakeControl control(4);
  auto first = reserve(*nodeA, "one", control);
  auto second = reserve(*nodeA, "two", control);
  // B has to know node A first, or its absence at the end would prove nothing.
  ASSERT_TRUE(until([&] { return nodeB->node("node-a").has_value(); }));
  await(nodeA->leave());
  FakeControl controlB(4);
  // Free at the first try while first and second still exist, so it was leave that gave the names
  // back and not their drop.
  EXPECT_TRUE(reserve(*nodeB, "one", controlB).name);
  EXPECT_TRUE(reserve(*nodeB, "two", controlB).name);
  // B hears of the departure a little later than Redis does, so this one is waited for.
  ASSERT_TRUE(until([&] { return !nodeB->node("node-a").has_value(); }));
  // The node's own entry is removed as well, not left to expire.
  EXPECT_EQ(redis({"EXISTS", "quillmoor:node:node-a"}).integer, 0);
  first.name.drop();
  second.name.drop();
  control.released = true;
}

}  // namespace
