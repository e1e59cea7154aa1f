#pragma once
// The requests of one public stream that went to the tunnel and are not yet fully answered,
// in order, and what is reported of each through the event sink: started, its response,
// body bytes up to the capture limit, ended.
#include <array>
#include <chrono>
#include <cstdint>
#include <list>
#include <optional>
#include <string>
#include <string_view>

#include "gateway/http/request_head.hpp"
#include "gateway/observe/events.hpp"

namespace quillmoor::gateway {

// What every request of a stream shares, as the events name it.
struct StreamLabels {
  std::string shortId;
  std::string tunnel;
  std::string visitor;
  std::string scheme;
  std::optional<std::uint64_t> replayOf;  // for a stream that replays a request
};

// Owned by the stream's state; the events sink and the ids belong to main and outlive it.
// Requests still unanswered when it goes are reported cut off.
class Exchanges {
 public:
  struct Pending {
    RequestEnded ended;  // filled in as the exchange goes
    bool upgrade = false;     // asked to leave HTTP: the answer decides what follows
    bool closeAfter = false;  // the visitor said this is its last request
    std::chrono::steady_clock::time_point started;
    std::array<std::size_t, 2> captured{};  // body bytes reported, request and response
  };

  Exchanges(Events& events, RequestIds& ids, StreamLabels labels)
      : events_(events), ids_(ids), labels_(std::move(labels)) {}
  ~Exchanges() { cutOff(); }
  Exchanges(const Exchanges&) = delete;
  Exchanges& operator=(const Exchanges&) = delete;

  // A request head on its way to the tunnel, `sent` as rewritten. Returns its id.
  std::uint64_t start(const RequestHead& head, const std::string& host, std::string_view sent, bool upgrade,
                      bool closeAfter);
  // The id the stream's first request takes, where it was handed out before (a replay's).
  void firstIdTaken(std::uint64_t id) { firstId_ = id; }
  // Request bytes sent, and decoded body bytes, of the newest request.
  void sent(std::size_t bytes);
  void requestBody(std::string_view bytes) { body(false, bytes); }

  // The oldest unanswered request, which the next response answers; null when there is none.
  const Pending* front() const { return pending_.empty() ? nullptr : &pending_.front(); }
  // Its final response head (`head` up to its blank line), response bytes sent to the
  // visitor, decoded body bytes.
  void responded(int status, std::string_view head);
  void received(std::size_t bytes);
  void responseBody(std::string_view bytes) { body(true, bytes); }
  // Its response is complete.
  void answered();
  // Every request still unanswered is over without its whole response.
  void cutOff();

  bool empty() const { return pending_.empty(); }
  // How many body bytes of each request the subscribers want; read once per request.
  std::size_t captureLimit() const { return captureLimit_; }
  // Whether the body now under way (the newest request's, or the response to the oldest)
  // still wants to be reported: until the limit is passed and the cut told, the next byte
  // may be the one that shows the body longer than the limit.
  bool wantsBody(bool response) const;
  const std::string& scheme() const { return labels_.scheme; }

 private:
  void body(bool response, std::string_view bytes);
  void end(Pending& pending, bool cut);

  Events& events_;
  RequestIds& ids_;
  StreamLabels labels_;
  // Oldest first. A list, so that the response side's hold on the oldest stays good while
  // the request side adds more; an answered exchange's node (and the room its strings grew
  // to) is kept in spare_ for the next request.
  std::list<Pending> pending_;
  std::list<Pending> spare_;
  std::size_t captureLimit_ = 0;
  bool detail_ = false;  // whether a subscriber wants requestStarted and responseStarted
  std::optional<std::uint64_t> firstId_;
};

}  // namespace quillmoor::gateway
