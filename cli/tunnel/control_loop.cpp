/*
 * Reads the gateway's notices line by line and starts each stream as a detached task on the same
 * executor, so a slow stream does not hold up the next notice.
 */
#include "cli/tunnel/control_loop.hpp"

#include "cli/tunnel/forwarder.hpp"
#include "common/output.hpp"
#include "common/protocol.hpp"

namespace quillmoor {

asio::awaitable<void> runControlLoop(ControlConnection& control, const RunSettings& settings) {
  auto ex = co_await asio::this_coro::executor;
  for (;;) {
    const LineRead read = co_await control.reader.readLine(maxLineLength);
    if (!read.error.empty()) {
      logLine("\033[31mDisconnected from gateway: " + read.error + "\033[0m");
      break;
    }
    const auto streamId = protocol::parseOpen(read.line);
    if (!streamId) continue;
    // The forwarder takes its strings by value, so it outlives this iteration's line.
    asio::co_spawn(ex, handleProxyRequest(settings.gatewayAddress, settings.localAddress, std::string(*streamId)),
                   asio::detached);
  }
  closeConnection(control.socket);
}

}  // namespace quillmoor
