// The visitors: each worker runs public streams one after another through the gateway.
#include <algorithm>
#include <optional>
#include <string>

#include <asio/buffer.hpp>
#include <asio/read.hpp>
#include <asio/read_until.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>

#include "bench/soak/messages.hpp"
#include "bench/soak/soak.hpp"
#include "bench/soak/watchdog.hpp"

namespace soak {
namespace {

// One public stream: a connection to the gateway carrying one or more requests, each body
// and each answer checked against the checksum that its sender computed.
asio::awaitable<std::optional<Failure>> runStream(Soak& soak, std::uint64_t index) {
  auto ex = co_await asio::this_coro::executor;
  // Each early co_return below leaves the closing to the socket's destructor.
  tcp::socket socket(ex);
  Watchdog dog(socket, std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(soak.opt.streamTimeout)));
  auto [connectError] = co_await socket.async_connect(tcp::endpoint(asio::ip::address_v4::loopback(), soak.httpPort), nothrow);
  if (connectError) co_return Failure{"connect", streamError(dog, connectError)};
  asio::error_code ignored;
  socket.set_option(tcp::no_delay(true), ignored);

  // An abandoned stream asks for a large answer and resets the connection once part of it
  // has come, the way a visitor who goes away does; it has a single request.
  const bool abandon = soak.opt.abandon > 0 && soak.chance(soak.opt.abandon);
  // An abandoned stream skips the second draw. Of the others, about 65% carry one request and the
  // rest two to five.
  const int requests = abandon || soak.chance(0.65) ? 1 : static_cast<int>(soak.uniform(2, 5));
  // The last answer ends the stream from the local server's side, or the visitor hangs up.
  const bool serverCloses = soak.chance(0.5);
  if (requests > 1) ++soak.keepAliveStreams;
  // Holds one answer at a time, head and body together.
  std::string in;
  for (int r = 0; r < requests; ++r) {
    const std::string id = std::to_string(index) + "-" + std::to_string(r);
    const std::size_t requestSize = soak.randomSize();
    // At least 512 KiB when abandoning, so that much of the answer is likely still on its way when
    // the reset comes.
    const std::size_t responseSize = abandon ? soak.uniform(512 * 1024, maxBody) : soak.randomSize();
    // With three requests and serverCloses set, only r = 2 sends Connection: close; the earlier
    // ones must keep the connection open for the next.
    const bool closeAfter = r + 1 == requests && serverCloses;
    const std::string_view body = soak.randomBody(requestSize);
    // An empty body goes out as GET about half the time, still with Content-Length: 0. The sum
    // takes in the id as well as the body.
    const std::string head = std::string(requestSize == 0 && soak.chance(0.5) ? "GET" : "POST") + " /soak/" + id +
                             " HTTP/1.1\r\nHost: " + soak.host + "\r\nContent-Length: " + std::to_string(requestSize) +
                             "\r\nX-Soak-Sum: " + hex64(bodySum(id, body)) + "\r\nX-Soak-Want: " +
                             std::to_string(responseSize) + "\r\nConnection: " + (closeAfter ? "close" : "keep-alive") +
                             (abandon ? "\r\nX-Soak-Abandon: 1" : "") + "\r\n\r\n";
    auto [writeError, written] = co_await writeMessage(soak, socket, head, body);
    if (writeError) co_return Failure{"request write", id + ": " + streamError(dog, writeError)};
    soak.requestWireBytes += written;
    soak.requestBodyBytes += requestSize;
    soak.largestRequest = std::max(soak.largestRequest, requestSize);

    // headLength runs through the blank line, but the read may also have pulled in the start of
    // the body, so in can be longer. The cap leaves 64 KiB beyond the largest body for the head.
    auto [headError, headLength] =
        co_await asio::async_read_until(socket, asio::dynamic_buffer(in, maxBuffered), "\r\n\r\n", nothrow);
    if (headError) {
      // An empty buffer means that not one byte of the answer came; otherwise the head broke off
      // midway.
      co_return Failure{in.empty() ? "no response" : "response head cut", id + ": " + streamError(dog, headError)};
    }
    const std::string_view responseHead(in.data(), headLength);
    if (responseHead.substr(0, 13) != "HTTP/1.1 200 ") {
      co_return Failure{"status", id + ": " + firstLine(responseHead)};
    }
    const auto length = parseSize(headerValue(responseHead, "Content-Length"));
    if (!length || *length != responseSize) {
      co_return Failure{"response length", id + ": wanted " + std::to_string(responseSize) + ", head says " +
                                               std::string(headerValue(responseHead, "Content-Length"))};
    }
    // Checked ahead of the checksum, so an answer that belongs to another request is reported as
    // crossed rather than corrupt.
    if (headerValue(responseHead, "X-Soak-Id") != id) {
      co_return Failure{"crossed streams", id + ": answer for " + std::string(headerValue(responseHead, "X-Soak-Id"))};
    }
    // Copied, because the body read below can grow in and move its storage, which would leave
    // responseHead dangling.
    const std::string expectedSum(headerValue(responseHead, "X-Soak-Sum"));
    if (abandon) {
      // A zero linger makes close send a reset instead of an orderly end. The stream then counts
      // as a success, but not in the request and response totals, and judge allows as many cut-off
      // streams at the gateway as are counted here.
      socket.set_option(asio::socket_base::linger(true, 0), ignored);
      socket.close(ignored);
      ++soak.abandonedStreams;
      co_return std::nullopt;
    }
    // Reads only what is still missing: with a 150-byte head, a 1,000-byte body and 400 bytes in
    // hand, 750 more. An empty body needs no read.
    if (in.size() < headLength + *length) {
      auto [bodyError, n] = co_await asio::async_read(socket, asio::dynamic_buffer(in, maxBuffered),
                                                      asio::transfer_exactly(headLength + *length - in.size()), nothrow);
      if (bodyError) co_return Failure{"response body cut", id + ": " + streamError(dog, bodyError)};
    }
    if (hex64(bodySum(id, std::string_view(in).substr(headLength, *length))) != expectedSum) {
      co_return Failure{"corrupt response", id + ": " + std::to_string(*length) + " bytes"};
    }
    // The next request has not been sent yet, so anything past the body belongs to no answer.
    if (in.size() != headLength + *length) {
      co_return Failure{"bytes after response", id + ": " + std::to_string(in.size() - headLength - *length)};
    }
    // The next head must start at offset 0. The totals below grow only once the answer has passed
    // every check.
    in.clear();
    soak.responseWireBytes += headLength + *length;
    soak.responseBodyBytes += *length;
    soak.largestResponse = std::max(soak.largestResponse, *length);
    ++soak.requests;
  }

