#include "gateway/registry/tunnel_table.hpp"

#include <array>

#include "common/text.hpp"
#include "gateway/http/request_head.hpp"
#include "gateway/admission/secrets.hpp"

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

constexpr std::size_t maxGenerateAttempts = 64;

}  // namespace

std::string generatedSubdomain() {
  std::string name(adjectives[randomBelow(adjectives.size())]);
  name += '-';
  name += nouns[randomBelow(nouns.size())];
  name += '-';
  name += std::to_string(1000 + randomBelow(9000));
  return name;
}

std::string shownName(std::string_view name) {
  constexpr std::size_t shownLength = 64;
  if (name.size() <= shownLength) return escapeControls(name);
  return escapeControls(name.substr(0, shownLength)) + "...";
}

bool hasOnlyNameCharacters(std::string_view name) {
  for (char c : name)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
  return true;
}

Registry::Reservation TunnelTable::reserve(std::string_view requested, std::string client,
                                           TunnelListener& listener) {
  if (tunnels_.size() >= limits_.tunnels)
    return {{}, "the gateway already serves its limit of " + std::to_string(limits_.tunnels) +
                    " tunnels; try again later", {}};
  std::string name;
  if (requested == "random") {
    for (std::size_t attempt = 0; attempt < maxGenerateAttempts && name.empty(); ++attempt) {
      std::string candidate = generatedSubdomain();
      if (!tunnels_.contains(candidate)) name = std::move(candidate);
    }
    // Millions of names: this only happens when the table is nearly full.
    if (name.empty()) return {{}, "no free subdomain could be generated; try again later", {}};
  } else if (requested.empty()) {
    return {{}, "a subdomain is required (use 'random' for a generated one)", {}};
  } else if (!isValidSubdomain(requested)) {
    const std::string why =
        " is not a valid DNS label (1-63 lower-case letters, digits and hyphens, no hyphen at either end)";
    std::string refusal = "subdomain '" + shownName(requested) + "'" + why;
    std::string logged = hasOnlyNameCharacters(requested)
                             ? refusal
                             : "subdomain: an invalid name of " + std::to_string(requested.size()) + " bytes";
    return {{}, std::move(refusal), std::move(logged)};
  } else if (tunnels_.contains(std::string(requested))) {
    return {{}, "subdomain '" + std::string(requested) + "' is already taken", {}};
  } else {
    name = std::string(requested);
  }
  Entry entry;
  entry.requested = std::string(requested);
  entry.client = std::move(client);
  entry.listener = &listener;
  tunnels_.emplace(name, std::move(entry));
  return {TunnelName(*this, std::move(name)), {}, {}};
}

void TunnelTable::release(const std::string& subdomain) {
  const auto it = tunnels_.find(subdomain);
  if (it == tunnels_.end()) return;
  closeSession(subdomain);
  // Taken out first: a waiting request that hears of it looks the tunnel up no more.
  Entry entry = std::move(it->second);
  tunnels_.erase(it);
  for (const std::string& id : entry.waiting) {
    const auto waiting = waiting_.find(id);
    if (waiting == waiting_.end()) continue;
    StreamListener* listener = waiting->second.listener;
    waiting_.erase(waiting);
    listener->tunnelGone();
  }
}

void TunnelTable::goLive(const std::string& subdomain) {
  if (const auto it = tunnels_.find(subdomain); it != tunnels_.end()) it->second.live = true;
}

bool TunnelTable::isLive(const std::string& subdomain) const {
  const auto it = tunnels_.find(subdomain);
  return it != tunnels_.end() && it->second.live;
}

std::optional<std::string> TunnelTable::openStream(const std::string& subdomain, StreamListener& listener) {
  const auto it = tunnels_.find(subdomain);
  if (it == tunnels_.end() || !it->second.live) return std::nullopt;
  Entry& entry = it->second;
  if (entry.waiting.size() >= limits_.waitingPerTunnel) return std::nullopt;
  std::string id;
  do id = randomHex();
  while (waiting_.contains(id));
  // Notices of streams that stopped waiting stay queued while a client does not read its
  // control connection, so the listener bounds its queue too.
  if (!entry.listener->streamOpened(id)) return std::nullopt;
  waiting_.emplace(id, Waiting{subdomain, &listener});
  entry.waiting.insert(id);
  return id;
}

StreamListener* TunnelTable::claimStream(const std::string& streamId) {
  const auto it = waiting_.find(streamId);
  if (it == waiting_.end()) return nullptr;
  StreamListener* listener = it->second.listener;
  if (const auto tunnel = tunnels_.find(it->second.subdomain); tunnel != tunnels_.end())
    tunnel->second.waiting.erase(streamId);
  waiting_.erase(it);
  return listener;
}

void TunnelTable::forgetStream(const std::string& streamId) { claimStream(streamId); }

Registry::Session TunnelTable::openSession(const std::string& subdomain) {
  Entry& entry = tunnels_.at(subdomain);
  closeSession(subdomain);
  do entry.sessionId = randomHex();
  while (sessions_.contains(entry.sessionId));
  entry.csrfToken = randomHex();
  entry.authorization = Authorization::pending;
  sessions_.emplace(entry.sessionId, subdomain);
  return {entry.sessionId, entry.csrfToken, subdomain, entry.requested, entry.client};
}

std::optional<Registry::Session> TunnelTable::findSession(const std::string& sessionId) const {
  const auto it = sessions_.find(sessionId);
  if (it == sessions_.end()) return std::nullopt;
  const Entry& entry = tunnels_.at(it->second);
  return Session{entry.sessionId, entry.csrfToken, it->second, entry.requested, entry.client};
}

Registry::Decision TunnelTable::decide(const std::string& sessionId, std::string_view csrfToken, bool authorize) {
  const auto it = sessions_.find(sessionId);
  if (it == sessions_.end()) return Decision::unknownSession;
  const std::string subdomain = it->second;
  Entry& entry = tunnels_.at(subdomain);
  if (!constantTimeEquals(entry.csrfToken, csrfToken)) return Decision::badCsrfToken;
  entry.authorization = authorize ? Authorization::granted : Authorization::denied;
  // A session is used once: a second decision finds nothing.
  closeSession(subdomain);
  entry.listener->authorizationDecided();
  return Decision::decided;
}

Registry::Authorization TunnelTable::authorization(const std::string& subdomain) const {
  const auto it = tunnels_.find(subdomain);
  return it == tunnels_.end() ? Authorization::notNeeded : it->second.authorization;
}

void TunnelTable::closeSession(const std::string& subdomain) {
  const auto it = tunnels_.find(subdomain);
  if (it == tunnels_.end() || it->second.sessionId.empty()) return;
  sessions_.erase(it->second.sessionId);
  it->second.sessionId.clear();
  it->second.csrfToken.clear();
}

}  // namespace quillmoor::gateway
