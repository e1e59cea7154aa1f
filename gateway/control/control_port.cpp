#include "gateway/control/control_port.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>

#include "common/line_reader.hpp"
#include "common/output.hpp"
#include "common/protocol.hpp"
#include "common/text.hpp"
#include "gateway/app/listeners.hpp"
#include "gateway/http/request_head.hpp"
#include "gateway/http/http_io.hpp"
#include "gateway/admission/token_check.hpp"

namespace quillmoor::gateway {
namespace {

constexpr std::size_t maxGreeting = 8192;

// A tunnel's control connection and what it still has to write. Its task owns it (with
// the helper that watches for the connection's end); the registry reaches it only as the
// tunnel's listener, for as long as the task holds the tunnel's name.
struct ControlSession final : TunnelListener {
  ControlSession(tcp::socket controlConnection, std::string clientAddress, std::size_t noticeLimit)
      : control(std::move(controlConnection)),
        client(std::move(clientAddress)),
        wake(control.get_executor(), asio::steady_timer::time_point::max()),
        maxNotices(noticeLimit) {}

  tcp::socket control;
  std::string client;               // the client's address, for the log and the authorization page
  asio::steady_timer wake;          // the task waits here; a cancel wakes it
  std::deque<std::string> notices;  // OPEN lines not yet written
  std::size_t maxNotices;
  bool ended = false;               // the control connection has ended
  std::uint64_t streamsOpened = 0;

