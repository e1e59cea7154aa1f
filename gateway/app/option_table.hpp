#pragma once
// The gateway's options, one row each: the name and value name --help shows, the section
// it shows them in, the help lines, and the field of GatewayOptions the value goes to.
// parseOptions and helpText both walk these rows.
#include <iterator>
#include <string_view>
#include <utility>
#include <variant>

#include "gateway/app/options.hpp"

namespace quillmoor::gateway::optionTable {

// Where an option's value goes, and what it must look like (options.cpp reads each kind).
struct Flag { bool GatewayOptions::*field; };           // takes no value: sets true
// The range is tested before the number is narrowed to 16 bits; without that, 65536 would be
// stored as 0. Zero is a legal value: a listener then gets a free port, and the two public port
// fields read it as "the port as bound".
struct Port { std::uint16_t GatewayOptions::*field; };  // 0 to 65535
// Both ends are included, so {1, 128} takes 1 and 128 and refuses 0 and 129. The bounds sit in the
// row because the fields share a type but not a range: inspectKeep starts at 0, where 0 has a
// meaning, while maxTunnels starts at 1. A refusal quotes both bounds, but --help does not show
// them unless the row's text does.
struct Count { std::size_t GatewayOptions::*field; std::size_t low, high; };  // a whole number in [low, high]
// With meansNone, just the exact text "0" is stored as zero. "0.0" still goes through
// parseSeconds, comes out as 0 ms and is refused for being under 1 ms. A row that names no Zero
// refuses "0" as well, so a new time limit cannot be switched off unless its row says so.
enum class Zero { refused, meansNone };  // whether "0" turns a time limit off
// 0.001 to 86400 seconds, up to three decimals
struct Seconds { std::chrono::milliseconds GatewayOptions::*field; Zero zero = Zero::refused; };
// Nothing is opened or looked up here, so a missing file passes this check. Empty text is refused
// because an empty field already means "not given", and "--tokens-file=" would otherwise pass for
// the option being absent. The inspector's token uses this kind too, for the same rule.
struct Path { std::string GatewayOptions::*field; };     // any text but none
// The text is parsed just to check it, and a host name is refused because nothing is resolved.
// IPv6 is written without brackets here, as "::1"; hostPort adds them when a port is joined on.
struct Address { std::string GatewayOptions::*field; };  // an IP address, kept as given
// Case and one trailing dot are removed before the check, so "Example.COM." is stored as
// "example.com" and later code sees a single spelling of the name.
struct Domain { std::string GatewayOptions::*field; };   // DNS labels, kept lower-case
struct Endpoint { std::string GatewayOptions::*field; }; // ADDR:PORT, or "off"
// Unlike a Domain, the name is not lower-cased first: it has to pass the label check exactly as
// typed, and a dot cannot join two labels.
struct NodeName { std::string GatewayOptions::*field; };  // one DNS label, as given
// The host need not be an IP address, unlike in an Endpoint. Port 0 is refused because other nodes
// must be able to connect to the port as written, and "pick a free one" would tell them nothing.
// nodeIdentity splits the stored text again and relies on this check having passed.
struct NodeAddress { std::string GatewayOptions::*field; };  // "host:port", the port 1 to 65535
// The list is parsed once to check it and then stored as text, so whoever uses the field parses it
// again. The default in GatewayOptions does not pass through this check, so an edit there has to
// be a valid list by itself.
struct Addresses { std::string GatewayOptions::*field; };  // addresses and CIDR blocks, comma-separated
// The URL is stored whole once parseRedisUrl accepts it. A field left empty means the registry
// stays in this node's memory.
struct RedisUrl { std::string GatewayOptions::*field; };  // redis://HOST[:PORT][/DB]
using Destination = std::variant<Flag, Port, Count, Seconds, Path, Address, Domain, Endpoint, NodeName, NodeAddress,
                                 Addresses, RedisUrl>;

// A section affects the help alone; parsing ignores it. A new value here also needs an entry in
// sectionHeadings, or its options would be accepted on the command line yet be missing from
// --help.
enum class Section { main, https, inspector, nodes, limits };
// The order of these entries is the order of the sections in --help. Each section stands here
// once, since helpText prints a section's rows again for every entry that names it.
inline constexpr std::pair<Section, std::string_view> sectionHeadings[] = {{Section::main, "Options:"},
                                                                          {Section::https, "HTTPS and load balancers:"},
                                                                          {Section::inspector, "The request inspector:"},
                                                                          {Section::nodes, "Several gateway nodes:"},
                                                                          {Section::limits, "Limits:"}};

// The views point at string literals and the rows are constants with static storage, so a pointer
// to a row stays valid for the whole run. The destination is a pointer to a member, not to an
// object, which lets one row serve both the options being filled and a default-constructed set
// that the help reads.
struct Option {
  // Written with its dashes and compared whole, so "--max-tun" does not find "--max-tunnels". It
  // must not contain "=", because parseOptions cuts the argument at the first one before looking
  // the name up.
  std::string_view name;       // "--max-tunnels"
  // Shown after the name in --help, as in "--max-tunnels N". Parsing does not read it: whether a
  // value is expected follows from the destination, and rowsAgree keeps the two in step.
  std::string_view valueName;  // "N"; empty for a flag
  // Rows of one section need not stand together, but within a section they are printed in table
  // order.
  Section section;
  // Adding an alternative to this variant does not compile until Store has an operator() for it
  // and shown() accepts its field's type, since both are reached through std::visit.
  Destination destination;
  // Line breaks are placed by hand, as nothing wraps the text; a line feed at the end would print
  // an extra blank row. Just the first "{default}" is filled in, and a second one would appear
  // literally.
  std::string_view help;  // its lines in --help; "{default}" stands for the field's default
};

// Every option, in the order --help shows them.
inline constexpr Option rows[] = {
    {"--listen", "ADDR", Section::main, Address{&GatewayOptions::listenAddress},
     "IP address to listen on (default {default})"},
    {"--control-port", "N", Section::main, Port{&GatewayOptions::controlPort},
     "clients' control and data connections\n"
     "(default {default})"},
    {"--http-port", "N", Section::main, Port{&GatewayOptions::httpPort},
     "public HTTP requests (default {default}); a client\n"
     "using a gateway on this machine always shows\n"
     "http://NAME.localhost:8080 on its screen, and\n"
     "this gateway logs the URL that works"},
    {"--auth-port", "N", Section::main, Port{&GatewayOptions::authPort},
     "the browser authorization page (default {default})"},
    {"--domain", "NAME", Section::main, Domain{&GatewayOptions::domain},
     "public hosts are <subdomain>.NAME, any port\n"
     "(default {default})"},
    {"--tokens-file", "PATH", Section::main, Path{&GatewayOptions::tokensFile},
     "accepted authtokens, one per line; with it, a\n"
     "client without an authtoken is refused"},
    {"--require-auth", "", Section::main, Flag{&GatewayOptions::requireAuth},
     "instead, a client without an authtoken waits\n"
     "until someone signed in with an authtoken\n"
     "authorizes it in the browser (needs\n"
     "--tokens-file)"},
    {"--auth-host", "NAME", Section::main, Domain{&GatewayOptions::authHost},
     "the name browsers reach the authorization page\n"
     "under through a proxy in front; besides it,\n"
     "only localhost, 127.0.0.1 and [::1] on the\n"
     "auth port are answered (others get 421)"},
    {"--ports-file", "PATH", Section::main, Path{&GatewayOptions::portsFile},
     "once listening, write the ports in use to PATH,\n"
     "one NAME=PORT line each (control, http, auth,\n"
     "inspect unless off, and https with TLS;\n"
     "readers skip names they do not know)"},

    {"--tls-cert", "PATH", Section::https, Path{&GatewayOptions::tlsCertFile},
     "PEM certificate with its chain, e.g. for\n"
     "*.DOMAIN; with --tls-key, HTTPS is served too"},
    {"--tls-key", "PATH", Section::https, Path{&GatewayOptions::tlsKeyFile},
     "PEM private key of that certificate"},
    {"--https-port", "N", Section::https, Port{&GatewayOptions::httpsPort},
     "public HTTPS requests (default {default})"},
    {"--http-redirect", "", Section::https, Flag{&GatewayOptions::httpRedirect},
     "the HTTP port redirects every request to HTTPS"},
    {"--public-http-port", "N", Section::https, Port{&GatewayOptions::publicHttpPort},
     "the HTTP port visitors use, when a load balancer\n"
     "in front listens on another one (e.g. 80); the\n"
     "URLs the gateway logs name it (default: as bound)"},
    {"--public-https-port", "N", Section::https, Port{&GatewayOptions::publicHttpsPort},
     "the same for HTTPS (e.g. 443), also in the\n"
     "redirect's Location (default: as bound)"},
    {"--proxy-protocol", "", Section::https, Flag{&GatewayOptions::proxyProtocol},
     "every connection on the public and control ports\n"
     "starts with a PROXY protocol header (v1 or v2)\n"
     "from the load balancer in front, within 2\n"
     "seconds"},
    {"--proxy-protocol-from", "LIST", Section::https, Addresses{&GatewayOptions::proxyProtocolFrom},
     "the balancers that may send one: addresses and\n"
     "CIDR blocks, comma-separated (default\n"
     "{default}); a connection from any other\n"
     "peer is closed, as nginx's set_real_ip_from\n"
     "and HAProxy's expect-proxy rules do. With\n"
     "--registry, also the other gateway nodes: a\n"
     "connection from these may start with one even\n"
     "without --proxy-protocol"},

    {"--inspect", "ADDR", Section::inspector, Endpoint{&GatewayOptions::inspect},
     "the inspector's page, API and /metrics, at\n"
     "IP:PORT, or off (default 127.0.0.1:4040). Left\n"
     "at the default, a taken port means no inspector;\n"
     "given, it must be had. Off loopback it needs\n"
     "--inspect-token"},
    {"--inspect-token", "TOKEN", Section::inspector, Path{&GatewayOptions::inspectToken},
     "every page and call of the inspector needs it,\n"
     "as a Bearer token or through its login form;\n"
     "5 wrong ones a minute from an address (100 from\n"
     "all), then 429 for the rest of the minute"},
    {"--inspect-keep", "N", Section::inspector, Count{&GatewayOptions::inspectKeep, 0, 100'000},
     "requests the inspector keeps, over all tunnels;\n"
     "0 captures none (default {default})"},
    {"--inspect-max-bytes", "N", Section::inspector, Count{&GatewayOptions::inspectMaxBytes, 65'536, 999'999'999},
     "bytes those requests may hold in all; the\n"
     "oldest go first (default {default})"},

    {"--registry", "URL", Section::nodes, RedisUrl{&GatewayOptions::registry},
     "share the registry of names, authorization\n"
     "sessions and sign-ins with the other nodes in\n"
     "Redis at redis://HOST:PORT[/DB] (default: this\n"
     "node's memory alone)"},
    {"--node-id", "NAME", Section::nodes, NodeName{&GatewayOptions::nodeId},
     "this node's name among the nodes: lower-case\n"
     "letters, digits and hyphens (default: generated\n"
     "at start)"},
    {"--node-address", "HOST:PORT", Section::nodes, NodeAddress{&GatewayOptions::nodeAddress},
     "where the other nodes reach this node's public\n"
     "HTTP port, and its control port on that host\n"
     "(default: the --listen address and HTTP port)"},

    {"--max-tunnels", "N", Section::limits, Count{&GatewayOptions::maxTunnels, 1, 100'000},
     "tunnels registered or registering; those\n"
     "waiting for the browser count apart\n"
     "(default {default})"},
    {"--max-waiting-streams", "N", Section::limits, Count{&GatewayOptions::maxWaitingStreams, 1, 100'000},
     "public requests waiting for one tunnel; more\n"
     "get 503 (default {default})"},
    {"--max-streams-per-tunnel", "N", Section::limits, Count{&GatewayOptions::maxStreamsPerTunnel, 1, 100'000},
     "streams one tunnel serves at once, waiting or\n"
     "relayed; more get 503 (default {default});\n"
     "fewer where the open-file limit is low"},
    {"--max-head-bytes", "N", Section::limits, Count{&GatewayOptions::maxHeadBytes, 64, 1 << 20},
     "size of a request head; larger get 431\n"
     "(default {default})"},
    {"--head-timeout", "SECONDS", Section::limits, Seconds{&GatewayOptions::headTimeout},
     "time for a request head to arrive; then 408\n"
     "(default {default})"},
    {"--pairing-timeout", "SECONDS", Section::limits, Seconds{&GatewayOptions::pairingTimeout},
     "time for the client to take a public request;\n"
     "then 504 (default {default})"},
    {"--max-unidentified", "N", Section::limits, Count{&GatewayOptions::maxUnidentified, 1, 100'000},
     "control-port connections that have not yet sent\n"
     "their first line; beyond it the oldest is\n"
     "closed to make room (default {default}); at\n"
     "most a quarter of the open-file limit"},
    {"--max-unidentified-per-address", "N", Section::limits,
     Count{&GatewayOptions::maxUnidentifiedPerAddress, 1, 100'000},
     "of those, from one address; more from it are\n"
     "closed at once (default {default}); at most a\n"
     "sixteenth of the open-file limit"},
    {"--greeting-timeout", "SECONDS", Section::limits, Seconds{&GatewayOptions::greetingTimeout},
     "time for that first line, then it is closed\n"
     "(default {default})"},
    {"--max-tunnels-per-address", "N", Section::limits, Count{&GatewayOptions::maxTunnelsPerAddress, 1, 100'000},
     "tunnels registered or waiting for authorization\n"
     "from one address (default {default})"},
    {"--auth-timeout", "SECONDS", Section::limits, Seconds{&GatewayOptions::authTimeout},
     "time for the browser's decision on a waiting\n"
     "tunnel; then it is refused (default {default})"},
    {"--max-waiting-auth", "N", Section::limits, Count{&GatewayOptions::maxWaitingAuth, 1, 100'000},
     "registrations waiting for authorization in the\n"
     "browser, apart from --max-tunnels; more are\n"
     "refused (default {default})"},
    {"--max-waiting-auth-per-address", "N", Section::limits,
     Count{&GatewayOptions::maxWaitingAuthPerAddress, 1, 100'000},
     "of those, from one address (default {default})"},
    {"--tls-handshake-timeout", "SECONDS", Section::limits, Seconds{&GatewayOptions::tlsHandshakeTimeout},
     "time for a TLS handshake to finish; then the\n"
     "connection is closed (default {default})"},
    {"--max-tls-handshakes", "N", Section::limits, Count{&GatewayOptions::maxTlsHandshakes, 1, 100'000},
     "TLS handshakes in progress, a quarter of them\n"
     "from one address at most; when full, the oldest\n"
     "is closed (default {default})"},
    {"--tls-rate-per-address", "N", Section::limits, Count{&GatewayOptions::tlsRatePerAddress, 1, 100'000},
     "new TLS connections a second from one address,\n"
     "in bursts of twice as many; more are closed at\n"
     "once (default {default})"},
    {"--ipv6-prefix-length", "BITS", Section::limits, Count{&GatewayOptions::ipv6PrefixLength, 1, 128},
     "every limit per address counts the IPv6\n"
     "addresses of one network of this length as one,\n"
     "as HAProxy's ipmask(32,64) does; 128 counts each\n"
     "apart (default {default})"},
    {"--max-connections-per-address", "N", Section::limits,
     Count{&GatewayOptions::maxConnectionsPerAddress, 1, 100'000},
     "connections one address may hold on the public\n"
     "port, and as many on the authorization port;\n"
     "more are closed at once (default {default})"},
    {"--max-unfinished-heads", "N", Section::limits, Count{&GatewayOptions::maxUnfinishedHeads, 1, 100'000},
     "public and authorization-page requests still\n"
     "being read; when full, the oldest is closed\n"
     "(default {default})"},
    {"--idle-timeout", "SECONDS", Section::limits, Seconds{&GatewayOptions::idleTimeout, Zero::meansNone},
     "a stream with no byte moving either way is\n"
     "reset; 0 for none (default {default})"},
    {"--half-closed-timeout", "SECONDS", Section::limits,
     Seconds{&GatewayOptions::halfClosedTimeout, Zero::meansNone},
     "the same, once the visitor has ended its\n"
     "request; 0 for none (default {default})"},
    {"--send-timeout", "SECONDS", Section::limits, Seconds{&GatewayOptions::sendTimeout, Zero::meansNone},
     "a stream whose visitor or client takes none of\n"
     "the bytes waiting for it this long is reset,\n"
     "as nginx's send_timeout; 0 for none\n"
     "(default {default})"},
};

// Flags, and only flags, show no value name; no name stands in two rows.
constexpr bool rowsAgree() {
  // Quadratic, but run by the compiler over a short table, so it costs nothing at start.
  for (std::size_t i = 0; i < std::size(rows); ++i) {
    // The two sides must be equal, which catches both mistakes: a Flag with a value name gives
    // false != true, and a Port without one gives true != false. Either would make --help show a
    // form that parseOptions refuses.
    if (rows[i].valueName.empty() != std::holds_alternative<Flag>(rows[i].destination)) return false;
    // Comparing with earlier rows alone covers each pair once. A repeated name matters because
    // findOption returns the first match, so the later row would be listed in --help but its field
    // could never be set.
    for (std::size_t j = 0; j < i; ++j)
      if (rows[j].name == rows[i].name) return false;
  }
  // An empty table would also end up here, as there would be no row to contradict another.
  return true;
}
// A bad row stops the build of each source file that includes this header, instead of showing up
// as a wrong --help or a dead option at run time.
static_assert(rowsAgree());

}  // namespace quillmoor::gateway::optionTable
