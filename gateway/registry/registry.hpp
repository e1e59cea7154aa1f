#pragma once
// The gateway's registry: which subdomains are held (on this node or, with a shared registry,
// on another), which are live, the ids of the public requests that wait for a data
// connection, the authorization sessions and the sign-ins. It holds names, ids and states
// only; every connection, timer and queue stays with the task that owns it, which hears of
// changes through a listener it registers. Listeners are told later, on the io_context,
// never from inside the verb that made the change.
//
// Two halves. The shared half (names, sessions, sign-ins, node records) may live across the
// network, so its verbs are awaitable. The node-local half answers at once: the routes it
// keeps fresh, the streams waiting on this node's tunnels, the authorization state of this
// node's tunnels.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <asio/awaitable.hpp>

namespace quillmoor::gateway {

// This node as the other nodes know it. Main gives it to the registry.
struct NodeIdentity {
  std::string id;              // lower-case letters, digits and hyphens
  std::string httpAddress;     // "host:port" of its public HTTP port, for the other nodes
  std::string controlAddress;  // "host:port" of its control port, for the other nodes
  bool operator==(const NodeIdentity&) const = default;
};

// A stream id is the unguessable part, 32 lower-case hex digits, followed, where the
// registry is shared by several nodes, by "." and the id of the node the stream waits on:
// "3f2a...9c.node-a". A node's own registry (in memory) leaves the node out, as there is no
// other. So a stream id is never empty, holds no blank or line feed, and its first 8
// characters name it in the log. The node of a stream id, or "" when it names none.
std::string_view nodeOfStream(std::string_view streamId);

// Where a public request for a subdomain goes, from this node's own knowledge.
struct Route {
  // unknown: the shared registry is out of reach and this node knows of no holder, so
  // whether the tunnel is online cannot be told.
  enum class Kind { none, local, remote, unknown };
  Kind kind = Kind::none;
  std::string nodeId;       // the holder, when remote
  std::string httpAddress;  // the holder's public HTTP address "host:port", when remote
};

// Registered by a tunnel's control task for the life of its name; the task owns it. The
// registry calls it only while the name is held.
class TunnelListener {
 public:
  // A stream waits for the client: queue its OPEN notice. False when the queue is full; the
  // stream is then turned away, and its request hears so.
  virtual bool streamOpened(const std::string& streamId) = 0;
  // The browser decided; the registry's authorization() tells how.
  virtual void authorizationDecided() = 0;
  // The name is no longer this tunnel's (its lease ran out and another node took it): the
  // tunnel must end. Its streams have been told.
  virtual void nameLost() = 0;

 protected:
  ~TunnelListener() = default;
};

// Registered by a public request while its stream waits; the request's task owns it. The
// registry calls it once when the stream stops waiting without its data connection, and
// never after the request has forgotten its stream.
class StreamListener {
 public:
  virtual void tunnelGone() = 0;
  // The tunnel's queue of OPEN notices was full when this stream's notice came to it.
  virtual void turnedAway() = 0;

 protected:
  ~StreamListener() = default;
};

class Registry;

// A held subdomain. Whoever holds it owns the name. The normal way out awaits release();
// on any other way out the destructor lets go on this node at once and only posts the
// release of the shared record (whose lease is the backstop, should that be lost too).
class TunnelName {
 public:
  TunnelName() = default;
  TunnelName(Registry& registry, std::string subdomain) : registry_(&registry), subdomain_(std::move(subdomain)) {}
  TunnelName(TunnelName&& other) noexcept
      : registry_(std::exchange(other.registry_, nullptr)), subdomain_(std::move(other.subdomain_)) {}
  TunnelName& operator=(TunnelName&& other) noexcept;
  TunnelName(const TunnelName&) = delete;
  TunnelName& operator=(const TunnelName&) = delete;
  ~TunnelName() { drop(); }

  explicit operator bool() const { return registry_ != nullptr; }
  const std::string& subdomain() const { return subdomain_; }
  // Lets go of the name everywhere, and returns once the shared record is gone too.
  asio::awaitable<void> release();
  // Lets go of the name on this node now; the shared record goes later.
  void drop();

 private:
  Registry* registry_ = nullptr;
  std::string subdomain_;
};

struct RegistryLimits {
  std::size_t tunnels;           // this node's tunnels, registered and registering
  std::size_t waitingPerTunnel;  // public requests waiting for a data connection
};

// The gateway owns its registry for the whole run. The registry owns every change of the
// state it holds; callers ask through these verbs and never edit that state themselves.
class Registry {
 public:
  virtual ~Registry() = default;

