#pragma once
// The gateway's registry: which subdomains are held, which are live, the public requests
// that wait for a data connection, and the authorization sessions. It holds names, ids
// and states only; every socket, timer and queue stays with the task that owns its
// connection, which hears of changes through a listener it registers.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "common/net.hpp"

namespace quillmoor::gateway {

// Registered by a tunnel's control task for the life of its name; the task owns it.
class TunnelListener {
 public:
  // A stream waits for the client: queue its OPEN notice. False when the queue is full,
  // and then the stream is not opened.
  virtual bool streamOpened(const std::string& streamId) = 0;
  // The browser decided; the registry's authorization() tells how.
  virtual void authorizationDecided() = 0;

 protected:
  ~TunnelListener() = default;
};

// Registered by a public request while it waits for its data connection; the request's
// task owns it. The registry calls it once, or not at all when the wait ends otherwise.
class StreamListener {
 public:
  // The client's data connection, and the bytes that came right behind its greeting.
  virtual void paired(tcp::socket data, std::string early) = 0;
  virtual void tunnelGone() = 0;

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

// The gateway owns its registry for the whole run. The registry owns every change of the
// state it holds; callers ask through these verbs and never edit that state themselves.
class Registry {
 public:
  virtual ~Registry() = default;

  enum class Authorization { notNeeded, pending, granted, denied };

  struct Reservation {
    TunnelName name;     // held when the name could be had
    std::string refusal; // otherwise why, for an ERROR reply
    // The refusal as the log shows it: a name is repeated only when it consists of the
    // characters a name may have, so a token sent in its place never reaches the log.
    std::string logged;
  };
  // Gives the requested subdomain, or a generated one for "random", to a registering tunnel.
  // The listener hears of its streams and its authorization until the name is released.
  virtual Reservation reserve(std::string_view requested, std::string client, TunnelListener& listener) = 0;
  // Public requests are routed to the tunnel from now on.
  virtual void goLive(const std::string& subdomain) = 0;
  virtual bool isLive(const std::string& subdomain) const = 0;
  virtual bool isTaken(const std::string& subdomain) const = 0;
  virtual std::size_t size() const = 0;

  // A new stream on a live tunnel, with an unguessable id, announced to the tunnel's
  // listener. Nothing when the tunnel is not live or too many requests wait on it.
  virtual std::optional<std::string> openStream(const std::string& subdomain, StreamListener& listener) = 0;
  // The listener of the stream a DATA greeting names, taken out; null for an unknown id.
  virtual StreamListener* claimStream(const std::string& streamId) = 0;
  // A stream that stops waiting leaves; a later DATA greeting for it is unknown.
  virtual void forgetStream(const std::string& streamId) = 0;
  virtual std::size_t waitingCount() const = 0;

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
