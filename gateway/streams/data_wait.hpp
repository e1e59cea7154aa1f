#pragma once
// A public request waiting for the client's data connection.
#include <string>

#include "common/byte_stream.hpp"
#include "common/net.hpp"
#include "gateway/http/http_io.hpp"
#include "gateway/registry/registry.hpp"
#include "gateway/streams/waiting_streams.hpp"

namespace quillmoor::gateway {

// The request's task owns it. From a successful open() until its wait ends it is the
// stream's listener in the registry and is listed in the node's waiting streams.
class DataWait final : public StreamListener {
 public:
  enum class State { waiting, paired, tunnelGone, turnedAway, visitorGone };

  DataWait(Registry& registry, WaitingStreams& streams, const asio::any_io_executor& ex)
      : data(ex), registry_(registry), streams_(streams), wake_(ex) {}
  ~DataWait() { forget(); }
  DataWait(const DataWait&) = delete;
  DataWait& operator=(const DataWait&) = delete;

  // Opens the stream on the tunnel, which announces it on its control connection.
  Registry::Opening open(const std::string& subdomain);
  const std::string& id() const { return id_; }

  // Until paired, the tunnel's end, its full queue, the visitor's reset or the time limit
  // (then the state is still `waiting`); a DATA greeting after that is unknown. The visitor
  // is watched, never read: a visitor that half-closes after its request still waits for
  // the answer.
  asio::awaitable<State> wait(Clock::duration limit, ByteStream& visitor);

  // Takes the data connection and the bytes that came right behind its greeting; false,
  // taking nothing, when the registry has the stream waiting no more.
  bool pair(tcp::socket& connection, std::string bytes);
  void tunnelGone() override { settle(State::tunnelGone); }
  void turnedAway() override { settle(State::turnedAway); }

  tcp::socket data;   // the data connection, once paired
  std::string early;  // bytes that came right behind the DATA greeting

 private:
  void settle(State state);
  void forget();

  Registry& registry_;
  WaitingStreams& streams_;
  asio::steady_timer wake_;
  std::string id_;
  bool listed_ = false;  // opened, and still known to the registry and the waiting streams
  State state_ = State::waiting;
};

}  // namespace quillmoor::gateway
