#include "gateway/admission/way_in.hpp"

#include <asio/ssl/error.hpp>

#include "gateway/app/options.hpp"
#include "gateway/http/http_io.hpp"
#include "gateway/transport/tls_stream.hpp"

namespace quillmoor::gateway {
namespace {

// OpenSSL's reason ("wrong version number", "no shared cipher"), else the system's.
std::string handshakeReason(const asio::error_code& ec) {
  if (ec.category() == asio::error::get_ssl_category()) {
    std::string reason = ec.message();
    if (!reason.empty()) return reason;
  }
  return errorReason(ec);
}

// A bare connect and close (or reset, as HAProxy's health checks end) is not worth a line.
bool isBareClose(const asio::error_code& ec) {
  return ec == asio::error::eof || ec == asio::ssl::error::stream_truncated || ec == asio::error::connection_reset;
}

}  // namespace

asio::awaitable<std::optional<Visitor>> admitVisitor(Arrival arrival, const WayIn& way) {
  std::shared_ptr<ByteStream> connection;
  if (way.tls)
    connection = std::make_shared<TlsStream>(std::move(arrival.socket), way.tls->current());
  else
    connection = std::make_shared<TcpStream>(std::move(arrival.socket));

  Connections::Tracked tracked = way.connections.track([weak = std::weak_ptr(connection)] {
    if (auto connection = weak.lock()) connection->close();
  });
  if (way.connections.ending()) {
    connection->close();
    co_return std::nullopt;
  }

  // 1. A place within the limits; the handshake counts as part of the head, so it holds an
  // unfinished place meanwhile.
  Placement placement = placeVisitor(way.limits, way.counts, arrival.address, *connection);
  if (placement.refusal) way.events.refused({*placement.refusal, arrival.peer, arrival.address, placement.detail});
  if (!placement.place) {
    connection->close();
    co_return std::nullopt;
  }

  // 2. The TLS handshake, with the certificate current at its start: within the address's
  // rate of new ones, a place among the handshakes in progress, and a time of its own.
  if (way.tls) {
    const auto refuse = [&](Refusal reason, std::string detail) {
      way.events.refused({reason, arrival.peer, arrival.address, std::move(detail)});
      connection->close();
    };
    if (!way.limits.tlsRate.allow(arrival.address, AdmissionClock::now())) {
      refuse(Refusal::tlsRateExceeded, std::to_string(way.limits.tlsRate.perSecond()));
      co_return std::nullopt;
    }
    Unfinished::Admitted handshaking = way.limits.handshakes.enter(arrival.address, [&connection] { connection->close(); });
    if (!handshaking.place) {
      refuse(Refusal::tlsHandshakesFull, "its address has its limit of handshakes in progress");
      co_return std::nullopt;
    }
    if (handshaking.evicted > 0)
      way.events.refused({Refusal::tlsHandshakesFull, arrival.peer, arrival.address,
                          "the handshakes in progress are full, so the oldest of them was closed for this one"});
    asio::error_code ec;
    bool expired = false;
    {
      Deadline deadline(*connection, way.handshakeLimit);
      ec = co_await connection->handshake();
      expired = deadline.expired();
    }
    handshaking.place.finish();
    if (ec || expired) {
      if (expired)
        way.events.refused({Refusal::tlsHandshakeTimedOut, arrival.peer, arrival.address, durationText(way.handshakeLimit)});
      else if (!isBareClose(ec))
        way.events.refused({Refusal::tlsHandshakeFailed, arrival.peer, arrival.address, handshakeReason(ec)});
      connection->close();
      co_return std::nullopt;
    }
  }
  co_return Visitor{std::move(connection), std::move(arrival.peer), std::move(arrival.address),
                    std::move(placement.place), std::move(tracked), arrival.overTls};
}

}  // namespace quillmoor::gateway
