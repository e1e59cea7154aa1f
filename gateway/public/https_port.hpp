#pragma once
// The public listeners beside plain HTTP: HTTPS, and the plain port's redirect to it.
#include "common/net.hpp"
#include "gateway/transport/arrival.hpp"

namespace quillmoor::gateway {

struct Gateway;

// A public connection on the HTTPS port: the TLS handshake with the certificate current
// at its start, within the head time limit, then the same serving as plain HTTP.
asio::awaitable<void> handleHttpsConnection(Arrival arrival, Gateway& gateway);

// A connection on the plain HTTP port under --http-redirect: reads the request head within
// the usual limits and answers 308 to the same host and target on HTTPS.
asio::awaitable<void> handleRedirectConnection(Arrival arrival, Gateway& gateway);

}  // namespace quillmoor::gateway
