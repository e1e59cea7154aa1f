#pragma once
// The registry shared by several gateway nodes in Redis. In Redis (keys under "quillmoor:"):
//   name:<subdomain>  "<node id> <holder token>", a lease of `lease`, renewed by its node
//   node:<node id>    "<public HTTP address> <control address>", a lease, renewed likewise
//   session:<id>      a hash: csrf, subdomain, requested, client, node
//   signin:<id>       a sign-in on the authorization page, for twelve hours
// and on the channel "quillmoor:registry" what the other nodes' caches need at once:
//   "held <node> <subdomain>", "gone <node> <subdomain>", "decided <node> <subdomain>
//   <session> granted|denied", and after every renewal "alive <node> <http> <control>
//   <subdomain>..." (so that a dead node's names and record fade from the caches with their
//   leases), "left <node>" when a node stops.
#include <chrono>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/steady_timer.hpp>

#include "gateway/observe/events.hpp"
#include "gateway/redis/redis_client.hpp"
#include "gateway/registry/local_tunnels.hpp"
#include "gateway/registry/registry.hpp"

namespace quillmoor::gateway {

struct RedisRegistrySettings {
  RedisAddress address;
  std::chrono::milliseconds lease{15'000};         // of a name and a node record
  std::chrono::milliseconds renewEvery{5'000};     // all of this node's leases at once
  std::chrono::milliseconds replyLimit{2'000};     // for each reply from Redis
  std::chrono::milliseconds longestBackoff{5'000}; // between tries to reconnect
};

// Its tasks end, without touching it, when it goes; main lets it outlive the io_context's
// tasks all the same. Owns this node's half of the registry and its two connections to Redis (one for commands,
// one for pub/sub), which one task keeps up. The listeners it points to belong to their tasks.
// Tells the outage of Redis, and its end, to `events` (which main owns), once each.
class RedisRegistry final : public RegistryOnNode {
 public:
  RedisRegistry(asio::any_io_executor executor, RegistryLimits limits, RedisRegistrySettings settings, Events& events);
  ~RedisRegistry() override;

  void start(NodeIdentity identity) override;
  asio::awaitable<void> leave() override;

  asio::awaitable<Reservation> reserve(std::string_view requested, std::string client,
                                       TunnelListener& listener) override;
  asio::awaitable<void> goLive(const std::string& subdomain) override;
  Route route(const std::string& subdomain) const override;
  std::optional<NodeIdentity> node(const std::string& nodeId) const override;

  asio::awaitable<std::optional<Session>> openSession(const std::string& subdomain) override;
  asio::awaitable<std::optional<Session>> findSession(const std::string& sessionId) override;
  asio::awaitable<Decision> decide(const std::string& sessionId, std::string_view csrfToken, bool authorize) override;
  asio::awaitable<void> closeSession(const std::string& subdomain) override;

  asio::awaitable<std::string> openSignIn() override;
  asio::awaitable<bool> isSignedIn(std::string_view signInId) override;

  // Whether Redis is reachable now.
  bool available() const { return available_; }

 protected:
  asio::awaitable<void> release(const std::string& subdomain) override;
  void drop(const std::string& subdomain) override;

 private:
  using Clock = std::chrono::steady_clock;
  struct Cached {
    std::string value;  // a route's node id; a node's "<http> <control>"
    Clock::time_point expires;
  };

  asio::awaitable<void> keepConnected();
  // Returns once the first try to connect has ended, so that a node just started does not
  // refuse what it could serve a moment later. False when the registry has gone meanwhile.
  asio::awaitable<bool> firstTryDone();
  asio::awaitable<bool> connectOnce();
  asio::awaitable<void> renewLeases();
  asio::awaitable<void> loadCaches();
  void heard(const std::string& message);
  // A decision published for a session of this node's: the tunnel hears it, once.
  void applyDecision(const std::string& subdomain, const std::string& sessionId, bool granted);
  // Every key matching `pattern` with its value.
  asio::awaitable<std::vector<std::pair<std::string, std::string>>> scanValues(std::string pattern);
  void lostConnection();
  // One command on the command connection; `lost` while Redis is out of reach.
  asio::awaitable<RedisReply> run(std::vector<std::string> args);
  asio::awaitable<void> deleteName(std::string subdomain, std::string value);
  std::string nameValue() const;
  void endLocalSession(const std::string& subdomain);

  asio::any_io_executor executor_;
  RegistryLimits limits_;
  RedisRegistrySettings settings_;
  Events& events_;
  NodeIdentity identity_;
  std::unordered_map<std::string, std::string> held_;       // this node's names -> their value in Redis
  std::unordered_map<std::string, std::string> sessionOf_;  // this node's subdomain -> its open session
  std::unordered_map<std::string, Cached> routes_;          // other nodes' names -> node id
  std::unordered_map<std::string, Cached> nodes_;           // other nodes -> "<http> <control>"
  std::shared_ptr<RedisConnection> commands_;
  std::shared_ptr<RedisConnection> messages_;
  // The registry's own io objects, from start() to the end of leave(): main's io_context
  // goes before the registry does, and they must go before it.
  struct Waits {
    explicit Waits(const asio::any_io_executor& ex) : wake(ex), firstTry(ex, asio::steady_timer::time_point::max()) {}
    asio::steady_timer wake;      // the keeping task waits here between renewals and tries
    asio::steady_timer firstTry;  // cancelled once the first try to connect has ended
  };
  std::unique_ptr<Waits> waits_;
  bool triedOnce_ = false;
  std::size_t reserving_ = 0;  // reservations waiting for Redis, counted in the limit
  bool linked_ = false;     // both connections are up
  bool available_ = false;  // and the caches are loaded and the leases taken again
  bool outageTold_ = false;
  bool leaving_ = false;
  std::shared_ptr<const bool> alive_ = std::make_shared<const bool>(true);
};

}  // namespace quillmoor::gateway
