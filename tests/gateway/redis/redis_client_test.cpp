// The Redis connection against a real redis-server of the test's own.
#include "gateway/redis/redis_client.hpp"

#include <dlfcn.h>
#include <netdb.h>

#include <condition_variable>
#include <csignal>
#include <mutex>
#include <string_view>

#include <asio/io_context.hpp>
#include <gtest/gtest.h>

#include "tests/support/redis_server.hpp"
#include "tests/support/run_until.hpp"

namespace {

// This test's own resolver: a name under never-answers.test is held, as by a DNS server that
// never answers, until the test lets its lookups go; any other name is the C library's.
struct HeldLookups {
  // Guards both fields below: lookups arrive on the resolver's own thread while the test reads and
  // releases on another.
  std::mutex mutex;
  std::condition_variable wake;
  // Counts the lookups that have arrived; it is not lowered when they are let go.
  int held = 0;
  // Stays true once set, so a lookup that arrives after the release does not wait at all.
  bool letGo = false;

  void release() {
    std::lock_guard lock(mutex);
    letGo = true;
    wake.notify_all();
  }
  int count() {
    std::lock_guard lock(mutex);
    return held;
  }
};
// Global because getaddrinfo has a fixed signature and no other way to reach the test's state.
HeldLookups heldLookups;

}  // namespace

// A definition in the program itself is found before the C library's, so the lookups Asio makes
// land here. That needs the C name and external linkage, which is why the function stands outside
// the unnamed namespaces.
extern "C" int getaddrinfo(const char* name, const char* service, const addrinfo* hints, addrinfo** found) {
  // A null name is allowed when only a service is looked up, and a string_view must not be made
  // from it, so it is checked first.
  if (name && std::string_view(name).ends_with(".never-answers.test")) {
    std::unique_lock lock(heldLookups.mutex);
    ++heldLookups.held;
    // Waiting gives up the mutex, so count and release can be called while the lookup hangs. The
    // condition is checked before the first sleep too, so a release that came earlier is not
    // missed.
    heldLookups.wake.wait(lock, [] { return heldLookups.letGo; });
    return EAI_AGAIN;
  }
  using Lookup = int (*)(const char*, const char*, const addrinfo*, addrinfo**);
  // Finds the next definition after this one, the C library's; calling getaddrinfo by name would
  // come back here without end. The search is made once and kept.
  static const auto next = reinterpret_cast<Lookup>(::dlsym(RTLD_NEXT, "getaddrinfo"));
  return next(name, service, hints, found);
}

namespace {

using namespace quillmoor::gateway;
using namespace std::chrono_literals;
using testing_support::RedisServer;
using Type = RedisReply::Type;

// Gives each test a server and an io_context of its own. Nothing runs in the background:
// connections only make progress while await or runUntil drives io. A skip in SetUp also skips the
// test's body.
class RedisClient : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!RedisServer::installed()) GTEST_SKIP() << "redis-server is not installed (scripts/setup.sh installs it)";
    server = std::make_unique<RedisServer>();
  }
  // The limit covers the commands sent later as well as the connecting, which the test of a
  // hanging server relies on.
  RedisConnection::Connected connect(std::uint16_t port, std::chrono::milliseconds limit = 2s, unsigned db = 0) {
    return await(RedisConnection::connect(io.get_executor(), {"127.0.0.1", port, db, limit}));
  }
  // Returns null when the connection fails, after recording the error, so the tests assert on the
  // result before they use it.
  std::shared_ptr<RedisConnection> connected(unsigned db = 0) {
    auto made = connect(static_cast<std::uint16_t>(server->port()), 2s, db);
    EXPECT_TRUE(made.connection) << made.error;
    return made.connection;
  }
  // Drives io until the task is done, and with it whatever else is pending there. Its 10 s are
  // above the connection's own 2 s, so a stuck command is ended by the connection first.
  template <class T>
  T await(asio::awaitable<T> task) {
    return testing_support::runAwaitable(io, std::move(task), 10s);
  }
  RedisReply run(RedisConnection& on, std::vector<std::string> args) { return await(on.command(std::move(args))); }

  asio::io_context io;
  std::unique_ptr<RedisServer> server;
};

