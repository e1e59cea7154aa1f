#pragma once
// The names the authorization page answers for. A page that answered any Host could be
// reached through a name that an attacker's DNS points at 127.0.0.1 (rebinding), or through
// a tunnel of the page's own port, and be posted to by any site's visitors.
#include <cstdint>
#include <string_view>

namespace quillmoor::gateway {

// Whether `host`, a request's Host, names the page: localhost, 127.0.0.1 or [::1] with the
// page's own port (without one only where that is 80, as browsers leave it out), or
// `publicName` (--auth-host; empty for none) with any port or none, since a proxy in front
// listens where it likes. Names compare without regard to case.
bool isPageHost(std::string_view host, std::uint16_t pagePort, std::string_view publicName);

}  // namespace quillmoor::gateway
