#pragma once
// The relay of a public request once its data connection has come: both directions, the
// idle limit, and how the stream ends.
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/byte_stream.hpp"
#include "common/copy.hpp"
#include "common/send_limit.hpp"
#include "gateway/http/http_io.hpp"
#include "gateway/admission/visitors.hpp"
#include "gateway/observe/events.hpp"

namespace quillmoor::gateway {

// A public request's stream: the visitor's connection and, once paired, the client's data
// connection. It owns both; its tasks share it, so it lives until the last of them ends.
struct PublicStream {
  explicit PublicStream(std::shared_ptr<ByteStream> visitorConnection);

  std::shared_ptr<ByteStream> visitor;  // plain TCP or TLS; shared only with a stop's goodbye
  TcpStream data;                       // the client's data connections are plain TCP
  CopyProgress request;   // visitor to client; the head counts too
  CopyProgress response;  // client to visitor
  asio::steady_timer idleTimer;
  SendLimit sendLimit;
  bool ending = false;  // the response is over and the visitor is being told so
  std::optional<Clock::time_point> requestEnded;  // when the visitor ended its request direction
  bool visitorLeft = false;  // ended by the half-closed limit: the visitor had most likely gone
  bool closed = false;
  bool relaying = false;  // both connections are in the relay
  // Whether each connection is set to reset when closed, so that it is changed only when
  // it differs: every change is a system call.
  bool dataResets = false;
  bool visitorResets = false;
  VisitorPlace place;  // the visitor's claim on the limits, for the stream's life


  Clock::time_point lastActivity() const { return std::max(request.lastMove, response.lastMove); }

  // The two places that close the stream's connections, once: in order, or cut short with
  // a reset on both, so neither the visitor nor the client mistakes a cut for an end.
  void teardown();
  void abort();
  // The gateway stops: a relayed stream is cut off like any other (a reset on both sides);
  // a visitor not yet relayed is told the connection ends (a TLS close_notify) and closed.
  void stop();

 private:
  void close(bool reset);
};

struct RelaySettings {
  std::string shortId;                   // the stream as the log names it
  std::chrono::milliseconds idleTimeout; // zero: no limit
  std::chrono::milliseconds halfClosedTimeout;  // once the visitor has ended its request; zero: none
  Events* events;                        // told when the stream is reset for being idle
  // The page for a stream that ends before any response byte; made only then, since its
  // id costs a system call.
  std::function<std::string()> noResponsePage;
  std::chrono::milliseconds sendTimeout{0};  // a destination taking no waiting byte; zero: no limit
};

// Sends the request head (and what followed it) to the client and the bytes that came
// behind the DATA greeting to the visitor, then copies both ways. The stream ends when
// the response direction ends: a visitor that ends its request direction still gets the
// whole response, and the client's sending side stays open until then. A reset or failure
// on either side, and the idle limit, cut the stream off with a reset. True when the
// response direction ended in order.
asio::awaitable<bool> relayPublicStream(std::shared_ptr<PublicStream> stream, std::string_view head,
                                        std::string_view early, RelaySettings settings);

}  // namespace quillmoor::gateway