TEST_F(RedisClient, RepliesOfEveryKindComeBackWhole) {
  const auto redis = connected();
  ASSERT_TRUE(redis);
  // The length is given because the text holds a zero byte, at which a plain C string would end:
  // a, zero, b, CR, LF and c make 6.
  const std::string binary("a\0b\r\nc", 6);  // sent as it is, never as protocol text
  struct Case {
    std::vector<std::string> command;
    Type type;
    std::string text;
    long long integer = 0;
  };
  // The order matters, as each command builds on the ones before: SET with NX gets nil because k
  // exists, INCR makes the missing n into 1, and INCR on k fails because k still holds the binary
  // text.
  const Case cases[] = {
      {{"SET", "k", binary}, Type::status, "OK"},
      {{"GET", "k"}, Type::string, binary},
      {{"GET", "missing"}, Type::nil, ""},
      {{"SET", "k", "v", "NX"}, Type::nil, ""},
      {{"INCR", "n"}, Type::integer, "", 1},
      {{"INCR", "k"}, Type::error, "ERR value is not an integer or out of range"},
      {{"NOSUCHCOMMAND"}, Type::error, "ERR unknown command 'NOSUCHCOMMAND', with args beginning with: "},
  };
  for (const Case& c : cases) {
    const RedisReply reply = run(*redis, c.command);
    EXPECT_EQ(reply.type, c.type) << c.command[0] << ": " << reply.text;
    EXPECT_EQ(reply.text, c.text) << c.command[0];
    EXPECT_EQ(reply.integer, c.integer) << c.command[0];
  }
  // An array keeps one element per key, with nil in the place of the missing one. The counter
  // comes back as the text "1", since GET and MGET return strings even for numbers.
  const RedisReply both = run(*redis, {"MGET", "n", "missing"});
  ASSERT_EQ(both.type, Type::array);
  ASSERT_EQ(both.elements.size(), 2u);
  EXPECT_EQ(both.elements[0].text, "1");
  EXPECT_EQ(both.elements[1].type, Type::nil);
}

TEST_F(RedisClient, CommandsInFlightTogetherGetTheirOwnReplies) {
  const auto redis = connected();
  ASSERT_TRUE(redis);
  constexpr int count = 200;
  // Sized beforehand so that each callback can fill its own place; an empty optional is a reply
  // that has not come yet.
  std::vector<std::optional<RedisReply>> replies(count);
  // All 200 are started before io runs again, so they share the connection instead of each waiting
  // for the reply before.
  for (int i = 0; i < count; ++i)
    asio::co_spawn(io, redis->command({"ECHO", "reply " + std::to_string(i)}),
                   [&replies, i](std::exception_ptr, RedisReply reply) { replies[i] = std::move(reply); });
  // Redis answers the commands of one connection in the order it got them, so once the last reply
  // is in, the others are too.
  ASSERT_TRUE(testing_support::runUntil(io, [&] { return replies.back().has_value(); }, 10s));
  for (int i = 0; i < count; ++i) EXPECT_EQ(replies[i]->text, "reply " + std::to_string(i));
}

TEST_F(RedisClient, TheDatabaseOfTheUrlIsSelected) {
  const auto zero = connected();
  const auto three = connected(3);
  ASSERT_TRUE(zero && three);
  EXPECT_TRUE(run(*three, {"SET", "k", "in three"}).ok());
  // The key set in database 3 must be missing in database 0 of the same server; if the number were
  // ignored, both connections would see it.
  EXPECT_EQ(run(*zero, {"GET", "k"}).type, Type::nil);
  EXPECT_EQ(run(*three, {"GET", "k"}).text, "in three");
}

