#pragma once
#include <memory>
#include <string>

#include "cli/tunnel/flags.hpp"
#include "common/line_reader.hpp"

namespace quillmoor {

// The control connection and its one line reader: bytes the gateway sent behind
// its reply stay buffered for the control loop.
struct ControlConnection {
  explicit ControlConnection(tcp::socket connected)
      : socket(std::move(connected)), reader(socket, connectionText(socket)) {}
  tcp::socket socket;
  LineReader reader;
};

struct Registration {
  std::unique_ptr<ControlConnection> control;
  std::string subdomain;
};

// Connects to the gateway (falling back once from the default gateway to the local one,
// which updates settings.gatewayAddress), registers and waits for authorization when asked.
// Every failure is fatal.
asio::awaitable<Registration> registerTunnel(RunSettings& settings);

}  // namespace quillmoor
