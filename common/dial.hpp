#pragma once
// Opening a TCP connection from an address text "host:port", as every connection
// of the tunnel does: both address families raced, with an optional time limit.
#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/net.hpp"

namespace quillmoor {

struct HostPort {
  std::string host;   // without brackets
  std::string port;
  std::string error;  // "missing port in address" and the like; empty when split
};

// Splits at the last colon; a host holding a colon must stand in square brackets.
HostPort splitHostPort(std::string_view address);

struct Dialed {
  tcp::socket socket;
  std::string error;  // empty when connected, else e.g. "dial tcp 127.0.0.1:3000: connect: connection refused"
};

// Without a limit the attempt ends only when the operating system gives up.
asio::awaitable<Dialed> dialTcp(std::string address,
                                std::optional<std::chrono::milliseconds> limit = std::nullopt);

struct LookedUp {
  std::vector<tcp::endpoint> endpoints;  // in the resolver's order; empty when it failed
  std::string error;                     // e.g. "dial tcp: lookup redis.internal: i/o timeout"
};

// The addresses of `host` (an address literal is its own), given up on at `deadline`: the
// resolver's thread cannot be interrupted, so it is left to finish on its own.
asio::awaitable<LookedUp> lookUpHost(std::string host, unsigned short port,
                                     std::chrono::steady_clock::time_point deadline);

// Lookups with a deadline that the resolver has not answered yet, given up on or not. The
// io_context waits for them as it goes, so a process that must end at once ends without it.
std::size_t lookupsUnanswered();

// The race itself, over addresses already resolved, in the resolver's order.
asio::awaitable<Dialed> dialEndpoints(std::vector<tcp::endpoint> endpoints,
                                      std::optional<std::chrono::steady_clock::time_point> deadline);

// Where this thread met a shortage of descriptors (EMFILE or ENFILE; other errors are
// ignored): a name lookup that fails meanwhile is reported as that shortage, not as a name
// that does not exist. Dials note their own; other code that opens descriptors may too.
void noteDescriptorShortage(const asio::error_code& ec);

}  // namespace quillmoor
