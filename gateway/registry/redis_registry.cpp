#include "gateway/registry/redis_registry.hpp"

#include <algorithm>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>

#include "gateway/admission/secrets.hpp"
#include "gateway/registry/redis_words.hpp"
#include "gateway/registry/tunnel_table.hpp"

namespace quillmoor::gateway {
namespace {

// Makes a wait return its error code as a value. The timers here are cancelled in normal operation
// to wake their waiters, and that must not surface as an exception.
constexpr auto nothrow = asio::experimental::as_tuple(asio::use_awaitable);
constexpr std::size_t maxGenerateAttempts = 64;
constexpr std::chrono::milliseconds firstBackoff{100};

// Renews each name that is still ours, and takes again each that has gone (Redis restarted, or
// the lease ran out while Redis was out of reach); 0 for a name another node holds now.
constexpr const char* renewScript = R"(
local taken = {}
for i, key in ipairs(KEYS) do
  local value = redis.call('GET', key)
  if value == ARGV[i + 1] then
    redis.call('PEXPIRE', key, ARGV[1])
    taken[i] = 1
  elseif not value then
    redis.call('SET', key, ARGV[i + 1], 'PX', ARGV[1])
    taken[i] = 1
  else
    taken[i] = 0
  end
end
return taken)";

// Deletes each name only while the lease is still ours.
constexpr const char* releaseScript = R"(
local deleted = 0
for i, key in ipairs(KEYS) do
  if redis.call('GET', key) == ARGV[i] then deleted = deleted + redis.call('DEL', key) end
end
return deleted)";

}  // namespace

// No I/O starts here. Until start() has run, waits_ is null and available_ is false, so
// firstTryDone() returns without waiting and a reservation is refused as unavailable.
RedisRegistry::RedisRegistry(asio::any_io_executor executor, RegistryLimits limits, RedisRegistrySettings settings,
                             Events& events)
    : RegistryOnNode(executor, limits.waitingPerTunnel),
      executor_(executor),
      limits_(limits),
      settings_(std::move(settings)),
      events_(events) {}

// alive_ is the last member declared and so the first destroyed: the weak tokens held by
// coroutines expire before the other members go.
RedisRegistry::~RedisRegistry() {
  leaving_ = true;
  if (commands_) commands_->close();
  if (messages_) messages_->close();
}

void RedisRegistry::start(NodeIdentity identity) {
  identity_ = std::move(identity);
  local_.nameStreamsAfter(identity_.id);
  waits_ = std::make_unique<Waits>(executor_);
  asio::co_spawn(executor_, keepConnected(), asio::detached);
}

// The random token tells two reservations of one name by the same node apart, so a late deletion
// of the first cannot match the second's value. Readers of the key expect exactly two words.
std::string RedisRegistry::nameValue() const { return identity_.id + " " + randomHex(8); }

// The local shared_ptr keeps the connection alive through the reply even if leave() resets
// commands_ meanwhile. Without a link the caller gets a default-built reply at once, so it must
// look at the reply's type.
asio::awaitable<RedisReply> RedisRegistry::run(std::vector<std::string> args) {
  const std::shared_ptr<RedisConnection> connection = commands_;  // kept while it answers
  if (!linked_ || !connection) co_return RedisReply{};
  co_return co_await connection->command(std::move(args));
}

