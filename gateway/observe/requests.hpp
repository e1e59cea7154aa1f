#pragma once
// What the gateway reports of each HTTP request it relays, one by one on a stream, and the
// one thing a subscriber may ask back: send a request it saw once more. The public path
// reports; the access log, the counters and the inspector subscribe through Events.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>

namespace quillmoor::gateway {

using HeaderLines = std::vector<std::pair<std::string, std::string>>;  // in their order, as sent

// Gateway-wide request ids, from 1. One instance, owned by main, handed to every port
// that relays requests, so ids never repeat across the HTTP and HTTPS ports.
class RequestIds {
 public:
  std::uint64_t take() { return next_++; }

 private:
  std::uint64_t next_ = 1;
};

// A request head was read, routed and is on its way to the tunnel.
struct RequestStarted {
  std::uint64_t id = 0;
  std::string shortId;  // the stream's, as the log names it
  std::string tunnel;   // the subdomain
  std::string visitor;  // the address the gateway trusts: the peer, or the PROXY header's
  std::string scheme;   // "http" or "https"
  std::string method;
  std::string host;
  std::string target;    // as sent, unescaped; the log escapes it
  HeaderLines headers;   // the visitor's header lines, before the gateway's X-Forwarded-* are set
  std::string head;      // the head as sent to the tunnel (rewritten), for a replay
  std::chrono::system_clock::time_point startedAt;
  std::optional<std::uint64_t> replayOf;
};

// The response head for a request (the final one: 1xx heads other than 101 are not reported).
struct ResponseStarted {
  std::uint64_t id = 0;
  int status = 0;
  std::string reason;
  HeaderLines headers;
};

// Body bytes of a request or a response, reported only up to Events::bodyCaptureLimit()
// bytes per body, and not at all when that is zero. Chunked bodies are reported decoded.
// The bytes are valid only during the call.
struct BodyBytes {
  std::uint64_t id = 0;
  bool response = false;
  std::string_view bytes;
  bool cut = false;  // set on the last report of a body longer than the limit
};

// The request's exchange is over (the response complete, or the stream cut off): one
// access log line, the counters, and the inspector's entry completed.
struct RequestEnded {
  std::uint64_t id = 0;
  std::string shortId;
  std::string tunnel;
  std::string visitor;
  std::string scheme;  // "http" or "https", as the visitor came
  std::string method;
  std::string host;
  std::string target;
  int status = 0;  // 0: no response head came
  std::uint64_t requestBytes = 0;   // head and body as sent to the tunnel
  std::uint64_t responseBytes = 0;  // head and body as sent to the visitor
  std::chrono::microseconds duration{0};
  bool cutOff = false;
  std::optional<std::uint64_t> replayOf;
};

// Implemented by the public path, given by main to the inspector: sends a captured request
// (its head as sent to the tunnel and its whole body) through the tunnel again, as a new
// stream. The new request is reported like any other, with replayOf set.
class Replays {
 public:
  enum class Outcome { started, notLive, full };
  struct Started {
    Outcome outcome = Outcome::notLive;
    std::uint64_t id = 0;  // the new request's, when started
  };
  virtual asio::awaitable<Started> replay(std::string tunnel, std::string request, std::uint64_t replayOf) = 0;

 protected:
  ~Replays() = default;
};

}  // namespace quillmoor::gateway
