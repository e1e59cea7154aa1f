#include "gateway/app/signals.hpp"

#include <csignal>
#include <memory>
#include <string>

#include <asio/signal_set.hpp>

#include "common/output.hpp"
#include "gateway/app/listeners.hpp"

namespace quillmoor::gateway {
namespace {

// The signal sets are made before the task starts, so the signals are caught from the
// moment this returns, not only once the io_context runs.
asio::awaitable<void> stopOnTerminate(std::shared_ptr<asio::signal_set> terminate, asio::io_context& io,
                                      Gateway& gateway) {
  auto [ec, signal] = co_await terminate->async_wait(nothrow);
  if (ec) co_return;
  const std::size_t tunnels = gateway.tunnels->size();
  logLine(std::string("Stopping on ") + (signal == SIGINT ? "SIGINT" : "SIGTERM") + ": closing " +
          std::to_string(tunnels) + (tunnels == 1 ? " tunnel" : " tunnels") + " and every stream");
  io.stop();
}

asio::awaitable<void> nothingToReload(std::shared_ptr<asio::signal_set> hangup) {
  for (;;) {
    auto [ec, signal] = co_await hangup->async_wait(nothrow);
    if (ec) co_return;
    logLine("SIGHUP: no TLS certificate to reload (the gateway serves no HTTPS)");
  }
}

}  // namespace

void handleSignals(asio::io_context& io, Gateway& gateway) {
  asio::co_spawn(io, stopOnTerminate(std::make_shared<asio::signal_set>(io, SIGTERM, SIGINT), io, gateway),
                 asio::detached);
  if (gateway.tls)
    reloadOnHangup(io, *gateway.tls, [](std::string_view line) { logLine(line); });
  else
    asio::co_spawn(io, nothingToReload(std::make_shared<asio::signal_set>(io, SIGHUP)), asio::detached);
}

}  // namespace quillmoor::gateway