// Connects, keeps the leases renewed while connected, and reconnects with a growing pause
// after an outage, which it tells once.
asio::awaitable<void> RedisRegistry::keepConnected() {
  const std::weak_ptr<const bool> alive = alive_;
  auto backoff = firstBackoff;
  while (!alive.expired() && !leaving_) {
    const bool connected = co_await connectOnce();
    if (alive.expired()) co_return;
    if (connected) {
      if (leaving_) co_return;
      backoff = firstBackoff;
      if (outageTold_) events_.note("The tunnel registry in Redis is reachable again; this node's names are held again");
      outageTold_ = false;
      // Set only after connectOnce() has loaded the caches and renewed the leases, so reservations
      // are not accepted on a half-made link.
      available_ = true;
      triedOnce_ = true;
      // Wakes every coroutine waiting in firstTryDone(). triedOnce_ is set before this, so later
      // callers do not wait on the timer at all.
      waits_->firstTry.cancel();
      while (available_ && !leaving_) {
        waits_->wake.expires_after(settings_.renewEvery);
        // Ends early when lostConnection() cancels the timer; available_ is then false, so the
        // renewal is skipped and the loop falls through to reconnecting.
        co_await waits_->wake.async_wait(nothrow);
        if (alive.expired() || leaving_) co_return;
        if (available_) co_await renewLeases();
        if (alive.expired()) co_return;
      }
    }
    // leave() destroys waits_, so a registry that is leaving must return before it reaches the
    // timers below.
    if (leaving_) co_return;
    lostConnection();  // whatever half of it was made
    triedOnce_ = true;
    waits_->firstTry.cancel();
    if (!outageTold_)
      events_.note("The tunnel registry in Redis at " + settings_.address.host + ":" +
                   std::to_string(settings_.address.port) +
                   " is out of reach; live tunnels keep serving, new ones are refused until it is back");
    outageTold_ = true;
    waits_->wake.expires_after(backoff);
    co_await waits_->wake.async_wait(nothrow);
    if (alive.expired()) co_return;
    // With the default limit of 5,000 ms the pauses run 100, 200, 400, 800, 1600, 3200 and then
    // 5000 ms, as 6400 is cut to the limit.
    backoff = std::min(backoff * 2, settings_.longestBackoff);
  }
}

asio::awaitable<bool> RedisRegistry::connectOnce() {
  const std::weak_ptr<const bool> alive = alive_;
  const RedisConnection::Settings settings{settings_.address.host, settings_.address.port, settings_.address.database,
                                           settings_.replyLimit};
  // Both connections stay in locals until the second is made, so a failed try leaves the members
  // as they were.
  auto commands = co_await RedisConnection::connect(executor_, settings);
  if (alive.expired() || leaving_ || !commands.connection) co_return false;
  auto messages = co_await RedisConnection::connect(executor_, settings);
  if (alive.expired() || leaving_ || !messages.connection) co_return false;
  commands_ = std::move(commands.connection);
  messages_ = std::move(messages.connection);
  // Losing either connection takes both down: commands without the channel would let the caches go
  // stale unnoticed.
  commands_->onEnd([this] { lostConnection(); });
  messages_->onEnd([this] { lostConnection(); });
  // The subscription comes before the scan in loadCaches(), so a name reserved while the scan runs
  // is still heard of through the channel.
  const bool subscribed =
      co_await messages_->subscribe(words(registryChannel), [this](const std::string&, const std::string& message) {
        heard(message);
      });
  if (alive.expired() || !subscribed) co_return false;
  // Must be set before the next two calls, since run() sends nothing while it is false.
  linked_ = true;
  co_await loadCaches();
  if (alive.expired()) co_return false;
  // Done before the link counts as usable: names whose lease ran out during an outage are taken
  // again, and those another node took are given up.
  co_await renewLeases();
  // The link may have dropped during the loading or the renewal, in which case lostConnection()
  // has cleared linked_.
  co_return !alive.expired() && linked_;
}

// The timer is set to the end of time, so its wait ends only by cancellation. True means the
// registry still exists, not that Redis was reached; callers go on to check available_ or the
// reply.
asio::awaitable<bool> RedisRegistry::firstTryDone() {
  const std::weak_ptr<const bool> alive = alive_;
  if (!triedOnce_ && waits_) co_await waits_->firstTry.async_wait(nothrow);
  co_return !alive.expired();
}

// May run several times for one outage, from either connection's end and from keepConnected();
// repeating its steps does no harm. Cancelling the timer starts the reconnection at once instead
// of at the next renewal.
void RedisRegistry::lostConnection() {
  linked_ = available_ = false;
  if (commands_) commands_->close();
  if (messages_) messages_->close();
  if (waits_) waits_->wake.cancel();
}