  if (serverCloses) {
    // The local server's close must come through as the end of the public connection.
    char byte;
    // The only good outcome is end of file: a byte read means extra data, and another error, such
    // as a reset, means that the close did not arrive cleanly.
    auto [endError, n] = co_await socket.async_read_some(asio::buffer(&byte, 1), nothrow);
    if (!endError) co_return Failure{"bytes after response", "stream " + std::to_string(index)};
    if (endError != asio::error::eof) co_return Failure{"end of stream", std::to_string(index) + ": " + streamError(dog, endError)};
    ++soak.closedByServer;
  } else {
    ++soak.closedByVisitor;
  }
  socket.close(ignored);
  co_return std::nullopt;
}

}  // namespace

asio::awaitable<void> visitorWorker(Soak& soak) {
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer pause(ex);
  for (;;) {
    if (soak.stopping || soak.timeUp || soak.issued >= soak.opt.streams) break;
    if (Clock::now() >= soak.deadline) {
      // Seen by the other workers before they take another stream, and by runStreams, which then
      // waits only for the streams in flight. Those are not cut short here.
      soak.timeUp = true;
      break;
    }
    if (soak.issued >= soak.limit) {
      // Polls until runStreams has taken its sample and raised the limit; a worker waiting here
      // holds no stream, so inFlight can fall to zero.
      pause.expires_after(5ms);
      co_await pause.async_wait(nothrow);
      continue;
    }
    // Nothing suspends between the limit check and this step, so on the single thread no two
    // workers get the same index and issued never passes the limit.
    const std::uint64_t index = soak.issued++;
    ++soak.inFlight;
    const std::optional<Failure> failure = co_await runStream(soak, index);
    // Failed streams count as done too. No suspension separates the two counters, so runStreams
    // never sees a finished stream missing from both.
    --soak.inFlight;
    ++soak.done;
    if (failure) {
      ++soak.failedStreams;
      soak.record("visitor", *failure);
    } else {
      ++soak.okStreams;
    }
  }
  // Reached on each way out of the loop; runStreams waits for zero, up to a time limit, before it
  // returns.
  --soak.workersRunning;
}

}  // namespace soak
