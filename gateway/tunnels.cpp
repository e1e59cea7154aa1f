/*
 * Keeps three maps in step: tunnels by subdomain, waiting requests by stream id and authorization
 * sessions by session id. reserve() puts a tunnel in the first map, but findLive() passes it over
 * until goLive(). openStream() then files a request under a fresh id and queues a notice for the
 * control task, and claimStream() or forgetStream() takes the request out again. release() clears
 * what a tunnel has in all three maps. The maps have no lock, so calls belong on the one
 * io_context thread.
 */
#include "gateway/tunnels.hpp"

#include <array>

#include "common/protocol.hpp"
#include "common/text.hpp"
#include "gateway/http_head.hpp"
#include "gateway/secrets.hpp"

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

// Bounds the search in reserve(), which would otherwise never end once every name is taken.
constexpr std::size_t maxGenerateAttempts = 64;

}  // namespace

// Gives 32 * 32 * 9000 = 9,216,000 names. The longest has 6 + 1 + 7 + 1 + 4 = 19 characters from
// the set a DNS label allows, which is why reserve() does not validate it. Longer words must keep
// the total within 63.
std::string generatedSubdomain() {
  std::string name(adjectives[randomBelow(adjectives.size())]);
  name += '-';
  name += nouns[randomBelow(nouns.size())];
  name += '-';
  name += std::to_string(1000 + randomBelow(9000));
  return name;
}

// The cut comes before the escaping, so it cannot split an escape sequence. At 64 it spares any
// valid label, which has at most 63 characters.
std::string shownName(std::string_view name) {
  constexpr std::size_t shownLength = 64;
  if (name.size() <= shownLength) return escapeControls(name);
  return escapeControls(name.substr(0, shownLength)) + "...";
}

// An empty result means success. A refused tunnel keeps only its requested name. Call it once per
// tunnel: release() looks up just the latest subdomain, so an earlier entry would stay behind.
std::string TunnelTable::reserve(const std::shared_ptr<Tunnel>& tunnel, std::string_view requested) {
  tunnel->requested = std::string(requested);
  if (tunnels_.size() >= limits_.tunnels)
    return "the gateway already serves its limit of " + std::to_string(limits_.tunnels) +
           " tunnels; try again later";
  std::string name;
  // Compared before the label check, so "random", itself a valid label, can never be held as a
  // literal name.
  if (requested == "random") {
    for (std::size_t attempt = 0; attempt < maxGenerateAttempts && name.empty(); ++attempt) {
      std::string candidate = generatedSubdomain();
      if (!tunnels_.contains(candidate)) name = std::move(candidate);
    }
    // Millions of names: this only happens when the table is nearly full.
    if (name.empty()) return "no free subdomain could be generated; try again later";
  } else if (requested.empty()) {
    return "a subdomain is required (use 'random' for a generated one)";
  } else if (!isValidSubdomain(requested)) {
    return "subdomain '" + shownName(requested) +
           "' is not a valid DNS label (1-63 lower-case letters, digits and hyphens, "
           "no hyphen at either end)";
  } else if (tunnels_.contains(std::string(requested))) {
    return "subdomain '" + std::string(requested) + "' is already taken";
  } else {
    name = std::string(requested);
  }
  tunnel->subdomain = name;
  // The tunnel counts towards the limit from here on, live or not. The name is moved only after
  // the line above has copied it.
  tunnels_.emplace(std::move(name), tunnel);
  return {};
}

// The caller must hold its own shared_ptr: erasing the table's entries may drop the last other one
// while the tunnel is still in use here.
void TunnelTable::release(Tunnel& tunnel) {
  closeSession(tunnel);
  if (const auto it = tunnels_.find(tunnel.subdomain); it != tunnels_.end() && it->second.get() == &tunnel)
    tunnels_.erase(it);
  tunnel.live = false;
  // Erases from waiting_ only, because changing the tunnel's own set would upset this loop; the
  // set is cleared afterwards. A woken request finds tunnelGone and so can tell this from a
  // timeout.
  for (const std::string& id : tunnel.waitingStreams) {
    const auto it = waiting_.find(id);
    if (it == waiting_.end()) continue;
    it->second->state = WaitingStream::State::tunnelGone;
    it->second->wake.cancel();
    waiting_.erase(it);
  }
  tunnel.waitingStreams.clear();
  tunnel.notices.clear();
}

