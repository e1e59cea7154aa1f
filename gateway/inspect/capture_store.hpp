#pragma once
// What the inspector keeps of the requests the gateway relays: a subscriber of the request
// events that holds the last requests over all tunnels, with their heads and the first part
// of each body, within a count and a byte budget.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "gateway/observe/events.hpp"

namespace quillmoor::gateway {

struct CaptureLimits {
  std::size_t keep = 1000;                 // requests kept; 0: nothing is captured
  std::size_t maxBytes = 64 * 1024 * 1024; // in all; the oldest go first
  std::size_t bodyBytes = 64 * 1024;       // of each body
};

// One request as the inspector shows it.
struct CapturedRequest {
  std::uint64_t id = 0;
  std::string tunnel, method, host, target, visitor;
  std::string head;          // as sent to the tunnel, for a replay
  HeaderLines requestHeaders, responseHeaders;
  std::string requestBody, responseBody;  // the first CaptureLimits::bodyBytes of each
  bool requestBodyCut = false, responseBodyCut = false;
  std::optional<int> status;  // the response's, once its head came
  std::chrono::system_clock::time_point startedAt;
  std::optional<std::chrono::microseconds> duration;  // once the exchange is over
  std::uint64_t requestBytes = 0, responseBytes = 0;
  bool cutOff = false;
  std::optional<std::uint64_t> replayOf;

  bool ended() const { return duration.has_value(); }
  // What the entry counts against the byte budget.
  std::size_t size() const;
};

// The bytes a replay sends: the head as it went to the tunnel, then the whole body; a
// chunked body, captured decoded, goes as one chunk (its trailers are not kept). Only for a
// request whose exchange is over and whose body was not cut.
std::string replayBytes(const CapturedRequest& request);

// Lives on the io_context's thread for the whole run; main owns it and subscribes it to the
// events. It owns every entry. `changed` hears of each new or updated entry (not of body
// bytes, which come too often to announce one by one).
class CaptureStore final : public Events {
 public:
  explicit CaptureStore(CaptureLimits limits) : limits_(limits) {}

  void onChange(std::function<void(const CapturedRequest&)> changed) { changed_ = std::move(changed); }

  void requestStarted(const RequestStarted& request) override;
  void responseStarted(const ResponseStarted& response) override;
  void bodyBytes(const BodyBytes& bytes) override;
  void requestEnded(const RequestEnded& request) override;
  std::size_t bodyCaptureLimit() const override { return limits_.keep == 0 ? 0 : limits_.bodyBytes; }
  bool wantsRequestDetail() const override { return limits_.keep > 0; }
  // The other events are not the inspector's.
  void refused(const Refused&) override {}
  void tunnelRegistered(const TunnelRegistered&) override {}
  void tunnelEnded(const TunnelEnded&) override {}
  void streamOpened(const StreamOpened&) override {}
  void streamClosed(const StreamClosed&) override {}
  void streamIdle(const StreamIdle&) override {}
  void streamStalled(const StreamStalled&) override {}
  void note(const std::string&) override {}

  const CapturedRequest* find(std::uint64_t id) const;
  // Newest first, of one tunnel when `tunnel` is set.
  std::vector<const CapturedRequest*> newestFirst(const std::optional<std::string>& tunnel) const;
  std::size_t size() const { return entries_.size(); }
  std::size_t bytes() const { return bytes_; }
  const CaptureLimits& limits() const { return limits_; }

 private:
  CapturedRequest* findMutable(std::uint64_t id);
  // After an entry grew by `added` bytes: the oldest go until the budget holds again.
  void grew(std::size_t added);

  CaptureLimits limits_;
  std::deque<CapturedRequest> entries_;  // sorted by id, so the oldest first
  std::size_t bytes_ = 0;
  std::function<void(const CapturedRequest&)> changed_;
};

}  // namespace quillmoor::gateway
