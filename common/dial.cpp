#include "common/dial.hpp"

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include <algorithm>
#include <array>
#include <atomic>
#include <memory>
#include <vector>

#include <asio/experimental/awaitable_operators.hpp>

namespace quillmoor {
namespace {

using Clock = std::chrono::steady_clock;
using namespace asio::experimental::awaitable_operators;

constexpr auto fallbackDelay = std::chrono::milliseconds(300);
constexpr auto minimumPerAddress = std::chrono::seconds(2);

std::string addressError(std::string_view address, std::string_view why) {
  return "dial tcp: address " + std::string(address) + ": " + std::string(why);
}

// A decimal number from 0 to 65535, or a service name known to the system.
std::optional<unsigned short> lookUpPort(const std::string& port, std::string& error) {
  if (port.empty()) return 0;
  if (std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    unsigned long value = 0;
    for (char c : port) {
      value = value * 10 + static_cast<unsigned long>(c - '0');
      if (value > 65535) {
        error = "dial tcp: address " + port + ": invalid port";
        return std::nullopt;
      }
    }
    return static_cast<unsigned short>(value);
  }
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE;
  addrinfo* found = nullptr;
  if (::getaddrinfo(nullptr, port.c_str(), &hints, &found) != 0 || found == nullptr) {
    error = "dial tcp: lookup tcp/" + port + ": unknown port";
    return std::nullopt;
  }
  unsigned short number = 0;
  if (found->ai_family == AF_INET)
    number = ntohs(reinterpret_cast<sockaddr_in*>(found->ai_addr)->sin_port);
  else if (found->ai_family == AF_INET6)
    number = ntohs(reinterpret_cast<sockaddr_in6*>(found->ai_addr)->sin6_port);
  ::freeaddrinfo(found);
  return number;
}

bool outOfDescriptors(const asio::error_code& ec) {
  return ec == asio::error::no_descriptors || ec == asio::error_code(ENFILE, asio::system_category());
}

// The last shortage of descriptors met on this thread, and how many so far: a lookup's
// failure reaches us a moment after the resolver met it, and by then streams that ended may
// have given descriptors back, so a look at that moment alone can miss the shortage.
struct Shortages {
  std::uint64_t met = 0;
  asio::error_code last;
};
thread_local Shortages shortages;

// The resolver answers EAI_NONAME, not a system error, when it could not open the hosts
// file for want of a descriptor; a socket opened now tells whether that is the case.
asio::error_code descriptorShortage() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd >= 0) {
    ::close(fd);
    return {};
  }
  const asio::error_code ec(errno, asio::system_category());
  noteDescriptorShortage(ec);
  return outOfDescriptors(ec) ? ec : asio::error_code{};
}

// A resolver without a reachable server answers EAI_AGAIN, not EAI_NONAME, for a name
// that does not exist; to the user both mean the name did not resolve. A shortage met
// since the lookup began (`metBefore` counts those before it) is taken for its cause.
std::string lookupError(const std::string& host, const asio::error_code& ec, std::uint64_t metBefore) {
  std::string why = "no such host";
  if (ec == asio::error::timed_out) why = "i/o timeout";
  else if (outOfDescriptors(ec)) why = errorReason(ec);
  else if (const auto shortage = descriptorShortage()) why = errorReason(shortage);
  else if (shortages.met != metBefore) why = errorReason(shortages.last);
  return "dial tcp: lookup " + host + ": " + why;
}

std::atomic<std::size_t> unanswered{0};

// The resolver's thread cannot be interrupted, so a deadline gives up on the
// lookup through this shared state and leaves the thread to finish on its own.
struct Lookup {
  explicit Lookup(asio::any_io_executor ex) : resolver(ex), wake(ex) {}
  tcp::resolver resolver;
  asio::steady_timer wake;
  bool done = false;
  asio::error_code error;
  std::vector<tcp::endpoint> endpoints;
};

