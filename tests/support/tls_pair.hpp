#pragma once
// An in-process TLS connection: the gateway's TlsStream as the server end and an Asio ssl
// client end over loopback, both on the test's io_context, with a throwaway certificate
// that the client verifies.
#include <asio/ssl.hpp>
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <stdexcept>

#include "gateway/transport/tls_context.hpp"
#include "gateway/transport/tls_stream.hpp"
#include "tests/support/certificates.hpp"
#include "tests/support/loopback.hpp"

namespace testing_support {

using TlsClientEnd = asio::ssl::stream<quillmoor::tcp::socket>;

struct TlsPair {
  std::unique_ptr<quillmoor::gateway::TlsStream> server;
  std::unique_ptr<TlsClientEnd> client;
};

// The certificates and both contexts, made once per test program: openssl takes a while.
class TlsPairMaker {
 public:
  TlsPairMaker() : leaf_(pki_.issue("stream", "app.example.test", "Stream")), client_(asio::ssl::context::tls_client) {
    auto loaded = quillmoor::gateway::loadTlsContext({leaf_.chainFile, leaf_.keyFile});
    if (!loaded.context) throw std::runtime_error(loaded.error);
    server_ = loaded.context;
    client_.load_verify_file(pki_.caFile());
    client_.set_verify_mode(asio::ssl::verify_peer);
  }

  // Both handshakes done, or null ends (with a test failure). `prepare` sees the server's and
  // the client's socket before the handshake, to set options on them.
  TlsPair connect(asio::io_context& io,
                  const std::function<void(quillmoor::tcp::socket&, quillmoor::tcp::socket&)>& prepare = {}) {
    using quillmoor::nothrow;
    Connection connection = connectPair(io);
    if (prepare) prepare(connection.far, connection.near);
    TlsPair pair{std::make_unique<quillmoor::gateway::TlsStream>(std::move(connection.far), server_),
                 std::make_unique<TlsClientEnd>(std::move(connection.near), client_)};
    SSL_set_tlsext_host_name(pair.client->native_handle(), "app.example.test");
    asio::error_code serverError = asio::error::would_block, clientError = asio::error::would_block;
    asio::co_spawn(io, [&]() -> asio::awaitable<void> { serverError = co_await pair.server->handshake(); },
                   asio::detached);
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
      std::tie(clientError) = co_await pair.client->async_handshake(asio::ssl::stream_base::client, nothrow);
    }, asio::detached);
    io.restart();
    io.run_for(std::chrono::seconds(10));
    EXPECT_FALSE(serverError) << serverError.message();
    EXPECT_FALSE(clientError) << clientError.message();
    if (serverError || clientError) return {};
    return pair;
  }

 private:
  TestPki pki_;
  TestPki::Leaf leaf_;
  std::shared_ptr<asio::ssl::context> server_;
  asio::ssl::context client_;
};

}  // namespace testing_support
