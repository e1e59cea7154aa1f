#include "gateway/gateway.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <exception>
#include <initializer_list>
#include <utility>

#include "common/output.hpp"
#include "gateway/auth_page.hpp"
#include "gateway/control.hpp"
#include "gateway/public_http.hpp"

namespace quillmoor::gateway {
namespace {

using Handler = asio::awaitable<void> (*)(Arrival, Gateway&);

void reportFailure(std::exception_ptr failure) {
  if (!failure) return;
  // One connection's failure must not end the gateway for every other tunnel.
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& error) {
    logLine(std::string("internal error in a connection: ") + error.what());
  } catch (...) {
    logLine("internal error in a connection");
  }
}

asio::awaitable<void> acceptLoop(tcp::acceptor acceptor, Gateway& gateway, Handler handle) {
  auto ex = acceptor.get_executor();
  asio::steady_timer pause(ex);
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(nothrow);
    if (ec == asio::error::operation_aborted) co_return;
    if (ec) {
      // Out of descriptors, most likely: wait for some to be freed instead of spinning.
      logLine("Accepting a connection failed: " + errorReason(ec));
      pause.expires_after(std::chrono::milliseconds(100));
      co_await pause.async_wait(nothrow);
      continue;
    }
    asio::co_spawn(ex, handle(arrivalOf(std::move(socket)), gateway), reportFailure);
  }
}

std::string openListener(tcp::acceptor& acceptor, const asio::ip::address& address, std::uint16_t port,
                         std::string_view what) {
  const tcp::endpoint endpoint(address, port);
  asio::error_code ec;
  auto fail = [&] {
    return "cannot listen for " + std::string(what) + " on " + endpointText(endpoint) + ": " + errorReason(ec);
  };
  acceptor.open(endpoint.protocol(), ec);
  if (ec) return fail();
  // Lets a restarted gateway listen again while old connections linger in TIME_WAIT.
  acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (address.is_v6() && address.is_unspecified()) acceptor.set_option(asio::ip::v6_only(false), ec);
  acceptor.bind(endpoint, ec);
  if (ec) return fail();
  acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return fail();
  return {};
}

// "control=8081\nhttp=8080\nauth=3000\n": one line per listener as bound, so a listener
// added later is one more line that older readers skip.
std::string portsFileText(std::initializer_list<std::pair<std::string_view, const tcp::acceptor&>> listeners) {
  std::string text;
  for (const auto& [name, acceptor] : listeners)
    text += std::string(name) + "=" + std::to_string(acceptor.local_endpoint().port()) + "\n";
  return text;
}

std::string systemErrorReason(int error) {
  return errorReason(asio::error_code(error, asio::error::get_system_category()));
}

// Written beside its final path and renamed over it, so a reader finds no file or a whole one.
std::string writePortsFile(const std::string& path, std::string_view text) {
  const std::string temporary = path + "." + std::to_string(::getpid()) + ".tmp";
  auto fail = [&](int error) {
    ::unlink(temporary.c_str());
    return "cannot write ports file " + path + ": " + systemErrorReason(error);
  };
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return "cannot write ports file " + path + ": " + systemErrorReason(errno);
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int error = errno;
      ::close(fd);
      return fail(error);
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  if (::close(fd) != 0) return fail(errno);
  if (::rename(temporary.c_str(), path.c_str()) != 0) return fail(errno);
  return {};
}

}  // namespace

Arrival arrivalOf(tcp::socket socket) {
  asio::error_code ec;
  const auto peer = socket.remote_endpoint(ec);
  if (ec) return {std::move(socket), "unknown", "unknown"};
  return {std::move(socket), endpointText(peer), peer.address().to_string()};
}

std::string Gateway::publicUrl(std::string_view subdomain) const {
  std::string url = "http://" + std::string(subdomain) + "." + options.domain;
  if (httpPort != 80) url += ":" + std::to_string(httpPort);
  return url;
}

std::string startGateway(asio::io_context& io, Gateway& gateway) {
  const auto address = asio::ip::make_address(gateway.options.listenAddress);
  tcp::acceptor control(io), http(io), auth(io);
  if (auto error = openListener(control, address, gateway.options.controlPort, "control connections"); !error.empty())
    return error;
  if (auto error = openListener(http, address, gateway.options.httpPort, "public HTTP"); !error.empty())
    return error;
  if (auto error = openListener(auth, address, gateway.options.authPort, "the authorization page"); !error.empty())
    return error;

  gateway.httpPort = http.local_endpoint().port();
  logLine("Control connections on " + endpointText(control.local_endpoint()));
  logLine("Public HTTP on " + endpointText(http.local_endpoint()) + " for " + gateway.publicUrl("<subdomain>") + "/");
  // A client using a gateway on this machine shows its public URL on port 8080, whatever ours is.
  if (const std::string url = gateway.publicUrl("<subdomain>"); url != "http://<subdomain>.localhost:8080")
    logLine("Clients on this machine show http://<subdomain>.localhost:8080 on their screen; the URL that works is " +
            url + "/ (each tunnel's is logged when it registers)");
  logLine("Authorization page on " + endpointText(auth.local_endpoint()));
  std::string admission = std::to_string(gateway.tokens.size()) + " authtoken(s) accepted; clients without one ";
  admission += gateway.options.requireAuth        ? "wait for a token holder's authorization in the browser"
               : gateway.options.tokensFile.empty() ? "are admitted"
                                                    : "are refused";
  logLine(admission);
  if (!gateway.options.portsFile.empty()) {
    const std::string ports = portsFileText({{"control", control}, {"http", http}, {"auth", auth}});
    if (auto error = writePortsFile(gateway.options.portsFile, ports); !error.empty()) return error;
  }

  asio::co_spawn(io, acceptLoop(std::move(control), gateway, handleControlPortConnection), reportFailure);
  asio::co_spawn(io, acceptLoop(std::move(http), gateway, handlePublicConnection), reportFailure);
  asio::co_spawn(io, acceptLoop(std::move(auth), gateway, handleAuthPageConnection), reportFailure);
  return {};
}

}  // namespace quillmoor::gateway
