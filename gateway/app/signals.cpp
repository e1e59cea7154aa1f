#include "gateway/app/signals.hpp"

#include <csignal>
#include <memory>
#include <string>

#include <asio/signal_set.hpp>

namespace quillmoor::gateway {
namespace {

// The signal sets are made before the task starts, so the signals are caught from the
// moment handleSignals returns, not only once the io_context runs.
asio::awaitable<void> stopOnTerminate(std::shared_ptr<asio::signal_set> terminate,
                                      std::function<void(std::string_view)> stop) {
  auto [ec, signal] = co_await terminate->async_wait(nothrow);
  if (!ec) stop(signal == SIGINT ? "SIGINT" : "SIGTERM");
}

asio::awaitable<void> nothingToReload(std::shared_ptr<asio::signal_set> hangup, Events& events) {
  for (;;) {
    auto [ec, signal] = co_await hangup->async_wait(nothrow);
    if (ec) co_return;
    events.note("SIGHUP: no TLS certificate to reload (the gateway serves no HTTPS)");
  }
}

}  // namespace

void handleSignals(asio::io_context& io, TlsContextHolder* tls, Events& events,
                   std::function<void(std::string_view signal)> stop) {
  asio::co_spawn(io, stopOnTerminate(std::make_shared<asio::signal_set>(io, SIGTERM, SIGINT), std::move(stop)),
                 asio::detached);
  if (tls)
    reloadOnHangup(io, *tls, [&events](std::string_view line) { events.note(std::string(line)); });
  else
    asio::co_spawn(io, nothingToReload(std::make_shared<asio::signal_set>(io, SIGHUP), events), asio::detached);
}

}  // namespace quillmoor::gateway
