/*
 * Turns the argument list into a GatewayOptions, or into a single error message, and prints the
 * matching help from the same table. parseOptions splits an argument into name and value, finds
 * the row, and lets Store check the value and write the field. Rules that involve two options are
 * tested after the last argument, since options may come in any order. The first problem found
 * ends the parse, so the options in an error result may be half filled and are not meant to be
 * used.
 */
#include "gateway/app/options.hpp"

#include <optional>
#include <variant>

#include <asio/ip/address.hpp>

#include "common/dial.hpp"
#include "common/text.hpp"
#include "gateway/admission/address_list.hpp"
#include "gateway/app/option_table.hpp"
#include "gateway/http/request_head.hpp"
#include "gateway/redis/redis_client.hpp"

namespace quillmoor::gateway {
namespace {

using namespace optionTable;

// The pointer leads into the constant table, so it stays valid and nobody owns it; null means the
// name is unknown.
const Option* findOption(std::string_view name) {
  for (const Option& option : rows)
    if (option.name == name) return &option;
  return nullptr;
}

// Seconds with up to three decimals ("10", "0.25"), from 1 ms to a day.
std::optional<std::chrono::milliseconds> parseSeconds(std::string_view text) {
  // Without a dot this is npos, and the substr below then takes the whole text.
  const std::size_t dot = text.find('.');
  const auto whole = parseDecimal(text.substr(0, dot), 5);
  if (!whole) return std::nullopt;
  std::uint64_t millis = *whole * 1000;
  if (dot != std::string_view::npos) {
    std::string fraction(text.substr(dot + 1));
    // "10." and "0.1234" are refused, not completed or rounded.
    if (fraction.empty() || fraction.size() > 3) return std::nullopt;
    fraction.resize(3, '0');  // ".25" is 250 ms
    const auto thousandths = parseDecimal(fraction, 3);
    if (!thousandths) return std::nullopt;
    millis += *thousandths;
  }
  // Working in whole milliseconds makes the limits exact: "86400" passes and "86400.001" does not.
  if (millis < 1 || millis > 86'400'000) return std::nullopt;
  return std::chrono::milliseconds(millis);
}

// Dot-separated DNS labels, 253 bytes at the most.
bool isDomainName(std::string_view name) {
  if (name.empty() || name.size() > 253) return false;
  // For "a.b" the first pass checks "a" and moves start to 2; the second finds no dot, checks "b"
  // and ends.
  for (std::size_t start = 0;;) {
    const std::size_t dot = name.find('.', start);
    // At the last label dot is npos, so the length is huge, and substr cuts it at the end of the
    // name.
    if (!isValidSubdomain(name.substr(start, dot - start))) return false;
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

// Stores one option's value in its field: "" when it did, else the message saying why not.
struct Store {
  // The name and value are borrowed, so a Store must not outlive the call it is built for.
  std::string_view name;
  const std::string& value;
  GatewayOptions& options;

  // The refused text goes through escapeControls because an argument can hold a line feed, and the
  // error is promised to be one line.
  std::string needs(std::string_view what, std::string_view shown) const {
    return std::string(name) + " needs " + std::string(what) + ", not '" + escapeControls(shown) + "'";
  }

  std::string operator()(const Flag& flag) const {
    // The plain dot binds before ".*", so this picks the member that flag.field points to.
    options.*flag.field = true;
    return {};
  }
  std::string operator()(const Port& port) const {
    const auto number = parseDecimal(value, 5);
    if (!number || *number > 65535) return needs("a port from 0 to 65535", value);
    options.*port.field = static_cast<std::uint16_t>(*number);
    return {};
  }
  std::string operator()(const Count& count) const {
    // The 9 fits the largest bound in the table, 999'999'999; a row with a longer bound needs it
    // raised.
    const auto number = parseDecimal(value, 9);
    if (!number || *number < count.low || *number > count.high)
      return needs("a whole number from " + std::to_string(count.low) + " to " + std::to_string(count.high), value);
    options.*count.field = *number;
    return {};
  }
  std::string operator()(const Seconds& seconds) const {
    const bool zeroMeansNone = seconds.zero == Zero::meansNone;
    const std::optional<std::chrono::milliseconds> duration =
        zeroMeansNone && value == "0" ? std::chrono::milliseconds(0) : parseSeconds(value);
    if (!duration) {
      const std::string lowest = zeroMeansNone ? "0 (none)" : "0.001";
      return needs("seconds from " + lowest + " to 86400", value);
    }
    options.*seconds.field = *duration;
    return {};
  }
  std::string operator()(const Path& path) const {
    if (value.empty()) return std::string(name) + " needs a path";
    options.*path.field = value;
    return {};
  }
  std::string operator()(const Address& address) const {
    asio::error_code ec;
    // The overload with an error code reports bad text without throwing.
    asio::ip::make_address(value, ec);
    if (ec) return needs("an IP address", value);
    options.*address.field = value;
    return {};
  }
  std::string operator()(const Domain& domain) const {
    // Kept lower-case and without a trailing dot; a refusal quotes the name as kept.
    std::string kept = lowerAscii(value);
    // Runs before the check: "." becomes empty here, which isDomainName refuses.
    if (kept.ends_with('.')) kept.pop_back();
    if (!isDomainName(kept)) return needs("a domain name", kept);
    options.*domain.field = kept;
    return {};
  }
  std::string operator()(const RedisUrl& url) const {
    if (!parseRedisUrl(value)) return needs("redis://HOST:PORT[/DB]", value);
    options.*url.field = value;
    return {};
  }
  std::string operator()(const Endpoint& endpoint) const {
    // "off" has no colon, so parseHostPort would refuse it; it has to be let through first.
    if (value != "off" && !parseHostPort(value)) return needs("IP:PORT (e.g. 127.0.0.1:4040, [::1]:4040) or off", value);
    options.*endpoint.field = value;
    return {};
  }
  std::string operator()(const NodeName& node) const {
    // It ends every stream id the node gives out, so it must stay one plain label.
    if (!isValidSubdomain(value)) return needs("lower-case letters, digits and hyphens (at most 63)", value);
    options.*node.field = value;
    return {};
  }
  std::string operator()(const Addresses& addresses) const {
    if (!AddressList::parse(value)) return needs("IP addresses and CIDR blocks, comma-separated", value);
    options.*addresses.field = value;
    return {};
  }
  std::string operator()(const NodeAddress& address) const {
    // The qualified name matters: this namespace has its own HostPort, with a parsed address and a
    // numeric port, while this one keeps the port as text and carries an error.
    const quillmoor::HostPort split = quillmoor::splitHostPort(value);
    const auto port = parseDecimal(split.port, 5);
    if (!split.error.empty() || split.host.empty() || !port || *port < 1 || *port > 65535)
      return needs("HOST:PORT with a port from 1 to 65535", value);
    options.*address.field = value;
    return {};
  }
};

// "30", "0.25": a duration in seconds, as --help and durationText show it.
std::string secondsText(std::chrono::milliseconds duration) {
  const long long millis = duration.count();
  std::string text = std::to_string(millis / 1000);
  if (const long long fraction = millis % 1000; fraction != 0) {
    // Adding 1000 keeps leading zeros: 50 ms gives "1050", then "050", then "05", so the result is
    // "0.05". The trimming loop stops because fraction is not zero.
    std::string digits = std::to_string(1000 + fraction).substr(1);
    while (digits.back() == '0') digits.pop_back();
    text += "." + digits;
  }
  return text;
}

// A field's value as --help shows it for "{default}" (no flag's help asks for one).
std::string shown(std::size_t number) { return std::to_string(number); }
// The field's type selects the overload; 16-bit ports widen to the size_t one.
std::string shown(std::chrono::milliseconds duration) { return secondsText(duration); }
std::string shown(const std::string& text) { return text; }

// An option's help lines with its default filled in, so --help cannot drift from it.
std::string helpLines(const Option& option, const GatewayOptions& defaults) {
  constexpr std::string_view placeholder = "{default}";
  std::string help(option.help);
  if (const std::size_t at = help.find(placeholder); at != std::string::npos) {
    // This is compiled for each alternative, flags included, even where the help has no
    // placeholder.
    const auto value = [&](const auto& kind) { return shown(defaults.*kind.field); };
    help.replace(at, placeholder.size(), std::visit(value, option.destination));
  }
  return help;
}

// "  --name VALUE" and the help lines beside it, from the help column on; a label too
// long for the column stands on a line of its own.
void appendRow(std::string& text, std::string_view label, std::string_view help) {
  constexpr std::size_t helpColumn = 29;
  std::string left = "  " + std::string(label);
  // At 28 characters, as with "  --proxy-protocol-from LIST", one space still separates label and
  // help; from 29 on they would touch.
  if (left.size() >= helpColumn) {
    text += left + "\n";
    left.clear();
  }
  for (;;) {
    const std::size_t feed = help.find('\n');
    text += padRight(left, helpColumn) + std::string(help.substr(0, feed)) + "\n";
    if (feed == std::string_view::npos) return;
    help.remove_prefix(feed + 1);
    // The label belongs to the first line alone; later lines are padded from nothing.
    left.clear();
  }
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
    // Acts when it is reached: a mistake before it is still an error, and anything after it is not
    // read.
    if (arg == "-h" || arg == "--help") {
      parsed.outcome = ParsedOptions::Outcome::help;
      return parsed;
    }
    if (!startsWith(arg, "--")) return fail("unexpected argument '" + escapeControls(arg) + "'");

    // The first "=" splits, so "--inspect-token=a=b" has the value "a=b".
    const std::size_t equals = arg.find('=');
    const std::string name = arg.substr(0, equals);
    const Option* option = findOption(name);
    if (!option) return fail("unknown option '" + escapeControls(name) + "'");
    std::string value;
    if (std::holds_alternative<Flag>(option->destination)) {
      if (equals != std::string::npos) return fail("option '" + name + "' takes no value");
    } else if (equals != std::string::npos) {
      value = arg.substr(equals + 1);
    } else if (i + 1 < args.size()) {
      // The next argument is taken whatever it looks like, even if it begins with dashes, and the
      // increment keeps it from being read as an option.
      value = args[++i];
    } else {
      return fail("option '" + name + "' needs a value");
    }
    // Values are stored as they come, so when an option is repeated the last one wins.
    if (std::string error = std::visit(Store{name, value, parsed.options}, option->destination); !error.empty())
      return fail(std::move(error));
  }
  // A certificate is useless without its key and the other way round.
  const bool hasCert = !parsed.options.tlsCertFile.empty(), hasKey = !parsed.options.tlsKeyFile.empty();
  if (hasCert != hasKey) return fail(hasCert ? "--tls-cert needs --tls-key too" : "--tls-key needs --tls-cert too");
  // Testing the certificate is enough, as the check above has made sure the key is there too.
  if (parsed.options.httpRedirect && !hasCert) return fail("--http-redirect needs --tls-cert and --tls-key");
  // Only a holder of an authtoken may decide in the browser, so the page needs tokens to check.
  if (parsed.options.requireAuth && parsed.options.tokensFile.empty())
    return fail("--require-auth needs --tokens-file: only a holder of one of its authtokens may authorize");
  // Off loopback, anyone who can reach the port would see every request's headers and bodies.
  if (const auto inspect = parseHostPort(parsed.options.inspect); inspect && parsed.options.inspectToken.empty())
    if (const auto address = asio::ip::make_address(inspect->address); !address.is_loopback())
      return fail("--inspect on " + parsed.options.inspect +
                  ", not a loopback address, needs --inspect-token: the inspector shows every request");
  return parsed;
}

std::optional<HostPort> parseHostPort(std::string_view text) {
  // The last colon is the port's: "[::1]:0" splits into "[::1]" and "0".
  const std::size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view address = text.substr(0, colon);
  // The size test also keeps front() and back() off an empty address, as in ":80".
  const bool bracketed = address.size() >= 2 && address.front() == '[' && address.back() == ']';
  if (bracketed) address = address.substr(1, address.size() - 2);
  const auto port = parseDecimal(text.substr(colon + 1), 5);
  if (!port || *port > 65535) return std::nullopt;
  asio::error_code ec;
  const auto parsed = asio::ip::make_address(address, ec);
  // An IPv6 address needs its brackets, so the port cannot be mistaken for part of it.
  if (ec || parsed.is_v6() != bracketed) return std::nullopt;
  return HostPort{std::string(address), static_cast<std::uint16_t>(*port)};
}

std::string durationText(std::chrono::milliseconds duration) {
  return secondsText(duration) + (duration.count() == 1000 ? " second" : " seconds");
}

std::string sizeText(std::size_t bytes) {
  // 16384 reads "16 KiB" and 300 reads "300 bytes"; zero divides evenly too and reads "0 KiB".
  if (bytes % 1024 == 0) return std::to_string(bytes / 1024) + " KiB";
  return std::to_string(bytes) + (bytes == 1 ? " byte" : " bytes");
}

std::string helpText(std::string_view programName) {
  std::string text = "Usage: " + std::string(programName) + " [options]\n";
  text +=
      "\n"
      "A tunnel gateway on this machine: quillmoor-tunnel clients register here, and\n"
      "public HTTP requests to http://<subdomain>.<domain>:<http-port>/ reach them.\n";
  // Freshly built, so the help shows the defaults even when other options came before --help.
  const GatewayOptions defaults;
  for (const auto& [section, heading] : sectionHeadings) {
    text += "\n" + std::string(heading) + "\n";
    for (const Option& option : rows) {
      if (option.section != section) continue;
      std::string label(option.name);
      if (!option.valueName.empty()) label += " " + std::string(option.valueName);
      appendRow(text, label, helpLines(option, defaults));
    }
  }
  text += "\n";
  // Added by hand because parseOptions handles these two names before it looks in the table.
  appendRow(text, "-h, --help", "show this help");
  text += "\nPort 0 picks a free port; the log and the ports file name the ports in use.\n";
  return text;
}

}  // namespace quillmoor::gateway
