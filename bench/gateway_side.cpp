// The gateway side: plays the tunnel gateway for the client (control connection, OPEN notices,
// DATA greetings), or connects straight to HAProxy or the local server for the baselines.
#include <charconv>
#include <memory>
#include <unordered_map>

#include <asio/co_spawn.hpp>
#include <asio/connect.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/read_until.hpp>
#include <asio/write.hpp>

#include "bench/harness.hpp"

namespace bench {

// A stream announced with OPEN, waiting for its DATA greeting.
struct Pending {
  explicit Pending(asio::any_io_executor ex) : arrived(ex, Clock::time_point::max()) {}
  asio::steady_timer arrived;
  std::optional<tcp::socket> socket;
  std::string leftover;
};

class TunnelSide {
 public:
  TunnelSide(tcp::acceptor& listener, tcp::socket control) : listener_(listener), control_(std::move(control)) {}

  tcp::acceptor& listener_;
  tcp::socket control_;
  std::unordered_map<std::uint64_t, Pending*> pending_;
  std::uint64_t nextId_ = 1;
  bool closed_ = false;
  bool clientGone_ = false;  // the control connection ended: no greeting will come any more

  // Wakes every stream still waiting for its greeting.
  void endPending() {
    for (auto& [id, pending] : pending_) pending->arrived.cancel();
  }
};

namespace {

asio::awaitable<void> pairDataConnection(TunnelSide* tunnel, tcp::socket socket) {
  std::string buffer;
  auto [ec, n] = co_await asio::async_read_until(socket, asio::dynamic_buffer(buffer, 4096), '\n', nothrow);
  if (ec || !buffer.starts_with("DATA ")) co_return;
  std::uint64_t id = 0;
  std::from_chars(buffer.data() + 5, buffer.data() + n, id);
  const auto found = tunnel->pending_.find(id);
  if (found == tunnel->pending_.end()) co_return;
  Pending* pending = found->second;
  tunnel->pending_.erase(found);
  pending->leftover = buffer.substr(n);
  pending->socket.emplace(std::move(socket));
  pending->arrived.cancel();
}

asio::awaitable<void> acceptDataConnections(TunnelSide* tunnel) {
  for (;;) {
    auto [ec, socket] = co_await tunnel->listener_.async_accept(nothrow);
    if (tunnel->closed_) co_return;
    if (ec) {
      if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) co_return;
      continue;  // out of descriptors and the like: the stream's own wait reports it
    }
    socket.set_option(tcp::no_delay(true));
    asio::co_spawn(tunnel->listener_.get_executor(), pairDataConnection(tunnel, std::move(socket)), asio::detached);
  }
}

// The client never writes after registering, so any read completion means it has gone.
asio::awaitable<void> watchControl(TunnelSide* tunnel) {
  char byte;
  for (;;) {
    auto [ec, n] = co_await tunnel->control_.async_read_some(asio::buffer(&byte, 1), nothrow);
    if (ec) break;
  }
  tunnel->clientGone_ = true;
  tunnel->endPending();
}

}  // namespace

asio::awaitable<TunnelSide*> acceptTunnel(tcp::acceptor& listener, std::chrono::seconds limit) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer deadline(listener.get_executor(), limit);
  auto accepted = co_await (listener.async_accept(nothrow) || deadline.async_wait(nothrow));
  if (accepted.index() != 0) co_return nullptr;
  auto [ec, control] = std::get<0>(std::move(accepted));
  if (ec) co_return nullptr;
  control.set_option(tcp::no_delay(true));

  std::string line;
  deadline.expires_after(limit);
  auto registered =
      co_await (asio::async_read_until(control, asio::dynamic_buffer(line, 4096), '\n', nothrow) ||
                deadline.async_wait(nothrow));
  if (registered.index() != 0 || std::get<0>(std::get<0>(registered)) || !line.starts_with("REGISTER ")) {
    co_return nullptr;
  }
  auto [writeError, written] = co_await asio::async_write(control, asio::buffer(std::string_view("SUCCESS bench\n")), nothrow);
  if (writeError) co_return nullptr;

  auto* tunnel = new TunnelSide(listener, std::move(control));
  asio::co_spawn(listener.get_executor(), acceptDataConnections(tunnel), asio::detached);
  asio::co_spawn(listener.get_executor(), watchControl(tunnel), asio::detached);
  co_return tunnel;
}

void closeTunnel(TunnelSide* tunnel) {
  if (!tunnel) return;
  tunnel->closed_ = true;
  tunnel->endPending();
  asio::error_code ignored;
  tunnel->listener_.close(ignored);
  tunnel->control_.close(ignored);
  // Its accept and watch coroutines may still look at it after this; one small object per run, never freed.
}

asio::awaitable<std::optional<Opened>> Opener::open() {
  auto ex = co_await asio::this_coro::executor;
  const auto start = Clock::now();
  if (kind_ != RelayKind::client) {
    tcp::socket socket(ex);
    auto [ec] = co_await socket.async_connect(tcp::endpoint(asio::ip::address_v4::loopback(), port_), nothrow);
    if (ec) co_return std::nullopt;
    socket.set_option(tcp::no_delay(true));
    co_return Opened{std::move(socket), {}, start};
  }

  if (tunnel_->clientGone_ || tunnel_->closed_) co_return std::nullopt;
  Pending pending(ex);
  const std::uint64_t id = tunnel_->nextId_++;
  tunnel_->pending_[id] = &pending;
  // One short line per write, from one thread: lines never interleave, and the control
  // connection's send buffer never fills because the client reads it at once.
  const std::string notice = "OPEN " + std::to_string(id) + "\n";
  asio::error_code ec;
  asio::write(tunnel_->control_, asio::buffer(notice), ec);
  if (ec) {
    tunnel_->pending_.erase(id);
    co_return std::nullopt;
  }
  // A stream whose greeting never comes (the client failed it) gives up after a while.
  pending.arrived.expires_after(std::chrono::seconds(30));
  if (!pending.socket) co_await pending.arrived.async_wait(nothrow);
  if (!pending.socket) {
    tunnel_->pending_.erase(id);
    co_return std::nullopt;
  }
  co_return Opened{std::move(*pending.socket), std::move(pending.leftover), start};
}

}  // namespace bench
