// quillmoor-soak: see soak.hpp.
#include <fcntl.h>
#include <signal.h>

#include <cstdlib>
#include <exception>
#include <iostream>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/signal_set.hpp>

#include "bench/soak/soak.hpp"

int main(int argc, char** argv) {
  using namespace soak;
  auto options = parseOptions(argc, argv);
  if (!options) {
    usage(std::cerr);
    return 2;
  }
  asio::io_context io(1);
  Soak soak(std::move(*options));

  // Port 0 lets the system choose a free port, so runs cannot collide on a fixed one.
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  // The children must not inherit the local server's listening socket.
  ::fcntl(acceptor.native_handle(), F_SETFD, FD_CLOEXEC);

  asio::signal_set signals(io, SIGINT, SIGTERM);
  signals.async_wait([&](const asio::error_code& ec, int) {
    // An error means that the wait was cancelled, not that a signal came.
    if (ec) return;
    soak.client.stop();
    soak.gateway.stop();
    // Leaves without running destructors, so both children are stopped first. 130 is the shell's
    // code for SIGINT, and SIGTERM gives it here too.
    std::_Exit(130);
  });

  // Stays 1 if runSoak throws; otherwise its own status replaces it.
  int result = 1;
  asio::co_spawn(io, acceptLoop(soak, acceptor), asio::detached);
  asio::co_spawn(io, runSoak(soak, acceptor), [&](std::exception_ptr error, int status) {
    if (error) {
      try {
        std::rethrow_exception(error);
      } catch (const std::exception& e) {
        std::cerr << "soak: " << e.what() << "\n";
      }
      soak.client.stop();
      soak.gateway.stop();
    } else {
      result = status;
    }
    // The accept loop is still waiting at this point, so io.run() would not return by itself.
    io.stop();
  });
  io.run();
  return result;
}
