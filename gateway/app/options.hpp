#pragma once
// The gateway's command line: GNU-style long options, all optional.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillmoor::gateway {

struct GatewayOptions {
  std::string listenAddress = "127.0.0.1";  // all three listeners
  std::uint16_t controlPort = 8081;         // control and data connections
  std::uint16_t httpPort = 8080;            // public HTTP
  std::uint16_t authPort = 3000;            // the authorization page
  std::string domain = "localhost";         // public hosts are <subdomain>.<domain>[:port]
  std::string tokensFile;                   // empty: no authtoken is accepted
  bool requireAuth = false;                 // tunnels without a token wait for the browser
  std::string portsFile;                    // empty: the ports in use are only logged
  std::string authHost;                     // the authorization page's public name, if any
  std::string registry;                     // redis://HOST:PORT[/DB]; empty: in this node's memory

  // Limits, so one misbehaving peer or a crowd of them cannot take the gateway's memory
  // or descriptors from everyone else.
  std::size_t maxTunnels = 1000;                        // registered and registering tunnels
  std::size_t maxWaitingStreams = 256;                  // public requests waiting on one tunnel
  std::size_t maxStreamsPerTunnel = 256;                // one tunnel's streams, waiting or relayed
  std::size_t maxHeadBytes = 16 * 1024;                 // a request head, public or authorization page
  std::chrono::milliseconds headTimeout{30'000};        // for a request head to arrive whole
  std::chrono::milliseconds pairingTimeout{10'000};     // for a public request's data connection
  std::size_t maxUnidentified = 1024;                   // control-port connections without a first line
  std::chrono::milliseconds greetingTimeout{5'000};     // for that first line
  std::size_t maxUnidentifiedPerAddress = 64;           // of those, from one source address
  std::size_t maxTunnelsPerAddress = 10;                // tunnels registered or waiting, per source address
  std::chrono::milliseconds authTimeout{300'000};       // for the browser's decision on a waiting tunnel
  std::size_t maxWaitingAuth = 64;                      // registrations waiting for the browser, apart from tunnels
  std::size_t maxWaitingAuthPerAddress = 3;             // of those, from one source address

  // HTTPS and a load balancer in front.
  std::string tlsCertFile;      // PEM certificate and chain; with tlsKeyFile, HTTPS on httpsPort
  std::string tlsKeyFile;       // PEM private key
  std::uint16_t httpsPort = 8443;
  // The ports visitors use, where a load balancer in front listens on others (80 and 443
  // for 8080 and 8443): the redirect's Location and the URLs the gateway logs name these.
  // 0: the port as bound.
  std::uint16_t publicHttpPort = 0;
  std::uint16_t publicHttpsPort = 0;
  bool httpRedirect = false;    // the HTTP port answers every request with 308 to HTTPS
  bool proxyProtocol = false;   // every public and control connection starts with a PROXY header
  std::string proxyProtocolFrom = "127.0.0.0/8,::1";  // the peers that may send one
  // This node among several that share a registry. Empty: a name generated at start, and the
  // listen address with the HTTP port as bound.
  std::string nodeId;
  std::string nodeAddress;  // "host:port" of the public HTTP port, as the other nodes reach it

  std::chrono::milliseconds tlsHandshakeTimeout{10'000};  // for a TLS handshake to finish
  std::size_t maxTlsHandshakes = 256;                   // TLS handshakes in progress
  std::size_t tlsRatePerAddress = 20;                   // new TLS connections a second from one address
  std::size_t ipv6PrefixLength = 64;                    // per-address limits count an IPv6 network as one address
  std::size_t maxConnectionsPerAddress = 256;           // one address's public (and auth page) connections
  std::size_t maxUnfinishedHeads = 1024;                // public and auth page requests still being read
  std::chrono::milliseconds idleTimeout{3'600'000};     // a stream with no byte either way; 0: none
  std::chrono::milliseconds halfClosedTimeout{5'000};   // the same once the visitor has ended its request
  std::chrono::milliseconds sendTimeout{60'000};        // a side that takes none of the bytes waiting; 0: none

  // The request inspector.
  std::string inspect;          // "": 127.0.0.1:4040 if free; "off"; or ADDR:PORT, which must be had
  std::string inspectToken;     // needed by every page and call; required off loopback
  std::size_t inspectKeep = 1000;                       // requests kept; 0 captures none
  std::size_t inspectMaxBytes = 64 * 1024 * 1024;       // what they may hold in all
};

// Where the inspector listens when --inspect is not given, as long as the port is free.
inline constexpr std::string_view defaultInspectAddress = "127.0.0.1:4040";

struct HostPort {
  std::string address;  // "127.0.0.1", "::1"
  std::uint16_t port = 0;
};
// "127.0.0.1:4040", "[::1]:0": an IP address and a port.
std::optional<HostPort> parseHostPort(std::string_view text);

struct ParsedOptions {
  enum class Outcome { run, help, error };
  Outcome outcome = Outcome::run;
  GatewayOptions options;
  std::string error;  // one line, without its line feed
};

ParsedOptions parseOptions(const std::vector<std::string>& args);

// "30 seconds", "1 second", "0.25 seconds": a time limit as messages and the log name it.
std::string durationText(std::chrono::milliseconds duration);

// "16 KiB", "300 bytes": a size limit as messages name it.
std::string sizeText(std::size_t bytes);

// The --help text, printed on standard output.
std::string helpText(std::string_view programName);

}  // namespace quillmoor::gateway
