#include "gateway/app/options.hpp"

#include <asio/ip/address.hpp>

#include "common/text.hpp"

namespace quillmoor::gateway {
namespace {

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

// A whole number within [low, high], digits only.
bool parseCount(std::string_view text, std::size_t low, std::size_t high, std::size_t& count) {
  if (text.empty() || text.size() > 9) return false;
  std::size_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<std::size_t>(c - '0');
  }
  if (value < low || value > high) return false;
  count = value;
  return true;
}

// Seconds with up to three decimals ("10", "0.25"), from 1 ms to a day.
bool parseSeconds(std::string_view text, std::chrono::milliseconds& duration) {
  const std::size_t dot = text.find('.');
  const std::string_view whole = text.substr(0, dot);
  const std::string_view fraction = dot == std::string_view::npos ? std::string_view{} : text.substr(dot + 1);
  if (whole.empty() || whole.size() > 5 || fraction.size() > 3) return false;
  if (dot != std::string_view::npos && fraction.empty()) return false;
  long long millis = 0;
  for (char c : whole) {
    if (c < '0' || c > '9') return false;
    millis = millis * 10 + (c - '0');
  }
  millis *= 1000;
  long long scale = 100;
  for (char c : fraction) {
    if (c < '0' || c > '9') return false;
    millis += (c - '0') * scale;
    scale /= 10;
  }
  if (millis < 1 || millis > 86'400'000) return false;
  duration = std::chrono::milliseconds(millis);
  return true;
}

struct CountOption {
  std::string_view name;
  std::size_t GatewayOptions::*field;
  std::size_t low, high;
};
constexpr CountOption countOptions[] = {
    {"--max-tunnels", &GatewayOptions::maxTunnels, 1, 100'000},
    {"--max-waiting-streams", &GatewayOptions::maxWaitingStreams, 1, 100'000},
    {"--max-head-bytes", &GatewayOptions::maxHeadBytes, 64, 1 << 20},
    {"--max-unidentified", &GatewayOptions::maxUnidentified, 1, 100'000},
    {"--max-unidentified-per-address", &GatewayOptions::maxUnidentifiedPerAddress, 1, 100'000},
    {"--max-tunnels-per-address", &GatewayOptions::maxTunnelsPerAddress, 1, 100'000},
    {"--max-connections-per-address", &GatewayOptions::maxConnectionsPerAddress, 1, 100'000},
    {"--max-unfinished-heads", &GatewayOptions::maxUnfinishedHeads, 1, 100'000},
};

struct DurationOption {
  std::string_view name;
  std::chrono::milliseconds GatewayOptions::*field;
  bool zeroMeansNone = false;  // "0" turns the limit off
};
constexpr DurationOption durationOptions[] = {
    {"--head-timeout", &GatewayOptions::headTimeout},
    {"--pairing-timeout", &GatewayOptions::pairingTimeout},
    {"--greeting-timeout", &GatewayOptions::greetingTimeout},
    {"--auth-timeout", &GatewayOptions::authTimeout},
    {"--idle-timeout", &GatewayOptions::idleTimeout, true},
    {"--half-closed-timeout", &GatewayOptions::halfClosedTimeout, true},
};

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
  for (std::size_t i = 0; i <= domain.size(); ++i) {
    if (i == domain.size() || domain[i] == '.') {
      const std::size_t length = i - labelStart;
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
    const std::string name = arg.substr(0, equals);
    if (name == "--require-auth") {
      if (equals != std::string::npos) return fail("option '--require-auth' takes no value");
      parsed.options.requireAuth = true;
      continue;
    }
    if (name == "--http-redirect" || name == "--proxy-protocol") {
      if (equals != std::string::npos) return fail("option '" + name + "' takes no value");
      (name == "--http-redirect" ? parsed.options.httpRedirect : parsed.options.proxyProtocol) = true;
      continue;
    }

    const CountOption* countOption = nullptr;
    for (const auto& option : countOptions)
      if (option.name == name) countOption = &option;
    const DurationOption* durationOption = nullptr;
    for (const auto& option : durationOptions)
      if (option.name == name) durationOption = &option;
    const bool takesValue = name == "--listen" || name == "--control-port" || name == "--http-port" ||
                            name == "--auth-port" || name == "--domain" || name == "--tokens-file" ||
                            name == "--ports-file" || name == "--tls-cert" || name == "--tls-key" ||
                            name == "--https-port" || name == "--public-http-port" ||
                            name == "--public-https-port" || countOption != nullptr || durationOption != nullptr;
    if (!takesValue) return fail("unknown option '" + escapeControls(name) + "'");
    std::string value;
    if (equals != std::string::npos) {
      value = arg.substr(equals + 1);
    } else if (i + 1 < args.size()) {
      value = args[++i];
    } else {
      return fail("option '" + name + "' needs a value");
    }

    if (countOption) {
      if (!parseCount(value, countOption->low, countOption->high, parsed.options.*countOption->field))
        return fail(name + " needs a whole number from " + std::to_string(countOption->low) + " to " +
                    std::to_string(countOption->high) + ", not '" + escapeControls(value) + "'");
    } else if (durationOption && durationOption->zeroMeansNone && value == "0") {
      parsed.options.*durationOption->field = std::chrono::milliseconds(0);
    } else if (durationOption) {
      if (!parseSeconds(value, parsed.options.*durationOption->field))
        return fail(name + " needs seconds from " + (durationOption->zeroMeansNone ? "0 (none)" : "0.001") +
                    " to 86400, not '" + escapeControls(value) + "'");
    } else if (name == "--listen") {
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
    } else if (name == "--ports-file") {
      if (value.empty()) return fail("--ports-file needs a path");
      parsed.options.portsFile = value;
    } else if (name == "--tls-cert" || name == "--tls-key") {
      if (value.empty()) return fail(name + " needs a path");
      (name == "--tls-cert" ? parsed.options.tlsCertFile : parsed.options.tlsKeyFile) = value;
    } else {
      std::uint16_t& port = name == "--control-port" ? parsed.options.controlPort
                            : name == "--http-port"  ? parsed.options.httpPort
                            : name == "--https-port" ? parsed.options.httpsPort
                            : name == "--public-http-port"  ? parsed.options.publicHttpPort
                            : name == "--public-https-port" ? parsed.options.publicHttpsPort
                                                     : parsed.options.authPort;
      if (!parsePort(value, port))
        return fail(name + " needs a port from 0 to 65535, not '" + escapeControls(value) + "'");
    }
  }
  // A certificate is useless without its key and the other way round.
  const bool hasCert = !parsed.options.tlsCertFile.empty(), hasKey = !parsed.options.tlsKeyFile.empty();
  if (hasCert != hasKey) return fail(hasCert ? "--tls-cert needs --tls-key too" : "--tls-key needs --tls-cert too");
  if (parsed.options.httpRedirect && !hasCert) return fail("--http-redirect needs --tls-cert and --tls-key");
  // Only a holder of an authtoken may decide in the browser, so the page needs tokens to check.
  if (parsed.options.requireAuth && parsed.options.tokensFile.empty())
    return fail("--require-auth needs --tokens-file: only a holder of one of its authtokens may authorize");
  return parsed;
}

std::string durationText(std::chrono::milliseconds duration) {
  const long long millis = duration.count();
  std::string text = std::to_string(millis / 1000);
  if (const long long fraction = millis % 1000; fraction != 0) {
    std::string digits = std::to_string(1000 + fraction).substr(1);
    while (digits.back() == '0') digits.pop_back();
    text += "." + digits;
  }
  return text + (millis == 1000 ? " second" : " seconds");
}

std::string sizeText(std::size_t bytes) {
  if (bytes % 1024 == 0) return std::to_string(bytes / 1024) + " KiB";
  return std::to_string(bytes) + (bytes == 1 ? " byte" : " bytes");
}

std::string helpText(std::string_view programName) {
  std::string text = "Usage: " + std::string(programName) + " [options]\n";
  text +=
      "\n"
      "A tunnel gateway on this machine: quillmoor-tunnel clients register here, and\n"
      "public HTTP requests to http://<subdomain>.<domain>:<http-port>/ reach them.\n"
      "\n"
      "Options:\n"
      "  --listen ADDR              IP address to listen on (default 127.0.0.1)\n"
      "  --control-port N           clients' control and data connections\n"
      "                             (default 8081)\n"
      "  --http-port N              public HTTP requests (default 8080); a client\n"
      "                             using a gateway on this machine always shows\n"
      "                             http://NAME.localhost:8080 on its screen, and\n"
      "                             this gateway logs the URL that works\n"
      "  --auth-port N              the browser authorization page (default 3000)\n"
      "  --domain NAME              public hosts are <subdomain>.NAME, any port\n"
      "                             (default localhost)\n"
      "  --tokens-file PATH         accepted authtokens, one per line; with it, a\n"
      "                             client without an authtoken is refused\n"
      "  --require-auth             instead, a client without an authtoken waits\n"
      "                             until someone signed in with an authtoken\n"
      "                             authorizes it in the browser (needs\n"
      "                             --tokens-file)\n"
      "  --ports-file PATH          once listening, write the ports in use to PATH,\n"
      "                             one NAME=PORT line each (control, http, auth,\n"
      "                             and https with TLS; readers skip names they\n"
      "                             do not know)\n"
      "\n"
      "HTTPS and load balancers:\n"
      "  --tls-cert PATH            PEM certificate with its chain, e.g. for\n"
      "                             *.DOMAIN; with --tls-key, HTTPS is served too\n"
      "  --tls-key PATH             PEM private key of that certificate\n"
      "  --https-port N             public HTTPS requests (default 8443)\n"
      "  --http-redirect            the HTTP port redirects every request to HTTPS\n"
      "  --public-http-port N       the HTTP port visitors use, when a load balancer\n"
      "                             in front listens on another one (e.g. 80); the\n"
      "                             URLs the gateway logs name it (default: as bound)\n"
      "  --public-https-port N      the same for HTTPS (e.g. 443), also in the\n"
      "                             redirect's Location (default: as bound)\n"
      "  --proxy-protocol           every connection on the public and control ports\n"
      "                             starts with a PROXY protocol header (v1 or v2)\n"
      "                             from the load balancer in front\n"
      "\n"
      "Limits:\n"
      "  --max-tunnels N            tunnels registered or registering (default 1000)\n"
      "  --max-waiting-streams N    public requests waiting for one tunnel; more\n"
      "                             get 503 (default 256)\n"
      "  --max-head-bytes N         size of a request head; larger get 431\n"
      "                             (default 16384)\n"
      "  --head-timeout SECONDS     time for a request head to arrive; then 408\n"
      "                             (default 30)\n"
      "  --pairing-timeout SECONDS  time for the client to take a public request;\n"
      "                             then 504 (default 10)\n"
      "  --max-unidentified N       control-port connections that have not yet sent\n"
      "                             their first line; beyond it the oldest is\n"
      "                             closed to make room (default 1024)\n"
      "  --max-unidentified-per-address N\n"
      "                             of those, from one address; more from it are\n"
      "                             closed at once (default 64)\n"
      "  --greeting-timeout SECONDS time for that first line, then it is closed\n"
      "                             (default 5)\n"
      "  --max-tunnels-per-address N\n"
      "                             tunnels registered or waiting for authorization\n"
      "                             from one address (default 10)\n"
      "  --auth-timeout SECONDS     time for the browser's decision on a waiting\n"
      "                             tunnel; then it is refused (default 300)\n"
      "  --max-connections-per-address N\n"
      "                             connections one address may hold on the public\n"
      "                             port, and as many on the authorization port;\n"
      "                             more are closed at once (default 256)\n"
      "  --max-unfinished-heads N   public and authorization-page requests still\n"
      "                             being read; when full, the oldest is closed\n"
      "                             (default 1024)\n"
      "  --idle-timeout SECONDS     a stream with no byte moving either way is\n"
      "                             reset; 0 for none (default 3600)\n"
      "  --half-closed-timeout SECONDS\n"
      "                             the same, once the visitor has ended its\n"
      "                             request; 0 for none (default 5)\n"
      "\n"
      "  -h, --help                 show this help\n"
      "\n"
      "Port 0 picks a free port; the log and the ports file name the ports in use.\n";
  return text;
}

}  // namespace quillmoor::gateway
