#include "gateway/transport/proxy_header_read.hpp"

#include <string>
#include <variant>

#include <asio/experimental/awaitable_operators.hpp>

namespace quillmoor::gateway {
namespace {

// Peeks at what has arrived and takes from the socket only what the header is known to hold:
// all of it while the header is unfinished, exactly up to its end once it is whole.
asio::awaitable<ProxyHeaderRead> readHeader(tcp::socket& socket) {
  ProxyHeaderRead read;
  std::string header;  // consumed so far, all of it header
  std::string window(maxProxyHeaderLength, '\0');
  for (;;) {
    auto [peekError, peeked] = co_await socket.async_receive(
        asio::buffer(window.data(), maxProxyHeaderLength - header.size()), tcp::socket::message_peek, nothrow);
    if (peekError) {
      read.ec = peekError;
      co_return read;
    }
    const std::string_view arrived(window.data(), peeked);
    const ProxyHeaderParse parse = parseProxyHeader(header + std::string(arrived));
    if (parse.status == ProxyHeaderParse::Status::invalid) {
      read.outcome = ProxyHeaderRead::Outcome::invalid;
      read.error = parse.error;
      co_return read;
    }
    const bool whole = parse.status == ProxyHeaderParse::Status::complete;
    const std::size_t take = whole ? parse.length - header.size() : peeked;
    // These bytes are in the socket already, so the read ends at once.
    auto [readError, taken] = co_await asio::async_read(socket, asio::buffer(window.data(), take), nothrow);
    if (readError) {
      read.ec = readError;
      co_return read;
    }
    if (whole) {
      read.outcome = ProxyHeaderRead::Outcome::complete;
      read.version = parse.version;
      read.source = parse.source;
      read.overTls = parse.overTls;
      co_return read;
    }
    header.append(window.data(), taken);
  }
}

}  // namespace

asio::awaitable<ProxyHeaderRead> readProxyHeader(tcp::socket& socket, std::chrono::steady_clock::duration timeLimit) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(socket.get_executor(), timeLimit);
  // Whichever ends first cancels the other; both report errors as values.
  auto first = co_await (readHeader(socket) || timer.async_wait(nothrow));
  if (first.index() == 1) {
    ProxyHeaderRead read;
    read.outcome = ProxyHeaderRead::Outcome::timedOut;
    co_return read;
  }
  co_return std::get<0>(std::move(first));
}

}  // namespace quillmoor::gateway
