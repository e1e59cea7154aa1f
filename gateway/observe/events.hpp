#pragma once
// What happens in the gateway, reported once where it happens. The log and the counters
// subscribe (and, later, the inspector); services never format a log line themselves.
#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "gateway/observe/requests.hpp"

namespace quillmoor::gateway {

// Every way the gateway turns a connection or a request away. The log words each and
// limits the ones an outsider can repeat at will; the counters count each.
enum class Refusal {
  proxyHeader,              // a balancer's connection without a valid PROXY header
  proxyUntrusted,           // a connection behind the balancer from a peer not trusted to send one; detail: the port
  tlsHandshakeFailed,       // detail: OpenSSL's reason
  tlsHandshakeTimedOut,     // detail: the time limit
  tlsRateExceeded,          // the address opened new TLS connections faster than its rate; detail: the rate
  tlsHandshakesFull,        // the address has its limit of handshakes in progress, or the oldest was closed; detail: why
  visitorAddressFull,       // the address holds its connections on the port
  visitorsHoldTheirHalf,    // the visitors' half of the descriptors is full
  visitorEvictedForDescriptor,  // the oldest unfinished head, closed to free a descriptor
  visitorHeadsPerAddress,   // the address has its limit of heads still being read
  visitorEvictedForRoom,    // the oldest unfinished head, closed to make room
  greetingEvicted,          // the oldest control-port connection without a first line
  greetingAddressFull,      // an address at its limit of those
  greetingFailed,           // no first line, or a read error before it
  tokenRefused,             // an authtoken not accepted; keyed by address
  tokensBlocked,            // the address used up its allowance of failed authtokens at registration
  signInsBlocked,           // the same on the authorization page's sign-in, counted apart
  tokensBlockedForAll,      // all addresses together used up theirs, at registration or a sign-in; detail: which
  registration,             // a REGISTER refused with an ERROR reply
  unknownStream,            // a DATA greeting for no waiting stream
  nodeRelaysFull,           // data connections passed on to other nodes hold their share; detail: why
  nodeRelaysAddressFull,    // the address holds its share of those; detail: the share
  acceptFailed,             // a listener could not take a connection (out of descriptors); detail: port and cause
  inspectorTokenRefused,    // a wrong inspector token; detail: how it came (a Bearer header, the login form)
  inspectorTokenWaiting,    // an inspector token from an address past its allowance of failures, answered 429; the same detail
  inspectorAddressFull,     // the address holds its share of the inspector's connections; detail: the share
  publicRequest,            // a public request answered with the gateway's own page
};

struct Refused {
  Refusal reason;
  std::string peer;     // who, as the log shows it: "203.0.113.7:52110"
  std::string address;  // the peer's address alone, where limits count by it
  std::string detail;   // what the log line needs beyond the reason: a name, a limit, a cause
  std::size_t count = 1;  // refusals this one report stands for (several evicted at once)
};

struct TunnelRegistered {
  std::string subdomain;
  std::string url;     // the public URL
  std::string client;  // the client's address
};

struct TunnelEnded {
  std::string subdomain;
  std::string client;
  std::uint64_t streams = 0;
  bool wasLive = true;  // false: it went while waiting for authorization
  bool nameLost = false;  // ended because another node took its name
};

struct StreamOpened {
  std::string shortId;  // the stream as the log names it: the id's first 8 characters
  std::string request;  // "GET app.localhost:8080 /", escaped and cut for the log
  std::string visitor;
  std::string subdomain;
};

struct StreamClosed {
  std::string shortId;
  std::uint64_t bytesIn = 0;   // visitor to client, the head included
  std::uint64_t bytesOut = 0;  // client to visitor
  bool cutOff = false;         // ended by a reset, a failure or a limit, not in order
};

// A stream reset because nothing moved: the idle limit, or the shorter one that applies
// once the visitor has ended its request.
struct StreamIdle {
  std::string shortId;
  std::chrono::milliseconds limit{0};
  bool afterRequestEnd = false;
};

// A stream reset because one side took none of the bytes waiting for it for the send limit.
struct StreamStalled {
  std::string shortId;
  std::chrono::milliseconds limit{0};
  bool visitorStalled = false;  // the visitor stopped reading; else the client did
};

// What a node passes on to the node that serves it.
enum class NodeHopKind { visitor, dataConnection };

// A connection starts to be passed on to another node, before that node is dialed.
struct NodeRelayStarted {
  NodeHopKind kind = NodeHopKind::visitor;
  std::string nodeId;
};

// A connection passed on to the node that serves it, reported once when it has ended: a
// public request for a tunnel another node holds, or a data connection for a stream that
// waits on another node.
struct NodeRelayed {
  std::string what;         // "GET app.localhost:8080 /", "the data connection of stream 3f2a9c1b"
  std::string peer;         // who the connection came from
  std::string nodeId;
  std::string nodeAddress;  // as dialed
  std::string failure;      // why the node could not be reached; empty when it was
  std::uint64_t bytesIn = 0;   // to the node
  std::uint64_t bytesOut = 0;  // from the node
  bool cutOff = false;
  NodeHopKind kind = NodeHopKind::visitor;
};

// The sink every service is handed. Called on the io_context's thread; a subscriber
// must not call back into the service that reported.
class Events {
 public:
  virtual ~Events() = default;
  virtual void refused(const Refused& refusal) = 0;
  virtual void tunnelRegistered(const TunnelRegistered& tunnel) = 0;
  virtual void tunnelEnded(const TunnelEnded& tunnel) = 0;
  virtual void streamOpened(const StreamOpened& stream) = 0;
  virtual void streamClosed(const StreamClosed& stream) = 0;
  virtual void streamIdle(const StreamIdle& stream) = 0;
  virtual void streamStalled(const StreamStalled& stream) = 0;
  // A line only the log shows: start-up, reloads, sign-ins, decisions, the stop.
  virtual void note(const std::string& line) = 0;
  virtual void nodeRelayStarted(const NodeRelayStarted&) {}
  virtual void nodeRelayed(const NodeRelayed&) {}

