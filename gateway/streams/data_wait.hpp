#pragma once
// A public request waiting for the client's data connection.
#include <optional>
#include <string>

#include "common/net.hpp"
#include "gateway/http/http_io.hpp"
#include "gateway/registry/registry.hpp"

namespace quillmoor::gateway {

// The request's task owns it; it is the stream's listener in the registry from open()
// until the registry calls it or it goes.
class DataWait final : public StreamListener {
 public:
  enum class State { waiting, paired, tunnelGone, visitorGone };

  DataWait(Registry& registry, const asio::any_io_executor& ex) : data(ex), registry_(registry), wake_(ex) {}
  ~DataWait() { forget(); }
  DataWait(const DataWait&) = delete;
  DataWait& operator=(const DataWait&) = delete;

  // Announces the stream on the tunnel's control connection; false when it cannot be.
  bool open(const std::string& subdomain);
  const std::string& id() const { return *id_; }

  // Until paired, the tunnel's end, the visitor's reset or the time limit (then the state
  // is still `waiting`); a DATA greeting after that is unknown. The visitor is watched,
  // never read: a visitor that half-closes after its request still waits for the answer.
  asio::awaitable<State> wait(Clock::duration limit, tcp::socket& visitor);

  void paired(tcp::socket connection, std::string bytes) override;
  void tunnelGone() override { settle(State::tunnelGone); }

  tcp::socket data;   // the data connection, once paired
  std::string early;  // bytes that came right behind the DATA greeting

 private:
  void settle(State state);
  void forget();

  Registry& registry_;
  asio::steady_timer wake_;
  std::optional<std::string> id_;
  bool registered_ = true;
  State state_ = State::waiting;
};

}  // namespace quillmoor::gateway