std::shared_ptr<Tunnel> TunnelTable::findLive(const std::string& subdomain) const {
  const auto it = tunnels_.find(subdomain);
  if (it == tunnels_.end() || !it->second->live) return nullptr;
  return it->second;
}

// Example with a limit of 2: two requests time out before their notices are written. No stream
// waits any more, but two notices do, so a third request gets null until the control task takes
// one off.
std::shared_ptr<WaitingStream> TunnelTable::openStream(const std::shared_ptr<Tunnel>& tunnel) {
  // Notices of streams that stopped waiting stay queued while a client does not read its
  // control connection, so they are bounded too.
  if (tunnel->waitingStreams.size() >= limits_.waitingPerTunnel || tunnel->notices.size() >= limits_.waitingPerTunnel)
    return nullptr;
  auto stream = std::make_shared<WaitingStream>(tunnel->control.get_executor());
  // A timer without an expiry counts as already expired, and a wait on it would end at once.
  stream->wake.expires_at(asio::steady_timer::time_point::max());
  do stream->id = randomHex();
  while (waiting_.contains(stream->id));
  stream->tunnel = tunnel;
  waiting_.emplace(stream->id, stream);
  tunnel->waitingStreams.insert(stream->id);
  tunnel->notices.push_back(protocol::formatOpen(stream->id));
  ++tunnel->streamsOpened;
  // Cancelling leaves no mark when nobody is waiting, so the control task has to look at notices
  // before each wait.
  tunnel->wakeUp();
  return stream;
}

// Removing the entry makes an id good for one claim. The state stays waiting; setting it to paired
// is left to the caller.
std::shared_ptr<WaitingStream> TunnelTable::claimStream(const std::string& id) {
  const auto it = waiting_.find(id);
  if (it == waiting_.end()) return nullptr;
  auto stream = it->second;
  waiting_.erase(it);
  if (auto tunnel = stream->tunnel.lock()) tunnel->waitingStreams.erase(id);
  return stream;
}

// Does nothing once the stream was claimed or its tunnel released. The queued notice stays, and a
// client that answers it gets null from claimStream().
void TunnelTable::forgetStream(const WaitingStream& stream) {
  const auto it = waiting_.find(stream.id);
  if (it == waiting_.end() || it->second.get() != &stream) return;
  waiting_.erase(it);
  if (auto tunnel = stream.tunnel.lock()) tunnel->waitingStreams.erase(stream.id);
}

// The session map shares ownership, so the tunnel lives at least until closeSession(). Close a
// running session before opening another, or its old id stays in the map.
void TunnelTable::openSession(const std::shared_ptr<Tunnel>& tunnel) {
  do tunnel->sessionId = randomHex();
  while (sessions_.contains(tunnel->sessionId));
  tunnel->csrfToken = randomHex();
  tunnel->authorization = Tunnel::Authorization::pending;
  sessions_.emplace(tunnel->sessionId, tunnel);
}

std::shared_ptr<Tunnel> TunnelTable::findSession(const std::string& sessionId) const {
  const auto it = sessions_.find(sessionId);
  return it == sessions_.end() ? nullptr : it->second;
}

TunnelTable::Decision TunnelTable::decide(const std::string& sessionId, std::string_view csrfToken,
                                          bool authorize) {
  const auto it = sessions_.find(sessionId);
  if (it == sessions_.end()) return Decision::unknownSession;
  // A copy, since closeSession() erases the map's pointer before the tunnel is woken.
  const auto tunnel = it->second;
  if (!constantTimeEquals(tunnel->csrfToken, csrfToken)) return Decision::badCsrfToken;
  tunnel->authorization = authorize ? Tunnel::Authorization::granted : Tunnel::Authorization::denied;
  // A session is used once: a second decision finds nothing.
  closeSession(*tunnel);
  tunnel->wakeUp();
  return Decision::decided;
}

// Clearing the id makes a second call harmless, as when release() follows decide(). The
// authorization keeps its value.
void TunnelTable::closeSession(Tunnel& tunnel) {
  if (tunnel.sessionId.empty()) return;
  if (const auto it = sessions_.find(tunnel.sessionId); it != sessions_.end() && it->second.get() == &tunnel)
    sessions_.erase(it);
  tunnel.sessionId.clear();
  tunnel.csrfToken.clear();
}

}  // namespace quillmoor::gateway
