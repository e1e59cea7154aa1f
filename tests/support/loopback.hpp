#pragma once
// A connected pair of loopback sockets on one io_context, for tests of what runs over them.
#include "common/net.hpp"

namespace testing_support {

struct Connection {
  quillmoor::tcp::socket near;
  quillmoor::tcp::socket far;
};

inline Connection connectPair(asio::io_context& io) {
  using quillmoor::tcp;
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  tcp::socket near(io);
  near.connect(acceptor.local_endpoint());
  return {std::move(near), acceptor.accept()};
}

}  // namespace testing_support
