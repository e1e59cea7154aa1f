#pragma once
// The gateway's answers to signals: SIGTERM and SIGINT stop it, SIGHUP reloads its certificate.
#include <functional>
#include <string_view>

#include "common/net.hpp"
#include "gateway/observe/events.hpp"
#include "gateway/transport/tls_context.hpp"

namespace quillmoor::gateway {

// Set up before the listeners start, so a signal sent as soon as they listen finds its
// handler. On the first SIGTERM or SIGINT, `stop` runs with "SIGTERM" or "SIGINT". On
// SIGHUP the certificate and key are read again (the outcome reported), or, without HTTPS
// (`tls` null), a line says there is nothing to reload. What `tls` and `events` refer to
// must outlive the io_context's run.
void handleSignals(asio::io_context& io, TlsContextHolder* tls, Events& events,
                   std::function<void(std::string_view signal)> stop);

}  // namespace quillmoor::gateway