TEST_F(RedisClient, ASubscriberHearsWhatIsPublishedOnItsChannelsOnly) {
  const auto publisher = connected();
  const auto subscriber = connected();
  ASSERT_TRUE(publisher && subscriber);
  std::vector<std::pair<std::string, std::string>> heard;
  // Awaited before anything is published, because Redis does not keep messages for subscribers
  // that come later.
  ASSERT_TRUE(await(subscriber->subscribe({"one", "two"}, [&](const std::string& channel, const std::string& payload) {
    heard.emplace_back(channel, payload);
  })));
  // PUBLISH returns how many subscribers got the message: 1 for the two channels subscribed to and
  // 0 for "three".
  EXPECT_EQ(run(*publisher, {"PUBLISH", "one", "first"}).integer, 1);
  EXPECT_EQ(run(*publisher, {"PUBLISH", "three", "nobody"}).integer, 0);
  EXPECT_EQ(run(*publisher, {"PUBLISH", "two", std::string("x\0y", 3)}).integer, 1);
  // The messages travel on the subscriber's connection, so the publisher's reply does not mean
  // they have arrived.
  ASSERT_TRUE(testing_support::runUntil(io, [&] { return heard.size() == 2; }));
  EXPECT_EQ(heard[0], (std::pair<std::string, std::string>{"one", "first"}));
  EXPECT_EQ(heard[1], (std::pair<std::string, std::string>{"two", std::string("x\0y", 3)}));
}

TEST_F(RedisClient, AnEndIsToldOnceAndEveryWaitHearsItLost) {
  {
    SCOPED_TRACE("the server goes");
    const auto redis = connected();
    ASSERT_TRUE(redis);
    int ends = 0;
    redis->onEnd([&] { ++ends; });
    server->stop();
    ASSERT_TRUE(testing_support::runUntil(io, [&] { return ends == 1; }, 5s));
    EXPECT_FALSE(redis->open());
    // A command on a connection that has already ended is answered as lost, rather than left
    // waiting for a reply.
    EXPECT_EQ(run(*redis, {"PING"}).type, Type::lost);
    ASSERT_TRUE(server->start()) << server->log();
  }
  {
    SCOPED_TRACE("the server hangs: a command's time limit ends the connection");
    const auto redis = connected();
    ASSERT_TRUE(redis);
    int ends = 0;
    redis->onEnd([&] { ++ends; });
    // A stopped process keeps its sockets open, so the connection sees neither an end nor an error
    // and only the time limit can notice.
    server->signal(SIGSTOP);
    const auto started = std::chrono::steady_clock::now();
    std::optional<RedisReply> second;
    asio::co_spawn(io, redis->command({"PING"}), [&](std::exception_ptr, RedisReply reply) { second = reply; });
    const RedisReply first = run(*redis, {"PING"});
    // Woken before the checks, so that the server can be used and stopped again whatever they
    // find.
    server->signal(SIGCONT);
    EXPECT_EQ(first.type, Type::lost);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 4s);
    ASSERT_TRUE(testing_support::runUntil(io, [&] { return second.has_value(); }));
    EXPECT_EQ(second->type, Type::lost) << "the command queued behind it too";
    // Two commands were lost but the connection ended once, so onEnd is called once and not per
    // command.
    EXPECT_EQ(ends, 1);
  }
  {
    SCOPED_TRACE("nothing listens");
    // Noted while the server runs, then used after the stop, when connecting to it must give an
    // error text and no connection.
    const int port = server->port();
    server->stop();
    const auto refused = connect(static_cast<std::uint16_t>(port), 1s);
    EXPECT_FALSE(refused.connection);
    EXPECT_FALSE(refused.error.empty());
  }
}

