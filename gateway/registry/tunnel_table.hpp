#pragma once
// The registry kept in this process's memory, on the one io_context thread.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include <asio/any_io_executor.hpp>

#include "gateway/registry/registry.hpp"

namespace quillmoor::gateway {

// Owns the names, stream ids and sessions of this gateway's tunnels; the listeners it
// points to belong to their tasks, which stay registered no longer than they live. It
// tells them on `executor`; a notice still queued there when the table goes is dropped.
class TunnelTable final : public Registry {
 public:
  TunnelTable(asio::any_io_executor executor, RegistryLimits limits)
      : executor_(std::move(executor)), limits_(limits) {}

  Reservation reserve(std::string_view requested, std::string client, TunnelListener& listener) override;
  void goLive(const std::string& subdomain) override;
  std::size_t size() const override { return tunnels_.size(); }

  OpenedStream openStream(const std::string& subdomain, StreamListener& listener) override;
  bool claimStream(const std::string& streamId) override;
  void forgetStream(const std::string& streamId) override;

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
    std::uint64_t holder = 0;  // which reservation: a notice for an earlier holder is dropped
    bool live = false;
    Authorization authorization = Authorization::notNeeded;
    std::string sessionId;
    std::string csrfToken;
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
  // Runs `fn` on the io_context after the current verb, unless the table has gone by then.
  template <class Fn>
  void later(Fn fn);

  asio::any_io_executor executor_;
  RegistryLimits limits_;
  std::uint64_t reservations_ = 0;
  std::unordered_map<std::string, Entry> tunnels_;         // by subdomain
  std::unordered_map<std::string, Stream> streams_;        // by stream id
  std::unordered_map<std::string, std::string> sessions_;  // session id -> subdomain
  std::shared_ptr<const bool> alive_ = std::make_shared<const bool>(true);
};

// A readable name such as "quiet-otter-4821".
std::string generatedSubdomain();

}  // namespace quillmoor::gateway
