#pragma once
// The registry kept in this process's memory, on the one io_context thread.
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "gateway/registry/registry.hpp"

namespace quillmoor::gateway {

// Owns the names, stream ids and sessions of this gateway's tunnels; the listeners it
// points to belong to their tasks, which stay registered no longer than they live.
class TunnelTable final : public Registry {
 public:
  struct Limits {
    std::size_t tunnels;           // registered and registering
    std::size_t waitingPerTunnel;  // public requests waiting for a data connection
  };
  explicit TunnelTable(Limits limits) : limits_(limits) {}

  Reservation reserve(std::string_view requested, std::string client, TunnelListener& listener) override;
  void goLive(const std::string& subdomain) override;
  bool isLive(const std::string& subdomain) const override;
  bool isTaken(const std::string& subdomain) const override { return tunnels_.contains(subdomain); }
  std::size_t size() const override { return tunnels_.size(); }

  std::optional<std::string> openStream(const std::string& subdomain, StreamListener& listener) override;
  StreamListener* claimStream(const std::string& streamId) override;
  void forgetStream(const std::string& streamId) override;
  std::size_t waitingCount() const override { return waiting_.size(); }

  Session openSession(const std::string& subdomain) override;
  std::optional<Session> findSession(const std::string& sessionId) const override;
  Decision decide(const std::string& sessionId, std::string_view csrfToken, bool authorize) override;
  Authorization authorization(const std::string& subdomain) const override;
  void closeSession(const std::string& subdomain) override;

 protected:
  void release(const std::string& subdomain) override;

 private:
  struct Entry {
    std::string requested;
    std::string client;
    TunnelListener* listener = nullptr;
    bool live = false;
    Authorization authorization = Authorization::notNeeded;
    std::string sessionId;
    std::string csrfToken;
    std::unordered_set<std::string> waiting;  // stream ids
  };
  struct Waiting {
    std::string subdomain;
    StreamListener* listener = nullptr;
  };

  Limits limits_;
  std::unordered_map<std::string, Entry> tunnels_;    // by subdomain
  std::unordered_map<std::string, Waiting> waiting_;  // by stream id
  std::unordered_map<std::string, std::string> sessions_;  // session id -> subdomain
};

// A readable name such as "quiet-otter-4821".
std::string generatedSubdomain();

// Lower-case letters, digits and hyphens only: a name that may be logged as it came.
bool hasOnlyNameCharacters(std::string_view name);

// What a refusal shows of a requested name: control characters escaped, long names cut.
std::string shownName(std::string_view name);

}  // namespace quillmoor::gateway
