#pragma once
// The command line: three options, each taking one text value, then the local port.
#include <string>
#include <string_view>
#include <vector>

namespace quillmoor {

inline constexpr std::string_view defaultGatewayAddress = "gateway.quillmoor.dev:8081";
inline constexpr std::string_view fallbackGatewayAddress = "localhost:8081";
inline constexpr std::string_view publicWebDomain = "quillmoor.dev";

// A gateway on the developer's own machine serves authorization on port 3000
// and public URLs on port 8080.
inline bool isLocalGatewayMode(std::string_view gatewayAddress) {
  return gatewayAddress.find("localhost") != std::string_view::npos ||
         gatewayAddress.find("127.0.0.1") != std::string_view::npos;
}
inline std::string_view authorizationHost(std::string_view gatewayAddress) {
  return isLocalGatewayMode(gatewayAddress) ? "localhost:3000" : publicWebDomain;
}
inline std::string_view tunnelDomain(std::string_view gatewayAddress) {
  return isLocalGatewayMode(gatewayAddress) ? "localhost:8080" : publicWebDomain;
}

struct RunSettings {
  std::string gatewayAddress{defaultGatewayAddress};
  std::string subdomain = "random";
  std::string token;
  std::string localPort;
  std::string localAddress;  // "localhost:" and the port exactly as typed
};

struct CommandLine {
  enum class Outcome { run, help, error };
  Outcome outcome = Outcome::run;
  RunSettings settings;
  std::vector<std::string> positional;
  std::string error;  // the option error's message line, without its line feed
};

CommandLine parseCommandLine(const std::vector<std::string>& args);

// Printed on standard error for a help request and after an option error.
std::string optionSummary(std::string_view programName);

// Printed on standard output when the local port is missing.
std::string usageText();

}  // namespace quillmoor
