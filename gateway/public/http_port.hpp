#pragma once
#include "gateway/transport/arrival.hpp"
#include <memory>

#include "common/byte_stream.hpp"
#include "gateway/admission/visitors.hpp"

namespace quillmoor::gateway {

struct Gateway;

// A public HTTP connection on plain TCP.
asio::awaitable<void> handlePublicConnection(Arrival arrival, Gateway& gateway);

// A public connection over any byte stream whose handshake the caller has run (a TLS
// listener does that within the head time limit, then hands the stream over): reads the
// request head, routes it by Host to a tunnel, announces the stream, waits for the
// client's data connection and relays both ways. Takes the connection over and closes it.
// `peer` is the visitor as the log shows it; `place` its admission (admitVisitor, taken
// before the handshake), which the stream holds until it ends.
asio::awaitable<void> servePublicStream(std::unique_ptr<ByteStream> visitor, std::string peer, VisitorPlace place,
                                        Gateway& gateway);

}  // namespace quillmoor::gateway
