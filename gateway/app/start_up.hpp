#pragma once
// The lines the gateway logs as it starts and stops. Pure, so tests check the exact text.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "gateway/app/options.hpp"
#include "gateway/http/public_urls.hpp"
#include "gateway/transport/tls_context.hpp"

namespace quillmoor::gateway {

inline std::vector<std::string> lines(std::string line) { return {std::move(line)}; }

// The public HTTP port, given its address as bound: the URLs it serves, or that it redirects.
std::vector<std::string> publicHttpLines(const std::string& bound, const GatewayOptions& options,
                                         const PublicUrls& urls);
// The public HTTPS port, with the certificate it serves.
std::vector<std::string> publicHttpsLines(const std::string& bound, const PublicUrls& urls,
                                          const TlsContextHolder& tls);
// Who may register: the tokens accepted, and what happens to a client without one.
std::vector<std::string> admissionLines(const GatewayOptions& options, std::size_t tokens);
// "Stopping on SIGTERM: closing 2 tunnels and every stream".
std::string stoppingLine(std::string_view signal, std::size_t tunnels);

}  // namespace quillmoor::gateway
