#pragma once
// How the gateway's public URLs look, for the log and the authorization page.
#include <cstdint>
#include <string>
#include <string_view>

namespace quillmoor::gateway {

// Filled by main once the listeners are bound, before any connection is served; the
// services that show URLs hold it by reference.
struct PublicUrls {
  std::string domain = "localhost";
  bool https = false;           // with a certificate, tunnels are shown on HTTPS
  std::uint16_t httpPort = 0;   // the ports visitors use: as set, else as bound
  std::uint16_t httpsPort = 0;
  std::uint16_t authPort = 0;   // the authorization page's, as bound

  // "http://app.localhost:8080", or "https://app.example.com" when HTTPS is served.
  std::string of(std::string_view subdomain) const {
    const std::uint16_t port = https ? httpsPort : httpPort;
    std::string url = (https ? "https://" : "http://") + std::string(subdomain) + "." + domain;
    if (port != (https ? 443 : 80)) url += ":" + std::to_string(port);
    return url;
  }
};

}  // namespace quillmoor::gateway
