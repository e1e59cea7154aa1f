/*
 * Parses the command line, then runs the whole client as one coroutine on this thread's event
 * loop. Help returns 0, an option error 2 and a missing port 1, all before the loop exists.
 */
#include <exception>
#include <string>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>

#include "cli/tunnel/client.hpp"
#include "common/net.hpp"
#include "common/output.hpp"

int main(int argc, char** argv) {
  using namespace quillmoor;
  const std::vector<std::string> args(argv + 1, argv + argc);
  CommandLine commandLine = parseCommandLine(args);
  switch (commandLine.outcome) {
    case CommandLine::Outcome::help:
      printErr(optionSummary(argv[0]));
      return 0;
    case CommandLine::Outcome::error:
      printErr(commandLine.error + "\n" + optionSummary(argv[0]));
      return 2;
    case CommandLine::Outcome::run:
      break;
  }
  if (commandLine.positional.empty()) {
    printOut(usageText());
    return 1;
  }

  ignorePipeSignalExceptOnOutput();
  raiseOpenFileLimit();
  asio::io_context io(1);
  // An exception that escapes the coroutine arrives here as a pointer, and rethrowing it is the
  // way to reach its message.
  asio::co_spawn(io, runClient(std::move(commandLine.settings)), [](std::exception_ptr e) {
    if (!e) return;
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& error) {
      fatal(std::string("internal error: ") + error.what());
    }
  });
  io.run();
  exitNow(0);
}
