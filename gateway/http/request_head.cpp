/*
 * Turns the raw bytes of an HTTP request into checked parts and routes by them, holding no state
 * between calls. A caller finds where the head ends, has it parsed into a RequestHead of owned
 * strings, then asks that for its Host and the Host for its subdomain. Parsing is strict: a
 * doubtful line refuses the whole head with a sentence saying why. Form and query text is split
 * and decoded separately, and there malformed escapes are kept rather than refused.
 */
#include "gateway/http/request_head.hpp"

#include <algorithm>
#include <array>

#include "common/text.hpp"
#include "gateway/http/host.hpp"

namespace quillmoor::gateway {
namespace {

// tchar, looked up once per byte: every method and field name of every request passes here.
constexpr std::array<bool, 256> tokenChars = [] {
  std::array<bool, 256> table{};
  for (int c = 'a'; c <= 'z'; ++c) table[c] = true;
  for (int c = 'A'; c <= 'Z'; ++c) table[c] = true;
  for (int c = '0'; c <= '9'; ++c) table[c] = true;
  for (char c : std::string_view("!#$%&'*+-.^_`|~")) table[static_cast<unsigned char>(c)] = true;
  return table;
}();

bool isToken(std::string_view text) {
  if (text.empty()) return false;
  // The cast matters where char is signed: a byte such as 0xE9 would otherwise become a negative
  // index.
  for (char c : text)
    if (!tokenChars[static_cast<unsigned char>(c)]) return false;
  return true;
}

// The next line of a head, without its line end; the caller knows a line feed follows.
std::string_view takeLine(std::string_view& head) {
  // Without a line feed, npos + 1 would wrap to 0 and nothing would be removed, so a loop over
  // lines would never end. That is why parseRequestHead looks for the feed before its counting
  // loop calls this.
  const std::size_t feed = head.find('\n');
  std::string_view line = head.substr(0, feed);
  head.remove_prefix(feed + 1);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

std::string_view trimBlanks(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// splitHost's grammar, and a little more: the Host routes by name, so no '~' (which URI grammar
// allows in a name but host names never hold), and a colon comes with a port.
bool isWellFormedHost(std::string_view host) {
  const auto parts = splitHost(host);
  return parts && parts->name.find('~') == std::string_view::npos && (!parts->port || !parts->port->empty());
}

// Gives -1 for what is no hex digit, so callers must test the result before computing with it.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string decodeFormText(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    // The loop bound on i + 2 keeps both digits inside the text, so a "%" or "%4" at the very end
    // is copied as it stands.
    if (c == '+') {
      out += ' ';
    } else if (c == '%' && i + 2 < text.size() && hexValue(text[i + 1]) >= 0 && hexValue(text[i + 2]) >= 0) {
      // "%41" gives 4 * 16 + 1 = 65, an "A". Skipping both digits means a decoded byte is not
      // decoded again: "%2541" becomes "%41", not "A".
      out += static_cast<char>(hexValue(text[i + 1]) * 16 + hexValue(text[i + 2]));
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

std::size_t findHeadEnd(std::string_view bytes) {
  // Each line feed is tried as the end of a line with an empty line after it. In "A\r\n\r\n" the
  // feed at 2 is followed by "\r\n", so the result is 2 + 3 = 5, the full size. Bytes after the
  // head, such as a body, are left to the caller.
  for (std::size_t feed = bytes.find('\n'); feed != std::string_view::npos; feed = bytes.find('\n', feed + 1)) {
    if (feed + 1 < bytes.size() && bytes[feed + 1] == '\n') return feed + 2;
    if (feed + 2 < bytes.size() && bytes[feed + 1] == '\r' && bytes[feed + 2] == '\n') return feed + 3;
  }
  return std::string_view::npos;
}

HeadParse parseRequestHead(std::string_view head) {
  auto fail = [](std::string why) { return HeadParse{std::nullopt, std::move(why)}; };
  // The lines up to the blank line, counted first: a head cut within a line is refused as
  // incomplete before anything in it is looked at.
  std::size_t lineCount = 0;
  // Walks a copy of the view, so `head` still starts at the request line for the real pass below.
  for (std::string_view rest = head; !rest.empty();) {
    if (rest.find('\n') == std::string_view::npos) return fail("the request head is incomplete");
    if (takeLine(rest).empty()) break;
    ++lineCount;
  }
  if (lineCount == 0) return fail("the request line is missing");

  // "METHOD SP TARGET SP VERSION", each part non-empty but for what the checks below refuse.
  const std::string_view requestLine = takeLine(head);
  // In "GET /a HTTP/1.1" the blanks are at 3 and 6, so the target is the 2 bytes from 4. Two
  // blanks in a row or a third blank anywhere are refused; an empty method fails isToken and an
  // empty version fails the version check.
  const std::size_t first = requestLine.find(' ');
  const std::size_t second = first == std::string_view::npos ? first : requestLine.find(' ', first + 1);
  if (second == std::string_view::npos || second == first + 1 ||
      requestLine.find(' ', second + 1) != std::string_view::npos)
    return fail("the request line is malformed");
  RequestHead parsed;
  parsed.method = requestLine.substr(0, first);
  parsed.target = requestLine.substr(first + 1, second - first - 1);
  parsed.version = requestLine.substr(second + 1);
  if (!isToken(parsed.method)) return fail("the request method is malformed");
  for (char c : parsed.target)
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7F) return fail("the request target is malformed");
  if (parsed.version != "HTTP/1.1" && parsed.version != "HTTP/1.0") return fail("only HTTP/1.0 and HTTP/1.1 are served");
  // lineCount is at least 1 here, so the subtraction cannot wrap.
  parsed.fields.reserve(lineCount - 1);

  // Stops before the blank line, so every line taken here is non-empty and front() may be read.
  for (std::size_t i = 1; i < lineCount; ++i) {
    const std::string_view line = takeLine(head);
    // Folded lines and blanks before the colon are where request smuggling hides.
    if (line.front() == ' ' || line.front() == '\t') return fail("folded header lines are not accepted");
    // An empty name or a blank before the colon fails isToken too, since neither is a token.
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos || !isToken(line.substr(0, colon)))
      return fail("a header line is malformed");
    const std::string_view value = trimBlanks(line.substr(colon + 1));
    // A carriage return left inside the value is refused here, as takeLine removes just the one
    // before the feed. Tabs and bytes from 0x80 up pass.
    for (char c : value)
      if ((static_cast<unsigned char>(c) < 0x20 && c != '\t') || c == 0x7F) return fail("a header value holds control characters");
    parsed.fields.emplace_back(line.substr(0, colon), value);
  }
  return HeadParse{std::move(parsed), {}};
}

std::vector<std::string_view> fieldValues(const RequestHead& head, std::string_view name) {
  std::vector<std::string_view> values;
  for (const auto& [fieldName, value] : head.fields)
    if (equalsIgnoringCase(fieldName, name)) values.push_back(value);
  return values;
}

HostLookup requestHost(const RequestHead& head) {
  // Points into head.fields, which stays unchanged during the call; the result gets its own copy.
  const std::string* found = nullptr;
  for (const auto& [name, value] : head.fields) {
    if (!equalsIgnoringCase(name, "Host")) continue;
    if (found) return {{}, "the Host header is given more than once"};
    found = &value;
  }
  if (!found) return {{}, "the Host header is missing"};
  const std::string& host = *found;
  if (!isWellFormedHost(host)) return {{}, "the Host header is malformed"};

  // An absolute-form target names a host too; two different hosts are ambiguous.
  if (startsWithIgnoringCase(head.target, "http://") || startsWithIgnoringCase(head.target, "https://")) {
    const std::size_t start = head.target.find("://") + 3;
    const std::size_t end = head.target.find_first_of("/?#", start);
    const std::string_view authority = std::string_view(head.target).substr(start, end - start);
    if (!equalsIgnoringCase(authority, host)) return {{}, "the Host header and the request target name different hosts"};
  }
  return {host, {}};
}

std::optional<std::string> subdomainOfHost(std::string_view host, std::string_view domain) {
  // A bracketed IPv6 literal has no subdomain, and its own colons would mislead the search for the
  // port.
  if (host.empty() || host.front() == '[') return std::nullopt;
  if (const std::size_t colon = host.rfind(':'); colon != std::string_view::npos) host = host.substr(0, colon);
  std::string name = lowerAscii(host);
  // A fully qualified name may end in a dot: "app.localhost." means the same as "app.localhost".
  if (!name.empty() && name.back() == '.') name.pop_back();
  // The leading dot keeps "myapp-localhost" from matching "localhost". For "App.localhost:8080"
  // the 13 bytes of "app.localhost" less the 10 of ".localhost" leave "app"; "a.b.localhost"
  // leaves "a.b", which isValidSubdomain refuses for its dot.
  const std::string suffix = "." + lowerAscii(domain);
  if (name.size() <= suffix.size() || !name.ends_with(suffix)) return std::nullopt;
  name.resize(name.size() - suffix.size());
  if (!isValidSubdomain(name)) return std::nullopt;
  return name;
}

bool isValidSubdomain(std::string_view label) {
  // Upper case is refused, not folded, so a caller with mixed case must lower it first, as
  // subdomainOfHost does.
  if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
  for (char c : label)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
  return true;
}

std::pair<std::string_view, std::string_view> splitTarget(std::string_view target) {
  // Splits at the first "?", so later ones stay in the query. Both views point into the caller's
  // text and must not outlive it.
  const std::size_t mark = target.find('?');
  if (mark == std::string_view::npos) return {target, {}};
  return {target.substr(0, mark), target.substr(mark + 1)};
}

std::vector<std::pair<std::string, std::string>> formFields(std::string_view text) {
  std::vector<std::pair<std::string, std::string>> fields;
  while (!text.empty()) {
    // Splitting comes before decoding, so an escaped "&" or "=" stays within its field:
    // "a=1&&b=%26" gives a as "1" and b as "&", and the empty piece is skipped. Only the first "="
    // of a piece divides it.
    const std::size_t amp = text.find('&');
    const std::string_view pair = text.substr(0, amp);
    text = amp == std::string_view::npos ? std::string_view{} : text.substr(amp + 1);
    if (pair.empty()) continue;
    const std::size_t equals = pair.find('=');
    if (equals == std::string_view::npos)
      fields.emplace_back(decodeFormText(pair), std::string{});
    else
      fields.emplace_back(decodeFormText(pair.substr(0, equals)), decodeFormText(pair.substr(equals + 1)));
  }
  return fields;
}

std::optional<std::string> formValue(std::string_view text, std::string_view name) {
  // A repeated field gives the same empty result as a missing one, so callers cannot tell the two
  // apart.
  std::optional<std::string> found;
  for (auto& [fieldName, value] : formFields(text)) {
    if (fieldName != name) continue;
    if (found) return std::nullopt;  // a repeated field is ambiguous
    found = std::move(value);
  }
  return found;
}

}  // namespace quillmoor::gateway
