// The local server behind the client, played by the soak itself.
#include <string>

#include <asio/buffer.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/read.hpp>
#include <asio/read_until.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/write.hpp>

#include "bench/soak/messages.hpp"
#include "bench/soak/soak.hpp"
#include "bench/soak/watchdog.hpp"

namespace soak {
namespace {

// The local server: checks each request body against its checksum and answers with a
// body of the size asked for, keeping the connection or closing it as the request says.
asio::awaitable<void> serveConnection(Soak& soak, tcp::socket socket) {
  ++soak.serverConnections;
  ++soak.serverOpen;
  Watchdog dog(socket, std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(2 * soak.opt.streamTimeout)));
  std::string in;
  bool keptAlive = false;  // the last answer left the connection open for another request
  for (;;) {
    auto [headError, headLength] =
        co_await asio::async_read_until(socket, asio::dynamic_buffer(in, maxBuffered), "\r\n\r\n", nothrow);
    if (headError) {
      // An end between requests is how a stream finishes (and how the client's probe looks).
      if (!in.empty()) soak.serverFailed({"request head cut", firstLine(in) + ": " + streamError(dog, headError)});
      else if (dog.fired()) soak.serverFailed({"connection left open", "no request and no end"});
      else if (keptAlive) ++soak.endedAfterKeepAlive;
      break;
    }
    const std::string_view head(in.data(), headLength);
    const std::size_t targetStart = head.find(' ');
    const std::size_t targetEnd = head.find(' ', targetStart + 1);
    const std::string_view target = head.substr(targetStart + 1, targetEnd - targetStart - 1);
    if (targetStart == std::string_view::npos || targetEnd == std::string_view::npos || target.rfind("/soak/", 0) != 0) {
      soak.serverFailed({"unexpected request", firstLine(head)});
      break;
    }
    const std::string id(target.substr(6));
    const auto length = parseSize(headerValue(head, "Content-Length"));
    const auto want = parseSize(headerValue(head, "X-Soak-Want"));
    if (!length || !want || *length > maxBody || *want > maxBody) {
      soak.serverFailed({"unexpected request", firstLine(head)});
      break;
    }
    const bool closeAfter = equalNoCase(headerValue(head, "Connection"), "close");
    const bool abandoned = headerValue(head, "X-Soak-Abandon") == "1";
    const std::string expectedSum(headerValue(head, "X-Soak-Sum"));
    if (in.size() < headLength + *length) {
      auto [bodyError, n] = co_await asio::async_read(socket, asio::dynamic_buffer(in, maxBuffered),
                                                      asio::transfer_exactly(headLength + *length - in.size()), nothrow);
      if (bodyError) {
        soak.serverFailed({"request body cut", id + ": " + streamError(dog, bodyError)});
        break;
      }
    }
    ++soak.serverRequests;
    if (hex64(bodySum(id, std::string_view(in).substr(headLength, *length))) != expectedSum) {
      soak.serverFailed({"corrupt request", id + ": " + std::to_string(*length) + " bytes"});
      const std::string refusal = "HTTP/1.1 500 Corrupt Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
      co_await asio::async_write(socket, asio::buffer(refusal), nothrow);
      break;
    }
    in.erase(0, headLength + *length);

    const std::string_view body = soak.randomBody(*want);
    const std::string responseHead = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(*want) + "\r\nX-Soak-Id: " + id +
                                     "\r\nX-Soak-Sum: " + hex64(bodySum(id, body)) +
                                     "\r\nConnection: " + (closeAfter ? "close" : "keep-alive") + "\r\n\r\n";
    auto [writeError, written] = co_await writeMessage(soak, socket, responseHead, body);
    if (writeError) {
      // The visitor of an abandoned stream resets it, and that may reach us while we write.
      if (abandoned && !dog.fired()) ++soak.abandonedAtServer;
      else soak.serverFailed({"response write", id + ": " + streamError(dog, writeError)});
      break;
    }
    if (closeAfter) break;
    keptAlive = true;
  }
  asio::error_code ignored;
  socket.close(ignored);
  --soak.serverOpen;
}

}  // namespace

// Runs until the acceptor is closed or its wait is cancelled. Each connection gets its own
// coroutine holding a reference to soak, which must outlive them all.
asio::awaitable<void> acceptLoop(Soak& soak, tcp::acceptor& acceptor) {
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer backoff(ex);
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(nothrow);
    // Checked before other errors, because a closed acceptor would fail again at once and the
    // retry below would never end.
    if (ec == asio::error::operation_aborted || !acceptor.is_open()) break;
    if (ec) {
      // Out of descriptors, say: wait a little rather than spin.
      backoff.expires_after(10ms);
      co_await backoff.async_wait(nothrow);
      continue;
    }
    asio::error_code ignored;
    // Small writes go out at once instead of waiting for earlier data to be acknowledged, which
    // could hold up a message written in pieces.
    socket.set_option(tcp::no_delay(true), ignored);
    asio::co_spawn(ex, serveConnection(soak, std::move(socket)), asio::detached);
  }
}

}  // namespace soak
