/*
 * Implements the registry verbs for a gateway that runs alone, with names, sessions and sign-ins
 * in process memory. A reservation checks the limit and the name, then records the tunnel in
 * local_ and hands back an owning TunnelName. Sessions sit in two maps, by id and by subdomain,
 * which openSession() fills together and endSession() empties together. A session must never
 * outlive its tunnel's entry in local_, since lookups by session id go on to read that entry.
 */
#include "gateway/registry/tunnel_table.hpp"

#include <array>

#include "gateway/admission/secrets.hpp"
#include "gateway/http/request_head.hpp"

namespace quillmoor::gateway {
namespace {

constexpr std::array<std::string_view, 32> adjectives = {
    "amber", "brave", "bright", "calm",   "clever", "cosy",   "crisp",  "eager",
    "fancy", "gentle", "golden", "happy", "jolly",  "keen",   "kind",   "lively",
    "lucky", "mellow", "misty",  "noble", "proud",  "quick",  "quiet",  "rapid",
    "shiny", "silent", "sunny",  "swift", "tidy",   "vivid",  "warm",   "witty"};
constexpr std::array<std::string_view, 32> nouns = {
    "badger", "beacon", "brook",  "canyon", "cedar",  "comet",  "falcon", "fern",
    "fjord",  "harbor", "heron",  "island", "lagoon", "lantern", "maple", "meadow",
    "moose",  "orchid", "otter",  "panda",  "pebble", "pine",   "quokka", "raven",
    "river",  "robin",  "summit", "thistle", "tiger", "valley", "walrus", "willow"};

// Bounds the search for a free generated name, so that a crowded table leads to a refusal and not
// to an endless loop.
constexpr std::size_t maxGenerateAttempts = 64;

}  // namespace

std::string generatedSubdomain() {
  std::string name(adjectives[randomBelow(adjectives.size())]);
  name += '-';
  name += nouns[randomBelow(nouns.size())];
  name += '-';
  // The offset keeps the number at four digits: a draw of 0 gives 1000 and 8999 gives 9999. With
  // 32 adjectives and 32 nouns that makes 32 * 32 * 9000 = 9,216,000 names.
  name += std::to_string(1000 + randomBelow(9000));
  return name;
}

Registry::NameRefusal checkRequestedName(std::string_view requested) {
  // Tested before the syntax check because it is a request for a generated name; no tunnel can
  // hold the literal name "random" by asking for it.
  if (requested == "random") return Registry::NameRefusal::none;
  if (requested.empty()) return Registry::NameRefusal::nameMissing;
  if (!isValidSubdomain(requested)) return Registry::NameRefusal::invalidName;
  return Registry::NameRefusal::none;
}

asio::awaitable<Registry::Reservation> TunnelTable::reserve(std::string_view requested, std::string client,
                                                            TunnelListener& listener) {
  // The limit comes first, so a full node answers tunnelLimit even when the requested name is
  // malformed or taken.
  if (local_.size() >= limits_.tunnels) co_return Reservation{{}, NameRefusal::tunnelLimit};
  if (const NameRefusal refusal = checkRequestedName(requested); refusal != NameRefusal::none)
    co_return Reservation{{}, refusal};
  std::string name;
  if (requested == "random") {
    for (std::size_t attempt = 0; attempt < maxGenerateAttempts && name.empty(); ++attempt) {
      std::string candidate = generatedSubdomain();
      if (!local_.holds(candidate)) name = std::move(candidate);
    }
    // Millions of names: this only happens when the table is nearly full.
    if (name.empty()) co_return Reservation{{}, NameRefusal::noFreeName};
  } else if (local_.holds(std::string(requested))) {
    co_return Reservation{{}, NameRefusal::nameTaken};
  } else {
    name = std::string(requested);
  }
  // Nothing suspends between the holds() check and this add, so on the single io_context thread
  // two reservations cannot both win one name.
  local_.add(name, {std::string(requested), std::move(client)}, listener);
  co_return Reservation{TunnelName(*this, std::move(name)), NameRefusal::none};
}

void TunnelTable::drop(const std::string& subdomain) {
  // The session goes before the tunnel: findSession() uses the tunnel it looks up without a null
  // check.
  endSession(subdomain);
  local_.remove(subdomain);
}

asio::awaitable<void> TunnelTable::release(const std::string& subdomain) {
  drop(subdomain);
  co_return;
}

asio::awaitable<void> TunnelTable::goLive(const std::string& subdomain) {
  local_.goLive(subdomain);
  co_return;
}

Route TunnelTable::route(const std::string& subdomain) const {
  return local_.live(subdomain) ? Route{Route::Kind::local, identity_.id, identity_.httpAddress} : Route{};
}

std::optional<NodeIdentity> TunnelTable::node(const std::string& nodeId) const {
  if (nodeId == identity_.id) return identity_;
  return std::nullopt;
}

asio::awaitable<std::optional<Registry::Session>> TunnelTable::openSession(const std::string& subdomain) {
  const LocalTunnels::Tunnel* const tunnel = local_.find(subdomain);
  if (!tunnel) co_return std::nullopt;
  // One session per subdomain. Were the old one left, the emplace into sessionOf_ below would keep
  // its id and token while sessions_ gained the new id.
  endSession(subdomain);
  OpenSession session;
  do session.id = randomHex();
  while (sessions_.contains(session.id));
  session.csrfToken = randomHex();
  local_.setAuthorization(subdomain, Authorization::pending);
  sessions_.emplace(session.id, subdomain);
  sessionOf_.emplace(subdomain, session);
  co_return Session{session.id, session.csrfToken, subdomain, tunnel->requested, tunnel->client};
}

asio::awaitable<std::optional<Registry::Session>> TunnelTable::findSession(const std::string& sessionId) {
  const auto it = sessions_.find(sessionId);
  if (it == sessions_.end()) co_return std::nullopt;
  const LocalTunnels::Tunnel* const tunnel = local_.find(it->second);
  const OpenSession& session = sessionOf_.at(it->second);
  co_return Session{session.id, session.csrfToken, it->second, tunnel->requested, tunnel->client};
}

asio::awaitable<Registry::Decision> TunnelTable::decide(const std::string& sessionId, std::string_view csrfToken,
                                                        bool authorize) {
  const auto it = sessions_.find(sessionId);
  if (it == sessions_.end()) co_return Decision::unknownSession;
  // A copy, because endSession() below erases the map entry that `it` points to.
  const std::string subdomain = it->second;
  if (!constantTimeEquals(sessionOf_.at(subdomain).csrfToken, csrfToken)) co_return Decision::badCsrfToken;
  // Set before the listener is notified, so that it finds the outcome when it asks
  // authorization(). A wrong CSRF token returns above and leaves the session open for another try.
  local_.setAuthorization(subdomain, authorize ? Authorization::granted : Authorization::denied);
  // A session is used once: a second decision finds nothing.
  endSession(subdomain);
  local_.decided(subdomain);
  co_return Decision::decided;
}

asio::awaitable<void> TunnelTable::closeSession(const std::string& subdomain) {
  endSession(subdomain);
  co_return;
}

// Does nothing when the subdomain has no session, so callers need not check. The id entry is
// erased first, while the iterator that supplies the id is still valid.
void TunnelTable::endSession(const std::string& subdomain) {
  const auto it = sessionOf_.find(subdomain);
  if (it == sessionOf_.end()) return;
  sessions_.erase(it->second.id);
  sessionOf_.erase(it);
}

asio::awaitable<std::string> TunnelTable::openSignIn() { co_return signIns_.open(SignIns::Clock::now()); }

asio::awaitable<bool> TunnelTable::isSignedIn(std::string_view signInId) {
  co_return signIns_.isSignedIn(signInId, SignIns::Clock::now());
}

}  // namespace quillmoor::gateway
