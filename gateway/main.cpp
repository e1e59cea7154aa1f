#include <csignal>
#include <string>
#include <vector>

#include <asio/io_context.hpp>

#include "common/net.hpp"
#include "common/output.hpp"
#include "gateway/app/listeners.hpp"
#include "gateway/app/signals.hpp"

int main(int argc, char** argv) {
  using namespace quillmoor;
  using namespace quillmoor::gateway;
  const std::vector<std::string> args(argv + 1, argv + argc);
  const ParsedOptions parsed = parseOptions(args);
  switch (parsed.outcome) {
    case ParsedOptions::Outcome::help:
      printOut(helpText(argv[0]));
      return 0;
    case ParsedOptions::Outcome::error:
      printErr(std::string(argv[0]) + ": " + parsed.error + "\nTry '" + argv[0] + " --help' for more information.\n");
      return 2;
    case ParsedOptions::Outcome::run:
      break;
  }

  // A reader of the log that went away must not take every tunnel down with it.
  std::signal(SIGPIPE, SIG_IGN);
  raiseOpenFileLimit();

  Gateway gateway(parsed.options);
  if (!gateway.options.tokensFile.empty()) {
    LoadedTokens loaded = loadTokens(gateway.options.tokensFile);
    if (!loaded.error.empty()) {
      printErr(std::string(argv[0]) + ": " + loaded.error + "\n");
      return 1;
    }
    gateway.tokens = std::move(loaded.tokens);
  }
  if (!gateway.options.tlsCertFile.empty()) {
    gateway.tls = std::make_unique<TlsContextHolder>(TlsFiles{gateway.options.tlsCertFile, gateway.options.tlsKeyFile});
    if (const std::string error = gateway.tls->load(); !error.empty()) {
      printErr(std::string(argv[0]) + ": " + error + "\n");
      return 1;
    }
  }

  // Declared after the gateway, so it goes first: the connection tasks it destroys still
  // release their names and waits in the gateway's registry.
  asio::io_context io(1);
  handleSignals(io, gateway);
  if (const std::string error = startGateway(io, gateway); !error.empty()) {
    printErr(std::string(argv[0]) + ": " + error + "\n");
    return 1;
  }
  // Returns once SIGTERM or SIGINT has stopped it; leaving this scope then closes every
  // connection, and the process exits 0.
  io.run();
  return 0;
}