asio::awaitable<void> RedisRegistry::renewLeases() {
  const std::weak_ptr<const bool> alive = alive_;
  // A copy of the names in the order sent, because held_ may change while Redis answers and the
  // reply refers to names by position only.
  std::vector<std::string> names;
  std::vector<std::string> script = words("EVAL", renewScript, std::to_string(held_.size()));
  // The lease goes first, so the value for names[i] is values[i + 1]. For two names the command is
  // EVAL, script, 2, key1, key2, 15000, value1, value2 with the default lease.
  std::vector<std::string> values = words(std::to_string(settings_.lease.count()));
  for (const auto& [name, value] : held_) {
    names.push_back(name);
    script.push_back(nameKey(name));
    values.push_back(value);
  }
  script.insert(script.end(), values.begin(), values.end());
  const RedisReply taken = co_await run(std::move(script));
  if (alive.expired() || taken.type != RedisReply::Type::array) co_return;
  for (std::size_t i = 0; i < names.size() && i < taken.elements.size(); ++i) {
    const auto it = held_.find(names[i]);
    // A name let go of meanwhile, or taken again under another value, is not this answer's.
    if (taken.elements[i].integer == 1 || it == held_.end() || it->second != values[i + 1]) continue;
    // The key is another node's now. With the name out of held_, later renewals and releases here
    // leave that key alone.
    held_.erase(it);
    local_.lose(names[i]);
  }
  // With the default 5 s between renewals and a 15 s lease, two failed renewals in a row still
  // leave the names and this record standing.
  const std::string record = identity_.httpAddress + " " + identity_.controlAddress;
  co_await run(words("SET", nodeKey(identity_.id), record, "PX", std::to_string(settings_.lease.count())));
  if (alive.expired()) co_return;
  // Lists held_ as it stands now, without the names just lost and with those reserved during the
  // waits above. Receivers read the names from the fifth word on.
  std::string message = "alive " + identity_.id + " " + record;
  for (const auto& [name, value] : held_) message += " " + name;
  co_await run(words("PUBLISH", registryChannel, message));
  if (alive.expired()) co_return;
  const auto now = Clock::now();
  // This only keeps the caches from growing; route() and node() check the expiry themselves.
  std::erase_if(routes_, [now](const auto& entry) { return entry.second.expires <= now; });
  std::erase_if(nodes_, [now](const auto& entry) { return entry.second.expires <= now; });
}

void RedisRegistry::heard(const std::string& message) {
  const std::vector<std::string> parts = splitWords(message);
  // The second word is the node a message concerns, not always its sender: a node that takes the
  // browser's decision for a tunnel held here publishes this node's id there.
  if (parts.size() < 2 || parts[1] == identity_.id) {
    // This node's own messages come back too; only a decision may still be news to it.
    if (parts.size() == 5 && parts[0] == "decided") applyDecision(parts[2], parts[3], parts[4] == "granted");
    return;
  }
  const std::string& node = parts[1];
  // Counted from arrival on this node's own steady clock, so the nodes' clocks need not agree.
  const auto until = Clock::now() + settings_.lease;
  if (parts[0] == "held" && parts.size() == 3) {
    routes_[parts[2]] = {node, until};
  } else if (parts[0] == "gone" && parts.size() == 3) {
    // Erased only while it still points at the sender. If node B took the name and its "held" came
    // in before A's "gone", B's route must stay.
    if (const auto it = routes_.find(parts[2]); it != routes_.end() && it->second.value == node) routes_.erase(it);
  } else if (parts[0] == "alive" && parts.size() >= 4) {
    nodes_[node] = {parts[2] + " " + parts[3], until};
    // Adds and refreshes routes but removes none: a name no longer listed stays until "gone"
    // arrives or its time runs out.
    for (std::size_t i = 4; i < parts.size(); ++i) routes_[parts[i]] = {node, until};
  } else if (parts[0] == "left") {
    nodes_.erase(node);
    std::erase_if(routes_, [&node](const auto& entry) { return entry.second.value == node; });
  }
}

