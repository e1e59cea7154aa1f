#include "gateway/registry/tunnel_table.hpp"

#include <array>

#include <asio/post.hpp>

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

template <class Fn>
void TunnelTable::later(Fn fn) {
  asio::post(executor_, [alive = std::weak_ptr(alive_), fn = std::move(fn)] {
    if (!alive.expired()) fn();
  });
}

Registry::Reservation TunnelTable::reserve(std::string_view requested, std::string client,
                                           TunnelListener& listener) {
  if (tunnels_.size() >= limits_.tunnels) return {{}, NameRefusal::tunnelLimit};
  std::string name;
  if (requested == "random") {
    for (std::size_t attempt = 0; attempt < maxGenerateAttempts && name.empty(); ++attempt) {
      std::string candidate = generatedSubdomain();
      if (!tunnels_.contains(candidate)) name = std::move(candidate);
    }
    // Millions of names: this only happens when the table is nearly full.
    if (name.empty()) return {{}, NameRefusal::noFreeName};
  } else if (requested.empty()) {
    return {{}, NameRefusal::nameMissing};
  } else if (!isValidSubdomain(requested)) {
    return {{}, NameRefusal::invalidName};
  } else if (tunnels_.contains(std::string(requested))) {
    return {{}, NameRefusal::nameTaken};
  } else {
    name = std::string(requested);
  }
  Entry entry;
  entry.requested = std::string(requested);
  entry.client = std::move(client);
  entry.listener = &listener;
  entry.holder = ++reservations_;
  tunnels_.emplace(name, std::move(entry));
  return {TunnelName(*this, std::move(name)), NameRefusal::none};
}

void TunnelTable::release(const std::string& subdomain) {
  const auto it = tunnels_.find(subdomain);
  if (it == tunnels_.end()) return;
  closeSession(subdomain);
  // Taken out first: a notice still on its way to the tunnel's listener is dropped.
  const Entry entry = std::move(it->second);
  tunnels_.erase(it);
  for (const std::string& id : entry.waiting) {
    const auto stream = streams_.find(id);
    if (stream != streams_.end()) endStream(stream->second, id, Ending::tunnelGone);
  }
}

TunnelListener* TunnelTable::holderOf(const std::string& subdomain, std::uint64_t holder) const {
  const auto it = tunnels_.find(subdomain);
  return it != tunnels_.end() && it->second.holder == holder ? it->second.listener : nullptr;
}

void TunnelTable::goLive(const std::string& subdomain) {
  if (const auto it = tunnels_.find(subdomain); it != tunnels_.end()) it->second.live = true;
}

Registry::OpenedStream TunnelTable::openStream(const std::string& subdomain, StreamListener& listener) {
  const auto it = tunnels_.find(subdomain);
  if (it == tunnels_.end() || !it->second.live) return {Opening::notLive, {}};
  Entry& entry = it->second;
  if (entry.waiting.size() >= limits_.waitingPerTunnel) return {Opening::full, {}};
  std::string id;
  do id = randomHex();
  while (streams_.contains(id));
  streams_.emplace(id, Stream{subdomain, &listener});
  entry.waiting.insert(id);
  announce(subdomain, entry.holder, id);
  return {Opening::opened, std::move(id)};
}

void TunnelTable::announce(const std::string& subdomain, std::uint64_t holder, const std::string& streamId) {
  later([this, subdomain, holder, streamId] {
    // A tunnel that went has told its streams; a stream that stopped waiting is not announced.
    TunnelListener* const listener = holderOf(subdomain, holder);
    const auto stream = streams_.find(streamId);
    if (!listener || stream == streams_.end() || stream->second.ending != Ending::no) return;
    // Notices of streams that stopped waiting stay queued while a client does not read its
    // control connection, so the listener bounds its queue too.
    if (!listener->streamOpened(streamId)) endStream(stream->second, streamId, Ending::turnedAway);
  });
}

void TunnelTable::endStream(Stream& stream, const std::string& streamId, Ending ending) {
  stream.ending = ending;
  if (const auto tunnel = tunnels_.find(stream.subdomain); tunnel != tunnels_.end())
    tunnel->second.waiting.erase(streamId);
  tellStream(streamId);
}

void TunnelTable::tellStream(const std::string& streamId) {
  later([this, streamId] {
    // A request that stopped waiting in between has left, and hears nothing.
    const auto it = streams_.find(streamId);
    if (it == streams_.end() || it->second.ending == Ending::no) return;
    StreamListener* const listener = it->second.listener;
    const Ending ending = it->second.ending;
    streams_.erase(it);
    if (ending == Ending::tunnelGone) listener->tunnelGone();
    else listener->turnedAway();
  });
}

bool TunnelTable::claimStream(const std::string& streamId) {
  const auto it = streams_.find(streamId);
  // A stream that ended otherwise stays until its request hears why.
  if (it == streams_.end() || it->second.ending != Ending::no) return false;
  forgetStream(streamId);
  return true;
}

void TunnelTable::forgetStream(const std::string& streamId) {
  const auto it = streams_.find(streamId);
  if (it == streams_.end()) return;
  if (const auto tunnel = tunnels_.find(it->second.subdomain); tunnel != tunnels_.end())
    tunnel->second.waiting.erase(streamId);
  streams_.erase(it);
}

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
  later([this, subdomain, holder = entry.holder] {
    if (TunnelListener* const listener = holderOf(subdomain, holder)) listener->authorizationDecided();
  });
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
