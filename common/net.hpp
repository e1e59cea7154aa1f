#pragma once
// What every TCP connection of the tunnel shares: the no-throw completion token,
// socket options, error texts, whole writes and the full close.
#include <asio.hpp>
#include <asio/experimental/as_tuple.hpp>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace quillmoor {

using tcp = asio::ip::tcp;

// I/O errors come back as values: auto [ec, n] = co_await op(..., nothrow);
constexpr auto nothrow = asio::experimental::as_tuple(asio::use_awaitable);

// No delay; keep-alive after 15 s idle, every 15 s, 9 probes. A failed option is ignored.
void setConnectionOptions(tcp::socket& socket);

// The same options for every connection a listener accepts. Linux copies a listener's
// options to each socket it accepts, so there they are set once, on the listener, and
// prepareAccepted sets them only elsewhere.
void setListenerConnectionOptions(tcp::acceptor& acceptor);

// A just-accepted connection made ready: its options (see above) and non-blocking mode,
// set once so that no later operation sets it again.
void prepareAccepted(tcp::socket& socket);

// Lets an IPv6 socket carry IPv4 too; set before connect or bind.
void allowBothFamilies(tcp::socket& socket);

// "127.0.0.1:8081", or "[::1]:8081" for IPv6.
std::string endpointText(const tcp::endpoint& endpoint);

// The operating system's description of an error, in lower case.
std::string errorReason(const asio::error_code& ec);

// "OWN->PEER" of a connected socket, as read errors name it.
std::string connectionText(const tcp::socket& socket);

// "EOF" for an orderly end, else "read tcp OWN->PEER: read: REASON"; our own close
// reads as "use of closed network connection".
std::string readErrorText(const asio::error_code& ec, std::string_view connection);

// Hands every byte to the connection or fails; a gone peer is an error, never SIGPIPE
// (Asio sends with MSG_NOSIGNAL, or SO_NOSIGPIPE where that is missing).
asio::awaitable<asio::error_code> writeAll(tcp::socket& socket, asio::const_buffer bytes);
inline asio::awaitable<asio::error_code> writeAll(tcp::socket& socket, std::string_view text) {
  return writeAll(socket, asio::buffer(text.data(), text.size()));
}

// Raises the soft open-file limit to the hard one, so a burst of streams has descriptors;
// where the system refuses that, to the largest value it accepts.
void raiseOpenFileLimit();

// The largest value from accepted (taken) up to below refused that accepts() takes,
// supposing every value below one it takes is taken too.
std::uint64_t largestAccepted(std::uint64_t accepted, std::uint64_t refused,
                              const std::function<bool(std::uint64_t)>& accepts);

// For a connection whose peer has ended its sending side: waits until the connection
// fails (a reset, keep-alive giving up) and returns that error, or operation_aborted once
// it is closed here. An orderly end alone never ends the wait.
asio::awaitable<asio::error_code> waitForFailure(tcp::socket& socket);

// Waits, reading nothing, until the peer resets the connection: true then; false when the
// wait ends otherwise (the socket was closed, or it woke without a failure to show). Unlike
// waitForFailure it wakes once: after both sides have ended, an error wait wakes at once
// for good, so the caller decides whether watching again is worth it.
asio::awaitable<bool> waitForReset(tcp::socket& socket);

// Whether closing the socket resets the connection (SO_LINGER 0) rather than ending it in order.
void resetOnClose(tcp::socket& socket, bool reset);

// Wakes whatever is pending on the socket and shuts its receiving side, so later reads end
// at once too, while a reply can still be written.
void cancelAndEndReads(tcp::socket& socket);

// Full close; every pending read or write on the socket, in any task, fails at once.
void closeConnection(tcp::socket& socket);

}  // namespace quillmoor
