#pragma once
// The log as a subscriber of the gateway's events: every line the gateway writes about
// its tunnels, streams and refusals is worded here.
#include <chrono>
#include <string>

#include "gateway/observe/events.hpp"
#include "gateway/observe/rate_limited_log.hpp"

namespace quillmoor::gateway {

// The access log's line for one request (the log line's time is when it ended):
// "Request 7: GET app.localhost:8080 /a%20b -> 200, 96 bytes in, 520 bytes out, 3.2 ms
// (tunnel app, visitor 203.0.113.7)". The target is escaped and cut for the log.
std::string accessLogLine(const RequestEnded& request);
// The same line appended to `line`.
void appendAccessLogLine(std::string& line, const RequestEnded& request);

// Refusals an outsider can repeat at will go through the rate-limited log, keyed by their
// reason (and, for failed authtokens, the address); the rest are logged as they come.
class LogEvents final : public Events {
 public:
  // `minute` is the period of the summaries that come once a minute (those every 10 seconds
  // come six times as often); tests shorten it.
  explicit LogEvents(RateLimitedLog& log, RateLimitedLog::Writer write,
                     std::chrono::milliseconds minute = std::chrono::minutes(1))
      : log_(log), write_(std::move(write)), minute_(minute) {}

  void refused(const Refused& refusal) override;
  void tunnelRegistered(const TunnelRegistered& tunnel) override;
  void tunnelEnded(const TunnelEnded& tunnel) override;
  void streamOpened(const StreamOpened& stream) override;
  void streamClosed(const StreamClosed& stream) override;
  void streamIdle(const StreamIdle& stream) override;
  void streamStalled(const StreamStalled& stream) override;
  void note(const std::string& line) override { write_(line); }
  void nodeRelayed(const NodeRelayed& relay) override;
  void requestEnded(const RequestEnded& request) override;

 private:
  RateLimitedLog& log_;
  RateLimitedLog::Writer write_;
  std::chrono::milliseconds minute_;
  std::string accessLine_;  // every request's line is made in the same room
};

// The line a refusal is logged with, as it stands alone (the first of a burst).
std::string refusalLine(const Refused& refusal);

}  // namespace quillmoor::gateway
