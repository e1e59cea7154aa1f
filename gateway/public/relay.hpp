#pragma once
// The relay of a public stream once its data connection has come: requests framed one by
// one towards the tunnel, responses framed one by one back, the idle limit, and how the
// stream ends.
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/byte_stream.hpp"
#include "common/copy.hpp"
#include "common/send_limit.hpp"
#include "gateway/admission/visitors.hpp"
#include "gateway/http/head_read.hpp"
#include "gateway/http/http_io.hpp"
#include "gateway/observe/events.hpp"
#include "gateway/public/exchanges.hpp"

namespace quillmoor::gateway {

// A public request's stream: the visitor's connection and, once paired, the client's data
// connection. It owns both; its tasks share it, so it lives until the last of them ends.
struct PublicStream {
  explicit PublicStream(std::shared_ptr<ByteStream> visitorConnection);

  std::shared_ptr<ByteStream> visitor;  // plain TCP or TLS; shared only with a stop's goodbye
  TcpStream data;                       // the client's data connections are plain TCP
  CopyProgress request;   // visitor to client; the heads count too
  CopyProgress response;  // client to visitor
  asio::steady_timer idleTimer;
  SendLimit sendLimit;
  bool ending = false;  // the last response is over and the visitor is being told so
  std::optional<Clock::time_point> requestEnded;  // when the visitor ended its request direction
  bool visitorLeft = false;  // ended by the half-closed limit: the visitor had most likely gone
  bool closed = false;
  bool cutShort = false;  // closed with a reset, or after a failure
  bool relaying = false;  // both connections are in the relay
  // Whether each connection is set to reset when closed, so that it is changed only when
  // it differs: every change is a system call.
  bool dataResets = false;
  bool visitorResets = false;
  VisitorPlace place;  // the visitor's claim on the limits, for the stream's life

  // The requests sent and not yet answered; made when the relay starts.
  std::optional<Exchanges> exchanges;
  // No request follows the ones sent: the visitor ended, closes after its last, or was refused.
  bool lastRequestSent = false;
  std::string owedPage;  // the refusal the visitor gets once every earlier request is answered
  // An upgrade request waits for its answer: raw bytes after a 101 (or a CONNECT's 2xx),
  // HTTP again otherwise. The request side sleeps on `wake` until the response side decides.
  enum class Upgrade { none, waiting, raw, refused };
  Upgrade upgrade = Upgrade::none;
  asio::steady_timer wake;

  Clock::time_point lastActivity() const { return std::max(request.lastMove, response.lastMove); }
  // Ended, or being ended: a relay task that finds this after a wait stops at once.
  bool over() const { return closed || ending; }

  // The two places that close the stream's connections, once: in order, or cut short with
  // a reset on both, so neither the visitor nor the client mistakes a cut for an end.
  void teardown();
  void abort();
  // The gateway stops: a relayed stream is cut off like any other (a reset on both sides);
  // a visitor not yet relayed is told the connection ends (a TLS close_notify) and closed.
  void stop();
  // The upgrade's answer came; the request side goes on.
  void decideUpgrade(bool raw);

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

// What the request side needs to frame, route and rewrite each later request.
struct RequestSettings {
  HeadLimits limits;
  std::string domain;     // the gateway's: a later request's Host must name
  std::string subdomain;  // this stream's tunnel
  std::string peer;       // as the log names the visitor
  std::string visitorAddress;  // X-Forwarded-For's
  std::string scheme;          // X-Forwarded-Proto's
  bool extendChain = false;    // the sender is a trusted balancer
  Events* events;
  bool rewrite = true;  // false: the heads go as they are (a replay's, rewritten when it first came)
};

// Sends the requests to the client and the responses to the visitor, each framed, starting
// with the request already read (`first`) and the bytes that came behind the DATA greeting
// (`early`). A later request for another host is answered 421, one that cannot be framed
// 400, each after the requests before it are answered, and the stream then ends. The stream
// ends in order as soon as the visitor has ended (or closes after) its last request and
// that request is answered, or when the client ends it; a reset, a failure on either side,
// a message cut short and the idle limit cut it off with a reset. True when it ended in order.
asio::awaitable<bool> relayPublicStream(std::shared_ptr<PublicStream> stream, RequestRead first,
                                        std::string early, RelaySettings settings, RequestSettings requests);

// The two sides of the relay (request_relay.cpp, response_relay.cpp), and the end they share.
asio::awaitable<void> relayRequests(std::shared_ptr<PublicStream> stream, RequestRead current, RequestSettings settings);
asio::awaitable<void> relayResponses(std::shared_ptr<PublicStream> stream, std::string buffer, RelaySettings settings);
// Ends the stream in order: `lastWords` (a page of the gateway's own) to the visitor, then
// the end of its sending side, then both connections closed.
asio::awaitable<void> endInOrder(std::shared_ptr<PublicStream> stream, std::string lastWords = {});
// Reads what the source has onto the end of `buffer`, waiting for it if need be. On plain TCP
// at most `room` bytes at once, which the read zeroes first: a head most often fits the small
// room, a body moves in large pieces.
constexpr std::size_t headReadRoom = 2048;
constexpr std::size_t bodyReadRoom = 16384;
asio::awaitable<asio::error_code> readMore(ByteStream& from, std::string& buffer, std::size_t room);
// Writes and counts, for the idle limit and the log.
asio::awaitable<asio::error_code> sendCounted(ByteStream& to, std::string_view bytes, CopyProgress& progress);
// The rest of a body of known length, `left` bytes behind what came with its head, sent on
// towards the visitor (`response`) or the tunnel and counted for its exchange: through `buffer`
// only while the capture still wants bytes of it, then by the copy bounded at the body's end,
// so the bulk of a large body is spliced with the capture on too. Bytes a read took past the
// body stay in `buffer` for the next message. eof: the source ended within the body.
asio::awaitable<asio::error_code> relayKnownLength(PublicStream& stream, bool response, std::string& buffer,
                                                   std::uint64_t left);

}  // namespace quillmoor::gateway
