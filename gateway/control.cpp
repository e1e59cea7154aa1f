#include "gateway/control.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <memory>

#include "common/line_reader.hpp"
#include "common/output.hpp"
#include "common/protocol.hpp"
#include "common/text.hpp"
#include "gateway/gateway.hpp"
#include "gateway/http_head.hpp"
#include "gateway/http_io.hpp"

namespace quillmoor::gateway {
namespace {

constexpr std::size_t maxGreeting = 8192;
constexpr auto authorizationTimeLimit = std::chrono::minutes(10);

// The client sends nothing after its REGISTER line, so reading here only notices the end.
asio::awaitable<void> watchControlEnd(std::shared_ptr<Tunnel> tunnel) {
  std::array<char, 512> ignored;
  for (;;) {
    auto [ec, n] = co_await tunnel->control.async_read_some(asio::buffer(ignored), nothrow);
    if (ec) break;
  }
  tunnel->ended = true;
  tunnel->wakeUp();
}

void logRefusal(std::string_view client, std::string_view reason) {
  logLine("Refused registration from " + std::string(client) + ": " + std::string(reason));
}

asio::awaitable<void> refuseAndClose(tcp::socket& socket, std::string_view client, std::string_view reason) {
  logRefusal(client, reason);
  co_await writeAll(socket, protocol::formatError(reason));
  closeConnection(socket);
}

// Hands the data connection to the public request that waits for it.
void pairDataConnection(tcp::socket socket, LineReader& reader, const std::string& streamId,
                        Gateway& gateway, const std::string& client) {
  const auto stream = gateway.tunnels.claimStream(streamId);
  if (!stream) {
    logLine("Closed data connection from " + client + ": unknown stream id");
    closeConnection(socket);
    return;
  }
  stream->early = reader.takeBuffered();
  stream->data = std::move(socket);
  stream->state = WaitingStream::State::paired;
  stream->wake.cancel();
}

// A tunnel's whole life on its control connection: admit, register, announce streams, end.
asio::awaitable<void> serveTunnel(std::shared_ptr<Tunnel> tunnel, protocol::RegisterRequest request, Gateway& gateway) {
  // 1. An authtoken, when given, must be one of ours; it admits the tunnel without the browser.
  const bool hasToken = request.token.has_value();
  if (hasToken && !gateway.tokens.accepts(*request.token)) {
    co_await refuseAndClose(tunnel->control, tunnel->client, "authtoken not accepted");
    co_return;
  }

  // 2. The subdomain. From here on the table holds the tunnel, and every way out releases it.
  if (const std::string refusal = gateway.tunnels.reserve(tunnel, request.subdomain); !refusal.empty()) {
    co_await refuseAndClose(tunnel->control, tunnel->client, refusal);
    co_return;
  }
  asio::co_spawn(tunnel->control.get_executor(), watchControlEnd(tunnel), asio::detached);

  // 3. Without a token, --require-auth waits for a decision on the authorization page.
  std::string refusal;
  if (!hasToken && gateway.options.requireAuth) {
    gateway.tunnels.openSession(tunnel);
    logLine("Tunnel " + tunnel->subdomain + " waits for authorization in the browser (client " +
            tunnel->client + ")");
    if (co_await writeAll(tunnel->control, protocol::formatPendingAuth(tunnel->sessionId))) tunnel->ended = true;
    tunnel->wake.expires_after(authorizationTimeLimit);
    while (tunnel->authorization == Tunnel::Authorization::pending && !tunnel->ended) {
      auto [ec] = co_await tunnel->wake.async_wait(nothrow);
      if (!ec) break;  // the time is up; a wake-up comes as a cancel
    }
    gateway.tunnels.closeSession(*tunnel);
    tunnel->wake.expires_at(asio::steady_timer::time_point::max());
    if (tunnel->authorization == Tunnel::Authorization::denied)
      refusal = "authorization was denied in the browser";
    else if (tunnel->authorization == Tunnel::Authorization::pending && !tunnel->ended)
      refusal = "authorization timed out";
    else if (tunnel->ended)
      logLine("Tunnel gone while waiting for authorization: " + tunnel->subdomain + " (client " + tunnel->client + ")");
  }

  if (!refusal.empty()) {
    logRefusal(tunnel->client, refusal);
    co_await writeAll(tunnel->control, protocol::formatError(refusal));
  } else if (!tunnel->ended) {
    // 4. Registered: public requests are routed here from now on.
    gateway.tunnels.goLive(*tunnel);
    if (co_await writeAll(tunnel->control, protocol::formatSuccess(tunnel->subdomain))) tunnel->ended = true;
    logLine("Tunnel registered: " + tunnel->subdomain + " -> " + gateway.publicUrl(tunnel->subdomain) +
            " (client " + tunnel->client + ")");

    // 5. Announce every stream until the control connection ends.
    while (!tunnel->ended) {
      while (!tunnel->notices.empty() && !tunnel->ended) {
        const std::string notice = std::move(tunnel->notices.front());
        tunnel->notices.pop_front();
        if (co_await writeAll(tunnel->control, notice)) tunnel->ended = true;
      }
      if (tunnel->ended) break;
      co_await tunnel->wake.async_wait(nothrow);
    }
    logLine("Tunnel gone: " + tunnel->subdomain + " (client " + tunnel->client + ", " +
            std::to_string(tunnel->streamsOpened) + " streams)");
  }

  // 6. The name is free again and waiting public requests get 502.
  gateway.tunnels.release(*tunnel);
  closeConnection(tunnel->control);
}

// Counts a control-port connection until it has sent its first line, or ended.
class Unidentified {
 public:
  explicit Unidentified(Gateway& gateway) : gateway_(gateway) { ++gateway_.unidentified; }
  ~Unidentified() { done(); }
  Unidentified(const Unidentified&) = delete;
  Unidentified& operator=(const Unidentified&) = delete;
  void done() {
    if (counted_) --gateway_.unidentified;
    counted_ = false;
    if (gateway_.unidentified < gateway_.options.maxUnidentified) gateway_.unidentifiedFullLogged = false;
  }

