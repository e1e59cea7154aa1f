// The local server the relays forward to. It runs in a child process of its own so that
// each side of 10,000 idle streams stays under the per-process open-file limit.
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/read.hpp>
#include <asio/read_until.hpp>
#include <asio/write.hpp>

#include "bench/harness.hpp"

namespace bench {

// Content-Length is written by hand: "hello, bench" is 12 characters and the newline makes 13.
// Change the body and the number together, since the gateway side checks the exact bytes.
std::string smallResponse() {
  return "HTTP/1.1 200 OK\r\nContent-Length: 13\r\nConnection: close\r\n\r\nhello, bench\n";
}
// Carries no Content-Length, so the response stays open until the connection closes.
std::string idleResponseHead() { return "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\n\r\n"; }
std::string downloadHead(std::uint64_t bytes) {
  return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(bytes) + "\r\nConnection: close\r\n\r\n";
}
// The body is the byte count in decimal: 1048576 received gives the body "1048576" and
// Content-Length 7.
std::string uploadResponse(std::uint64_t received) {
  const std::string body = std::to_string(received);
  return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" +
         body;
}
std::string uploadRequestHead(std::uint64_t bytes) {
  return "POST /upload HTTP/1.1\r\nHost: bench\r\nContent-Length: " + std::to_string(bytes) + "\r\n\r\n";
}
std::string downloadRequest(std::uint64_t bytes) {
  return "GET /download?bytes=" + std::to_string(bytes) + " HTTP/1.1\r\nHost: bench\r\n\r\n";
}
std::string smallRequest() { return "GET /small HTTP/1.1\r\nHost: bench\r\n\r\n"; }
std::string idleRequest() { return "GET /idle HTTP/1.1\r\nHost: bench\r\n\r\n"; }

// Returns at most ioChunk bytes, so a caller that wants more has to loop. The block is static, so
// the returned view stays valid while a write is pending.
asio::const_buffer filler(std::size_t bytes) {
  static const std::vector<char> block(ioChunk, 'x');
  return asio::buffer(block.data(), std::min(bytes, block.size()));
}

namespace {

// Every upload lands here; the bytes are only counted.
char sink[ioChunk];

// Reads until end of stream or an error and returns the count. Content-Length is not consulted, so
// an upload is answered after the peer has shut down its sending side. All connections share sink,
// which works because its contents are never read.
asio::awaitable<std::uint64_t> drain(tcp::socket& socket) {
  std::uint64_t total = 0;
  for (;;) {
    auto [ec, n] = co_await socket.async_read_some(asio::buffer(sink), nothrow);
    total += n;
    if (ec) co_return total;
  }
}

// The text is held by reference across the suspension. Await the call in the same expression that
// builds the string, as serve() does; spawning it would leave the reference dangling. A failed
// write is dropped here.
asio::awaitable<void> writeText(tcp::socket& socket, const std::string& text) {
  co_await asio::async_write(socket, asio::buffer(text), nothrow);
}

// One request per connection, chosen by its target; the connection closes after the answer.
asio::awaitable<void> serve(tcp::socket socket) {
  socket.set_option(tcp::no_delay(true));
  std::string head;
  auto [ec, headEnd] = co_await asio::async_read_until(socket, asio::dynamic_buffer(head, 64 * 1024), "\r\n\r\n", nothrow);
  if (ec) co_return;  // the client's start-up probe, or a stream torn down early
  const std::string_view requestLine = std::string_view(head).substr(0, head.find("\r\n"));
  // For "GET /small HTTP/1.1" the target starts at 4 and the next space is at 10, giving "/small".
  // Without a space, npos + 1 wraps to 0 and the whole line is taken, which matches no branch and
  // closes the connection unanswered.
  const auto targetStart = requestLine.find(' ') + 1;
  const std::string_view target = requestLine.substr(targetStart, requestLine.find(' ', targetStart) - targetStart);

  if (target == "/small") {
    co_await writeText(socket, smallResponse());
  } else if (target == "/upload") {
    // The read may have gone past the blank line. With a 70-byte head and 170 bytes in the buffer,
    // 100 body bytes are already here and must be counted before draining.
    std::uint64_t received = head.size() - headEnd;
    received += co_await drain(socket);
    co_await writeText(socket, uploadResponse(received));
  } else if (target.starts_with("/download?bytes=")) {
    std::uint64_t bytes = 0;
    // 16 is the length of "/download?bytes=". If no number follows, bytes stays 0 and the answer
    // is a head without a body.
    const auto number = target.substr(16);
    std::from_chars(number.data(), number.data() + number.size(), bytes);
    co_await writeText(socket, downloadHead(bytes));
    // 2.5 MiB goes out as writes of 1, 1 and 0.5 MiB, because filler() caps the size.
    for (std::uint64_t left = bytes; left > 0;) {
      auto [writeError, n] = co_await asio::async_write(socket, filler(left), nothrow);
      if (writeError) co_return;
      left -= n;
    }
  } else if (target == "/idle") {
    co_await writeText(socket, idleResponseHead());
    co_await drain(socket);  // held until the gateway side lets go
  }
  asio::error_code ignored;
  socket.shutdown(tcp::socket::shutdown_send, ignored);
  socket.close(ignored);
}

// An accept error does not end the loop, so the server outlasts a passing shortage. The listener
// is held by reference and must outlive the coroutine.
asio::awaitable<void> acceptLoop(tcp::acceptor& listener) {
  for (;;) {
    auto [ec, socket] = co_await listener.async_accept(nothrow);
    if (ec) {
      if (ec == asio::error::no_descriptors) std::fprintf(stderr, "local server: out of descriptors\n");
      continue;
    }
    asio::co_spawn(listener.get_executor(), serve(std::move(socket)), asio::detached);
  }
}

[[noreturn]] void runLocalServer(int listenFd) {
  asio::io_context io(1);
  tcp::acceptor listener(io, tcp::v4(), listenFd);
  asio::co_spawn(io, acceptLoop(listener), asio::detached);
  io.run();
  // _exit skips the exit handlers and stdio buffers copied from the parent by the fork.
  _exit(0);
}

}  // namespace

pid_t startLocalServer(unsigned short& port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  // The zeroed port lets the kernel choose one; getsockname reads it back below. Listening before
  // the fork means early connections queue until the child accepts them, so the caller need not
  // wait for it.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 4096) != 0) {
    std::perror("local server: bind/listen");
    std::exit(1);
  }
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  port = ntohs(address.sin_port);

  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // The parent may have died before prctl took effect, and then no signal would come. A changed
    // parent pid reveals that case.
    if (::getppid() != parent) _exit(0);
    runLocalServer(fd);
  }
  ::close(fd);
  return pid;
}

}  // namespace bench
