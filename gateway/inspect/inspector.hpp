#pragma once
// The inspector: the page, the JSON API over the captured requests, replays, the live
// events and /metrics, on a listener of its own (127.0.0.1:4040 unless told otherwise).
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

#include "gateway/admission/limits.hpp"
#include "gateway/http/head_read.hpp"
#include "gateway/inspect/access.hpp"
#include "gateway/inspect/capture_store.hpp"
#include "gateway/inspect/event_streams.hpp"
#include "gateway/observe/counters.hpp"
#include "gateway/observe/events.hpp"
#include "gateway/transport/arrival.hpp"
#include "gateway/transport/connections.hpp"

namespace quillmoor::gateway {

// Bounds on what the inspector itself reads and holds.
struct InspectorLimits {
  std::size_t maxConnections = 64;  // beyond, a newcomer is closed at once
  // Of those, from one address (an IPv6 network counts as one), so that nobody takes them
  // all and locks the owner out of the page.
  std::size_t maxConnectionsPerAddress = 16;
  std::size_t maxEventStreams = 16; // of those, listening to /api/events; more get 503
  std::size_t maxEventStreamsPerAddress = 4;  // and of those, from one address
  std::size_t maxHeadBytes = 8192;  // more gets 431
  std::chrono::milliseconds headTimeout{10'000};  // for the head and a login form
};

// Main owns it and everything it refers to for the whole run. `replays` may be null where
// no port can send a request again; a replay is then answered 503. Wrong tokens count against
// the authtokens' allowance of failures (per address and in total, of the inspector's own);
// past it every token is answered 429 until the block ends.
class Inspector {
 public:
  Inspector(std::string token, CaptureStore& store, const Counters& counters, Replays* replays, Events& events,
            InspectorLimits limits = {});

  // The address and port as bound, which the Host of every request must name.
  void listening(std::string address, std::uint16_t port);
  // One request per connection; /api/events keeps its connection for the events.
  asio::awaitable<void> handle(Arrival arrival);
  Connections& connections() { return connections_; }

  struct Answer;

 private:
  asio::awaitable<Answer> answer(ByteStream& connection, const RequestRead& read, const Arrival& from,
                                 bool& eventStream);
  asio::awaitable<Answer> replay(std::uint64_t id);
  Answer login(const RequestHead& request, std::string_view form, std::string_view host, const std::string& nonce,
               const Arrival& from);
  Answer page(const std::string& nonce) const;
  // A token offered by `from` in `how` ("a Bearer header"), right or not: zero when it was
  // weighed, else how long its address must wait (the Retry-After). A wrong one is counted
  // and reported; while its address waits, every token is refused unweighed.
  std::chrono::seconds tryToken(bool right, const Arrival& from, std::string_view how);

  InspectorAccess access_;
  CaptureStore& store_;
  const Counters& counters_;
  Replays* replays_;
  Events& events_;
  InspectorLimits limits_;
  Connections connections_;
  PeerCounts perAddress_;
  PeerCounts listenersPerAddress_;
  FailedTokens failedTokens_;
  EventStreams streams_;
};

}  // namespace quillmoor::gateway
