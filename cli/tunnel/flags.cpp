/*
 * Turns the argument list into settings, reading options from the left until the first positional
 * argument, and builds the help texts. Nothing is printed here: the outcome and the message go
 * back to the caller. Help or an error returns at once, so later arguments stay unread.
 */
#include "cli/tunnel/flags.hpp"

namespace quillmoor {
namespace {

// The pointer leads into the caller's settings, so storing a value through it sets the option;
// null means the name is unknown.
std::string* findOption(RunSettings& settings, std::string_view name) {
  if (name == "gateway") return &settings.gatewayAddress;
  if (name == "subdomain") return &settings.subdomain;
  if (name == "token") return &settings.token;
  return nullptr;
}

}  // namespace

CommandLine parseCommandLine(const std::vector<std::string>& args) {
  CommandLine result;
  std::size_t next = 0;
  while (next < args.size()) {
    const std::string& arg = args[next];
    if (arg.size() < 2 || arg[0] != '-') break;  // the first positional argument, or a lone "-"
    std::size_t dashes = 1;
    if (arg[1] == '-') {
      dashes = 2;
      if (arg.size() == 2) {  // "--" ends the options and is dropped
        ++next;
        break;
      }
    }
    std::string name = arg.substr(dashes);
    // "---x" leaves "-x" here and "-=v" leaves "=v"; neither starts a name.
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      result.outcome = CommandLine::Outcome::error;
      result.error = "bad flag syntax: " + arg;
      return result;
    }
    ++next;

    std::string value;
    bool hasValue = false;
    // Only the first equals sign splits: "-token=a=b" gives the name "token" and the value "a=b".
    // With "-token=" the value is empty, and hasValue keeps the next argument from being taken in
    // its place.
    if (const auto equals = name.find('=', 1); equals != std::string::npos) {
      value = name.substr(equals + 1);
      name.resize(equals);
      hasValue = true;
    }
    std::string* option = findOption(result.settings, name);
    if (option == nullptr) {
      if (name == "h" || name == "help") {
        result.outcome = CommandLine::Outcome::help;
      } else {
        result.outcome = CommandLine::Outcome::error;
        result.error = "flag provided but not defined: -" + name;
      }
      return result;
    }
    if (!hasValue) {
      if (next == args.size()) {
        result.outcome = CommandLine::Outcome::error;
        result.error = "flag needs an argument: -" + name;
        return result;
      }
      // The next argument is taken as it stands, even with a leading dash: "-token -x" stores
      // "-x".
      value = args[next++];
    }
    *option = value;
  }
  // Options after the port are not parsed: "3000 -token x" gives three positionals and leaves the
  // token empty. Only the first positional is used as the port.
  result.positional.assign(args.begin() + static_cast<long>(next), args.end());
  if (!result.positional.empty()) {
    result.settings.localPort = result.positional.front();
    result.settings.localAddress = "localhost:" + result.settings.localPort;
  }
  return result;
}

std::string optionSummary(std::string_view programName) {
  std::string text = "Usage of " + std::string(programName) + ":\n";
  text += "  -gateway string\n";
  text += "    \tTunnel gateway TCP address (default \"" + std::string(defaultGatewayAddress) + "\")\n";
  text += "  -subdomain string\n";
  text += "    \tRequested subdomain prefix (use 'random' for a generated URI) (default \"random\")\n";
  text += "  -token string\n";
  text += "    \tYour Quillmoor developer tunnel authtoken\n";
  return text;
}

std::string usageText() {
  return "Quillmoor Developer Tunnel Client\n"
         "Usage: quillmoor-tunnel [options] <local_port>\n"
         "Example:\n"
         "  quillmoor-tunnel 3000                         (Random URL)\n"
         "  quillmoor-tunnel -subdomain test-app 8080    (Custom URL)\n"
         "  quillmoor-tunnel -token YOURTOKEN 3000       (Exposed via token)\n";
}

}  // namespace quillmoor
