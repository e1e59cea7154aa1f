// The Redis registry's sessions, sign-ins and the scan of its keys.
#include <unordered_map>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include "gateway/admission/secrets.hpp"
#include "gateway/registry/redis_registry.hpp"
#include "gateway/registry/redis_words.hpp"

namespace quillmoor::gateway {
namespace {

// A session waits for the browser no longer than the control port lets it; the hour is the
// backstop for a node that died meanwhile.
constexpr std::chrono::hours sessionBackstop{1};
constexpr std::chrono::hours signInLifetime{12};
constexpr std::size_t idLength = 32;  // randomHex()'s

// ARGV[1] is the lifetime in milliseconds and the rest are field and value pairs. One script does
// both steps, so no session is stored without an expiry.
constexpr const char* openSessionScript = R"(
redis.call('HSET', KEYS[1], unpack(ARGV, 2))
redis.call('PEXPIRE', KEYS[1], ARGV[1])
return 1)";

// A session is decided once: only the first to delete it decides.
constexpr const char* decideScript = R"(
if redis.call('HGET', KEYS[1], 'csrf') == ARGV[1] then return redis.call('DEL', KEYS[1]) end
return 0)";

// Session and sign-in ids become part of a Redis key, so anything but 32 lowercase hex digits is
// turned away before a command is built.
bool looksLikeId(std::string_view id) {
  return id.size() == idLength && id.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

// HGETALL answers with a flat array of alternating names and values: csrf, x, subdomain, shop
// becomes two entries. A last name without a value is ignored.
std::unordered_map<std::string, std::string> fieldsOf(const RedisReply& reply) {
  std::unordered_map<std::string, std::string> fields;
  for (std::size_t i = 0; i + 1 < reply.elements.size(); i += 2)
    fields[reply.elements[i].text] = reply.elements[i + 1].text;
  return fields;
}

}  // namespace

// Splits at each single blank, so two blanks in a row give an empty word between them and "a  b"
// yields three parts. Empty text yields none, and a trailing blank adds nothing.
std::vector<std::string> splitWords(std::string_view text) {
  std::vector<std::string> parts;
  while (!text.empty()) {
    const std::size_t blank = text.find(' ');
    parts.emplace_back(text.substr(0, blank));
    if (blank == std::string_view::npos) break;
    text.remove_prefix(blank + 1);
  }
  return parts;
}

asio::awaitable<std::optional<Registry::Session>> RedisRegistry::openSession(const std::string& subdomain) {
  const LocalTunnels::Tunnel* tunnel = local_.find(subdomain);
  if (!tunnel || !available_) co_return std::nullopt;
  const std::weak_ptr<const bool> alive = alive_;
  // Ends an earlier session of the same tunnel first, so that sessionOf_ needs to remember only
  // one.
  endLocalSession(subdomain);
  // The tunnel's fields are copied before the wait, because the pointer from find() may dangle
  // once the name is removed.
  Session session{randomHex(), randomHex(), subdomain, tunnel->requested, tunnel->client};
  const RedisReply stored = co_await run(
      words("EVAL", openSessionScript, "1", sessionKey(session.id),
            std::to_string(std::chrono::milliseconds(sessionBackstop).count()), "csrf", session.csrfToken,
            "subdomain", subdomain, "requested", session.requested, "client", session.client, "node", identity_.id));
  // The name may have gone while Redis answered.
  if (alive.expired() || !stored.ok() || !local_.find(subdomain)) co_return std::nullopt;
  // Set only once Redis holds the session, so a failed store does not leave the tunnel pending on
  // a page that cannot be found.
  local_.setAuthorization(subdomain, Authorization::pending);
  // applyDecision() accepts a decision only for the id stored here.
  sessionOf_[subdomain] = session.id;
  co_return session;
}

// Reads without consuming, so the page can be loaded repeatedly. An unknown session and a Redis
// out of reach both come back as nullopt.
asio::awaitable<std::optional<Registry::Session>> RedisRegistry::findSession(const std::string& sessionId) {
  if (!looksLikeId(sessionId)) co_return std::nullopt;
  // Each awaited on its own: g++ 12 mis-compiles a co_await inside a short-circuit condition.
  if (!co_await firstTryDone()) co_return std::nullopt;
  const RedisReply found = co_await run(words("HGETALL", sessionKey(sessionId)));
  if (found.type != RedisReply::Type::array || found.elements.empty()) co_return std::nullopt;
  // Not const because operator[] inserts an empty string for a field the hash lacks.
  auto fields = fieldsOf(found);
  co_return Session{sessionId, fields["csrf"], fields["subdomain"], fields["requested"], fields["client"]};
}

