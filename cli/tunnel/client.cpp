#include "cli/tunnel/client.hpp"

#include "cli/tunnel/control_loop.hpp"
#include "cli/tunnel/registration.hpp"
#include "cli/tunnel/screen.hpp"
#include "common/dial.hpp"
#include "common/output.hpp"

namespace quillmoor {

asio::awaitable<void> runClient(RunSettings settings) {
  // Something must accept connections locally before the gateway hears of us.
  Dialed probe = co_await dialTcp(settings.localAddress);
  if (!probe.error.empty()) {
    printOut("\033[31mError: No local server listening on " + settings.localAddress +
             ". Start your server first.\033[0m\n");
    exitNow(1);
  }
  closeConnection(probe.socket);

  Registration registration = co_await registerTunnel(settings);
  printOut(statusScreenText(registration.subdomain, tunnelDomain(settings.gatewayAddress),
                            settings.localAddress));
  co_await runControlLoop(*registration.control, settings);
  // Streams still relaying are cut off with the process.
  exitNow(0);
}

}  // namespace quillmoor
