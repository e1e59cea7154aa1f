#pragma once
#include "cli/tunnel/flags.hpp"
#include "cli/tunnel/registration.hpp"

namespace quillmoor {

// Starts a forwarder for every "OPEN <stream id>" notice until the control connection
// ends, then logs the disconnect and closes it.
asio::awaitable<void> runControlLoop(ControlConnection& control, const RunSettings& settings);

}  // namespace quillmoor