  // HTTP requests one by one (gateway/observe/requests.hpp). Most subscribers want only
  // some of them, so each does nothing unless overridden.
  virtual void requestStarted(const RequestStarted&) {}
  virtual void responseStarted(const ResponseStarted&) {}
  virtual void bodyBytes(const BodyBytes&) {}
  virtual void requestEnded(const RequestEnded&) {}
  // How many bytes of each body a subscriber wants to see; zero (nobody) means bodies are
  // neither copied nor reported, and the splice path stays open to them.
  virtual std::size_t bodyCaptureLimit() const { return 0; }
  // Whether a subscriber wants requestStarted and responseStarted, with their header lines
  // and heads; when none does, they are not reported and nothing of them is built.
  virtual bool wantsRequestDetail() const { return false; }
};

// Hands each event to every subscriber, in the order they were added. The subscribers
// belong to the caller and outlive this.
class EventFanOut final : public Events {
 public:
  void subscribe(Events& subscriber) { subscribers_.push_back(&subscriber); }

  void refused(const Refused& refusal) override { each(&Events::refused, refusal); }
  void tunnelRegistered(const TunnelRegistered& tunnel) override { each(&Events::tunnelRegistered, tunnel); }
  void tunnelEnded(const TunnelEnded& tunnel) override { each(&Events::tunnelEnded, tunnel); }
  void streamOpened(const StreamOpened& stream) override { each(&Events::streamOpened, stream); }
  void streamClosed(const StreamClosed& stream) override { each(&Events::streamClosed, stream); }
  void streamIdle(const StreamIdle& stream) override { each(&Events::streamIdle, stream); }
  void streamStalled(const StreamStalled& stream) override { each(&Events::streamStalled, stream); }
  void note(const std::string& line) override { each(&Events::note, line); }
  void nodeRelayStarted(const NodeRelayStarted& relay) override { each(&Events::nodeRelayStarted, relay); }
  void nodeRelayed(const NodeRelayed& relay) override { each(&Events::nodeRelayed, relay); }
  void requestStarted(const RequestStarted& request) override { each(&Events::requestStarted, request); }
  void responseStarted(const ResponseStarted& response) override { each(&Events::responseStarted, response); }
  void bodyBytes(const BodyBytes& bytes) override { each(&Events::bodyBytes, bytes); }
  void requestEnded(const RequestEnded& request) override { each(&Events::requestEnded, request); }
  std::size_t bodyCaptureLimit() const override {
    std::size_t limit = 0;
    for (const Events* subscriber : subscribers_) limit = std::max(limit, subscriber->bodyCaptureLimit());
    return limit;
  }
  bool wantsRequestDetail() const override {
    return std::any_of(subscribers_.begin(), subscribers_.end(),
                       [](const Events* subscriber) { return subscriber->wantsRequestDetail(); });
  }

 private:
  template <class Event>
  void each(void (Events::*report)(const Event&), const Event& event) {
    for (Events* subscriber : subscribers_) (subscriber->*report)(event);
  }
  std::vector<Events*> subscribers_;
};

}  // namespace quillmoor::gateway