asio::awaitable<Registry::Decision> RedisRegistry::decide(const std::string& sessionId, std::string_view csrfToken,
                                                          bool authorize) {
  if (!looksLikeId(sessionId)) co_return Decision::unknownSession;
  const bool tried = co_await firstTryDone();
  if (!tried || !available_) co_return Decision::unavailable;
  const std::string given(csrfToken);
  const std::weak_ptr<const bool> alive = alive_;
  const RedisReply found = co_await run(words("HGETALL", sessionKey(sessionId)));
  if (alive.expired() || found.type == RedisReply::Type::lost) co_return Decision::unavailable;
  if (found.type != RedisReply::Type::array || found.elements.empty()) co_return Decision::unknownSession;
  auto fields = fieldsOf(found);
  // Checked here, ahead of the script, so that a wrong token can be told apart from a session that
  // is gone; the script alone answers 0 for both.
  if (!constantTimeEquals(fields["csrf"], given)) co_return Decision::badCsrfToken;
  // Comparing and deleting in one script settles a race: if two nodes decide at once, one gets 1
  // and publishes, the other gets 0 and reports the session unknown.
  const RedisReply deleted = co_await run(words("EVAL", decideScript, "1", sessionKey(sessionId), fields["csrf"]));
  if (alive.expired() || deleted.type == RedisReply::Type::lost) co_return Decision::unavailable;
  if (deleted.integer != 1) co_return Decision::unknownSession;  // decided just before, elsewhere
  // heard() on the holding node takes exactly "granted" as consent and any other word as denial.
  const std::string verdict = authorize ? "granted" : "denied";
  co_await run(words("PUBLISH", registryChannel,
                     "decided " + fields["node"] + " " + fields["subdomain"] + " " + sessionId + " " + verdict));
  // The holding node learns it from the channel; this node, when it holds the tunnel, at once.
  if (!alive.expired()) applyDecision(fields["subdomain"], sessionId, authorize);
  co_return Decision::decided;
}

// When this node both decides and holds the tunnel, the decision comes twice, directly and through
// the channel. The first call erases the entry and the second finds none. A decision on a session
// since replaced fails the id comparison.
void RedisRegistry::applyDecision(const std::string& subdomain, const std::string& sessionId, bool granted) {
  const auto it = sessionOf_.find(subdomain);
  if (it == sessionOf_.end() || it->second != sessionId) return;
  sessionOf_.erase(it);
  // The state is set before the listener is woken, so it finds the new state when it looks.
  local_.setAuthorization(subdomain, granted ? Authorization::granted : Authorization::denied);
  local_.decided(subdomain);
}

asio::awaitable<void> RedisRegistry::closeSession(const std::string& subdomain) {
  const auto it = sessionOf_.find(subdomain);
  if (it == sessionOf_.end()) co_return;
  // The id is moved out and the entry erased before the wait; a decision that arrives meanwhile is
  // then ignored here.
  const std::string id = std::move(it->second);
  sessionOf_.erase(it);
  co_await run(words("DEL", sessionKey(id)));
}

// Does what closeSession() does, but without making its caller wait: the hash is deleted in a
// separate task.
void RedisRegistry::endLocalSession(const std::string& subdomain) {
  const auto it = sessionOf_.find(subdomain);
  if (it == sessionOf_.end()) return;
  // Built before the erase, which destroys the id it is made from.
  std::vector<std::string> del = words("DEL", sessionKey(it->second));
  sessionOf_.erase(it);
  // The hash is then left in Redis until its own one-hour expiry removes it.
  if (!available_ || leaving_) return;
  asio::co_spawn(
      executor_,
      [this, alive = std::weak_ptr(alive_), del = std::move(del)]() mutable -> asio::awaitable<void> {
        if (!alive.expired()) co_await run(std::move(del));
      },
      asio::detached);
}

// An empty string tells the caller that no sign-in was stored. The value "1" is never read; only
// the key's existence counts.
asio::awaitable<std::string> RedisRegistry::openSignIn() {
  if (!co_await firstTryDone()) co_return std::string{};
  std::string id = randomHex();
  const RedisReply set = co_await run(
      words("SET", signInKey(id), "1", "PX", std::to_string(std::chrono::milliseconds(signInLifetime).count())));
  co_return set.ok() ? id : std::string{};
}

// Looking does not extend the lifetime, so a sign-in ends twelve hours after it was opened however
// often it is used.
asio::awaitable<bool> RedisRegistry::isSignedIn(std::string_view signInId) {
  if (!looksLikeId(signInId)) co_return false;
  if (!co_await firstTryDone()) co_return false;
  const RedisReply exists = co_await run(words("EXISTS", signInKey(signInId)));
  co_return exists.integer == 1;
}

// Walks the keyspace by cursor and fetches each page's values with one MGET. If Redis fails
// midway, the pairs found so far are returned, so a result may be partial.
asio::awaitable<std::vector<std::pair<std::string, std::string>>> RedisRegistry::scanValues(std::string pattern) {
  const std::weak_ptr<const bool> alive = alive_;
  std::vector<std::pair<std::string, std::string>> found;
  std::string cursor = "0";
  do {
    const RedisReply page = co_await run(words("SCAN", cursor, "MATCH", pattern, "COUNT", "1000"));
    if (alive.expired()) co_return found;
    if (page.type != RedisReply::Type::array || page.elements.size() != 2) co_return found;
    cursor = page.elements[0].text;
    std::vector<std::string> keys = words("MGET");
    for (const RedisReply& key : page.elements[1].elements) keys.push_back(key.text);
    // A page without matches is not the end of the scan; continue goes on to the cursor test
    // below. MGET without keys would be an error.
    if (keys.size() == 1) continue;
    const RedisReply values = co_await run(keys);
    if (alive.expired()) co_return found;
    if (values.type != RedisReply::Type::array) co_return found;
    // keys[0] is the command word, so value i belongs to keys[i + 1]. A key that expired between
    // SCAN and MGET comes back as nil and is skipped.
    for (std::size_t i = 0; i < values.elements.size() && i + 1 < keys.size(); ++i)
      if (values.elements[i].type == RedisReply::Type::string) found.emplace_back(keys[i + 1], values.elements[i].text);
  } while (cursor != "0");
  co_return found;
}

}  // namespace quillmoor::gateway
