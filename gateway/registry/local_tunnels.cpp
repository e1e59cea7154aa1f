/*
 * Keeps the tunnels held on this node by subdomain, and the public streams waiting to be claimed
 * by id. A stream is opened, announced to its tunnel, then claimed, forgotten or ended with a
 * reason its request hears. Listeners are told only from tasks posted to the executor, and each
 * task looks its target up again, since either side may have gone meanwhile. The two maps refer to
 * each other by name and id, so a stream that leaves also leaves its tunnel's waiting set. Nothing
 * is locked, so calls must not overlap with each other or with those tasks.
 */
#include "gateway/registry/local_tunnels.hpp"

#include <asio/post.hpp>

#include "gateway/admission/secrets.hpp"

namespace quillmoor::gateway {

// "ab12.n1" gives "n1", and an id without a dot gives an empty view. The view points into
// streamId, which must outlive it.
std::string_view nodeOfStream(std::string_view streamId) {
  const std::size_t dot = streamId.find('.');
  return dot == std::string_view::npos ? std::string_view{} : streamId.substr(dot + 1);
}

// Posting keeps listeners from running inside the method that notifies them, so they may call back
// in. The functions capture `this`, and the weak alive_ drops them once the object is gone.
void LocalTunnels::later(std::function<void()> fn) {
  asio::post(executor_, [alive = std::weak_ptr(alive_), fn = std::move(fn)] {
    if (!alive.expired()) fn();
  });
}

// Replaces an entry of the same name without ending its streams, so an old one must be removed
// first. The listener is kept as a bare pointer and must stay valid until remove().
void LocalTunnels::add(const std::string& subdomain, Tunnel tunnel, TunnelListener& listener) {
  Entry entry;
  entry.tunnel = std::move(tunnel);
  entry.listener = &listener;
  // A new number each time keeps late notices from a name's next holder: one posted for holder 4
  // finds nobody once holder 5 has the name.
  entry.holder = ++reservations_;
  tunnels_.insert_or_assign(subdomain, std::move(entry));
}

// The pointer refers into the entry, so it must not be kept past a remove() or a new add().
const LocalTunnels::Tunnel* LocalTunnels::find(const std::string& subdomain) const {
  const auto it = tunnels_.find(subdomain);
  return it == tunnels_.end() ? nullptr : &it->second.tunnel;
}

std::vector<std::string> LocalTunnels::names() const {
  std::vector<std::string> names;
  names.reserve(tunnels_.size());
  for (const auto& [name, entry] : tunnels_) names.push_back(name);
  return names;
}

void LocalTunnels::goLive(const std::string& subdomain) {
  if (const auto it = tunnels_.find(subdomain); it != tunnels_.end()) it->second.live = true;
}

bool LocalTunnels::live(const std::string& subdomain) const {
  const auto it = tunnels_.find(subdomain);
  return it != tunnels_.end() && it->second.live;
}

void LocalTunnels::remove(const std::string& subdomain) {
  const auto it = tunnels_.find(subdomain);
  if (it == tunnels_.end()) return;
  // Taken out first: a notice still on its way to the tunnel's listener is dropped.
  const Entry entry = std::move(it->second);
  tunnels_.erase(it);
  // With the entry out of the map, endStream() finds no tunnel and leaves alone the set this loop
  // walks.
  for (const std::string& id : entry.waiting) {
    const auto stream = streams_.find(id);
    if (stream != streams_.end()) endStream(stream->second, id, Ending::tunnelGone);
  }
}

void LocalTunnels::lose(const std::string& subdomain) {
  const auto it = tunnels_.find(subdomain);
  if (it == tunnels_.end() || it->second.lost) return;
  Entry& entry = it->second;
  // The entry stays, not live, until its holder lets go of the name; so the name is not
  // given again on this node before the tunnel has ended.
  entry.lost = true;
  entry.live = false;
  // Walks a copy, because the entry is still in the map and endStream() erases from its waiting
  // set.
  for (const std::string& id : std::unordered_set<std::string>(entry.waiting)) {
    const auto stream = streams_.find(id);
    if (stream != streams_.end()) endStream(stream->second, id, Ending::tunnelGone);
  }
  later([this, subdomain, holder = entry.holder] {
    if (TunnelListener* const listener = holderOf(subdomain, holder)) listener->nameLost();
  });
}

TunnelListener* LocalTunnels::holderOf(const std::string& subdomain, std::uint64_t holder) const {
  const auto it = tunnels_.find(subdomain);
  return it != tunnels_.end() && it->second.holder == holder ? it->second.listener : nullptr;
}

Registry::OpenedStream LocalTunnels::openStream(const std::string& subdomain, StreamListener& listener) {
  const auto it = tunnels_.find(subdomain);
  if (it == tunnels_.end() || !it->second.live) return {Registry::Opening::notLive, {}};
  Entry& entry = it->second;
  // With a limit of 2, a third stream is refused until one of the two is claimed, forgotten or
  // ended.
  if (entry.waiting.size() >= waitingPerTunnel_) return {Registry::Opening::full, {}};
  std::string id;
  // Draws again while the id is taken; the node suffix is what nodeOfStream() reads back.
  do id = nodeId_.empty() ? randomHex() : randomHex() + "." + nodeId_;
  while (streams_.contains(id));
  streams_.emplace(id, Stream{subdomain, &listener});
  entry.waiting.insert(id);
  // Only posts, so the caller has the id before the tunnel hears of the stream.
  announce(subdomain, entry.holder, id);
  return {Registry::Opening::opened, std::move(id)};
}

void LocalTunnels::announce(const std::string& subdomain, std::uint64_t holder, const std::string& streamId) {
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

// Marks the stream instead of erasing it: it can no longer be claimed and frees its waiting place
// at once, but stays until tellStream() has passed on the reason.
void LocalTunnels::endStream(Stream& stream, const std::string& streamId, Ending ending) {
  stream.ending = ending;
  if (const auto tunnel = tunnels_.find(stream.subdomain); tunnel != tunnels_.end())
    tunnel->second.waiting.erase(streamId);
  tellStream(streamId);
}

void LocalTunnels::tellStream(const std::string& streamId) {
  later([this, streamId] {
    // A request that stopped waiting in between has left, and hears nothing.
    const auto it = streams_.find(streamId);
    if (it == streams_.end() || it->second.ending == Ending::no) return;
    StreamListener* const listener = it->second.listener;
    const Ending ending = it->second.ending;
    // Erased before the listener is called, with the pointer and reason copied out, so a listener
    // that calls forgetStream() finds nothing left to do.
    streams_.erase(it);
    if (ending == Ending::tunnelGone) listener->tunnelGone();
    else listener->turnedAway();
  });
}

bool LocalTunnels::claimStream(const std::string& streamId) {
  const auto it = streams_.find(streamId);
  // A stream that ended otherwise stays until its request hears why.
  if (it == streams_.end() || it->second.ending != Ending::no) return false;
  // Claiming removes the stream, so a second claim of the same id fails.
  forgetStream(streamId);
  return true;
}

// Works in any state. Notices already posted then find no stream, so a request that leaves early
// must call this before its listener goes away.
void LocalTunnels::forgetStream(const std::string& streamId) {
  const auto it = streams_.find(streamId);
  if (it == streams_.end()) return;
  if (const auto tunnel = tunnels_.find(it->second.subdomain); tunnel != tunnels_.end())
    tunnel->second.waiting.erase(streamId);
  streams_.erase(it);
}

Registry::Authorization LocalTunnels::authorization(const std::string& subdomain) const {
  const auto it = tunnels_.find(subdomain);
  // An unknown name reads the same as a tunnel that needs no authorization.
  return it == tunnels_.end() ? Registry::Authorization::notNeeded : it->second.authorization;
}

void LocalTunnels::setAuthorization(const std::string& subdomain, Registry::Authorization state) {
  if (const auto it = tunnels_.find(subdomain); it != tunnels_.end()) it->second.authorization = state;
}

// The notice carries no decision: a listener that asks authorization() gets whatever
// setAuthorization() last stored.
void LocalTunnels::decided(const std::string& subdomain) {
  const auto it = tunnels_.find(subdomain);
  if (it == tunnels_.end()) return;
  later([this, subdomain, holder = it->second.holder] {
    if (TunnelListener* const listener = holderOf(subdomain, holder)) listener->authorizationDecided();
  });
}

}  // namespace quillmoor::gateway
