/*
 * Moves one direction of a stream through views that borrow both sockets, so closing them stays
 * with the caller.
 */
#include "cli/tunnel/relay.hpp"

#include "common/copy.hpp"

namespace quillmoor {

asio::awaitable<asio::error_code> relay(LineReader& source, tcp::socket& destination) {
  // The copy reads the socket itself and would never see these bytes.
  const std::string held = source.takeBuffered();
  if (!held.empty()) {
    if (auto ec = co_await writeAll(destination, held)) co_return ec;
  }
  TcpSocketView from(source.socket());
  TcpSocketView to(destination);
  co_return co_await copyStream(from, to);
}

}  // namespace quillmoor
