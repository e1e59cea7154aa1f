/*
 * Decides whether a request's Host names the authorization page, trying the public name before the
 * loopback names; a Host that can't be split names nothing.
 */
#include "gateway/auth/page_host.hpp"

#include <string>

#include "common/text.hpp"
#include "gateway/http/host.hpp"

namespace quillmoor::gateway {

bool isPageHost(std::string_view host, std::uint16_t pagePort, std::string_view publicName) {
  const auto parts = splitHost(host);
  if (!parts) return false;
  if (!publicName.empty() && equalsIgnoringCase(parts->name, publicName)) return true;
  const bool loopbackName = equalsIgnoringCase(parts->name, "localhost") || parts->name == "127.0.0.1" ||
                            parts->name == "[::1]";
  if (!loopbackName) return false;
  if (!parts->port) return pagePort == 80;
  // Compared as text: with pagePort 8081, "localhost:8081" passes and "localhost:80" fails.
  return *parts->port == std::to_string(pagePort);
}

}  // namespace quillmoor::gateway
