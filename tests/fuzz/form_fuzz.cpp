// The authorization page's query strings and form bodies: any fields, encoded as a
// browser does, decode back to themselves, and a raw text never decodes to more.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "gateway/http/request_head.hpp"

using namespace quillmoor::gateway;

namespace {

void check(bool holds) {
  if (!holds) std::abort();
}

// application/x-www-form-urlencoded, with hex digits in the case `upperHex` says.
std::string encode(std::string_view text, bool upperHex) {
  const char* digits = upperHex ? "0123456789ABCDEF" : "0123456789abcdef";
  std::string out;
  for (unsigned char c : text) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '*') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += digits[c >> 4];
      out += digits[c & 0x0F];
    }
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);

  // The input as raw text: fields decode to at most their own length.
  const auto raw = formFields(input);
  for (const auto& [name, value] : raw) check(name.size() + value.size() <= input.size());
  for (const auto& [name, value] : raw) {
    const auto found = formValue(input, name);
    std::size_t same = 0;
    for (const auto& field : raw) same += field.first == name;
    check(found.has_value() == (same == 1));
    if (found) check(*found == value);
  }
  const auto [path, query] = splitTarget(input);
  const std::size_t mark = input.find('?');
  check(path == input.substr(0, mark));
  check(query == (mark == std::string_view::npos ? std::string_view{} : input.substr(mark + 1)));

  // The input as fields (NUL separates them, pairs of name and value), encoded and decoded.
  std::vector<std::pair<std::string, std::string>> fields;
  std::vector<std::string_view> pieces;
  std::string_view rest = input;
  for (;;) {
    const std::size_t nul = rest.find('\0');
    pieces.push_back(rest.substr(0, nul));
    if (nul == std::string_view::npos) break;
    rest.remove_prefix(nul + 1);
  }
  std::string encoded;
  for (std::size_t i = 0; i + 1 < pieces.size(); i += 2) {
    fields.emplace_back(pieces[i], pieces[i + 1]);
    if (!encoded.empty()) encoded += '&';
    encoded += encode(pieces[i], i % 4 == 0) + "=" + encode(pieces[i + 1], i % 4 != 0);
  }
  check(formFields(encoded) == fields);
  return 0;
}
