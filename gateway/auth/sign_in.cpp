/*
 * Picks the values of one cookie out of a Cookie header, and writes the Set-Cookie line that
 * stores or clears the sign-in id.
 */
#include "gateway/auth/sign_in.hpp"

#include <algorithm>
#include <chrono>

#include "gateway/registry/sign_ins.hpp"

namespace quillmoor::gateway {

// The views returned point into the header's own text, which must outlive them.
std::vector<std::string_view> cookieValues(std::string_view header, std::string_view name) {
  std::vector<std::string_view> values;
  while (!header.empty()) {
    // After the last ';' find gives npos, which min turns into the rest of the header; the min
    // below then empties it, ending the loop.
    const std::size_t end = std::min(header.find(';'), header.size());
    std::string_view pair = header.substr(0, end);
    header.remove_prefix(std::min(end + 1, header.size()));
    while (!pair.empty() && (pair.front() == ' ' || pair.front() == '\t')) pair.remove_prefix(1);
    while (!pair.empty() && (pair.back() == ' ' || pair.back() == '\t')) pair.remove_suffix(1);
    const std::size_t equals = pair.find('=');
    if (equals == std::string_view::npos || pair.substr(0, equals) != name) continue;
    std::string_view value = pair.substr(equals + 1);
    // The size check keeps a lone quote from counting as both ends.
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
    values.push_back(value);
  }
  return values;
}

std::string signInCookieHeader(std::string_view id) {
  std::string header = "Set-Cookie: " + std::string(signInCookieName) + "=" + std::string(id) +
                       "; Path=/developer-tunnels; HttpOnly; SameSite=Strict";
  // Max-Age=0 makes the browser drop the cookie at once.
  header += id.empty() ? "; Max-Age=0" : "; Max-Age=" + std::to_string(std::chrono::seconds(SignIns::lifetime).count());
  return header + "\r\n";
}

}  // namespace quillmoor::gateway
