#pragma once
// The gateway's command line: GNU-style long options, all optional.
#include <cstdint>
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
};

struct ParsedOptions {
  enum class Outcome { run, help, error };
  Outcome outcome = Outcome::run;
  GatewayOptions options;
  std::string error;  // one line, without its line feed
};

ParsedOptions parseOptions(const std::vector<std::string>& args);

// The --help text, printed on standard output.
std::string helpText(std::string_view programName);

}  // namespace quillmoor::gateway
