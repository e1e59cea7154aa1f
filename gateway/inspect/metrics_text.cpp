#include "gateway/inspect/metrics_text.hpp"

#include <utility>

namespace quillmoor::gateway {
namespace {

// Put in front by `family` and `sample`, so callers pass the bare name.
constexpr std::string_view prefix = "quillmoor_gateway_";

// `help` is written unescaped, so it must hold no line break or backslash. Call this once per
// metric name, before its samples.
void family(std::string& out, std::string_view name, std::string_view type, std::string_view help) {
  out += "# HELP " + std::string(prefix) + std::string(name) + " " + std::string(help) + "\n";
  out += "# TYPE " + std::string(prefix) + std::string(name) + " " + std::string(type) + "\n";
}

// `labels` comes ready-made without the braces: `class="2xx"` with the value 7 ends the line as
// `{class="2xx"} 7`. Nothing is escaped here, so label values must hold no quotes, backslashes or
// line breaks.
void sample(std::string& out, std::string_view name, std::string_view labels, std::uint64_t value) {
  out += std::string(prefix) + std::string(name);
  if (!labels.empty()) out += "{" + std::string(labels) + "}";
  out += " " + std::to_string(value) + "\n";
}

void single(std::string& out, std::string_view name, std::string_view type, std::string_view help,
            std::uint64_t value) {
  family(out, name, type, help);
  sample(out, name, {}, value);
}

}  // namespace

std::string_view refusalLabel(Refusal reason) {
  switch (reason) {
    case Refusal::proxyHeader: return "proxy_header";
    case Refusal::proxyUntrusted: return "proxy_untrusted";
    case Refusal::tlsHandshakeFailed: return "tls_handshake_failed";
    case Refusal::tlsHandshakeTimedOut: return "tls_handshake_timed_out";
    case Refusal::tlsRateExceeded: return "tls_rate_exceeded";
    case Refusal::tlsHandshakesFull: return "tls_handshakes_full";
    case Refusal::visitorAddressFull: return "visitor_address_full";
    case Refusal::visitorsHoldTheirHalf: return "visitors_hold_their_half";
    case Refusal::visitorEvictedForDescriptor: return "visitor_evicted_for_descriptor";
    case Refusal::visitorHeadsPerAddress: return "visitor_heads_per_address";
    case Refusal::visitorEvictedForRoom: return "visitor_evicted_for_room";
    case Refusal::greetingEvicted: return "greeting_evicted";
    case Refusal::greetingAddressFull: return "greeting_address_full";
    case Refusal::greetingFailed: return "greeting_failed";
    case Refusal::tokenRefused: return "token_refused";
    case Refusal::tokensBlocked: return "tokens_blocked";
    case Refusal::signInsBlocked: return "sign_ins_blocked";
    case Refusal::tokensBlockedForAll: return "tokens_blocked_for_all";
    case Refusal::registration: return "registration";
    case Refusal::unknownStream: return "unknown_stream";
    case Refusal::nodeRelaysFull: return "node_relays_full";
    case Refusal::nodeRelaysAddressFull: return "node_relays_address_full";
    case Refusal::acceptFailed: return "accept_failed";
    case Refusal::inspectorTokenRefused: return "inspector_token_refused";
    case Refusal::inspectorTokenWaiting: return "inspector_token_waiting";
    case Refusal::inspectorAddressFull: return "inspector_address_full";
    case Refusal::publicRequest: return "public_request";
  }
  return "other";
}

std::string metricsText(const Counters& c, KeptRequests kept) {
  std::string out;
  single(out, "tunnels_live", "gauge", "Tunnels registered and online now.", c.tunnelsLive());
  single(out, "tunnels_registered_total", "counter", "Tunnels that went online.", c.tunnelsRegistered());
  single(out, "streams_open", "gauge", "Streams being relayed now.", c.streamsOpen());
  single(out, "streams_total", "counter", "Streams opened, one per relayed visitor connection.", c.streamsOpened());
  single(out, "streams_closed_total", "counter", "Streams that ended.", c.streamsClosed());
  single(out, "streams_cut_off_total", "counter", "Streams ended by a reset, a failure or a limit.", c.streamsCutOff());
  single(out, "streams_idle_total", "counter", "Streams reset because nothing moved.", c.streamsIdle());
  single(out, "streams_stalled_total", "counter", "Streams reset because a side took none of the bytes waiting for it.",
         c.streamsStalled());

  family(out, "requests_total", "counter",
         "HTTP requests whose exchange is over, by status class (none: no response came).");
  sample(out, "requests_total", "class=\"none\"", c.requests(0));
  for (int statusClass = 1; statusClass <= 5; ++statusClass)
    sample(out, "requests_total", "class=\"" + std::to_string(statusClass) + "xx\"", c.requests(statusClass));

  family(out, "bytes_total", "counter",
         "Bytes of ended streams: in from visitors towards the tunnels, out from the tunnels to visitors.");
  sample(out, "bytes_total", "direction=\"in\"", c.bytesIn());
  sample(out, "bytes_total", "direction=\"out\"", c.bytesOut());

  family(out, "refusals_total", "counter", "Connections and requests turned away, by reason.");
  for (std::size_t i = 0; i < Counters::refusalKinds; ++i) {
    const auto reason = static_cast<Refusal>(i);
    sample(out, "refusals_total", "reason=\"" + std::string(refusalLabel(reason)) + "\"", c.refusals(reason));
  }
  single(out, "tls_handshakes_failed_total", "counter", "TLS handshakes that failed or did not finish in time.",
         c.refusals(Refusal::tlsHandshakeFailed) + c.refusals(Refusal::tlsHandshakeTimedOut));

  constexpr std::pair<NodeHopKind, std::string_view> hopKinds[] = {{NodeHopKind::visitor, "kind=\"visitor\""},
                                                                  {NodeHopKind::dataConnection, "kind=\"data_connection\""}};
  family(out, "node_relays_total", "counter",
         "Connections passed on to the gateway node that serves them, counted as they start: visitors of a tunnel "
         "another node holds, data connections of a stream waiting on another node.");
  for (const auto& [kind, label] : hopKinds) sample(out, "node_relays_total", label, c.nodeRelays(kind));
  family(out, "node_relays_failed_total", "counter", "Connections passed on that could not reach their node.");
  for (const auto& [kind, label] : hopKinds) sample(out, "node_relays_failed_total", label, c.nodeRelaysFailed(kind));

  single(out, "inspector_entries", "gauge", "Requests the inspector keeps.", kept.entries);
  single(out, "inspector_bytes", "gauge", "Bytes of heads and bodies the inspector keeps.", kept.bytes);
  return out;
}

}  // namespace quillmoor::gateway
