/*
 * Turns the command line into a ParsedOptions, stopping at the first argument that asks for help
 * or is wrong. parseOptions() walks the arguments once, splits each into a name and a value, and
 * hands ports to parsePort() and the domain to normaliseDomain(), which check the text before it
 * is stored. Options left out keep the defaults of GatewayOptions, and a repeated one takes its
 * last value. Values and unknown names go through escapeControls() before an error quotes them.
 */
#include "gateway/options.hpp"

#include <asio/ip/address.hpp>

#include "common/text.hpp"

namespace quillmoor::gateway {
namespace {

// Writes port only on success. Five digits at most keep value far from overflow, so 70000 reaches
// the range check and is refused there, while 00080 passes as 80.
bool parsePort(std::string_view text, std::uint16_t& port) {
  if (text.empty() || text.size() > 5) return false;
  unsigned value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (value > 65535) return false;
  port = static_cast<std::uint16_t>(value);
  return true;
}

bool isDomainLabelChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
}

// Lower-case, dot-separated labels; a trailing dot is dropped.
bool normaliseDomain(std::string& domain) {
  for (char& c : domain)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  if (!domain.empty() && domain.back() == '.') domain.pop_back();
  if (domain.empty() || domain.size() > 253) return false;
  std::size_t labelStart = 0;
  // Runs one step past the last character so that the final label is checked like one before a
  // dot. For "a..b", both i and labelStart are 2 at the second dot, so the length is 0 and the
  // name is refused.
  for (std::size_t i = 0; i <= domain.size(); ++i) {
    if (i == domain.size() || domain[i] == '.') {
      const std::size_t length = i - labelStart;
      // The length test has to come first: with a leading dot i is 0, and domain[i - 1] would be
      // out of range.
      if (length == 0 || length > 63 || domain[labelStart] == '-' || domain[i - 1] == '-') return false;
      labelStart = i + 1;
    } else if (!isDomainLabelChar(domain[i])) {
      return false;
    }
  }
  return true;
}

}  // namespace

ParsedOptions parseOptions(const std::vector<std::string>& args) {
  ParsedOptions parsed;
  auto fail = [&](std::string message) {
    parsed.outcome = ParsedOptions::Outcome::error;
    parsed.error = std::move(message);
    return parsed;
  };

  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "-h" || arg == "--help") {
      parsed.outcome = ParsedOptions::Outcome::help;
      return parsed;
    }
    if (!startsWith(arg, "--")) return fail("unexpected argument '" + escapeControls(arg) + "'");

    const std::size_t equals = arg.find('=');
    // Without a '=' equals is npos and substr takes the whole argument. The first '=' splits, so a
    // value may itself contain one.
    const std::string name = arg.substr(0, equals);
    if (name == "--require-auth") {
      if (equals != std::string::npos) return fail("option '--require-auth' takes no value");
      parsed.options.requireAuth = true;
      continue;
    }

    const bool takesValue = name == "--listen" || name == "--control-port" || name == "--http-port" ||
                            name == "--auth-port" || name == "--domain" || name == "--tokens-file";
    if (!takesValue) return fail("unknown option '" + escapeControls(name) + "'");
    std::string value;
    if (equals != std::string::npos) {
      value = arg.substr(equals + 1);
    } else if (i + 1 < args.size()) {
      // Takes the next argument whatever it looks like: "--listen --help" tries --help as an
      // address and fails instead of showing the help. Moving i on keeps the loop from reading the
      // value as an option.
      value = args[++i];
    } else {
      return fail("option '" + name + "' needs a value");
    }

    if (name == "--listen") {
      asio::error_code ec;
      asio::ip::make_address(value, ec);
      if (ec) return fail("--listen needs an IP address, not '" + escapeControls(value) + "'");
      parsed.options.listenAddress = value;
    } else if (name == "--domain") {
      if (!normaliseDomain(value)) return fail("--domain needs a domain name, not '" + escapeControls(value) + "'");
      parsed.options.domain = value;
    } else if (name == "--tokens-file") {
      if (value.empty()) return fail("--tokens-file needs a path");
      parsed.options.tokensFile = value;
    } else {
      // takesValue let only known names through, so the one left over here is --auth-port.
      std::uint16_t& port = name == "--control-port" ? parsed.options.controlPort
                            : name == "--http-port"  ? parsed.options.httpPort
                                                     : parsed.options.authPort;
      if (!parsePort(value, port))
        return fail(name + " needs a port from 0 to 65535, not '" + escapeControls(value) + "'");
    }
  }
  return parsed;
}

std::string helpText(std::string_view programName) {
  std::string text = "Usage: " + std::string(programName) + " [options]\n";
  text +=
      "\n"
      "A tunnel gateway on this machine: quillmoor-tunnel clients register here, and\n"
      "public HTTP requests to http://<subdomain>.<domain>:<http-port>/ reach them.\n"
      "\n"
      "Options:\n"
      "  --listen ADDR        IP address of all three listeners (default 127.0.0.1)\n"
      "  --control-port N     control and data connections of clients (default 8081)\n"
      "  --http-port N        public HTTP requests (default 8080)\n"
      "  --auth-port N        the browser authorization page (default 3000)\n"
      "  --domain NAME        public hosts are <subdomain>.NAME, any port (default localhost)\n"
      "  --tokens-file PATH   accepted authtokens, one per line\n"
      "  --require-auth       a client without an authtoken waits until its tunnel is\n"
      "                       authorized in the browser\n"
      "  -h, --help           show this help\n"
      "\n"
      "Port 0 picks a free port; the log names the ports in use.\n";
  return text;
}

}  // namespace quillmoor::gateway
