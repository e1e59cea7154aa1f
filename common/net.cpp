#include "common/net.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <cctype>
#include <cerrno>
#include <cstdint>
#include <functional>

namespace quillmoor {
namespace {

template <typename Socket>
void setIntOption(Socket& socket, int level, int name, int value) {
  ::setsockopt(socket.native_handle(), level, name, &value, sizeof value);
}

template <typename Socket>
void setOptions(Socket& socket) {
  asio::error_code ignored;
  socket.set_option(tcp::no_delay(true), ignored);
  socket.set_option(asio::socket_base::keep_alive(true), ignored);
#if defined(TCP_KEEPIDLE)
  setIntOption(socket, IPPROTO_TCP, TCP_KEEPIDLE, 15);
#elif defined(TCP_KEEPALIVE)
  setIntOption(socket, IPPROTO_TCP, TCP_KEEPALIVE, 15);
#endif
#if defined(TCP_KEEPINTVL)
  setIntOption(socket, IPPROTO_TCP, TCP_KEEPINTVL, 15);
#endif
#if defined(TCP_KEEPCNT)
  setIntOption(socket, IPPROTO_TCP, TCP_KEEPCNT, 9);
#endif
}

}  // namespace

void setConnectionOptions(tcp::socket& socket) { setOptions(socket); }

void setListenerConnectionOptions(tcp::acceptor& acceptor) {
#ifdef __linux__
  setOptions(acceptor);
#else
  (void)acceptor;
#endif
}

void prepareAccepted(tcp::socket& socket) {
#ifndef __linux__
  setOptions(socket);
#endif
  asio::error_code ignored;
  socket.non_blocking(true, ignored);
}

void allowBothFamilies(tcp::socket& socket) {
  asio::error_code ignored;
  socket.set_option(asio::ip::v6_only(false), ignored);
}

std::string endpointText(const tcp::endpoint& endpoint) {
  const auto address = endpoint.address();
  const auto port = std::to_string(endpoint.port());
  if (address.is_v6()) return "[" + address.to_string() + "]:" + port;
  return address.to_string() + ":" + port;
}

std::string errorReason(const asio::error_code& ec) {
  std::string reason = ec.message();
  for (char& c : reason) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return reason;
}

std::string connectionText(const tcp::socket& socket) {
  asio::error_code ec;
  const auto own = socket.local_endpoint(ec);
  const auto peer = socket.remote_endpoint(ec);
  return endpointText(own) + "->" + endpointText(peer);
}

std::string readErrorText(const asio::error_code& ec, std::string_view connection) {
  if (ec == asio::error::eof) return "EOF";
  std::string text = "read tcp ";
  text += connection;
  if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor)
    return text + ": use of closed network connection";
  return text + ": read: " + errorReason(ec);
}

asio::awaitable<asio::error_code> writeAll(tcp::socket& socket, asio::const_buffer bytes) {
  auto [ec, n] = co_await asio::async_write(socket, bytes, nothrow);
  co_return ec;
}

std::uint64_t largestAccepted(std::uint64_t accepted, std::uint64_t refused,
                              const std::function<bool(std::uint64_t)>& accepts) {
  while (refused - accepted > 1) {
    const std::uint64_t middle = accepted + (refused - accepted) / 2;
    (accepts(middle) ? accepted : refused) = middle;
  }
  return accepted;
}

void raiseOpenFileLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
  const rlimit wanted{limit.rlim_max, limit.rlim_max};
  if (::setrlimit(RLIMIT_NOFILE, &wanted) == 0) return;
  // macOS refuses a soft limit above its per-process maximum even when the hard limit is
  // unlimited; the largest value it takes is found by halving the range.
  largestAccepted(limit.rlim_cur, limit.rlim_max, [&](std::uint64_t value) {
    const rlimit trial{static_cast<rlim_t>(value), limit.rlim_max};
    return ::setrlimit(RLIMIT_NOFILE, &trial) == 0;
  });
}

namespace {

// The failure the socket holds (asking clears it), or 0.
int takeSocketError(tcp::socket& socket) {
  int error = 0;
  socklen_t length = sizeof error;
  if (::getsockopt(socket.native_handle(), SOL_SOCKET, SO_ERROR, &error, &length) != 0) return errno;
  return error;
}

// One wait for the socket to show a failure; it may also wake without one.
asio::awaitable<asio::error_code> wakeOnFailure(tcp::socket& socket) {
#if defined(__linux__)
  // epoll wakes an error wait on a reset (error, hang-up) but not on an orderly end,
  // which would keep a read wait waking.
  auto [ec] = co_await socket.async_wait(tcp::socket::wait_error, nothrow);
#else
  // kqueue takes an error wait for out-of-band data only; a reset shows as a fresh read
  // event, and the socket's error then tells it from any other.
  auto [ec] = co_await socket.async_wait(tcp::socket::wait_read, nothrow);
#endif
  co_return ec;
}

}  // namespace

asio::awaitable<asio::error_code> waitForFailure(tcp::socket& socket) {
  for (;;) {
    if (!socket.is_open()) co_return asio::error::operation_aborted;
    // A failure that came before the wait began is held here.
    if (const int error = takeSocketError(socket); error != 0) co_return asio::error_code(error, asio::system_category());
    if (auto ec = co_await wakeOnFailure(socket)) co_return ec;
  }
}

asio::awaitable<bool> waitForReset(tcp::socket& socket) {
  // Awaited on its own: g++ 12 mis-compiles a co_await inside a short-circuit condition.
  const asio::error_code ec = co_await wakeOnFailure(socket);
  if (ec || !socket.is_open()) co_return false;
  co_return takeSocketError(socket) != 0;
}

void resetOnClose(tcp::socket& socket, bool reset) {
  // Through the system call: Asio turns a linger it set itself off again when the socket
  // object is destroyed, and a stream's sockets may end that way when the process stops.
  const ::linger option{reset ? 1 : 0, 0};
  ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_LINGER, &option, sizeof option);
}

void cancelAndEndReads(tcp::socket& socket) {
  asio::error_code ignored;
  socket.cancel(ignored);
  socket.shutdown(tcp::socket::shutdown_receive, ignored);
}

void closeConnection(tcp::socket& socket) {
  asio::error_code ignored;
  socket.close(ignored);
}

}  // namespace quillmoor
