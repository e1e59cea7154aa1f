#include "gateway/control/control_port.hpp"

#include <array>
#include <chrono>
#include <cstdint>
#include <deque>

#include "common/line_reader.hpp"
#include "gateway/control/data_relay.hpp"
#include "gateway/control/name_refusals.hpp"
#include "gateway/http/http_io.hpp"

namespace quillmoor::gateway {
namespace {

constexpr std::size_t maxGreeting = 8192;

}  // namespace

// A tunnel's control connection and what it still has to write. Its task owns it (with
// the helper that watches for the connection's end); the registry reaches it only as the
// tunnel's listener, for as long as the task holds the tunnel's name.
struct ControlPort::Session final : TunnelListener {
  Session(tcp::socket controlConnection, std::string clientAddress, std::size_t noticeLimit)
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
  bool lost = false;                // the registry gave the name to another node
  bool nameTaken = false;           // while waiting, a registration with an authtoken took the name
  bool spoke = false;               // the client sent bytes after its REGISTER line
  std::uint64_t streamsOpened = 0;

  bool streamOpened(const std::string& streamId) override {
    if (notices.size() >= maxNotices) return false;
    notices.push_back(protocol::formatOpen(streamId));
    ++streamsOpened;
    wake.cancel();
    return true;
  }
  void authorizationDecided() override { wake.cancel(); }
  void nameLost() override {
    lost = true;
    wake.cancel();
  }
};

namespace {

// The client sends nothing after its REGISTER line, so reading here notices the end, and
// a byte means a peer that is no client of ours: reading on for it would take the core.
asio::awaitable<void> watchControlEnd(std::shared_ptr<ControlPort::Session> session) {
  std::array<char, 512> ignored;
  if (!session->spoke) {
    auto [ec, n] = co_await session->control.async_read_some(asio::buffer(ignored), nothrow);
    session->spoke = !ec && n > 0;
  }
  session->ended = true;
  session->wake.cancel();
}

// Hands the data connection to the public request that waits for it.
void pairDataConnection(tcp::socket socket, LineReader& reader, const std::string& streamId, WaitingStreams& streams,
                        const std::string& client, Events& events) {
  if (!streams.pair(streamId, socket, reader.takeBuffered())) {
    events.refused({Refusal::unknownStream, client, {}, {}});
    // A reset, not an end: a node that passed the connection on then closes both its ends,
    // where an end would leave it holding them until the peer closes its own.
    resetOnClose(socket, true);
    closeConnection(socket);
  }
}

}  // namespace

asio::awaitable<void> ControlPort::refuseAndClose(tcp::socket& socket, const std::string& client,
                                                  const std::string& reason) {
  events_.refused({Refusal::registration, client, {}, reason});
  co_await writeAll(socket, protocol::formatError(reason));
  closeConnection(socket);
}

Unfinished ControlPort::greetingsWithin(const GatewayOptions& options, std::size_t openFiles) {
  const GreetingRoom room = greetingRoom(options.maxUnidentified, options.maxUnidentifiedPerAddress, openFiles);
  return Unfinished(room.total, room.perAddress);
}

std::size_t ControlPort::registeredTunnels() const {
  const std::size_t held = registry_.size(), waiting = waitingRoom_.size();
  return held > waiting ? held - waiting : 0;
}

std::string ControlPort::waitingRoomFullReason(WaitingRoom::Full full) const {
  if (full == WaitingRoom::Full::address)
    return std::to_string(waitingRoom_.perAddress()) +
           " registrations from your address wait for authorization already; try again later";
  return std::to_string(waitingRoom_.total()) + " registrations wait for authorization already; try again later";
}

// Waits for the browser's decision on the authorization page; the refusal, if any.
asio::awaitable<std::string> ControlPort::awaitAuthorization(Session& session, const std::string& subdomain) {
  const std::optional<Registry::Session> authorization = co_await registry_.openSession(subdomain);
  if (!authorization) co_return "the tunnel registry is unavailable; try again later";
  events_.note("Tunnel " + subdomain + " waits for authorization in the browser (client " + session.client + ")");
  if (co_await writeAll(session.control, protocol::formatPendingAuth(authorization->id))) session.ended = true;
  session.wake.expires_after(options_.authTimeout);
  while (registry_.authorization(subdomain) == Registry::Authorization::pending && !session.ended && !session.lost &&
         !session.nameTaken) {
    auto [ec] = co_await session.wake.async_wait(nothrow);
    if (!ec) break;  // the time is up; a wake-up comes as a cancel
  }
  // The name, and its session with it, is another tunnel's now.
  if (session.nameTaken) co_return "a registration with an authtoken took the subdomain '" + subdomain + "'";
  co_await registry_.closeSession(subdomain);
  session.wake.expires_at(asio::steady_timer::time_point::max());
  const auto state = registry_.authorization(subdomain);
  if (state == Registry::Authorization::denied) co_return "authorization was denied in the browser";
  if (session.lost) co_return "the subdomain was taken by another gateway node; try again";
  if (state == Registry::Authorization::pending && !session.ended) co_return "authorization timed out";
  if (session.ended) events_.tunnelEnded({subdomain, session.client, 0, false});
  co_return std::string{};
}

// A tunnel's whole life on its control connection: admit, register, announce streams, end.
asio::awaitable<void> ControlPort::serveTunnel(std::shared_ptr<Session> session, protocol::RegisterRequest request,
                                               const std::string& address) {
  // 1. Who may register. An address that has just guessed tokens waits a minute; its
  // refusals are not logged one by one (the block was).
  if (tokens_.blocked(TokenUse::registration, address)) {
    co_await writeAll(session->control, protocol::formatError("too many failed authtokens; try again later"));
    co_return closeConnection(session->control);
  }
  // An authtoken, when given, must be one of ours; it admits the tunnel without the browser.
  const bool hasToken = request.token.has_value();
  if (hasToken) {
    const TokenCheck check = tokens_.check(TokenUse::registration, *request.token, address, session->client);
    if (check != TokenCheck::accepted) {
      const bool blocked = check == TokenCheck::blocked;
      co_await writeAll(session->control, protocol::formatError(blocked ? "too many failed authtokens; try again later"
                                                                        : "authtoken not accepted"));
      co_return closeConnection(session->control);
    }
  } else if (!options_.tokensFile.empty() && !options_.requireAuth) {
    // With a tokens file the gateway is not open to all; --require-auth lets a token
    // holder admit a client in the browser instead.
    co_return co_await refuseAndClose(session->control, session->client, "an authtoken is required");
  }
  // A place among this address's tunnels, held while the tunnel is registered or waiting.
  const PeerCounts::Ticket ticket = tunnelsPerAddress_.admit(address);
  if (!ticket)
    co_return co_await refuseAndClose(session->control, session->client,
                                      "the gateway already serves its limit of " +
                                          std::to_string(options_.maxTunnelsPerAddress) +
                                          " tunnels from your address; try again later");

  // A client without an authtoken waits for the browser in a room of its own; every other
  // registration counts against the tunnels' limit, which waiting ones do not touch.
  const bool waits = !hasToken && options_.requireAuth;
  WaitingRoom::Place waitingPlace;
  if (waits) {
    WaitingRoom::Entered entered = waitingRoom_.enter(address);
    if (!entered.place)
      co_return co_await refuseAndClose(session->control, session->client, waitingRoomFullReason(entered.full));
    waitingPlace = std::move(entered.place);
  } else if (registeredTunnels() >= options_.maxTunnels) {
    co_return co_await refuseAndClose(
        session->control, session->client,
        nameRefusalWords(Registry::NameRefusal::tunnelLimit, request.subdomain, options_.maxTunnels).reply);
  }

  // 2. The subdomain. The name is held until `name` goes, on whichever way out; then
  // waiting public requests get 502. A name that a waiting registration holds is given up
  // to one with an authtoken.
  Registry::Reservation reservation = co_await registry_.reserve(request.subdomain, session->client, *session);
  if (!waits && reservation.refusal == Registry::NameRefusal::nameTaken && waitingRoom_.takeName(request.subdomain))
    reservation = co_await registry_.reserve(request.subdomain, session->client, *session);
  if (!reservation.name) {
    const NameRefusalWords words = nameRefusalWords(reservation.refusal, request.subdomain, options_.maxTunnels);
    events_.refused({Refusal::registration, session->client, {}, words.logged});
    co_await writeAll(session->control, protocol::formatError(words.reply));
    co_return closeConnection(session->control);
  }
  TunnelName name = std::move(reservation.name);
  const std::string& subdomain = name.subdomain();
  asio::co_spawn(session->control.get_executor(), watchControlEnd(session), asio::detached);

  // 3. Without a token, --require-auth waits for a decision on the authorization page; once
  // authorized, the tunnel leaves the room and counts among the tunnels.
  std::string refusal;
  if (waits) {
    waitingPlace.holdName(subdomain, [&name, waiter = session.get()] {
      name.drop();
      waiter->nameTaken = true;
      waiter->wake.cancel();
    });
    refusal = co_await awaitAuthorization(*session, subdomain);
    waitingPlace.leave();
    if (refusal.empty() && !session->ended && registeredTunnels() > options_.maxTunnels)
      refusal = nameRefusalWords(Registry::NameRefusal::tunnelLimit, subdomain, options_.maxTunnels).reply;
  }

  if (!refusal.empty()) {
    events_.refused({Refusal::registration, session->client, {}, refusal});
    co_await writeAll(session->control, protocol::formatError(refusal));
  } else if (!session->ended) {
    // 4. Registered: public requests are routed here from now on.
    co_await registry_.goLive(subdomain);
    if (co_await writeAll(session->control, protocol::formatSuccess(subdomain))) session->ended = true;
    events_.tunnelRegistered({subdomain, urls_.of(subdomain), session->client});

    // 5. Announce every stream until the control connection ends or the name is lost.
    while (!session->ended && !session->lost) {
      while (!session->notices.empty() && !session->ended) {
        const std::string notice = std::move(session->notices.front());
        session->notices.pop_front();
        if (co_await writeAll(session->control, notice)) session->ended = true;
      }
      if (session->ended || session->lost) break;
      co_await session->wake.async_wait(nothrow);
    }
    events_.tunnelEnded({subdomain, session->client, session->streamsOpened, true, session->lost});
  }
  if (session->spoke)
    events_.note("Closed the control connection of " + subdomain + " (client " + session->client +
                 "): it sent bytes after its REGISTER line");
  // Released before the close, so a client that registers again at once finds its name free.
  co_await name.release();
  closeConnection(session->control);
}

asio::awaitable<void> ControlPort::handle(Arrival arrival) {
  tcp::socket socket = std::move(arrival.socket);
  const std::string client = std::move(arrival.peer);
  const std::string address = std::move(arrival.address);
  Connections::Tracked tracked = connections_.track([&socket] { closeConnection(socket); });
  if (connections_.ending()) co_return closeConnection(socket);

  // 1. A place among the connections that have not greeted yet. When they are too many the
  // oldest is closed to make room: an honest client greets within milliseconds, so a crowd
  // of silent ones delays nobody who speaks, and keeping a place costs constant reconnecting.
  // Their share of the descriptors bounds them too, so they and visitors never run out together.
  bool evicted = false;
  Unfinished::Admitted admitted = greetings_.enter(address, [&socket, &evicted] {
    evicted = true;
    closeConnection(socket);
  });
  if (!admitted.place) {
    events_.refused({Refusal::greetingAddressFull, client, address, std::to_string(greetings_.perAddress())});
    co_return closeConnection(socket);
  }
  if (admitted.evicted > 0)
    events_.refused({Refusal::greetingEvicted, client, address, std::to_string(greetings_.capacity()), admitted.evicted});

  // 2. The first line, within the greeting time.
  LineReader reader(socket);
  LineRead greeting;
  {
    TcpSocketView connection(socket);  // the deadline's view; the reader reads the socket itself
    Deadline deadline(connection, options_.greetingTimeout);
    greeting = co_await reader.readLine(maxGreeting);
    if (deadline.expired()) greeting.error = "no first line within " + durationText(options_.greetingTimeout);
  }
  admitted.place.finish();
  if (evicted) co_return;
  if (!greeting.error.empty()) {
    // A bare connect and close is someone checking that the gateway listens.
    if (greeting.error != "EOF") events_.refused({Refusal::greetingFailed, client, address, greeting.error});
    co_return closeConnection(socket);
  }

  // 3. What the first line makes of the connection.
  if (const auto streamId = protocol::parseData(greeting.line)) {
    // A stream of another node's, as a balancer that spreads connections sends them here.
    if (const std::string_view node = nodeOfStream(*streamId); !node.empty() && node != nodeId_) {
      const auto record = registry_.node(std::string(node));
      StreamNode owner{std::string(node), record ? record->controlAddress : ""};
      RelayPeer from{client, address};  // named: GCC mishandles a braced temporary as a coroutine's argument
      co_return co_await relayDataConnection(std::move(socket), *streamId, reader.takeBuffered(), std::move(owner),
                                             std::move(from), relays_, std::move(tracked), events_);
    }
    // A greeting without an id is a data connection too, for no stream: it gets no reply.
    tracked = {};  // from here the public stream it joins owns it
    pairDataConnection(std::move(socket), reader, std::string(*streamId), streams_, client, events_);
  } else if (auto request = protocol::parseRegister(greeting.line)) {
    auto session = std::make_shared<Session>(std::move(socket), client, options_.maxWaitingStreams);
    session->spoke = !reader.buffered().empty();
    tracked.onEnd([weak = std::weak_ptr(session)] {
      if (auto session = weak.lock()) closeConnection(session->control);
    });
    co_await serveTunnel(std::move(session), std::move(*request), address);
  } else {
    co_await refuseAndClose(socket, client, "expected a REGISTER or DATA line");
  }
}

}  // namespace quillmoor::gateway
