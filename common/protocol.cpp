/*
 * Composes and recognises the protocol's lines as a keyword, one blank and a value. The format
 * functions share one builder, and the parse functions share one matcher that trims first. Parsed
 * values are views into the caller's line and must not outlive it, except for a registration,
 * whose parts are copied.
 */
#include "common/protocol.hpp"

#include "common/text.hpp"

namespace quillmoor::protocol {
namespace {

constexpr std::string_view registerKeyword = "REGISTER";
constexpr std::string_view tokenMark = " token=";

std::string line(std::string_view keyword, std::string_view value) {
  std::string text;
  text.reserve(keyword.size() + value.size() + 2);
  text += keyword;
  text += ' ';
  text += value;
  text += '\n';
  return text;
}

// The value behind "<keyword> " in a trimmed line.
std::optional<std::string_view> valueAfter(std::string_view line, std::string_view keyword) {
  line = trimWhitespace(line);
  // The length test comes first so that the index stays in range. Trimming has removed a trailing
  // blank, so "SUCCESS " has no value and yields nothing.
  if (line.size() <= keyword.size() || !startsWith(line, keyword) || line[keyword.size()] != ' ')
    return std::nullopt;
  return line.substr(keyword.size() + 1);
}

// Like valueAfter, but the bare keyword counts too, with the empty value.
std::optional<std::string_view> valueAfterOrBare(std::string_view line, std::string_view keyword) {
  if (trimWhitespace(line) == keyword) return std::string_view{};
  return valueAfter(line, keyword);
}

}  // namespace

std::string formatRegister(std::string_view subdomain, std::string_view token) {
  std::string text = line(registerKeyword, subdomain);
  if (!token.empty()) {
    // Takes off the line feed that line() added, so the token lands on the same line.
    text.pop_back();
    text += tokenMark;
    text += token;
    text += '\n';
  }
  return text;
}

std::optional<RegisterRequest> parseRegister(std::string_view line) {
  auto rest = valueAfterOrBare(line, registerKeyword);
  if (!rest) return std::nullopt;
  RegisterRequest request;
  // "REGISTER blog token=a b" gives the name "blog" and the token "a b". For an empty name
  // formatRegister leaves two blanks, as in "REGISTER  token=x"; the second one begins the mark,
  // found at 0. A mark with nothing behind it gives an empty token, not an absent one.
  if (const std::size_t at = rest->find(tokenMark); at != std::string_view::npos) {
    request.token = std::string(rest->substr(at + tokenMark.size()));
    *rest = rest->substr(0, at);
  }
  request.subdomain = std::string(*rest);
  return request;
}

std::string formatPendingAuth(std::string_view sessionId) { return line("PENDING_AUTH", sessionId); }
std::optional<std::string_view> parsePendingAuth(std::string_view line) { return valueAfter(line, "PENDING_AUTH"); }

std::string formatSuccess(std::string_view subdomain) { return line("SUCCESS", subdomain); }
std::optional<std::string_view> parseSuccess(std::string_view line) { return valueAfter(line, "SUCCESS"); }

std::string formatError(std::string_view reason) { return line("ERROR", reason); }
std::optional<std::string_view> parseError(std::string_view line) { return valueAfter(line, "ERROR"); }

std::string formatOpen(std::string_view streamId) { return line("OPEN", streamId); }
std::optional<std::string_view> parseOpen(std::string_view line) { return valueAfter(line, "OPEN"); }

std::string formatData(std::string_view streamId) { return line("DATA", streamId); }
// The bare form is needed for the empty id: formatData sends "DATA " and trimming leaves just the
// keyword.
std::optional<std::string_view> parseData(std::string_view line) { return valueAfterOrBare(line, "DATA"); }

}  // namespace quillmoor::protocol