asio::awaitable<void> RedisRegistry::loadCaches() {
  const std::weak_ptr<const bool> alive = alive_;
  // Each entry gets a full lease from now, though its key may have less left; a living node's
  // "alive" messages extend it and a dead node's entry runs out.
  const auto until = Clock::now() + settings_.lease;
  const auto names = co_await scanValues(nameKey("*"));
  if (alive.expired()) co_return;
  for (const auto& [key, value] : names) {
    const std::vector<std::string> parts = splitWords(value);
    // Own names are skipped, as the local half answers for them. Cutting the prefix turns
    // quillmoor:name:shop into shop.
    if (parts.size() == 2 && parts[0] != identity_.id) routes_[key.substr(nameKey("").size())] = {parts[0], until};
  }
  const auto nodes = co_await scanValues(nodeKey("*"));
  if (alive.expired()) co_return;
  for (const auto& [key, value] : nodes) {
    const std::string node = key.substr(nodeKey("").size());
    if (node != identity_.id) nodes_[node] = {value, until};
  }
}

Route RedisRegistry::route(const std::string& subdomain) const {
  if (local_.live(subdomain)) return {Route::Kind::local, identity_.id, identity_.httpAddress};
  if (local_.holds(subdomain)) return {};
  // Without Redis, a name missing from the caches may well be held elsewhere all the same.
  const Route notFound = available_ || leaving_ ? Route{} : Route{Route::Kind::unknown, {}, {}};
  const auto now = Clock::now();
  const auto it = routes_.find(subdomain);
  if (it == routes_.end() || it->second.expires <= now) return notFound;
  const auto holder = node(it->second.value);
  if (!holder) return notFound;
  return {Route::Kind::remote, holder->id, holder->httpAddress};
}

std::optional<NodeIdentity> RedisRegistry::node(const std::string& nodeId) const {
  if (nodeId == identity_.id) return identity_;
  const auto it = nodes_.find(nodeId);
  if (it == nodes_.end() || it->second.expires <= Clock::now()) return std::nullopt;
  const std::vector<std::string> addresses = splitWords(it->second.value);
  if (addresses.size() != 2) return std::nullopt;
  return NodeIdentity{nodeId, addresses[0], addresses[1]};
}

asio::awaitable<Registry::Reservation> RedisRegistry::reserve(std::string_view requested, std::string client,
                                                              TunnelListener& listener) {
  if (const NameRefusal refusal = checkRequestedName(requested); refusal != NameRefusal::none)
    co_return Reservation{{}, refusal};
  if (local_.size() + reserving_ >= limits_.tunnels) co_return Reservation{{}, NameRefusal::tunnelLimit};
  if (!co_await firstTryDone()) co_return Reservation{{}, NameRefusal::unavailable};
  if (!available_ || leaving_) co_return Reservation{{}, NameRefusal::unavailable};
  const std::string asked(requested);
  // Until the matching decrement the name is not yet in local_, so this counter is what lets
  // another reservation's limit check see it.
  ++reserving_;
  const std::weak_ptr<const bool> alive = alive_;
  std::string name;
  NameRefusal refusal = NameRefusal::none;
  const std::string value = nameValue();
  for (std::size_t attempt = 0; attempt < (asked == "random" ? maxGenerateAttempts : 1); ++attempt) {
    std::string candidate = asked == "random" ? generatedSubdomain() : asked;
    // Also catches a name lost to another node whose holder has not let go, so add() is not
    // reached for a name that still has a local entry.
    if (local_.holds(candidate)) {
      refusal = asked == "random" ? NameRefusal::noFreeName : NameRefusal::nameTaken;
      continue;
    }
    // NX lets Redis settle a race between nodes: one gets a status reply, the others nil.
    const RedisReply set =
        co_await run(words("SET", nameKey(candidate), value, "NX", "PX", std::to_string(settings_.lease.count())));
    if (alive.expired()) co_return Reservation{{}, NameRefusal::unavailable};
    if (set.type == RedisReply::Type::status) {
      name = std::move(candidate);
      break;
    }
    // Nil means the name is taken, and a random request goes on to another candidate. Any other
    // reply is trouble with Redis itself, so the loop stops.
    refusal = set.type == RedisReply::Type::nil ? (asked == "random" ? NameRefusal::noFreeName : NameRefusal::nameTaken)
                                                : NameRefusal::unavailable;
    if (refusal == NameRefusal::unavailable) break;
  }
  --reserving_;
  if (name.empty()) co_return Reservation{{}, refusal};
  // No wait lies between the reply and these two entries, so a renewal finds the name in both
  // held_ and local_ or in neither.
  held_[name] = value;
  local_.add(name, {asked, std::move(client)}, listener);
  co_await run(words("PUBLISH", registryChannel, "held " + identity_.id + " " + name));
  if (alive.expired()) co_return Reservation{{}, NameRefusal::unavailable};
  co_return Reservation{TunnelName(*this, std::move(name)), NameRefusal::none};
}