  // This node, given once the ports are bound and before the first tunnel comes; a shared
  // registry starts publishing the node's record and keeping its caches fresh.
  virtual void start(NodeIdentity identity) = 0;
  // This node stops: its names are released everywhere and its record goes; from then on
  // nothing is shared, and names let go of are let go of on this node only.
  virtual asio::awaitable<void> leave() = 0;

  enum class Authorization { notNeeded, pending, granted, denied };

  // Why a name could not be had; the control port words it.
  enum class NameRefusal { none, tunnelLimit, noFreeName, nameMissing, invalidName, nameTaken, unavailable };
  struct Reservation {
    TunnelName name;  // held when the name could be had
    NameRefusal refusal = NameRefusal::none;
  };
  // Gives the requested subdomain, or a generated one for "random", to a registering tunnel.
  // The listener hears of its streams, its authorization and the loss of its name until the
  // name is released.
  virtual asio::awaitable<Reservation> reserve(std::string_view requested, std::string client,
                                               TunnelListener& listener) = 0;
  // Public requests are routed to the tunnel from now on, on every node.
  virtual asio::awaitable<void> goLive(const std::string& subdomain) = 0;
  // This node's tunnels, registered and registering.
  virtual std::size_t size() const = 0;

  // Node-local answers, never a round trip.
  virtual Route route(const std::string& subdomain) const = 0;
  // A node's record (this node's included), if known.
  virtual std::optional<NodeIdentity> node(const std::string& nodeId) const = 0;

  enum class Opening { opened, notLive, full };
  struct OpenedStream {
    Opening outcome;
    std::string id;  // when opened
  };
  // A new stream on a live tunnel of this node, announced to the tunnel's listener, unless
  // too many requests wait on it already. The listener hears when the stream ends without
  // its data connection.
  virtual OpenedStream openStream(const std::string& subdomain, StreamListener& listener) = 0;
  // The stream's data connection came: it stops waiting. False when it waits no more (its
  // request hears, or has heard, why) or was never opened.
  virtual bool claimStream(const std::string& streamId) = 0;
  // The stream's request stops waiting, or has gone; its listener hears nothing more.
  virtual void forgetStream(const std::string& streamId) = 0;

  struct Session {
    std::string id;
    std::string csrfToken;
    std::string subdomain;
    std::string requested;  // the name as the client asked for it
    std::string client;     // the client's address
  };
  // Starts waiting for the browser, on a name this node holds: a session id and a CSRF token
  // bound to it. Nothing when the shared registry cannot be reached.
  virtual asio::awaitable<std::optional<Session>> openSession(const std::string& subdomain) = 0;
  // On any node. Nothing for an unknown session, or when the registry cannot be reached.
  virtual asio::awaitable<std::optional<Session>> findSession(const std::string& sessionId) = 0;
  enum class Decision { decided, unknownSession, badCsrfToken, unavailable };
  // A session is decided once, on any node; the tunnel's listener, on its node, hears of it.
  virtual asio::awaitable<Decision> decide(const std::string& sessionId, std::string_view csrfToken,
                                           bool authorize) = 0;
  // Of a tunnel of this node.
  virtual Authorization authorization(const std::string& subdomain) const = 0;
  virtual asio::awaitable<void> closeSession(const std::string& subdomain) = 0;

  // The people signed in on the authorization page, known to every node: a sign-in id for
  // the browser's cookie (empty when the registry cannot be reached), valid for twelve hours.
  virtual asio::awaitable<std::string> openSignIn() = 0;
  virtual asio::awaitable<bool> isSignedIn(std::string_view signInId) = 0;

 protected:
  friend class TunnelName;
  // Both free the name on this node, end its session and tell every stream waiting on it
  // that it is gone, at once; the first returns once the shared record is gone as well, the
  // second only starts that.
  virtual asio::awaitable<void> release(const std::string& subdomain) = 0;
  virtual void drop(const std::string& subdomain) = 0;
};

inline asio::awaitable<void> TunnelName::release() {
  if (auto* registry = std::exchange(registry_, nullptr)) co_await registry->release(subdomain_);
}

inline void TunnelName::drop() {
  if (auto* registry = std::exchange(registry_, nullptr)) registry->drop(subdomain_);
}

inline TunnelName& TunnelName::operator=(TunnelName&& other) noexcept {
  if (this != &other) {
    drop();
    registry_ = std::exchange(other.registry_, nullptr);
    subdomain_ = std::move(other.subdomain_);
  }
  return *this;
}

}  // namespace quillmoor::gateway
