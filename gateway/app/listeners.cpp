/*
 * Opens a table of listening ports, accepts on them and passes connections to their rows'
 * handlers. open() comes first, because the start-up lines, the ports file and boundPort() read
 * the endpoints as bound; start() then spawns one accept loop per listener. A loop sends a
 * connection one of three ways: through a PROXY header read when behind a balancer, through a peek
 * for such a header when it comes from a known node, or straight to the handler. The Arrival moves
 * along that path, and a source named in the header replaces its peer and address. close() ends
 * the loops but leaves accepted connections alone.
 */
#include "gateway/app/listeners.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <exception>
#include <utility>

#include <asio/experimental/awaitable_operators.hpp>

#include "gateway/admission/secrets.hpp"
#include "gateway/app/options.hpp"
#include "gateway/transport/proxy_header_read.hpp"

namespace quillmoor::gateway {
namespace {

std::string systemErrorReason(int error) {
  return errorReason(asio::error_code(error, asio::error::get_system_category()));
}

// Returns an empty text on success. On failure `ec` still holds the error behind the message,
// which lets open() tell a port in use from other failures.
std::string openListener(tcp::acceptor& acceptor, const asio::ip::address& address, std::uint16_t port,
                         std::string_view purpose, asio::error_code& ec) {
  const tcp::endpoint endpoint(address, port);
  auto fail = [&] {
    return "cannot listen for " + std::string(purpose) + " on " + endpointText(endpoint) + ": " + errorReason(ec);
  };
  acceptor.open(endpoint.protocol(), ec);
  if (ec) return fail();
  // Lets a restarted gateway listen again while old connections linger in TIME_WAIT.
  acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  // With v6_only off, a listener on :: takes IPv4 connections too, and their peers appear as
  // IPv4-mapped IPv6 addresses.
  if (address.is_v6() && address.is_unspecified()) acceptor.set_option(asio::ip::v6_only(false), ec);
  acceptor.bind(endpoint, ec);
  if (ec) return fail();
  acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return fail();
  setListenerConnectionOptions(acceptor);
  return {};
}

std::string proxyHeaderFailure(const ProxyHeaderRead& header, std::chrono::milliseconds limit) {
  switch (header.outcome) {
    case ProxyHeaderRead::Outcome::invalid: return std::string(proxyHeaderErrorText(header.error));
    case ProxyHeaderRead::Outcome::timedOut: return "no PROXY protocol header within " + durationText(limit);
    default:
      return header.ec == asio::error::eof ? "ended before its PROXY protocol header"
                                           : "PROXY protocol header not read: " + errorReason(header.ec);
  }
}

}  // namespace

Arrival arrivalOf(tcp::socket socket, const tcp::endpoint& peer) {
  return {std::move(socket), endpointText(peer), peer.address().to_string(), false};
}

std::string Listeners::open(const asio::ip::address& address) {
  // Either the iterator is advanced or erase() supplies the next one, so dropping a row skips
  // none. A failure that is not excused returns at once, with the rows before it still listening.
  for (auto it = listeners_.begin(); it != listeners_.end();) {
    Listener& listener = *it;
    asio::error_code ec;
    std::string error = openListener(listener.acceptor, listener.row.address.value_or(address), listener.row.port,
                                     listener.row.purpose, ec);
    if (error.empty()) {
      ++it;
    } else if (ec == asio::error::address_in_use && !listener.row.whenTaken.empty()) {
      // Copied before the erase, which destroys the row and its text.
      leftOut_.push_back(listener.row.whenTaken);
      it = listeners_.erase(it);
    } else {
      return error;
    }
  }
  return {};
}

// Asks the acceptor, not the row, so a row set to port 0 gives the port the system chose. This
// form of local_endpoint() throws on an acceptor that is not open, so call it between open() and
// close().
std::uint16_t Listeners::boundPort(const std::string& portsKey) const {
  for (const Listener& listener : listeners_)
    if (listener.row.portsKey == portsKey) return listener.acceptor.local_endpoint().port();
  return 0;
}

std::vector<std::string> Listeners::startLines() const {
  std::vector<std::string> lines;
  for (const Listener& listener : listeners_)
    for (std::string& line : listener.row.startLines(endpointText(listener.acceptor.local_endpoint())))
      lines.push_back(std::move(line));
  lines.insert(lines.end(), leftOut_.begin(), leftOut_.end());
  return lines;
}

std::string Listeners::portsFileText() const {
  std::string text;
  for (const Listener& listener : listeners_)
    text += listener.row.portsKey + "=" + std::to_string(listener.acceptor.local_endpoint().port()) + "\n";
  return text;
}

void Listeners::start() {
  for (Listener& listener : listeners_) asio::co_spawn(io_, acceptLoop(listener), asio::detached);
}

// Closing an acceptor completes its pending accept with operation_aborted, on which the loop
// returns. The entries stay in the list because the loops still refer to them until then.
void Listeners::close() {
  for (Listener& listener : listeners_) {
    asio::error_code ignored;
    listener.acceptor.close(ignored);
  }
}

// The PROXY header names who is connecting; the balancer's own address is the socket's peer.
asio::awaitable<void> Listeners::arriveThroughBalancer(Arrival arrival, const ListenerRow& row,
                                                     std::chrono::milliseconds limit) {
  // A place on the balancer's own address while the header comes.
  bool evicted = false;
  HeaderPlace place;
  if (proxyPhase_) {
    // The callback refers to this coroutine's locals and may run while the header read below is
    // suspended; closing the socket makes that read end.
    place = placeForHeader(*proxyPhase_, arrival.address, [&] {
      evicted = true;
      closeConnection(arrival.socket);
    });
    if (place.refusal) events_.refused({*place.refusal, arrival.peer, arrival.address, place.detail});
    if (!place.place) co_return closeConnection(arrival.socket);
  }
  const ProxyHeaderRead header = co_await readProxyHeader(arrival.socket, limit);
  // Given up before `arrival` is moved to a handler, since the callback closes arrival.socket.
  place = {};
  // The callback has already closed the socket, so the failed read that follows from it is not
  // reported as a bad header.
  if (evicted) co_return;
  if (header.outcome != ProxyHeaderRead::Outcome::complete) {
    events_.refused({Refusal::proxyHeader, arrival.peer, arrival.address,
                     row.name + ": " + proxyHeaderFailure(header, limit)});
    closeConnection(arrival.socket);
    co_return;
  }
  // A header without a source leaves the sender's own address in place, and limits then count by
  // that.
  if (header.source) {
    arrival.peer = endpointText(*header.source);
    arrival.address = header.source->address().to_string();
  }
  arrival.overTls = header.overTls;
  co_await (arrival.overTls && row.handleOverTls ? row.handleOverTls : row.handle)(std::move(arrival));
}

// Another node's connection starts with a version 2 header, whose signature no request or
// TLS handshake starts with; anything else is served as it came, unread.
asio::awaitable<void> Listeners::arriveFromNode(Arrival arrival, const ListenerRow& row) {
  using namespace asio::experimental::awaitable_operators;
  // Whichever comes first ends the wait. A peer that stays silent for the whole limit has nothing
  // to peek at and goes to the plain handler.
  asio::steady_timer timer(arrival.socket.get_executor(), row.nodeHeaders.limit);
  co_await (arrival.socket.async_wait(tcp::socket::wait_read, nothrow) || timer.async_wait(nothrow));
  std::array<char, 12> first{};
  asio::error_code ec;
  // Peeking leaves the bytes in the socket for whoever reads next, and asking available() first
  // keeps this synchronous receive from waiting. Fewer than 12 bytes may have come, so only
  // `peeked` of them are compared.
  const std::size_t peeked = arrival.socket.available(ec) > 0 && !ec
                                 ? arrival.socket.receive(asio::buffer(first), tcp::socket::message_peek, ec)
                                 : 0;
  if (!ec && peeked > 0 && startsLikeProxyV2(std::string_view(first.data(), peeked)))
    co_await arriveThroughBalancer(std::move(arrival), row, row.nodeHeaders.limit);
  else
    co_await row.handle(std::move(arrival));
}

asio::awaitable<void> Listeners::acceptLoop(Listener& listener) {
  auto ex = listener.acceptor.get_executor();
  const ListenerRow& row = listener.row;
  // One connection's failure must not end the gateway for every other tunnel.
  auto reportFailure = [this](std::exception_ptr failure) {
    // co_spawn also calls this when a connection's coroutine ends normally, with a null pointer.
    if (!failure) return;
    try {
      std::rethrow_exception(failure);
    } catch (const std::exception& error) {
      events_.note(std::string("internal error in a connection: ") + error.what());
    } catch (...) {
      events_.note("internal error in a connection");
    }
  };
  asio::steady_timer pause(ex);
  tcp::endpoint peer;  // filled by the accept itself, so no separate call asks for it
  while (listener.acceptor.is_open()) {
    auto [ec, socket] = co_await listener.acceptor.async_accept(peer, nothrow);
    // The second test catches a close() that came after the accept completed but before this
    // coroutine resumed; the new socket is then closed by its destructor.
    if (ec == asio::error::operation_aborted || !listener.acceptor.is_open()) co_return;
    if (ec) {
      // Out of descriptors, most likely: wait for some to be freed instead of spinning.
      events_.refused({Refusal::acceptFailed, {}, {}, row.name + ": " + errorReason(ec)});
      // Holds a lasting failure to about ten tries, and ten reports, a second.
      pause.expires_after(std::chrono::milliseconds(100));
      co_await pause.async_wait(nothrow);
      continue;
    }
    prepareAccepted(socket);
    // A balancer's limit takes precedence over nodeHeaders: such a row demands a header of every
    // connection. Each branch spawns its own coroutine, so a slow header does not delay the next
    // accept, and arrivalOf() turns `peer` into text before that accept overwrites it.
    const bool behindBalancer = row.proxyHeaderLimit.count() > 0;
    if (behindBalancer && proxyPhase_ && !proxyPhase_->trusted.contains(peer.address())) {
      events_.refused({Refusal::proxyUntrusted, endpointText(peer), peer.address().to_string(), row.name});
      closeConnection(socket);
    } else if (behindBalancer)
      asio::co_spawn(ex, arriveThroughBalancer(arrivalOf(std::move(socket), peer), row, row.proxyHeaderLimit),
                     reportFailure);
    else if (row.nodeHeaders.from && row.nodeHeaders.from(peer.address()))
      asio::co_spawn(ex, arriveFromNode(arrivalOf(std::move(socket), peer), row), reportFailure);
    else
      asio::co_spawn(ex, row.handle(arrivalOf(std::move(socket), peer)), reportFailure);
  }
}

std::string writePortsFile(const std::string& path, std::string_view text) {
  // A fresh name nobody could have guessed, made by this call or not at all, and never
  // through a link: in a shared directory another user may plant one at a name it expects.
  std::string temporary;
  int fd = -1;
  for (int attempt = 0; attempt < 8 && fd < 0; ++attempt) {
    temporary = path + "." + randomHex(8) + ".tmp";
    fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    // Only a name already taken is worth another try, up to eight in all. Any other error stops
    // the loop with errno still set for the message below.
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd < 0) return "cannot write ports file " + path + ": " + systemErrorReason(errno);
  // Takes the error as an argument because unlink() may change errno before the message is made.
  auto fail = [&](int error) {
    ::unlink(temporary.c_str());
    return "cannot write ports file " + path + ": " + systemErrorReason(error);
  };
  // write() may take only part of the text, so what it took is cut off the front and the rest is
  // offered again.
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
  // A write error may surface only at close, so this is checked before the rename puts the new
  // file in place of the old one.
  if (::close(fd) != 0) return fail(errno);
  if (::rename(temporary.c_str(), path.c_str()) != 0) return fail(errno);
  return {};
}

}  // namespace quillmoor::gateway
