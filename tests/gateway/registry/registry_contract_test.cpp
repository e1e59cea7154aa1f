// The registry's contract, run over every implementation: a new one adds a line to
// `implementations`.
#include <regex>

#include "gateway/registry/redis_registry.hpp"
#include "gateway/registry/tunnel_table.hpp"
#include "tests/support/recorded_notes.hpp"
#include "tests/support/redis_server.hpp"

#include "gateway/http/request_head.hpp"
#include "tests/gateway/registry/registry_contract.hpp"

namespace {

using namespace registry_contract;
using testing_support::RedisServer;

// One redis-server for the whole run, emptied before each test.
RedisServer* sharedRedis() {
  // Made on the first call, so a run of the in-memory registry alone starts no server, and kept
  // until the process ends. It stays null where redis-server is missing, so a caller has to rule
  // that out before using it.
  static std::unique_ptr<RedisServer> server = RedisServer::installed() ? std::make_unique<RedisServer>() : nullptr;
  return server.get();
}

testing_support::RecordedNotes quietEvents;

// InMemory gives only a name and a factory and takes the defaults for the rest: not shared,
// nothing to clear, ready at once. Redis fills in all five fields.
const Implementation implementations[] = {
    {"InMemory",
     [](const asio::any_io_executor& ex, RegistryLimits limits) -> std::unique_ptr<Registry> {
       return std::make_unique<TunnelTable>(ex, limits);
     }},
    {"Redis",
     [](const asio::any_io_executor& ex, RegistryLimits limits) -> std::unique_ptr<Registry> {
       RedisRegistrySettings settings;
       // Dereferenced without a check because SetUp() calls clear first, and without a server that
       // skips the test before a registry is made.
       settings.address = {"127.0.0.1", static_cast<std::uint16_t>(sharedRedis()->port()), 0};
       return std::make_unique<RedisRegistry>(ex, limits, settings, quietEvents);
     },
     true,
     [](asio::io_context& io) -> std::string {
       if (!sharedRedis()) return "redis-server is not installed (scripts/setup.sh installs it)";
       const RedisConnection::Settings at{"127.0.0.1", static_cast<std::uint16_t>(sharedRedis()->port()), 0,
                                          std::chrono::seconds(2)};
       const auto redis = testing_support::runAwaitable(io, RedisConnection::connect(io.get_executor(), at));
       if (!redis.connection) return "redis-server is out of reach: " + redis.error;
       // Runs before SetUp() makes the registry, so the new one cannot find names left by an
       // earlier test, many of which reserve "app". A failed flush fails the test, while the
       // reasons returned above skip it.
       EXPECT_TRUE(testing_support::runAwaitable(io, redis.connection->command({"FLUSHALL"})).ok());
       return {};
     },
     [](Registry& registry) { return static_cast<RedisRegistry&>(registry).available(); }},
};

INSTANTIATE_TEST_SUITE_P(Registries, RegistryContract, ::testing::ValuesIn(implementations),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_P(RegistryContract, RandomGetsAGeneratedNameAndNamedRequestsAreChecked) {
  Held generated = reserve(*registry, "random");
  EXPECT_NE(generated.name.subdomain(), "random");
  EXPECT_TRUE(isValidSubdomain(generated.name.subdomain()));
  const auto session = *await(registry->openSession(generated.name.subdomain()));
  EXPECT_EQ(session.requested, "random");
  EXPECT_EQ(session.client, "127.0.0.1:5000");

  Held app = registered("app");
  struct Case {
    std::string requested;
    NameRefusal refusal;
  };
  // An empty request has its own refusal, apart from invalid names. The length limit is tested on
  // both sides: 64 characters are refused here, and the last line of the test reserves 63.
  const Case cases[] = {
      {"app", NameRefusal::nameTaken},       {"", NameRefusal::nameMissing},
      {"Bad_Name", NameRefusal::invalidName}, {"a\x1b[2Jb", NameRefusal::invalidName},
      {"-lead", NameRefusal::invalidName},    {std::string(64, 'x'), NameRefusal::invalidName},
  };
  for (const auto& c : cases) EXPECT_EQ(refusalFor(*registry, c.requested), c.refusal) << c.requested;
  reserve(*registry, std::string(63, 'x'));
}

TEST_P(RegistryContract, OnlyLiveTunnelsGetStreamsAndTheNameGoesWithItsHolder) {
  // Declared outside the block so that they outlive the tunnel: late is still waiting when the
  // tunnel ends, and word to it may be on its way.
  FakeRequest early, late, after;
  {
    Held pending = reserve(*registry, "app");
    EXPECT_EQ(registry->openStream("app", early).outcome, Opening::notLive)
        << "a tunnel waiting for authorization gets no traffic";
    EXPECT_EQ(registry->openStream("other", early).outcome, Opening::notLive);
    await(registry->goLive("app"));
    open("app", late);

    // A moved name is held by its new holder alone.
    TunnelName moved = std::move(pending.name);
    EXPECT_EQ(refusalFor(*registry, "app"), NameRefusal::nameTaken);
    EXPECT_EQ(registry->size(), 1u);
  }
  // At the closing brace moved drops the name, and pending then drops an empty one. The context
  // has not run since, so the name must already be gone on this node without any handler's help.
  EXPECT_EQ(registry->openStream("app", after).outcome, Opening::notLive);
  EXPECT_EQ(registry->size(), 0u);
  reserve(*registry, "app");
}

TEST_P(RegistryContract, AStreamIsAnnouncedAfterTheVerbAndClaimedOnce) {
  Held tunnel = registered("app");
  FakeRequest first, second;
  const std::string id = open("app", first);
  // Its node is named where there are several, and only then.
  EXPECT_TRUE(std::regex_match(id, std::regex(GetParam().shared ? "[0-9a-f]{32}\\.node-a" : "[0-9a-f]{32}"))) << id;
  EXPECT_EQ(nodeOfStream(id), GetParam().shared ? "node-a" : "");
  EXPECT_TRUE(tunnel.control->notices.empty()) << "told after the verb, never inside it";
  ASSERT_TRUE(until([&] { return tunnel.control->notices.size() == 1; }));
  EXPECT_EQ(tunnel.control->notices.front(), id);
  const std::string secondId = open("app", second);
  EXPECT_NE(secondId, id);

  EXPECT_FALSE(registry->claimStream("unknown"));
  // claim() marks the request as having left, so a later notice to it fails the test; settle()
  // below gives such a notice time to arrive.
  EXPECT_TRUE(claim(first, id));
  EXPECT_FALSE(registry->claimStream(id)) << "a second DATA greeting for the same id";
  forget(second, secondId);
  EXPECT_FALSE(registry->claimStream(secondId)) << "a DATA greeting for a stream whose request gave up";
  settle();
  EXPECT_FALSE(first.told());
  EXPECT_FALSE(second.told());
}

TEST_P(RegistryContract, ReleaseTellsWaitingStreamsTheTunnelIsGone) {
  FakeRequest first, second, paired;
  Held tunnel = registered("app");
  const std::string firstId = open("app", first);
  open("app", second);
  ASSERT_TRUE(claim(paired, open("app", paired)));
  // The context has not run since the streams were opened, so their announcements are still
  // pending. release() marks the control as released, and an announcement that still reached it
  // would fail the test.
  tunnel.release();
  EXPECT_FALSE(first.told()) << "told after the verb, never inside it";
  EXPECT_FALSE(registry->claimStream(firstId)) << "a DATA greeting is refused before the request hears";

  ASSERT_TRUE(until([&] { return first.told() && second.told(); }));
  EXPECT_EQ(first.gone, 1);
  EXPECT_EQ(second.gone, 1);
  settle();
  EXPECT_FALSE(paired.told()) << "a paired stream is its data connection's business now";
}

TEST_P(RegistryContract, ANoticeReachesNoListenerThatLeftInBetween) {
  {
    SCOPED_TRACE("the name is released while a stream's notice is on its way");
    Held tunnel = registered("app");
    FakeRequest request;
    open("app", request);
    tunnel.release();
    ASSERT_TRUE(until([&] { return request.told(); }));
    EXPECT_EQ(request.gone, 1);
  }
  {
    SCOPED_TRACE("the request stops waiting while its notice, or the tunnel's end, is on its way");
    Held tunnel = registered("app");
    FakeRequest announced, gone;
    const std::string announcedId = open("app", announced);
    const std::string goneId = open("app", gone);
    forget(announced, announcedId);
    settle();
    EXPECT_EQ(tunnel.control->notices, std::deque<std::string>{goneId}) << "a stream that left is not announced";
    tunnel.release();
    forget(gone, goneId);
    settle();
  }
  {
    SCOPED_TRACE("the name is released while the browser's decision is on its way");
    Held tunnel = reserve(*registry, "app");
    const auto session = *await(registry->openSession("app"));
    ASSERT_EQ(await(registry->decide(session.id, session.csrfToken, true)), Registry::Decision::decided);
    tunnel.release();
    settle();
  }
  {
    SCOPED_TRACE("the name is taken again while the earlier holder's notices are on their way");
    Held earlier = registered("app");
    FakeRequest request;
    open("app", request);
    const auto session = *await(registry->openSession("app"));
    ASSERT_EQ(await(registry->decide(session.id, session.csrfToken, true)), Registry::Decision::decided);
    earlier.release();
    // registered() runs the context, so the earlier holder's pending notices come due while the
    // same name has a new holder. They must stay tied to the old hold; delivered by name alone,
    // they would land on the new control.
    Held again = registered("app");
    ASSERT_TRUE(until([&] { return request.told(); }));
    EXPECT_EQ(request.gone, 1);
    settle();
    EXPECT_TRUE(again.control->notices.empty());
    EXPECT_EQ(again.control->decisions, 0);
  }
}

TEST_P(RegistryContract, WaitingStreamsPerTunnelAreBounded) {
  // Requests 0 to 3 fill the tunnel, 4 is first refused and later turned away, 5 belongs to the
  // other tunnel, 6 is announced once the queue has room, and 7 meets a full queue.
  FakeRequest requests[8];
  Held tunnel = registered("app");
  std::vector<std::string> ids;
  for (int i = 0; i < 4; ++i) ids.push_back(open("app", requests[i]));
  EXPECT_EQ(registry->openStream("app", requests[4]).outcome, Opening::full);
  Held other = registered("other");
  open("other", requests[5]);
  // Two separate limits of four are at work: streams waiting on the tunnel, and notices in the
  // control's queue. This wait lets the queue fill up, which the next steps rely on.
  ASSERT_TRUE(until([&] { return tunnel.control->notices.size() == 4 && other.control->notices.size() == 1; }))
      << "another tunnel is not affected";

  // A stream that is taken frees its place at once, but its notice may still wait in the
  // queue of a client that does not read: a notice that finds the queue full turns its
  // stream away, and the place is free again.
  ASSERT_TRUE(claim(requests[0], ids[0]));
  // Claiming one left three waiting, so this open makes four and is accepted. The queue still
  // holds four notices, so streamOpened() returns false and the stream is turned away.
  const std::string turnedAway = open("app", requests[4]);
  ASSERT_TRUE(until([&] { return requests[4].told(); }));
  EXPECT_EQ(requests[4].refused, 1);
  EXPECT_FALSE(registry->claimStream(turnedAway));
  EXPECT_EQ(tunnel.control->notices.size(), 4u);

  tunnel.control->notices.pop_front();
  const std::string announced = open("app", requests[6]);
  ASSERT_TRUE(until([&] { return tunnel.control->notices.size() == 4; }));
  EXPECT_EQ(tunnel.control->notices.back(), announced);

  // Streams that stopped waiting must not let the queue of notices grow without end.
  for (int i = 1; i < 4; ++i) forget(requests[i], ids[i]);
  // Only request 6 is still waiting, so the stream limit has room; it is the queue of four unread
  // notices that turns this one away.
  open("app", requests[7]);
  ASSERT_TRUE(until([&] { return requests[7].told(); }));
  EXPECT_EQ(requests[7].refused, 1);
  EXPECT_EQ(tunnel.control->notices.size(), 4u);
  settle();
  EXPECT_FALSE(requests[6].told());
}

TEST_P(RegistryContract, TunnelsAreBoundedRegisteringOnesIncluded) {
  const auto small = make({2, 4});
  Held live = reserve(*small, "app");
  await(small->goLive("app"));
  // This tunnel is reserved and never goes live, yet it takes the second of the two places, so
  // both a named and a random request are refused below.
  Held registering = reserve(*small, "random");
  EXPECT_EQ(refusalFor(*small, "third"), NameRefusal::tunnelLimit);
  EXPECT_EQ(refusalFor(*small, "random"), NameRefusal::tunnelLimit);

  registering.release();
  reserve(*small, "third");
}

TEST_P(RegistryContract, ASessionIsDecidedOnceWithItsOwnCsrfToken) {
  Held tunnel = reserve(*registry, "app");
  const auto session = *await(registry->openSession("app"));
  EXPECT_TRUE(std::regex_match(session.id, std::regex("[0-9a-f]{32}")));
  EXPECT_NE(session.csrfToken, session.id);
  ASSERT_TRUE(findSession(session.id));
  EXPECT_EQ(findSession(session.id)->subdomain, "app");
  EXPECT_EQ(registry->authorization("app"), Registry::Authorization::pending);

  // The right token with one character added is a wrong one, so matching its beginning is not
  // enough. Neither failed try uses the session up: the later decision with the right token
  // succeeds.
  EXPECT_EQ(await(registry->decide(session.id, session.csrfToken + "0", true)), Registry::Decision::badCsrfToken);
  EXPECT_EQ(await(registry->decide(session.id, "", true)), Registry::Decision::badCsrfToken);
  EXPECT_EQ(registry->authorization("app"), Registry::Authorization::pending);
  settle();
  EXPECT_EQ(tunnel.control->decisions, 0);

  // What the listener had heard when the verb returned to its caller.
  const auto decideAndLook = [&]() -> asio::awaitable<std::pair<Registry::Decision, int>> {
    // The count is read inside the coroutine, as soon as the verb returns; read after await() has
    // come back, it could already include a notice delivered in between.
    const auto decision = co_await registry->decide(session.id, session.csrfToken, false);
    co_return std::pair{decision, tunnel.control->decisions};
  };
  const auto [decision, heardInside] = await(decideAndLook());
  EXPECT_EQ(decision, Registry::Decision::decided);
  EXPECT_EQ(registry->authorization("app"), Registry::Authorization::denied);
  // A shared registry may hear its own published decision while the verb still waits on the
  // store; the listener is still told on the io_context, never from inside the verb.
  if (!GetParam().shared) {
    EXPECT_EQ(heardInside, 0) << "told after the verb, never inside it";
  }
  EXPECT_TRUE(until([&] { return tunnel.control->decisions == 1; })) << "the control task is woken";
  EXPECT_EQ(findSession(session.id), std::nullopt);
  EXPECT_EQ(await(registry->decide(session.id, session.csrfToken, true)), Registry::Decision::unknownSession);
}

TEST_P(RegistryContract, ReleaseEndsTheSession) {
  std::string sessionId;
  {
    Held tunnel = reserve(*registry, "app");
    // The id is copied out because the tunnel ends with the block. The name never went live, so
    // this is a holder that leaves while its authorization is pending.
    sessionId = await(registry->openSession("app"))->id;
  }
  EXPECT_EQ(findSession(sessionId), std::nullopt);
  EXPECT_EQ(registry->authorization("app"), Registry::Authorization::notNeeded);
}

TEST_P(RegistryContract, RoutesAndNodesAreAnsweredOnTheNode) {
  EXPECT_EQ(registry->route("app").kind, Route::Kind::none);
  Held tunnel = reserve(*registry, "app");
  EXPECT_EQ(registry->route("app").kind, Route::Kind::none) << "not before it is live";
  await(registry->goLive("app"));
  EXPECT_EQ(registry->route("app").kind, Route::Kind::local);
  EXPECT_EQ(registry->node("node-a"), nodeA);
  EXPECT_EQ(registry->node("node-z"), std::nullopt);
  tunnel.release();
  EXPECT_EQ(registry->route("app").kind, Route::Kind::none) << "at once, on the way out";
}

TEST_P(RegistryContract, AnAwaitedReleaseFreesTheNameAndTellsTheStreams) {
  Held tunnel = registered("app");
  FakeRequest request;
  open("app", request);
  await(tunnel.name.release());
  tunnel.control->released = true;
  EXPECT_FALSE(tunnel.name);
  ASSERT_TRUE(until([&] { return request.told(); }));
  EXPECT_EQ(request.gone, 1);
  EXPECT_EQ(registry->size(), 0u);
  reserve(*registry, "app");
}

TEST_P(RegistryContract, ASignInLastsAndIsOneOfOurs) {
  const std::string id = await(registry->openSignIn());
  EXPECT_TRUE(std::regex_match(id, std::regex("[0-9a-f]{32}"))) << id;
  EXPECT_TRUE(await(registry->isSignedIn(id)));
  EXPECT_NE(await(registry->openSignIn()), id);
  // Near misses of a real id: nothing at all, one character too many (33), one too few (31), and
  // the right length but not issued.
  for (const std::string& guess : {std::string(), id + "0", id.substr(1), std::string(32, '0')})
    EXPECT_FALSE(await(registry->isSignedIn(guess))) << guess;
}

}  // namespace
