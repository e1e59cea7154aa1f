#include "common/net.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <cctype>

namespace quillmoor {
namespace {

void setIntOption(tcp::socket& socket, int level, int name, int value) {
  ::setsockopt(socket.native_handle(), level, name, &value, sizeof value);
}

}  // namespace

void setConnectionOptions(tcp::socket& socket) {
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

void raiseOpenFileLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
  limit.rlim_cur = limit.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &limit);
}

void closeConnection(tcp::socket& socket) {
  asio::error_code ignored;
  socket.close(ignored);
}

}  // namespace quillmoor