// Redis is not told: other nodes learned of the name when it was reserved. From here route()
// answers local for it.
asio::awaitable<void> RedisRegistry::goLive(const std::string& subdomain) {
  local_.goLive(subdomain);
  co_return;
}

asio::awaitable<void> RedisRegistry::deleteName(std::string subdomain, std::string value) {
  const std::weak_ptr<const bool> alive = alive_;
  // The script deletes only on a matching value. If the lease had passed to another node it
  // returns 0, and no "gone" is published.
  const RedisReply deleted = co_await run(words("EVAL", releaseScript, "1", nameKey(subdomain), value));
  if (alive.expired() || deleted.integer != 1) co_return;
  co_await run(words("PUBLISH", registryChannel, "gone " + identity_.id + " " + subdomain));
}

// The counterpart of release() for callers that cannot wait: the local state goes at once and the
// Redis key in a task of its own.
void RedisRegistry::drop(const std::string& subdomain) {
  endLocalSession(subdomain);
  local_.remove(subdomain);
  const auto it = held_.find(subdomain);
  if (it == held_.end()) return;
  std::string value = std::move(it->second);
  held_.erase(it);
  // The key is left to run out with its lease; being out of held_, it is not renewed.
  if (!available_ || leaving_) return;
  asio::co_spawn(
      executor_,
      [this, alive = std::weak_ptr(alive_), subdomain, value = std::move(value)]() mutable -> asio::awaitable<void> {
        if (!alive.expired()) co_await deleteName(std::move(subdomain), std::move(value));
      },
      asio::detached);
}

asio::awaitable<void> RedisRegistry::release(const std::string& subdomain) {
  std::string value;
  // Taken out of the maps before the first wait, so a renewal running meanwhile does not extend a
  // name being released.
  if (const auto it = held_.find(subdomain); it != held_.end()) {
    value = std::move(it->second);
    held_.erase(it);
  }
  const std::string session = sessionOf_.contains(subdomain) ? sessionOf_[subdomain] : std::string{};
  sessionOf_.erase(subdomain);
  local_.remove(subdomain);
  if (leaving_) co_return;
  const std::weak_ptr<const bool> alive = alive_;
  if (!session.empty()) co_await run(words("DEL", sessionKey(session)));
  if (!value.empty() && !alive.expired()) co_await deleteName(subdomain, std::move(value));
}

asio::awaitable<void> RedisRegistry::leave() {
  const std::weak_ptr<const bool> alive = alive_;
  leaving_ = true;  // from here names let go of are let go of here only, and none is given
  // Here the value for KEYS[i] is ARGV[i], with no lease in front as in the renewal.
  std::vector<std::string> script = words("EVAL", releaseScript, std::to_string(held_.size()));
  std::vector<std::string> values;
  for (const auto& [name, value] : held_) {
    script.push_back(nameKey(name));
    values.push_back(value);
  }
  script.insert(script.end(), values.begin(), values.end());
  // Cleared before the wait, so names released while the script runs are not deleted a second
  // time.
  held_.clear();
  co_await run(std::move(script));
  if (alive.expired()) co_return;
  co_await run(words("DEL", nodeKey(identity_.id)));
  if (alive.expired()) co_return;
  // Sent after the keys are deleted, so a node that hears it finds the names free in Redis.
  co_await run(words("PUBLISH", registryChannel, "left " + identity_.id));
  if (alive.expired()) co_return;
  linked_ = available_ = false;
  if (commands_) commands_->close();
  if (messages_) messages_->close();
  // Its io objects go now, before main's io_context; the tasks waiting on them end.
  commands_.reset();
  messages_.reset();
  waits_.reset();
}

}  // namespace quillmoor::gateway
