#pragma once
// GET /api/events: server-sent events, one per new or updated request, to each page that
// listens. A subscriber that cannot keep up is dropped rather than buffered without end.
#include <chrono>
#include <cstddef>
#include <deque>
#include <list>
#include <memory>
#include <string>
#include <string_view>

#include "common/byte_stream.hpp"
#include "common/net.hpp"
#include "gateway/transport/connections.hpp"

namespace quillmoor::gateway {

// Owned by the inspector; lives on the io_context's thread. Each subscriber's task owns its
// connection; the set refers to its waiting state only while the task serves it.
class EventStreams {
 public:
  static constexpr std::size_t maxPendingBytes = 1 << 20;
  static constexpr std::chrono::seconds heartbeat{15};

  explicit EventStreams(std::size_t capacity) : capacity_(capacity) {}

  bool empty() const { return subscribers_.empty(); }
  bool full() const { return subscribers_.size() >= capacity_; }
  // One event of type `type` with `data` (one line of JSON) to every subscriber.
  void publish(std::string_view type, std::string_view data);
  // Serves one subscriber: the response head, then its events until it goes, falls behind
  // or the gateway stops (through `tracked`, which ends it).
  asio::awaitable<void> serve(std::shared_ptr<ByteStream> connection, Connections::Tracked& tracked);

 private:
  struct Subscriber {
    explicit Subscriber(asio::any_io_executor ex) : wake(ex) {}
    std::string pending;
    bool ended = false;
    asio::steady_timer wake;  // sleeps until told: an event, the end, or the heartbeat
    void end() {
      ended = true;
      wake.cancel();
    }
  };
  std::size_t capacity_;
  std::list<std::shared_ptr<Subscriber>> subscribers_;
};

}  // namespace quillmoor::gateway
