#pragma once
#include <asio/awaitable.hpp>

#include "cli/tunnel/flags.hpp"

namespace quillmoor {

// The whole run after the command line: probe, registration, status screen, control loop.
// Ends the process itself, with the status of the way the run ended.
asio::awaitable<void> runClient(RunSettings settings);

}  // namespace quillmoor
