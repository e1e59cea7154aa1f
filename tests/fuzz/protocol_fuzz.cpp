// Every line of the tunnel protocol, as either side reads it: a parse loses nothing (the
// line is rebuilt from what it found), a value formatted by one side is read back whole by
// the other, REGISTER names that pass the label check are routed back to themselves, and
// what a refusal shows of any name stays on one line.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "common/protocol.hpp"
#include "common/text.hpp"
#include "gateway/http/request_head.hpp"

using namespace quillmoor;
using namespace quillmoor::gateway;
using namespace quillmoor::protocol;

namespace {

void check(bool holds) {
  if (!holds) std::abort();
}

std::string upper(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

void checkRegisterLine(std::string_view line) {
  line = trimWhitespace(line);  // the parse trims first
  const auto parsed = parseRegister(line);
  check(parsed.has_value());
  const RegisterRequest& request = *parsed;
  // The token starts at the first " token=", so the name never holds one.
  check(request.subdomain.find(" token=") == std::string::npos);
  std::string rebuilt = line == "REGISTER" ? "REGISTER" : "REGISTER " + request.subdomain;
  if (request.token) rebuilt += " token=" + *request.token;
  check(rebuilt == line);
}

void checkLabel(std::string_view name) {
  bool expected = !name.empty() && name.size() <= 63 && name.front() != '-' && name.back() != '-';
  for (char c : name) expected = expected && ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-');
  check(isValidSubdomain(name) == expected);
  if (!expected) {
    // A refusal quotes the name in its one reply line.
    const std::string shown = escapeControls(name);
    check(shown.find('\n') == std::string::npos && shown.find('\r') == std::string::npos);
    return;
  }
  // A registered name is reached through its host, in any case, with any port or a final dot.
  const std::string name_(name);
  check(subdomainOfHost(name_ + ".localhost", "localhost") == name_);
  check(subdomainOfHost(upper(name_) + ".LocalHost:8080", "localhost") == name_);
  check(subdomainOfHost(name_ + ".tunnel.example.:1", "tunnel.example") == name_);
  check(!subdomainOfHost(name_ + ".localhost.evil", "localhost"));
  check(!subdomainOfHost("x." + name_ + ".localhost", "localhost"));
}

// A keyword line: the value is the tail of the trimmed line behind "<keyword> ", and what
// the other side formats from it reads back the same.
void checkKeywordLine(std::string_view input, std::string_view keyword,
                      std::optional<std::string_view> (*parse)(std::string_view),
                      std::string (*format)(std::string_view)) {
  const std::string_view line = trimWhitespace(input);
  const auto value = parse(input);
  const bool matches = line.size() > keyword.size() && startsWith(line, keyword) && line[keyword.size()] == ' ';
  // The gateway takes "DATA" alone as a data connection for the empty id.
  const bool bare = keyword == "DATA" && line == "DATA";
  check(value.has_value() == (matches || bare));
  if (bare) check(value->empty());
  if (!value) return;
  check(line.size() >= value->size() && line.substr(line.size() - value->size()) == *value);
  // A value the reader found is sent back as it is, so it survives another trip.
  if (trimWhitespace(*value) == *value && !value->empty()) check(parse(format(*value)) == *value);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);

  checkKeywordLine(input, "PENDING_AUTH", parsePendingAuth, formatPendingAuth);
  checkKeywordLine(input, "SUCCESS", parseSuccess, formatSuccess);
  checkKeywordLine(input, "ERROR", parseError, formatError);
  checkKeywordLine(input, "OPEN", parseOpen, formatOpen);
  checkKeywordLine(input, "DATA", parseData, formatData);

  const std::string_view line = trimWhitespace(input);
  check(parseRegister(input).has_value() == (line == "REGISTER" || startsWith(line, "REGISTER ")));
  if (parseRegister(input)) checkRegisterLine(line);
  checkRegisterLine("REGISTER " + std::string(input));

  const RegisterRequest request = *parseRegister("REGISTER " + std::string(input));
  checkLabel(request.subdomain);
  checkLabel(input);

  // Whatever host routes to a tunnel names a label that could have been registered.
  for (std::string_view domain : {"localhost", "tunnel.example"}) {
    if (const auto routed = subdomainOfHost(input, domain)) {
      check(isValidSubdomain(*routed));
      std::string lowered(input);
      for (char& c : lowered)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      check(startsWith(lowered, *routed + "."));
    }
  }
  return 0;
}
