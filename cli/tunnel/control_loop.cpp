#include "cli/tunnel/control_loop.hpp"

#include "cli/tunnel/forwarder.hpp"
#include "common/output.hpp"
#include "common/text.hpp"

namespace quillmoor {

asio::awaitable<void> runControlLoop(ControlConnection& control, const RunSettings& settings) {
  auto ex = co_await asio::this_coro::executor;
  for (;;) {
    const LineRead read = co_await control.reader.readLine(maxLineLength);
    if (!read.error.empty()) {
      logLine("\033[31mDisconnected from gateway: " + read.error + "\033[0m");
      break;
    }
    const std::string_view line = trimWhitespace(read.line);
    if (!startsWith(line, "OPEN ")) continue;
    asio::co_spawn(ex,
                   handleProxyRequest(settings.gatewayAddress, settings.localAddress,
                                      std::string(line.substr(5))),
                   asio::detached);
  }
  closeConnection(control.socket);
}

}  // namespace quillmoor