// The resolver's thread cannot be stopped: the connection gives up on it at its time limit
// and leaves it to finish, so a resolver that never answers cannot hold a reconnect for ever.
TEST(RedisConnect, AHostNameThatNeverResolvesFailsWithinTheTimeLimit) {
  asio::io_context io;
  // Let go before the io_context goes, which waits for the resolver's thread.
  const struct LetGo {
    // Declared after io and so destroyed before it, on every way out of the test. Otherwise io's
    // destructor would join a thread that is still held in the lookup, and the test would hang.
    ~LetGo() { heldLookups.release(); }
  } letGo;
  const auto started = std::chrono::steady_clock::now();
  const auto made = testing_support::runAwaitable(
      io, RedisConnection::connect(io.get_executor(), {"redis.never-answers.test", 6379, 0, 300ms}), 5s);
  const auto took = std::chrono::steady_clock::now() - started;
  // Shows that the name went through the held lookup; a quick failure elsewhere would not test the
  // time limit.
  EXPECT_EQ(heldLookups.count(), 1) << "the lookup reached the resolver";
  EXPECT_FALSE(made.connection);
  EXPECT_EQ(made.error, "dial tcp: lookup redis.never-answers.test: i/o timeout");
  // Not before the limit, so it was the limit that ended the wait, and well before the 5 s at
  // which the test itself would give up.
  EXPECT_GE(took, 300ms);
  EXPECT_LT(took, 2s);
}

TEST_F(RedisClient, ClosedByItsOwnerItTellsNobodyButItsWaits) {
  const auto redis = connected();
  ASSERT_TRUE(redis);
  int ends = 0;
  redis->onEnd([&] { ++ends; });
  std::optional<RedisReply> blocked;
  // A BLPOP with a timeout of 0 waits on an empty list without end, so nothing but the close can
  // answer it.
  asio::co_spawn(io, redis->command({"BLPOP", "nothing", "0"}),
                 [&](std::exception_ptr, RedisReply reply) { blocked = reply; });
  // The condition is never true, so this just runs io for 100 ms, long enough for the command to
  // be sent and left waiting.
  testing_support::runUntil(io, [] { return false; }, 100ms);
  redis->close();
  ASSERT_TRUE(testing_support::runUntil(io, [&] { return blocked.has_value(); }));
  EXPECT_EQ(blocked->type, Type::lost);
  // Only an end the owner did not ask for is told through onEnd; the waiting command still has to
  // hear of it, or its coroutine would never resume.
  EXPECT_EQ(ends, 0);
}

TEST(RedisUrl, HostPortAndDatabase) {
  // A host of nullopt marks a URL that must be refused; port and database default to what a URL
  // without them means.
  struct Case {
    std::string_view url;
    std::optional<std::string> host;
    std::uint16_t port = 6379;
    unsigned database = 0;
  };
  // An IPv6 address needs brackets, which are not part of the host, since otherwise its colons
  // cannot be told from the one before the port. A colon must be followed by a port from 1 to
  // 65535, so 0 and 70000 are refused, and a slash by a database number.
  const Case cases[] = {
      {"redis://127.0.0.1:6380", "127.0.0.1", 6380},
      {"redis://redis.internal:7000/2", "redis.internal", 7000, 2},
      {"redis://localhost", "localhost"},
      {"redis://[::1]:6390/1", "::1", 6390, 1},
      {"redis://[::1]", "::1"},
      {"http://127.0.0.1:6379", std::nullopt},
      {"redis://", std::nullopt},
      {"redis://:6379", std::nullopt},
      {"redis://host:", std::nullopt},
      {"redis://host:0", std::nullopt},
      {"redis://host:70000", std::nullopt},
      {"redis://host:6379/x", std::nullopt},
      {"redis://host:6379/", std::nullopt},
      {"redis://::1:6379", std::nullopt},
  };
  for (const Case& c : cases) {
    const auto parsed = parseRedisUrl(c.url);
    ASSERT_EQ(parsed.has_value(), c.host.has_value()) << c.url;
    // Both sides agree that this URL is refused, so there are no parts to compare.
    if (!parsed) continue;
    EXPECT_EQ(parsed->host, *c.host) << c.url;
    EXPECT_EQ(parsed->port, c.port) << c.url;
    EXPECT_EQ(parsed->database, c.database) << c.url;
  }
}

}  // namespace