asio::awaitable<std::vector<tcp::endpoint>> resolveHost(const std::string& host, unsigned short port,
                                                        std::optional<Clock::time_point> deadline,
                                                        std::string& error) {
  asio::error_code ec;
  const auto literal = asio::ip::make_address(host, ec);
  if (!ec) co_return std::vector<tcp::endpoint>{tcp::endpoint(literal, port)};

  const std::uint64_t metBefore = shortages.met;
  auto ex = co_await asio::this_coro::executor;
  if (!deadline) {
    // Nothing to give up on: wait for the resolver itself.
    tcp::resolver resolver(ex);
    auto [resolveError, results] =
        co_await resolver.async_resolve(host, std::to_string(port), tcp::resolver::numeric_service, nothrow);
    std::vector<tcp::endpoint> endpoints;
    for (const auto& entry : results) endpoints.push_back(entry.endpoint());
    if (resolveError || endpoints.empty())
      error = lookupError(host, resolveError ? resolveError : asio::error::host_not_found, metBefore);
    co_return endpoints;
  }

  auto lookup = std::make_shared<Lookup>(ex);
  ++unanswered;
  asio::co_spawn(ex, [lookup, host, port]() -> asio::awaitable<void> {
    // An empty host names the local system: the resolver then gives the loopback addresses.
    auto [ec, results] = co_await lookup->resolver.async_resolve(
        host, std::to_string(port), tcp::resolver::numeric_service, nothrow);
    --unanswered;
    lookup->error = ec;
    for (const auto& entry : results) lookup->endpoints.push_back(entry.endpoint());
    lookup->done = true;
    lookup->wake.cancel();
  }, asio::detached);

  lookup->wake.expires_at(*deadline);
  while (!lookup->done) {
    auto [waitError] = co_await lookup->wake.async_wait(nothrow);
    if (!waitError && !lookup->done) {
      error = lookupError(host, asio::error::timed_out, metBefore);
      co_return std::vector<tcp::endpoint>{};
    }
  }
  if (lookup->error || lookup->endpoints.empty()) {
    error = lookupError(host, lookup->error ? lookup->error : asio::error::host_not_found, metBefore);
    co_return std::vector<tcp::endpoint>{};
  }
  co_return std::move(lookup->endpoints);
}

}  // namespace

std::size_t lookupsUnanswered() { return unanswered; }

asio::awaitable<LookedUp> lookUpHost(std::string host, unsigned short port, Clock::time_point deadline) {
  LookedUp lookedUp;
  lookedUp.endpoints = co_await resolveHost(host, port, deadline, lookedUp.error);
  co_return lookedUp;
}

