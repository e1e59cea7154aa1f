/*
 * Turns process signals into gateway actions, each awaited by a detached coroutine on the
 * io_context: SIGTERM or SIGINT stops the loop, and SIGHUP reloads TLS or, without TLS, is only
 * logged.
 */
#include "gateway/signals.hpp"

#include <csignal>
#include <string>

#include <asio/signal_set.hpp>

#include "common/output.hpp"
#include "gateway/gateway.hpp"

namespace quillmoor::gateway {
namespace {

asio::awaitable<void> stopOnTerminate(asio::io_context& io, Gateway& gateway) {
  asio::signal_set terminate(io, SIGTERM, SIGINT);
  auto [ec, signal] = co_await terminate.async_wait(nothrow);
  if (ec) co_return;
  const std::size_t tunnels = gateway.tunnels->size();
  logLine(std::string("Stopping on ") + (signal == SIGINT ? "SIGINT" : "SIGTERM") + ": closing " +
          std::to_string(tunnels) + (tunnels == 1 ? " tunnel" : " tunnels") + " and every stream");
  // Makes run() return as soon as possible, without waiting for open tunnels or streams to finish.
  io.stop();
}

asio::awaitable<void> nothingToReload(asio::io_context& io) {
  asio::signal_set hangup(io, SIGHUP);
  // Keeps listening after each SIGHUP. Having the signal in a set also replaces its default
  // action, which would end the process.
  for (;;) {
    auto [ec, signal] = co_await hangup.async_wait(nothrow);
    if (ec) co_return;
    logLine("SIGHUP: no TLS certificate to reload (the gateway serves no HTTPS)");
  }
}

}  // namespace

void handleSignals(asio::io_context& io, Gateway& gateway) {
  asio::co_spawn(io, stopOnTerminate(io, gateway), asio::detached);
  if (gateway.tls)
    reloadOnHangup(io, *gateway.tls, [](std::string_view line) { logLine(line); });
  else
    asio::co_spawn(io, nothingToReload(io), asio::detached);
}

}  // namespace quillmoor::gateway
