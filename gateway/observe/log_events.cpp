/*
 * Words the gateway's events as log lines and decides how often a repeated one may appear. A
 * refusal first gets its limit from limitOf: with a zero period its line goes straight to write_,
 * otherwise its key, line, summary and count go to log_, which failed node relays share. The key
 * decides which refusals count as one burst, and the summary words those counted since the last
 * line. Some summaries cut pieces out of the stand-alone line by its exact wording, so the two
 * must be changed together. Access lines take their own path, appended into a buffer that is
 * reused from request to request.
 */
#include "gateway/observe/log_events.hpp"

#include <algorithm>
#include <charconv>
#include <cstdint>

#include "common/text.hpp"
#include "gateway/app/options.hpp"

namespace quillmoor::gateway {
namespace {

using std::chrono::milliseconds;

// Beyond this many addresses with a burst of failed authtokens under way, further
// addresses share one key, so the log's memory stays bounded under a spread-out attack.
constexpr std::size_t maxKeyedAddresses = 1024;

// How a refusal that an outsider can repeat is limited: its period and its summary.
struct Limit {
  // Also the value that limitOf's empty result carries; refused() tests it before it touches the
  // summary, which is then an empty function.
  milliseconds period{0};  // zero: every refusal of the reason is logged
  RateLimitedLog::Summary summary;
};

// Reuses the end of the latest stand-alone line: with n = 3 and "Closed a visitor's connection at
// the limits; the latest from A: D" the result is "Closed 3 visitors' connections at the limits;
// the latest from A: D".
std::string visitorsSummary(std::size_t n, const std::string& latest) {
  // The stand-alone line begins "Closed a visitor's connection at the limits; the latest ...".
  if (n == 1) return latest;
  // Must match, character for character, the start of the visitor lines in refusalLine. Only its
  // length is used, so a differing text would be cut at the wrong place, and a line shorter than
  // the prefix would make substr throw std::out_of_range.
  const std::string prefix = "Closed a visitor's connection at the limits; ";
  return "Closed " + std::to_string(n) + " visitors' connections at the limits; " + latest.substr(prefix.size());
}

// A summary that counts closed connections of one kind: "Closed N more <what>".
RateLimitedLog::Summary closedMore(std::string what) {
  // The lambda owns its text, since the summary is called after closedMore has returned. The
  // latest line is ignored: these summaries give a number and a kind, but no address.
  return [what = std::move(what)](std::size_t n, const std::string&) {
    return "Closed " + std::to_string(n) + " more " + what;
  };
}

// Quotes the latest line whole, so its peer and cause stay visible: n = 5 gives "<latest> (the
// last of 5 like it since the line before)".
std::string moreLikeIt(std::size_t n, const std::string& latest) {
  return latest + " (the last of " + std::to_string(n) + " like it since the line before)";
}

// Pairs each reason with a period and a summary that fits the key keyOf gives it: a summary that
// names one address belongs to a reason keyed by address. The switch has no default, so a reason
// added to the enum but not here falls through to the last return and is logged every time.
Limit limitOf(const Refused& refusal, milliseconds minute) {
  // A sixth of whatever minute is passed in: 60,000 ms gives 10,000 ms. The division is on whole
  // milliseconds, so a minute under 6 ms would give zero, which refused() takes as no limit.
  const milliseconds tenSeconds = minute / 6;
  switch (refusal.reason) {
    case Refusal::proxyHeader:
    case Refusal::tlsHandshakeFailed:
    case Refusal::tlsHandshakeTimedOut:
    case Refusal::tlsRateExceeded:
    case Refusal::tlsHandshakesFull:
    case Refusal::acceptFailed: return {minute, moreLikeIt};
    case Refusal::visitorAddressFull:
    case Refusal::visitorsHoldTheirHalf:
    case Refusal::visitorEvictedForDescriptor:
    case Refusal::visitorHeadsPerAddress:
    case Refusal::visitorEvictedForRoom: return {minute, visitorsSummary};
    // From here to greetingFailed the reasons are keyed without an address, so one summary covers
    // all peers together and speaks of connections and addresses in the plural.
    case Refusal::greetingEvicted:
      return {tenSeconds, closedMore("control-port connections that had not sent their first line, to make room")};
    case Refusal::greetingAddressFull:
      return {tenSeconds, closedMore("new control-port connections from addresses at their limit of connections "
                                     "without a first line")};
    case Refusal::nodeRelaysFull:
      return {tenSeconds, closedMore("data connections for other nodes' streams, as those passed on held their share")};
    case Refusal::nodeRelaysAddressFull:
      return {tenSeconds,
              closedMore("data connections for other nodes' streams from addresses at their share of them")};
    case Refusal::greetingFailed:
      return {tenSeconds, closedMore("control-port connections without a first line")};
    case Refusal::proxyUntrusted:
      // The address is copied into the lambda, so the summary does not depend on the refusal still
      // existing. The search for " on " plus one drops just the blank: "Closed connection from P
      // on D: ..." is quoted as "on D: ...". If " on " were absent, npos + 1 wraps to 0 and the
      // whole line is quoted instead of substr throwing.
      return {minute, [address = refusal.address](std::size_t n, const std::string& latest) {
                return "Closed " + std::to_string(n) + " more connections from " + address +
                       ", which is not in --proxy-protocol-from, since the last report (the latest " +
                       latest.substr(latest.find(" on ") + 1) + ")";
              }};
    case Refusal::tokenRefused:
      return {minute, [address = refusal.address](std::size_t n, const std::string&) {
                return std::to_string(n) + " failed authtokens from " + address + " since the last report";
              }};
    case Refusal::inspectorTokenRefused:
    // Both reasons get the same summary because keyOf puts them under one key; its wording has to
    // cover a wrong token as well as one answered 429.
    case Refusal::inspectorTokenWaiting:
      return {minute, [address = refusal.address](std::size_t n, const std::string&) {
                return "Inspector: " + std::to_string(n) + " more tokens from " + address +
                       " refused since the last report, wrong or answered 429 past its allowance";
              }};
    case Refusal::inspectorAddressFull:
      return {minute, [address = refusal.address](std::size_t n, const std::string&) {
                return "Inspector: closed " + std::to_string(n) + " more connections from " + address +
                       " at its share of the connections since the last report";
              }};
    // These are logged one by one: the empty Limit has period zero.
    case Refusal::tokensBlocked:
    case Refusal::signInsBlocked:
    case Refusal::tokensBlockedForAll:
    case Refusal::registration:
    case Refusal::unknownStream:
    case Refusal::publicRequest: return {};
  }
  return {};
}

// Failed authtokens are summed up per address; other reasons keep apart only what tells
// a cause (a TLS alert, a PROXY header's fault), so a new kind of failure is logged at once.
std::string keyOf(const Refused& refusal, const RateLimitedLog& log) {
  // The reason's number starts the key, so two reasons never share a burst unless a case below
  // replaces it. A blank follows the number before any address or detail, which keeps reason 1
  // with a suffix apart from reason 14. For example, a refused authtoken from address A has the
  // key "14 A".
  std::string key = std::to_string(static_cast<int>(refusal.reason));
  switch (refusal.reason) {
    case Refusal::proxyUntrusted:
    case Refusal::tokenRefused:
    case Refusal::inspectorAddressFull:
      // The count is that of the whole log, so bursts of other reasons and of failed relays use up
      // the same 1024. From then on the key is the reason alone, and further addresses fall into
      // one burst.
      if (log.bursts() < maxKeyedAddresses) key += " " + refusal.address;
      break;
    case Refusal::inspectorTokenRefused:
    case Refusal::inspectorTokenWaiting:
      // Wrong tokens and those answered 429 share an address's one line a minute.
      key = "inspector token";
      // The same ceiling as above; past it, inspector tokens from further addresses share the bare
      // key.
      if (log.bursts() < maxKeyedAddresses) key += " " + refusal.address;
      break;
    case Refusal::proxyHeader:
    case Refusal::tlsHandshakeFailed:
    case Refusal::acceptFailed: key += " " + refusal.detail; break;
    // The remaining reasons have one burst for all peers, however their details differ.
    default: break;
  }
  return key;
}

}  // namespace

// The wording of one refusal, used both as the line itself and as the latest line given to a
// summary. What detail holds depends on the reason: a port, a limit, a cause or the thing refused,
// so each case places it in its sentence differently.
std::string refusalLine(const Refused& r) {
  switch (r.reason) {
    case Refusal::proxyHeader: return "Closed connection from " + r.peer + " on " + r.detail;
    // The " on " before the detail is what the summary in limitOf searches for.
    case Refusal::proxyUntrusted:
      return "Closed connection from " + r.peer + " on " + r.detail + ": " + r.address +
             " is not in --proxy-protocol-from, so it may not send a PROXY header (further ones from it are "
             "logged once a minute)";
    case Refusal::tlsHandshakeFailed: return "TLS handshake from " + r.peer + " failed: " + r.detail;
    case Refusal::tlsHandshakeTimedOut: return "TLS handshake from " + r.peer + " not done within " + r.detail + ", closed";
    case Refusal::tlsRateExceeded:
      return "Closed a new TLS connection from " + r.peer + ": its address opens more than " + r.detail +
             " a second";
    case Refusal::tlsHandshakesFull: return "Closed a TLS connection from " + r.peer + ": " + r.detail;
    // All five visitor cases begin with the prefix that visitorsSummary cuts off, and what follows
    // it must read well after "Closed 3 visitors' connections at the limits; ".
    case Refusal::visitorAddressFull:
    case Refusal::visitorsHoldTheirHalf:
    case Refusal::visitorHeadsPerAddress:
      return "Closed a visitor's connection at the limits; the latest from " + r.address + ": " + r.detail;
    case Refusal::visitorEvictedForDescriptor:
    case Refusal::visitorEvictedForRoom:
      return "Closed a visitor's connection at the limits; the latest was " + r.detail;
    case Refusal::greetingEvicted:
      return "Control port full: " + r.detail +
             " connections have not sent their first line (the limit); closing the oldest to make room";
    case Refusal::greetingAddressFull:
      return "Closing new control-port connections from " + r.address + ": " + r.detail +
             " of its connections have not sent their first line (the limit per address)";
    case Refusal::greetingFailed: return "Closed connection from " + r.peer + " on the control port: " + r.detail;
    case Refusal::tokenRefused:
      return "Refused " + r.detail + " from " + r.peer + ": authtoken not accepted (further failures from " + r.address +
             " are logged once a minute)";
    case Refusal::tokensBlocked:
      return "Refusing registrations from " + r.address + " for a minute: " + r.detail +
             " failed authtokens within a minute";
    case Refusal::signInsBlocked:
      return "Refusing sign-ins on the authorization page from " + r.address + " for a minute: " + r.detail +
             " failed authtokens within a minute";
    case Refusal::tokensBlockedForAll:
      return "Refusing every " + r.detail +
             " for a minute: all addresses together used up their allowance of failed tokens within a minute "
             "(the latest from " + r.address + ")";
    case Refusal::registration: return "Refused registration from " + r.peer + ": " + r.detail;
    case Refusal::unknownStream: return "Closed data connection from " + r.peer + ": unknown stream id";
    case Refusal::nodeRelaysFull:
      return "Closing data connections for other nodes' streams: " + r.detail + "; the latest from " + r.peer;
    case Refusal::nodeRelaysAddressFull:
      return "Closing data connections from " + r.address + " passed on to other nodes: " + r.detail +
             " of its connections are passed on already (the limit per address)";
    case Refusal::acceptFailed: return "Accepting a connection failed on " + r.detail;
    case Refusal::inspectorTokenRefused:
      return "Inspector: refused a wrong token from " + r.peer + " in " + r.detail + " (further refusals from " +
             r.address + " are logged once a minute)";
    case Refusal::inspectorTokenWaiting:
      return "Inspector: answered 429 to a token from " + r.peer + " in " + r.detail + ": " + r.address +
             " used up its allowance of failures, or all addresses theirs (further refusals from " + r.address +
             " are logged once a minute)";
    case Refusal::inspectorAddressFull:
      return "Inspector: closed a connection from " + r.peer + ": its address holds " + r.detail +
             " of the inspector's connections, its share (further ones are logged once a minute)";
    case Refusal::publicRequest: return "Public request from " + r.peer + " refused with " + r.detail;
  }
  // Reached only by a value outside the cases above; it keeps the function returning a string for
  // such a value.
  return "Refused " + r.peer;
}

// Appends to whatever line already holds and adds no line end; the caller clears the string if it
// wants a fresh line.
void appendAccessLogLine(std::string& line, const RequestEnded& r) {
  constexpr std::size_t maxTarget = 200;
  // One line per request on a busy gateway: built by appending, without a string per part.
  // Escaping the parts one by one is escaping the whole, as a blank or a dot never ends an escape.
  const auto appendEscaped = [&line](std::string_view text) {
    // The usual printable ASCII text is appended directly, without the string escapeControls
    // returns. Bytes from 0x80 up fail the test whether char is signed (they are negative) or
    // unsigned (they are above 0x7E).
    const bool plain = std::all_of(text.begin(), text.end(), [](char c) { return c >= 0x20 && c < 0x7F; });
    if (plain)
      line.append(text);
    else
      line.append(escapeControls(text));
  };
  const auto appendNumber = [&line](std::uint64_t number) {
    // The largest 64-bit value, 18446744073709551615, has exactly 20 digits, and to_chars writes
    // no terminator, so the buffer always suffices and the error code needs no check.
    char digits[20];
    line.append(digits, std::to_chars(digits, digits + sizeof digits, number).ptr);
  };
  // A negative duration becomes 0; cast to unsigned as it is, it would turn into an enormous time.
  const auto us = static_cast<std::uint64_t>(std::max<std::int64_t>(r.duration.count(), 0));
  // The 128 is an allowance for the fixed words and the numbers. It is only an estimate: escaped
  // text may be longer, and the string then grows by itself.
  line.reserve(line.size() + r.method.size() + r.host.size() + std::min(r.target.size(), maxTarget) + r.tunnel.size() +
               r.visitor.size() + 128);
  line.append("Request ");
  appendNumber(r.id);
  line.append(": ");
  appendEscaped(r.method);
  line += ' ';
  appendEscaped(r.host);
  line += ' ';
  // The cut is made at 200 bytes of the raw target, before escaping, so the printed part can be
  // longer than 200 and an escape is never cut in half.
  appendEscaped(std::string_view(r.target).substr(0, maxTarget));
  if (r.target.size() > maxTarget) line.append("...");
  line.append(" -> ");
  // A status of 0 stands for a request that got no response head.
  if (r.status)
    appendNumber(static_cast<std::uint64_t>(r.status));
  else
    line.append("no response");
  line.append(", ");
  appendNumber(r.requestBytes);
  line.append(" bytes in, ");
  appendNumber(r.responseBytes);
  line.append(" bytes out, ");
  appendNumber(us / 1000);
  line += '.';
  // One decimal, cut off rather than rounded: 12,345 µs prints 12, then 345 / 100 = 3, so "12.3
  // ms"; 999 µs prints "0.9 ms".
  appendNumber(us % 1000 / 100);
  line.append(" ms (tunnel ").append(r.tunnel).append(", visitor ").append(r.visitor).append(", ").append(r.scheme).append(")");
  // Tests whether an id is present; the id itself is read only after that.
  if (r.replayOf) {
    line.append(" replaying request ");
    appendNumber(*r.replayOf);
  }
  if (r.cutOff) line += " (cut off)";
}

// The same line as a string of its own, for callers without a buffer to reuse.
std::string accessLogLine(const RequestEnded& r) {
  std::string line;
  appendAccessLogLine(line, r);
  return line;
}

void LogEvents::requestEnded(const RequestEnded& request) {
  // Clearing normally keeps the buffer's capacity, so later requests rarely allocate. The text
  // lasts only until the next request ends, so write_ must have copied or used it by the time it
  // returns.
  accessLine_.clear();
  appendAccessLogLine(accessLine_, request);
  write_(accessLine_);
}

void LogEvents::refused(const Refused& refusal) {
  Limit limit = limitOf(refusal, minute_);
  // Here the count is not used: one report standing for several refusals still writes one line.
  if (limit.period.count() == 0) return write_(refusalLine(refusal));
  // The full line is built even for a refusal inside a burst, as a summary may quote the latest
  // one. The count is passed on so that three connections evicted in one report add three to the
  // summary.
  log_.log(keyOf(refusal, log_), refusalLine(refusal), limit.period, std::move(limit.summary), refusal.count);
}

void LogEvents::tunnelRegistered(const TunnelRegistered& t) {
  write_("Tunnel registered: " + t.subdomain + " -> " + t.url + " (client " + t.client + ")");
}

void LogEvents::tunnelEnded(const TunnelEnded& t) {
  // Checked before wasLive, so a tunnel that lost its name gets this line even if it was still
  // waiting for authorization.
  if (t.nameLost)
    return write_("Tunnel ended: " + t.subdomain + " (client " + t.client +
                  ") lost its name to another gateway node while the registry was out of reach");
  if (!t.wasLive) return write_("Tunnel gone while waiting for authorization: " + t.subdomain + " (client " + t.client + ")");
  write_("Tunnel gone: " + t.subdomain + " (client " + t.client + ", " + std::to_string(t.streams) + " streams)");
}

void LogEvents::streamOpened(const StreamOpened& s) {
  write_("Stream " + s.shortId + " opened: " + s.request + " (visitor " + s.visitor + ", tunnel " + s.subdomain + ")");
}

void LogEvents::streamClosed(const StreamClosed& s) {
  write_("Stream " + s.shortId + " closed: " + std::to_string(s.bytesIn) + " bytes in, " + std::to_string(s.bytesOut) +
         " bytes out" + (s.cutOff ? " (cut off)" : ""));
}

void LogEvents::streamIdle(const StreamIdle& s) {
  if (s.afterRequestEnd)
    return write_("Stream " + s.shortId + ": nothing moved for " + durationText(s.limit) +
                  " after the visitor ended its request, resetting it");
  write_("Stream " + s.shortId + " idle for " + durationText(s.limit) + ", resetting it");
}

void LogEvents::streamStalled(const StreamStalled& s) {
  write_("Stream " + s.shortId + ": the " + (s.visitorStalled ? "visitor" : "client") + " took no byte for " +
         durationText(s.limit) + " while bytes waited for it, resetting it");
}

// Successful relays are written one by one, while failed ones go through the same limited log as
// the refusals.
void LogEvents::nodeRelayed(const NodeRelayed& r) {
  const std::string hop = r.what + " from " + r.peer + " to node " + r.nodeId + " at " + r.nodeAddress;
  if (!r.failure.empty()) {
    // A dead node fails every visitor passed on to it until its lease runs out: one line per
    // node and cause, then their count every ten seconds. A new cause is logged at once.
    std::string key = "relay " + r.nodeId;
    // Past the shared ceiling the address and cause are left out, so a node's further failures
    // count as one burst whatever their cause.
    if (log_.bursts() < maxKeyedAddresses) key += " " + r.nodeAddress + " " + r.failure;
    const auto summary = [node = r.nodeId, address = r.nodeAddress](std::size_t n, const std::string& latest) {
      // Drops the opening words of the line passed to log_ below, which must therefore keep them:
      // "Could not relay W from P ..." with n = 4 gives "Could not relay 4 more connections ...;
      // the latest: W from P ...".
      return "Could not relay " + std::to_string(n) + " more connections to node " + node + " at " + address +
             " since the last report; the latest: " + latest.substr(std::string_view("Could not relay ").size());
    };
    return log_.log(key, "Could not relay " + hop + ": " + r.failure, minute_ / 6, summary);
  }
  write_("Relayed " + hop + ": " + std::to_string(r.bytesIn) + " bytes in, " + std::to_string(r.bytesOut) +
         " bytes out" + (r.cutOff ? " (cut off)" : ""));
}

}  // namespace quillmoor::gateway
