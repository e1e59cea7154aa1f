#pragma once
// The gateway's registry: which subdomains are held, which are live, the ids of the public
// requests that wait for a data connection, and the authorization sessions. It holds names,
// ids and states only; every connection, timer and queue stays with the task that owns it,
// which hears of changes through a listener it registers. Listeners are told later, on the
// io_context, never from inside the verb that made the change, so that a registry whose verbs
// wait on a shared store can keep the same contract.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace quillmoor::gateway {

// Registered by a tunnel's control task for the life of its name; the task owns it. The
// registry calls it only while the name is held.
class TunnelListener {
 public:
  // A stream waits for the client: queue its OPEN notice. False when the queue is full; the
  // stream is then turned away, and its request hears so.
  virtual bool streamOpened(const std::string& streamId) = 0;
  // The browser decided; the registry's authorization() tells how.
  virtual void authorizationDecided() = 0;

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

// A held subdomain. Whoever holds it owns the name: it is released when the holder goes,
// on whichever way out.
class TunnelName {
 public:
  TunnelName() = default;
  TunnelName(Registry& registry, std::string subdomain) : registry_(&registry), subdomain_(std::move(subdomain)) {}
  TunnelName(TunnelName&& other) noexcept
      : registry_(std::exchange(other.registry_, nullptr)), subdomain_(std::move(other.subdomain_)) {}
  TunnelName& operator=(TunnelName&& other) noexcept;
  TunnelName(const TunnelName&) = delete;
  TunnelName& operator=(const TunnelName&) = delete;
  ~TunnelName() { release(); }

  explicit operator bool() const { return registry_ != nullptr; }
  const std::string& subdomain() const { return subdomain_; }
  void release();

 private:
  Registry* registry_ = nullptr;
  std::string subdomain_;
};

struct RegistryLimits {
  std::size_t tunnels;           // registered and registering
  std::size_t waitingPerTunnel;  // public requests waiting for a data connection
};

// The gateway owns its registry for the whole run. The registry owns every change of the
// state it holds; callers ask through these verbs and never edit that state themselves.
class Registry {
 public:
  virtual ~Registry() = default;

  enum class Authorization { notNeeded, pending, granted, denied };

  // Why a name could not be had; the control port words it.
  enum class NameRefusal { none, tunnelLimit, noFreeName, nameMissing, invalidName, nameTaken };
  struct Reservation {
    TunnelName name;  // held when the name could be had
    NameRefusal refusal = NameRefusal::none;
  };
  // Gives the requested subdomain, or a generated one for "random", to a registering tunnel.
  // The listener hears of its streams and its authorization until the name is released.
  virtual Reservation reserve(std::string_view requested, std::string client, TunnelListener& listener) = 0;
  // Public requests are routed to the tunnel from now on.
  virtual void goLive(const std::string& subdomain) = 0;
  // Tunnels registered and registering.
  virtual std::size_t size() const = 0;

  enum class Opening { opened, notLive, full };
  struct OpenedStream {
    Opening outcome;
    std::string id;  // unguessable, when opened
  };
  // A new stream on a live tunnel, announced to the tunnel's listener, unless too many
  // requests wait on it already. The listener hears when the stream ends without its data
  // connection.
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
  // Starts waiting for the browser: a session id and a CSRF token bound to it.
  virtual Session openSession(const std::string& subdomain) = 0;
  virtual std::optional<Session> findSession(const std::string& sessionId) const = 0;
  enum class Decision { decided, unknownSession, badCsrfToken };
  // A session is decided once; the tunnel's listener hears of it.
  virtual Decision decide(const std::string& sessionId, std::string_view csrfToken, bool authorize) = 0;
  virtual Authorization authorization(const std::string& subdomain) const = 0;
  virtual void closeSession(const std::string& subdomain) = 0;

 protected:
  friend class TunnelName;
  // Frees the name, ends its session and tells every stream waiting on it that it is gone.
  virtual void release(const std::string& subdomain) = 0;
};

inline void TunnelName::release() {
  if (auto* registry = std::exchange(registry_, nullptr)) registry->release(subdomain_);
}

inline TunnelName& TunnelName::operator=(TunnelName&& other) noexcept {
  if (this != &other) {
    release();
    registry_ = std::exchange(other.registry_, nullptr);
    subdomain_ = std::move(other.subdomain_);
  }
  return *this;
}

}  // namespace quillmoor::gateway
