/*
 * Runs one input through the steps a request head takes: finding its end, parsing it, reading its
 * host, matching a subdomain and splitting the target into form fields. Each step works on what
 * the one before it returned.
 */
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "gateway/http/request_head.hpp"

using namespace quillmoor::gateway;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);

  const std::size_t end = findHeadEnd(input);
  if (end != std::string_view::npos && (end > input.size() || input[end - 1] != '\n')) std::abort();

  const HeadParse parsed = parseRequestHead(end == std::string_view::npos ? input : input.substr(0, end));
  // Equal truth values here mean both a head and an error, or neither; exactly one must be set.
  if (parsed.head.has_value() == !parsed.error.empty()) std::abort();
  if (parsed.head) {
    const HostLookup host = requestHost(*parsed.head);
    if (host.host.empty() == host.error.empty()) std::abort();
    if (!host.host.empty()) {
      // A routed subdomain is always a label that could have been registered.
      const auto subdomain = subdomainOfHost(host.host, "localhost");
      if (subdomain && !isValidSubdomain(*subdomain)) std::abort();
    }
    const auto [path, query] = splitTarget(parsed.head->target);
    if (path.size() + query.size() > parsed.head->target.size()) std::abort();
    for (const auto& [name, value] : formFields(query))
      if (name.size() > query.size() || value.size() > query.size()) std::abort();
  }

  // The whole input also serves as a host, so host matching is exercised even when no head parses.
  const auto subdomain = subdomainOfHost(input, "localhost");
  if (subdomain && !isValidSubdomain(*subdomain)) std::abort();
  return 0;
}