namespace {

// Two families racing: the first family's addresses one after the other, the
// other family's from 300 ms later, or at once when the first has failed.
struct Race {
  explicit Race(asio::any_io_executor ex) : wake(ex), fallbackStart(ex) {}
  asio::steady_timer wake;           // the dialer waits here for the race to end
  asio::steady_timer fallbackStart;  // holds the second family back
  std::optional<Clock::time_point> deadline;
  std::optional<tcp::socket> winner;
  std::array<tcp::socket*, 2> attempt{};  // connects in flight, closed when the other family wins
  std::array<std::string, 2> firstError;
  bool firstFamilyOver = false;
  int familiesLeft = 0;
};

// The step that failed names itself: "socket" when no socket could be had, e.g. for want
// of descriptors, else "connect".
std::string connectError(const tcp::endpoint& endpoint, const asio::error_code& ec,
                         std::string_view step = "connect") {
  if (ec == asio::error::timed_out) return "dial tcp " + endpointText(endpoint) + ": i/o timeout";
  return "dial tcp " + endpointText(endpoint) + ": " + std::string(step) + ": " + errorReason(ec);
}

// A socket for one connect attempt. It is non-blocking from the start, so neither the
// connect nor the copies later have to switch it.
asio::error_code openFor(tcp::socket& socket, const tcp::endpoint& endpoint) {
  asio::error_code ec;
  socket.open(endpoint.protocol(), ec);
  noteDescriptorShortage(ec);
  if (!ec) socket.non_blocking(true, ec);
  if (!ec && endpoint.address().is_v6()) allowBothFamilies(socket);
  return ec;
}

asio::error_code pendingError(tcp::socket& socket) {
  int error = 0;
  socklen_t length = sizeof error;
  if (::getsockopt(socket.native_handle(), SOL_SOCKET, SO_ERROR, &error, &length) != 0) error = errno;
  return asio::error_code(error, asio::system_category());
}

// Connects a socket from openFor. A peer on this host has usually accepted by the time
// connect returns: a zero-time poll sees that, and the connect then costs no reactor
// registration and no trip through the event loop. Otherwise it waits until writable.
asio::awaitable<asio::error_code> connectTo(tcp::socket& socket, const tcp::endpoint& endpoint) {
  const int fd = socket.native_handle();
  if (::connect(fd, endpoint.data(), static_cast<socklen_t>(endpoint.size())) == 0) co_return asio::error_code{};
  if (errno != EINPROGRESS && errno != EINTR) co_return asio::error_code(errno, asio::system_category());
  pollfd ready{fd, POLLOUT, 0};
  if (::poll(&ready, 1, 0) == 1) co_return pendingError(socket);
  auto [ec] = co_await socket.async_wait(tcp::socket::wait_write, nothrow);
  if (ec) co_return ec;
  co_return pendingError(socket);
}

asio::awaitable<void> dialFamily(std::shared_ptr<Race> race, int family,
                                 std::vector<tcp::endpoint> endpoints) {
  auto ex = co_await asio::this_coro::executor;
  if (family == 1 && !race->firstFamilyOver) co_await race->fallbackStart.async_wait(nothrow);
  for (std::size_t i = 0; i < endpoints.size() && !race->winner; ++i) {
    const auto& endpoint = endpoints[i];
    asio::error_code ec;
    std::optional<Clock::duration> timeout;
    if (race->deadline) {
      const auto left = *race->deadline - Clock::now();
      const auto share = left / static_cast<long>(endpoints.size() - i);
      timeout = share >= minimumPerAddress ? share : std::min<Clock::duration>(left, minimumPerAddress);
      if (*timeout <= Clock::duration::zero()) ec = asio::error::timed_out;
    }

    tcp::socket socket(ex);
    std::string_view step = "connect";
    if (!ec && (ec = openFor(socket, endpoint))) step = "socket";
    if (!ec) {
      race->attempt[family] = &socket;
      if (timeout) {
        asio::steady_timer limit(ex, *timeout);
        auto result = co_await (connectTo(socket, endpoint) || limit.async_wait(nothrow));
        ec = result.index() == 0 ? std::get<0>(result) : asio::error::timed_out;
      } else {
        ec = co_await connectTo(socket, endpoint);
      }
      race->attempt[family] = nullptr;
    }
    if (race->winner) break;  // the other family won while this connect was in flight
    if (!ec) {
      setConnectionOptions(socket);
      race->winner.emplace(std::move(socket));
      if (race->attempt[1 - family]) closeConnection(*race->attempt[1 - family]);
      race->fallbackStart.cancel();
      break;
    }
    if (race->firstError[family].empty()) race->firstError[family] = connectError(endpoint, ec, step);
  }
  if (family == 0) {
    race->firstFamilyOver = true;
    race->fallbackStart.cancel();
  }
  --race->familiesLeft;
  race->wake.cancel();
}

}  // namespace