 private:
  Gateway& gateway_;
  bool counted_ = true;
};

}  // namespace

asio::awaitable<void> handleControlPortConnection(tcp::socket socket, Gateway& gateway) {
  const std::string client = peerText(socket);
  // Each silent connection holds a descriptor for the greeting time; a crowd of them
  // must not starve the tunnels of descriptors.
  if (gateway.unidentified >= gateway.options.maxUnidentified) {
    if (!gateway.unidentifiedFullLogged)
      logLine("Closing new connections on the control port: " + std::to_string(gateway.unidentified) +
              " have not sent their first line yet (the limit)");
    gateway.unidentifiedFullLogged = true;
    closeConnection(socket);
    co_return;
  }
  Unidentified unidentified(gateway);
  setConnectionOptions(socket);

  LineReader reader(socket);
  LineRead greeting;
  {
    Deadline deadline(socket, gateway.options.greetingTimeout);
    greeting = co_await reader.readLine(maxGreeting);
    if (deadline.expired()) greeting.error = "no first line within " + durationText(gateway.options.greetingTimeout);
  }
  unidentified.done();
  if (!greeting.error.empty()) {
    // A bare connect and close is someone checking that the gateway listens.
    if (greeting.error != "EOF")
      logLine("Closed connection from " + client + " on the control port: " + greeting.error);
    closeConnection(socket);
    co_return;
  }

  if (const auto streamId = protocol::parseData(greeting.line)) {
    // A greeting without an id is a data connection too, for no stream: it gets no reply.
    pairDataConnection(std::move(socket), reader, std::string(*streamId), gateway, client);
  } else if (auto request = protocol::parseRegister(greeting.line)) {
    co_await serveTunnel(std::make_shared<Tunnel>(std::move(socket), client), std::move(*request), gateway);
  } else {
    co_await refuseAndClose(socket, client, "expected a REGISTER or DATA line");
  }
}

}  // namespace quillmoor::gateway
