#pragma once
// The node-local half of a registry: this node's tunnels with their listeners, whether each
// is live, how its authorization stands, and the public requests waiting on it by stream id.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <asio/any_io_executor.hpp>

#include "gateway/registry/registry.hpp"

namespace quillmoor::gateway {

// Owned by a registry for its whole life; the listeners it points to belong to their tasks,
// which stay registered no longer than they live. It tells them on `executor`; a notice still
// queued there when it goes is dropped.
class LocalTunnels {
 public:
  LocalTunnels(asio::any_io_executor executor, std::size_t waitingPerTunnel)
      : executor_(std::move(executor)), waitingPerTunnel_(waitingPerTunnel) {}
  // Stream ids opened from now on name this node.
  void nameStreamsAfter(std::string nodeId) { nodeId_ = std::move(nodeId); }

  struct Tunnel {
    std::string requested;  // the name as the client asked for it
    std::string client;
  };
  void add(const std::string& subdomain, Tunnel tunnel, TunnelListener& listener);
  bool holds(const std::string& subdomain) const { return tunnels_.contains(subdomain); }
  const Tunnel* find(const std::string& subdomain) const;
  std::size_t size() const { return tunnels_.size(); }
  std::vector<std::string> names() const;

  void goLive(const std::string& subdomain);
  bool live(const std::string& subdomain) const;
  // The name goes from this node: its waiting streams hear that the tunnel is gone.
  void remove(const std::string& subdomain);
  // The name was taken from this node: its streams hear that the tunnel is gone, its listener
  // that the name is lost; it stays held here, not live, until its holder lets go.
  void lose(const std::string& subdomain);

  Registry::OpenedStream openStream(const std::string& subdomain, StreamListener& listener);
  bool claimStream(const std::string& streamId);
  void forgetStream(const std::string& streamId);

  Registry::Authorization authorization(const std::string& subdomain) const;
  void setAuthorization(const std::string& subdomain, Registry::Authorization state);
  // The browser decided: the tunnel's listener is woken, later.
  void decided(const std::string& subdomain);

 private:
  struct Entry {
    Tunnel tunnel;
    TunnelListener* listener = nullptr;
    std::uint64_t holder = 0;  // which reservation: a notice for an earlier holder is dropped
    bool live = false;
    bool lost = false;  // taken by another node; its holder has been told
    Registry::Authorization authorization = Registry::Authorization::notNeeded;
    std::unordered_set<std::string> waiting;  // stream ids
  };
  enum class Ending { no, tunnelGone, turnedAway };
  struct Stream {
    std::string subdomain;
    StreamListener* listener = nullptr;
    // Set once the stream waits no more and its listener is about to hear why.
    Ending ending = Ending::no;
  };

  // The tunnel's listener, when the name is still held by the reservation `holder`.
  TunnelListener* holderOf(const std::string& subdomain, std::uint64_t holder) const;
  void announce(const std::string& subdomain, std::uint64_t holder, const std::string& streamId);
  void endStream(Stream& stream, const std::string& streamId, Ending ending);
  void tellStream(const std::string& streamId);
  // Runs `fn` on the io_context after the current verb, unless this has gone by then.
  void later(std::function<void()> fn);

  asio::any_io_executor executor_;
  std::size_t waitingPerTunnel_;
  std::string nodeId_;
  std::uint64_t reservations_ = 0;
  std::unordered_map<std::string, Entry> tunnels_;   // by subdomain
  std::unordered_map<std::string, Stream> streams_;  // by stream id
  std::shared_ptr<const bool> alive_ = std::make_shared<const bool>(true);
};

// A registry whose streams, counts and authorization states are answered from its node-local
// half, which it owns.
class RegistryOnNode : public Registry {
 public:
  std::size_t size() const final { return local_.size(); }
  OpenedStream openStream(const std::string& subdomain, StreamListener& listener) final {
    return local_.openStream(subdomain, listener);
  }
  bool claimStream(const std::string& streamId) final { return local_.claimStream(streamId); }
  void forgetStream(const std::string& streamId) final { local_.forgetStream(streamId); }
  Authorization authorization(const std::string& subdomain) const final { return local_.authorization(subdomain); }

 protected:
  RegistryOnNode(asio::any_io_executor executor, std::size_t waitingPerTunnel)
      : local_(std::move(executor), waitingPerTunnel) {}
  LocalTunnels local_;
};

}  // namespace quillmoor::gateway