  bool streamOpened(const std::string& streamId) override {
    if (notices.size() >= maxNotices) return false;
    notices.push_back(protocol::formatOpen(streamId));
    ++streamsOpened;
    wake.cancel();
    return true;
  }
  void authorizationDecided() override { wake.cancel(); }
};

// The client sends nothing after its REGISTER line, so reading here only notices the end.
asio::awaitable<void> watchControlEnd(std::shared_ptr<ControlSession> session) {
  std::array<char, 512> ignored;
  for (;;) {
    auto [ec, n] = co_await session->control.async_read_some(asio::buffer(ignored), nothrow);
    if (ec) break;
  }
  session->ended = true;
  session->wake.cancel();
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
  StreamListener* const waiting = gateway.tunnels->claimStream(streamId);
  if (!waiting) {
    logLine("Closed data connection from " + client + ": unknown stream id");
    closeConnection(socket);
    return;
  }
  std::string early = reader.takeBuffered();
  waiting->paired(std::move(socket), std::move(early));
}

// Waits for the browser's decision on the authorization page; the refusal, if any.
asio::awaitable<std::string> awaitAuthorization(ControlSession& session, const std::string& subdomain,
                                                Gateway& gateway) {
  Registry& registry = *gateway.tunnels;
  const Registry::Session authorization = registry.openSession(subdomain);
  logLine("Tunnel " + subdomain + " waits for authorization in the browser (client " + session.client + ")");
  if (co_await writeAll(session.control, protocol::formatPendingAuth(authorization.id))) session.ended = true;
  session.wake.expires_after(gateway.options.authTimeout);
  while (registry.authorization(subdomain) == Registry::Authorization::pending && !session.ended) {
    auto [ec] = co_await session.wake.async_wait(nothrow);
    if (!ec) break;  // the time is up; a wake-up comes as a cancel
  }
  registry.closeSession(subdomain);
  session.wake.expires_at(asio::steady_timer::time_point::max());
  const auto state = registry.authorization(subdomain);
  if (state == Registry::Authorization::denied) co_return "authorization was denied in the browser";
  if (state == Registry::Authorization::pending && !session.ended) co_return "authorization timed out";
  if (session.ended)
    logLine("Tunnel gone while waiting for authorization: " + subdomain + " (client " + session.client + ")");
  co_return std::string{};
}

// A tunnel's whole life on its control connection: admit, register, announce streams, end.
asio::awaitable<void> serveTunnel(std::shared_ptr<ControlSession> session, protocol::RegisterRequest request,
                                  const std::string& address, Gateway& gateway) {
  // 1. Who may register. An address that has just guessed tokens waits a minute; its
  // refusals are not logged one by one (the block was).
  if (tokensBlocked(gateway, address)) {
    co_await writeAll(session->control, protocol::formatError("too many failed authtokens; try again later"));
    closeConnection(session->control);
    co_return;
  }
  // An authtoken, when given, must be one of ours; it admits the tunnel without the browser.
  const bool hasToken = request.token.has_value();
  if (hasToken) {
    const TokenCheck check = checkToken(gateway, *request.token, address, session->client, "registration");
    if (check != TokenCheck::accepted) {
      const bool blocked = check == TokenCheck::blocked;
      co_await writeAll(session->control, protocol::formatError(blocked ? "too many failed authtokens; try again later"
                                                                        : "authtoken not accepted"));
      closeConnection(session->control);
      co_return;
    }
  } else if (!gateway.options.tokensFile.empty() && !gateway.options.requireAuth) {
    // With a tokens file the gateway is not open to all; --require-auth lets a token
    // holder admit a client in the browser instead.
    co_await refuseAndClose(session->control, session->client, "an authtoken is required");
    co_return;
  }
  // A place among this address's tunnels, held while the tunnel is registered or waiting.
  const PeerCounts::Ticket ticket = gateway.tunnelsPerAddress.admit(address);
  if (!ticket) {
    co_await refuseAndClose(session->control, session->client,
                            "the gateway already serves its limit of " +
                                std::to_string(gateway.options.maxTunnelsPerAddress) +
                                " tunnels from your address; try again later");
    co_return;
  }

  // 2. The subdomain. The name is held until `name` goes, on whichever way out; then
  // waiting public requests get 502.
  Registry::Reservation reservation = gateway.tunnels->reserve(request.subdomain, session->client, *session);
  if (!reservation.name) {
    logRefusal(session->client, reservation.logged.empty() ? reservation.refusal : reservation.logged);
    co_await writeAll(session->control, protocol::formatError(reservation.refusal));
    closeConnection(session->control);
    co_return;
  }
  const TunnelName name = std::move(reservation.name);
  const std::string& subdomain = name.subdomain();
  asio::co_spawn(session->control.get_executor(), watchControlEnd(session), asio::detached);

  // 3. Without a token, --require-auth waits for a decision on the authorization page.
  std::string refusal;
  if (!hasToken && gateway.options.requireAuth) refusal = co_await awaitAuthorization(*session, subdomain, gateway);

  if (!refusal.empty()) {
    logRefusal(session->client, refusal);
    co_await writeAll(session->control, protocol::formatError(refusal));
  } else if (!session->ended) {
    // 4. Registered: public requests are routed here from now on.
    gateway.tunnels->goLive(subdomain);
    if (co_await writeAll(session->control, protocol::formatSuccess(subdomain))) session->ended = true;
    logLine("Tunnel registered: " + subdomain + " -> " + gateway.publicUrl(subdomain) + " (client " +
            session->client + ")");

    // 5. Announce every stream until the control connection ends.
    while (!session->ended) {
      while (!session->notices.empty() && !session->ended) {
        const std::string notice = std::move(session->notices.front());
        session->notices.pop_front();
        if (co_await writeAll(session->control, notice)) session->ended = true;
      }
      if (session->ended) break;
      co_await session->wake.async_wait(nothrow);
    }
    logLine("Tunnel gone: " + subdomain + " (client " + session->client + ", " +
            std::to_string(session->streamsOpened) + " streams)");
  }
  closeConnection(session->control);
}

}  // namespace

asio::awaitable<void> handleControlPortConnection(Arrival arrival, Gateway& gateway) {
  tcp::socket socket = std::move(arrival.socket);
  const std::string client = std::move(arrival.peer);
  const std::string address = std::move(arrival.address);
  const auto executor = socket.get_executor();

  // 1. A place among the connections that have not greeted yet. When they are too many the
  // oldest is closed to make room: an honest client greets within milliseconds, so a crowd
  // of silent ones delays nobody who speaks, and keeping a place costs constant reconnecting.
  bool evicted = false;
  Unfinished::Admitted admitted = gateway.greetings.enter(address, [&socket, &evicted] {
    evicted = true;
    closeConnection(socket);
  });
  if (!admitted.place) {
    gateway.greetingRefusals.note(
        executor, "Closing new control-port connections from " + address + ": " +
                      std::to_string(gateway.options.maxUnidentifiedPerAddress) +
                      " of its connections have not sent their first line (the limit per address)");
    closeConnection(socket);
    co_return;
  }
  if (admitted.evicted > 0)
    gateway.greetingEvictions.note(
        executor,
        "Control port full: " + std::to_string(gateway.options.maxUnidentified) +
            " connections have not sent their first line (the limit); closing the oldest to make room",
        admitted.evicted);

  // 2. The first line, within the greeting time.
  LineReader reader(socket);
  LineRead greeting;
  {
    Deadline deadline(socket, gateway.options.greetingTimeout);
    greeting = co_await reader.readLine(maxGreeting);
    if (deadline.expired()) greeting.error = "no first line within " + durationText(gateway.options.greetingTimeout);
  }
  admitted.place.finish();
  if (evicted) co_return;
  if (!greeting.error.empty()) {
    // A bare connect and close is someone checking that the gateway listens.
    if (greeting.error != "EOF")
      gateway.greetingFailures.note(executor,
                                    "Closed connection from " + client + " on the control port: " + greeting.error);
    closeConnection(socket);
    co_return;
  }

  // 3. What the first line makes of the connection.
  if (const auto streamId = protocol::parseData(greeting.line)) {
    // A greeting without an id is a data connection too, for no stream: it gets no reply.
    pairDataConnection(std::move(socket), reader, std::string(*streamId), gateway, client);
  } else if (auto request = protocol::parseRegister(greeting.line)) {
    auto session = std::make_shared<ControlSession>(std::move(socket), client, gateway.options.maxWaitingStreams);
    co_await serveTunnel(std::move(session), std::move(*request), address, gateway);
  } else {
    co_await refuseAndClose(socket, client, "expected a REGISTER or DATA line");
  }
}

}  // namespace quillmoor::gateway