HostPort splitHostPort(std::string_view address) {
  HostPort split;
  const auto colon = address.rfind(':');
  if (colon == std::string_view::npos) {
    split.error = "missing port in address";
    return split;
  }
  std::string_view host;
  std::size_t noOpen = 0, noClose = 0;  // where a stray '[' or ']' may no longer stand
  if (address.front() == '[') {
    // The first ']' must stand right before the last colon; look in the whole text,
    // as "[::1]" has its last colon inside the brackets.
    const auto close = address.find(']');
    if (close == std::string_view::npos) {
      split.error = "missing ']' in address";
      return split;
    }
    if (close + 1 != colon) {
      split.error = close + 1 < address.size() && address[close + 1] == ':' ? "too many colons in address"
                                                                           : "missing port in address";
      return split;
    }
    host = address.substr(1, close - 1);
    noOpen = 1;
    noClose = close + 1;
  } else {
    host = address.substr(0, colon);
    if (host.find(':') != std::string_view::npos) {
      split.error = "too many colons in address";
      return split;
    }
  }
  if (address.find('[', noOpen) != std::string_view::npos) {
    split.error = "unexpected '[' in address";
    return split;
  }
  if (address.find(']', noClose) != std::string_view::npos) {
    split.error = "unexpected ']' in address";
    return split;
  }
  split.host = std::string(host);
  split.port = std::string(address.substr(colon + 1));
  return split;
}

asio::awaitable<Dialed> dialTcp(std::string address, std::optional<std::chrono::milliseconds> limit) {
  auto ex = co_await asio::this_coro::executor;
  std::optional<Clock::time_point> deadline;
  if (limit) deadline = Clock::now() + *limit;

  const HostPort split = splitHostPort(address);
  if (!split.error.empty()) co_return Dialed{tcp::socket(ex), addressError(address, split.error)};
  std::string error;
  const auto port = lookUpPort(split.port, error);
  if (!port) co_return Dialed{tcp::socket(ex), error};
  auto endpoints = co_await resolveHost(split.host, *port, deadline, error);
  if (endpoints.empty()) co_return Dialed{tcp::socket(ex), error};

  co_return co_await dialEndpoints(std::move(endpoints), deadline);
}

asio::awaitable<Dialed> dialEndpoints(std::vector<tcp::endpoint> endpoints,
                                      std::optional<Clock::time_point> deadline) {
  auto ex = co_await asio::this_coro::executor;
  std::array<std::vector<tcp::endpoint>, 2> families;
  const auto firstProtocol = endpoints.front().protocol();
  for (const auto& endpoint : endpoints)
    families[endpoint.protocol() == firstProtocol ? 0 : 1].push_back(endpoint);

  if (families[1].empty() && !deadline) {
    // One family and no time limit: nothing to race, so the addresses are tried in turn here.
    std::string firstError;
    for (const auto& endpoint : families[0]) {
      tcp::socket socket(ex);
      if (const auto ec = openFor(socket, endpoint)) {
        if (firstError.empty()) firstError = connectError(endpoint, ec, "socket");
        continue;
      }
      const auto ec = co_await connectTo(socket, endpoint);
      if (!ec) {
        setConnectionOptions(socket);
        co_return Dialed{std::move(socket), {}};
      }
      if (firstError.empty()) firstError = connectError(endpoint, ec);
    }
    co_return Dialed{tcp::socket(ex), firstError};
  }

  auto race = std::make_shared<Race>(ex);
  race->deadline = deadline;
  race->wake.expires_at(Clock::time_point::max());
  race->fallbackStart.expires_after(fallbackDelay);
  for (int family = 0; family < 2; ++family) {
    if (families[family].empty()) continue;
    ++race->familiesLeft;
    asio::co_spawn(ex, dialFamily(race, family, std::move(families[family])), asio::detached);
  }
  while (!race->winner && race->familiesLeft > 0) co_await race->wake.async_wait(nothrow);

  if (race->winner) co_return Dialed{std::move(*race->winner), {}};
  co_return Dialed{tcp::socket(ex), race->firstError[0].empty() ? race->firstError[1] : race->firstError[0]};
}

void noteDescriptorShortage(const asio::error_code& ec) {
  if (!outOfDescriptors(ec)) return;
  ++shortages.met;
  shortages.last = ec;
}

}  // namespace quillmoor
