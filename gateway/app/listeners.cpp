#include "gateway/app/listeners.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <exception>
#include <initializer_list>
#include <utility>

#include "common/output.hpp"
#include "gateway/auth/auth_page.hpp"
#include "gateway/control/control_port.hpp"
#include "gateway/transport/proxy_header_read.hpp"
#include "gateway/public/http_port.hpp"
#include "gateway/public/https_port.hpp"

namespace quillmoor::gateway {
namespace {

using Handler = asio::awaitable<void> (*)(Arrival, Gateway&);

// What a listener does with each connection it accepts.
struct ListenerRole {
  std::string_view name;  // "the public HTTP port", for the log
  Handler handle;
  // Behind a load balancer every connection starts with a PROXY header, read within this
  // limit before the handler runs; zero: the listener is not behind one.
  std::chrono::milliseconds proxyHeaderLimit{0};
};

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

// The PROXY header names who is connecting; the balancer's own address is the socket's peer.
asio::awaitable<void> arriveThroughBalancer(Arrival arrival, Gateway& gateway, ListenerRole role) {
  const ProxyHeaderRead header = co_await readProxyHeader(arrival.socket, role.proxyHeaderLimit);
  if (header.outcome != ProxyHeaderRead::Outcome::complete) {
    std::string why;
    switch (header.outcome) {
      case ProxyHeaderRead::Outcome::invalid: why = std::string(proxyHeaderErrorText(header.error)); break;
      case ProxyHeaderRead::Outcome::timedOut:
        why = "no PROXY protocol header within " + durationText(role.proxyHeaderLimit);
        break;
      default:
        why = header.ec == asio::error::eof ? "ended before its PROXY protocol header"
                                            : "PROXY protocol header not read: " + errorReason(header.ec);
        break;
    }
    gateway.refusals.log("Closed connection from " + arrival.peer + " on " + std::string(role.name) + ": " + why);
    closeConnection(arrival.socket);
    co_return;
  }
  if (header.source) {
    arrival.peer = endpointText(*header.source);
    arrival.address = header.source->address().to_string();
  }
  co_await role.handle(std::move(arrival), gateway);
}

asio::awaitable<void> acceptLoop(tcp::acceptor acceptor, Gateway& gateway, ListenerRole role) {
  auto ex = acceptor.get_executor();
  asio::steady_timer pause(ex);
  tcp::endpoint peer;  // filled by the accept itself, so no separate call asks for it
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(peer, nothrow);
    if (ec == asio::error::operation_aborted) co_return;
    if (ec) {
      // Out of descriptors, most likely: wait for some to be freed instead of spinning.
      logLine("Accepting a connection failed: " + errorReason(ec));
      pause.expires_after(std::chrono::milliseconds(100));
      co_await pause.async_wait(nothrow);
      continue;
    }
    prepareAccepted(socket);
    if (role.proxyHeaderLimit.count() > 0)
      asio::co_spawn(ex, arriveThroughBalancer(arrivalOf(std::move(socket), peer), gateway, role), reportFailure);
    else
      asio::co_spawn(ex, role.handle(arrivalOf(std::move(socket), peer), gateway), reportFailure);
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
  setListenerConnectionOptions(acceptor);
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

Arrival arrivalOf(tcp::socket socket, const tcp::endpoint& peer) {
  return {std::move(socket), endpointText(peer), peer.address().to_string()};
}

std::string Gateway::publicUrl(std::string_view subdomain) const {
  const bool https = tls != nullptr;
  const std::uint16_t port = https ? visibleHttpsPort() : visibleHttpPort();
  std::string url = (https ? "https://" : "http://") + std::string(subdomain) + "." + options.domain;
  if (port != (https ? 443 : 80)) url += ":" + std::to_string(port);
  return url;
}

std::string startGateway(asio::io_context& io, Gateway& gateway) {
  const GatewayOptions& options = gateway.options;
  const auto address = asio::ip::make_address(options.listenAddress);
  tcp::acceptor control(io), http(io), https(io), auth(io);
  if (auto error = openListener(control, address, options.controlPort, "control connections"); !error.empty())
    return error;
  if (auto error = openListener(http, address, options.httpPort, "public HTTP"); !error.empty()) return error;
  if (gateway.tls) {
    if (auto error = openListener(https, address, options.httpsPort, "public HTTPS"); !error.empty()) return error;
  }
  if (auto error = openListener(auth, address, options.authPort, "the authorization page"); !error.empty())
    return error;

  gateway.httpPort = http.local_endpoint().port();
  if (gateway.tls) gateway.httpsPort = https.local_endpoint().port();
  logLine("Control connections on " + endpointText(control.local_endpoint()));
  if (options.httpRedirect) {
    logLine("Public HTTP on " + endpointText(http.local_endpoint()) + " redirects every request to HTTPS");
  } else {
    std::string url = "http://<subdomain>." + options.domain;
    if (gateway.visibleHttpPort() != 80) url += ":" + std::to_string(gateway.visibleHttpPort());
    logLine("Public HTTP on " + endpointText(http.local_endpoint()) + " for " + url + "/");
  }
  if (gateway.tls)
    logLine("Public HTTPS on " + endpointText(https.local_endpoint()) + " for " + gateway.publicUrl("<subdomain>") +
            "/ with the certificate in " + gateway.tls->files().certificateFile);
  // A client using a gateway on this machine shows its public URL on port 8080, whatever ours is.
  if (const std::string url = gateway.publicUrl("<subdomain>"); url != "http://<subdomain>.localhost:8080")
    logLine("Clients on this machine show http://<subdomain>.localhost:8080 on their screen; the URL that works is " +
            url + "/ (each tunnel's is logged when it registers)");
  logLine("Authorization page on " + endpointText(auth.local_endpoint()));
  std::string admission = std::to_string(gateway.tokens.size()) + " authtoken(s) accepted; clients without one ";
  admission += options.requireAuth        ? "wait for a token holder's authorization in the browser"
               : options.tokensFile.empty() ? "are admitted"
                                                    : "are refused";
  logLine(admission);
  if (options.proxyProtocol)
    logLine("Every connection on the public and control ports must start with a PROXY protocol header");
  if (!options.portsFile.empty()) {
    const std::string ports =
        gateway.tls ? portsFileText({{"control", control}, {"http", http}, {"https", https}, {"auth", auth}})
                    : portsFileText({{"control", control}, {"http", http}, {"auth", auth}});
    if (auto error = writePortsFile(options.portsFile, ports); !error.empty()) return error;
  }

  // The control port waits for a PROXY header as long as for a first line; the public
  // ports as long as for a request head. The authorization page is not behind the balancer.
  using std::chrono::milliseconds;
  const milliseconds controlLimit = options.proxyProtocol ? options.greetingTimeout : milliseconds(0);
  const milliseconds publicLimit = options.proxyProtocol ? options.headTimeout : milliseconds(0);
  const Handler httpHandler = options.httpRedirect ? handleRedirectConnection : handlePublicConnection;
  auto listen = [&](tcp::acceptor& acceptor, ListenerRole role) {
    asio::co_spawn(io, acceptLoop(std::move(acceptor), gateway, role), reportFailure);
  };
  listen(control, {"the control port", handleControlPortConnection, controlLimit});
  listen(http, {"the public HTTP port", httpHandler, publicLimit});
  if (gateway.tls) listen(https, {"the public HTTPS port", handleHttpsConnection, publicLimit});
  listen(auth, {"the authorization port", handleAuthPageConnection, milliseconds(0)});
  return {};
}

}  // namespace quillmoor::gateway
