#pragma once
// The gateway's tunnel table: which subdomain belongs to which control connection,
// the public requests waiting for their data connections, and the authorization
// sessions waiting for the browser. All of it lives on the one io_context thread.
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "common/net.hpp"

namespace quillmoor::gateway {

struct Tunnel;

// A public request that has sent its OPEN notice and waits for the client's data connection.
struct WaitingStream {
  enum class State { waiting, paired, tunnelGone };

  explicit WaitingStream(asio::any_io_executor ex) : wake(ex), data(ex) {}

  std::string id;
  std::weak_ptr<Tunnel> tunnel;
  State state = State::waiting;
  asio::steady_timer wake;  // cancelled when the state changes
  tcp::socket data;         // the data connection, once paired
  std::string early;        // bytes that came right behind the DATA greeting
};

// One registered (or registering) tunnel, owned by its control connection's task.
struct Tunnel {
  enum class Authorization { notNeeded, pending, granted, denied };

  Tunnel(tcp::socket controlConnection, std::string clientAddress)
      : control(std::move(controlConnection)),
        client(std::move(clientAddress)),
        wake(control.get_executor(), asio::steady_timer::time_point::max()) {}

  tcp::socket control;
  std::string client;     // the client's address, for the log and the authorization page
  std::string requested;  // the subdomain as the client asked for it
  std::string subdomain;  // the one it holds
  bool live = false;      // public requests are routed to it
  bool ended = false;     // its control connection has ended
  Authorization authorization = Authorization::notNeeded;
  std::string sessionId;
  std::string csrfToken;
  asio::steady_timer wake;               // the control task waits here; wakeUp() ends the wait
  std::deque<std::string> notices;       // OPEN lines not yet written
  std::unordered_set<std::string> waitingStreams;
  std::uint64_t streamsOpened = 0;

  void wakeUp() { wake.cancel(); }
};

class TunnelTable {
 public:
  struct Limits {
    std::size_t tunnels;             // registered and registering
    std::size_t waitingPerTunnel;    // public requests waiting for a data connection
  };
  explicit TunnelTable(Limits limits) : limits_(limits) {}

  // Gives the tunnel the requested subdomain, or a generated one for "random".
  // Returns why, for an ERROR reply, when the name cannot be had or the table is full.
  std::string reserve(const std::shared_ptr<Tunnel>& tunnel, std::string_view requested);

  void goLive(Tunnel& tunnel) { tunnel.live = true; }

  // Frees the subdomain, ends the authorization session and tells every waiting
  // public request that the tunnel is gone.
  void release(Tunnel& tunnel);

  std::shared_ptr<Tunnel> findLive(const std::string& subdomain) const;
  bool isTaken(const std::string& subdomain) const { return tunnels_.contains(subdomain); }
  std::size_t size() const { return tunnels_.size(); }

  // A new stream with an unguessable id; its OPEN notice is queued on the tunnel's
  // control connection. Null when too many requests already wait on that tunnel, or
  // its client has not taken that many notices yet.
  std::shared_ptr<WaitingStream> openStream(const std::shared_ptr<Tunnel>& tunnel);
  // The stream a DATA greeting names, taken out of the table; null for an unknown id.
  std::shared_ptr<WaitingStream> claimStream(const std::string& id);
  // A stream that stops waiting (timeout) leaves the table; a later DATA greeting is unknown.
  void forgetStream(const WaitingStream& stream);
  std::size_t waitingCount() const { return waiting_.size(); }

  // Starts waiting for the browser: a session id and a CSRF token bound to it.
  void openSession(const std::shared_ptr<Tunnel>& tunnel);
  std::shared_ptr<Tunnel> findSession(const std::string& sessionId) const;
  enum class Decision { decided, unknownSession, badCsrfToken };
  Decision decide(const std::string& sessionId, std::string_view csrfToken, bool authorize);
  void closeSession(Tunnel& tunnel);

 private:
  Limits limits_;
  std::unordered_map<std::string, std::shared_ptr<Tunnel>> tunnels_;          // by subdomain
  std::unordered_map<std::string, std::shared_ptr<WaitingStream>> waiting_;   // by stream id
  std::unordered_map<std::string, std::shared_ptr<Tunnel>> sessions_;         // by session id
};

// A readable name such as "quiet-otter-4821".
std::string generatedSubdomain();

// What a refusal shows of a requested name: control characters escaped, long names cut.
std::string shownName(std::string_view name);

}  // namespace quillmoor::gateway
