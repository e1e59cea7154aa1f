#pragma once
// The registry kept in this process's memory, on the one io_context thread: one node alone,
// whose shared half is the same memory as its node-local half.
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

#include <asio/any_io_executor.hpp>

#include "gateway/registry/local_tunnels.hpp"
#include "gateway/registry/registry.hpp"
#include "gateway/registry/sign_ins.hpp"

namespace quillmoor::gateway {

// Owns the names, stream ids, sessions and sign-ins of this gateway's tunnels; the listeners
// it points to belong to their tasks, which stay registered no longer than they live. It
// tells them on `executor`; a notice still queued there when the table goes is dropped. Its
// verbs complete without suspending. Its stream ids name no node: there is no other.
class TunnelTable final : public RegistryOnNode {
 public:
  TunnelTable(asio::any_io_executor executor, RegistryLimits limits)
      : RegistryOnNode(std::move(executor), limits.waitingPerTunnel), limits_(limits) {}

  void start(NodeIdentity identity) override { identity_ = std::move(identity); }
  asio::awaitable<void> leave() override { co_return; }
  asio::awaitable<Reservation> reserve(std::string_view requested, std::string client,
                                       TunnelListener& listener) override;
  asio::awaitable<void> goLive(const std::string& subdomain) override;
  Route route(const std::string& subdomain) const override;
  std::optional<NodeIdentity> node(const std::string& nodeId) const override;

  asio::awaitable<std::optional<Session>> openSession(const std::string& subdomain) override;
  asio::awaitable<std::optional<Session>> findSession(const std::string& sessionId) override;
  asio::awaitable<Decision> decide(const std::string& sessionId, std::string_view csrfToken, bool authorize) override;
  asio::awaitable<void> closeSession(const std::string& subdomain) override;

  asio::awaitable<std::string> openSignIn() override;
  asio::awaitable<bool> isSignedIn(std::string_view signInId) override;

 protected:
  asio::awaitable<void> release(const std::string& subdomain) override;
  void drop(const std::string& subdomain) override;

 private:
  struct OpenSession {
    std::string id;
    std::string csrfToken;
  };
  void endSession(const std::string& subdomain);

  RegistryLimits limits_;
  NodeIdentity identity_;
  std::unordered_map<std::string, OpenSession> sessionOf_;  // subdomain -> its open session
  std::unordered_map<std::string, std::string> sessions_;   // session id -> subdomain
  SignIns signIns_;
};

// A readable name such as "quiet-otter-4821".
std::string generatedSubdomain();

// What reserve() refuses before any name is looked up; none when the request may go on.
Registry::NameRefusal checkRequestedName(std::string_view requested);

}  // namespace quillmoor::gateway
