#pragma once
// The gateway's answers to signals: SIGTERM and SIGINT stop it, SIGHUP reloads its certificate.
#include "common/net.hpp"

namespace quillmoor::gateway {

struct Gateway;

// Set up before the listeners start, so a signal sent as soon as they listen finds its
// handler. On SIGTERM or SIGINT: one log line, then the io_context stops; the caller lets
// it go, which closes every listener, tunnel and stream, and exits 0. On SIGHUP: the
// certificate and key are read again (logging the outcome), or, without HTTPS, a line
// says there is nothing to reload. The gateway must outlive the io_context's run.
void handleSignals(asio::io_context& io, Gateway& gateway);

}  // namespace quillmoor::gateway
