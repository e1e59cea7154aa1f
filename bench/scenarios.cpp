// The traffic: bulk transfers, short request/response streams, and idle streams.
#include <algorithm>
#include <cmath>
#include <memory>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/read_until.hpp>
#include <asio/write.hpp>

#include "bench/harness.hpp"

namespace bench {
namespace {

double secondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Reads until the peer closes; the bytes are counted, and the first `keep` of them kept.
asio::awaitable<std::uint64_t> readToEnd(tcp::socket& socket, std::vector<char>& buffer, std::string* kept,
                                         std::size_t keep) {
  std::uint64_t total = 0;
  for (;;) {
    auto [ec, n] = co_await socket.async_read_some(asio::buffer(buffer), nothrow);
    // With keep at 10 and 7 bytes held, a read of 5 appends 3. Later bytes are counted but not
    // stored.
    if (kept && kept->size() < keep) kept->append(buffer.data(), std::min(n, keep - kept->size()));
    total += n;
    // Any error ends the loop, so a reset looks the same as an orderly close. The callers find a
    // cut stream by comparing content or length.
    if (ec) co_return total;
  }
}

// One bulk stream; returns whether every byte arrived and the answer was the expected one.
asio::awaitable<bool> bulkStream(Opened& stream, Direction direction, std::uint64_t bytes) {
  std::vector<char> buffer(ioChunk);
  // Bytes in leftover are the start of the answer, so both directions count them before reading
  // more.
  std::string answer = stream.leftover;
  if (direction == Direction::toLocal) {
    const std::string head = uploadRequestHead(bytes);
    if (auto [ec, n] = co_await asio::async_write(stream.socket, asio::buffer(head), nothrow); ec) co_return false;
    for (std::uint64_t left = bytes; left > 0;) {
      auto [ec, n] = co_await asio::async_write(stream.socket, filler(left), nothrow);
      if (ec) co_return false;
      // Subtracting what was written, not what was asked for, lets filler hand out less than the
      // rest in one call.
      left -= n;
    }
    // The end of the request tells the local server the upload is complete.
    asio::error_code ignored;
    stream.socket.shutdown(tcp::socket::shutdown_send, ignored);
    const std::string expected = uploadResponse(bytes);
    // One byte more than expected is kept, so an answer that is too long fails the comparison
    // instead of being cut to a match.
    co_await readToEnd(stream.socket, buffer, &answer, expected.size() + 1);
    co_return answer == expected;
  }
  const std::string request = downloadRequest(bytes);
  if (auto [ec, n] = co_await asio::async_write(stream.socket, asio::buffer(request), nothrow); ec) co_return false;
  // Downloads are judged by length alone: leftover plus the bytes read must equal the response
  // head plus the body. The content is not kept, which saves memory on large transfers.
  const std::uint64_t received = answer.size() + co_await readToEnd(stream.socket, buffer, nullptr, 0);
  co_return received == downloadHead(bytes).size() + bytes;
}

}  // namespace

asio::awaitable<BulkResult> runBulk(Opener& opener, Direction direction, int streams, std::uint64_t totalBytes) {
  auto ex = co_await asio::this_coro::executor;
  BulkResult result;
  std::vector<Opened> opened;
  // All streams are opened before the clock starts, so the time to open them is not part of the
  // result. One failed open ends the run with no transfer made.
  for (int i = 0; i < streams; ++i) {
    auto stream = co_await opener.open();
    if (!stream) {
      ++result.errors;
      co_return result;
    }
    opened.push_back(std::move(*stream));
  }
  // Integer division drops the remainder, and streams must not be zero. 10 bytes over 3 streams
  // give 3 each, and result.bytes then says 9, the amount really asked for.
  const std::uint64_t perStream = totalBytes / static_cast<std::uint64_t>(streams);
  WaitGroup group(ex);
  // The full count is added before the first spawn, so the wait below cannot end while streams are
  // still to be started.
  group.add(streams);
  const auto start = Clock::now();
  // The coroutines hold references into this frame and pointers into opened. The frame therefore
  // has to stay suspended in group.wait() until the last one is done, and opened must not grow or
  // shrink meanwhile.
  for (auto& stream : opened) {
    asio::co_spawn(
        ex,
        [&, streamPtr = &stream]() -> asio::awaitable<void> {
          if (!co_await bulkStream(*streamPtr, direction, perStream)) ++result.errors;
          group.done();
        },
        asio::detached);
  }
  co_await group.wait();
  result.seconds = secondsSince(start);
  // This is the planned amount, not a measured one, so it is the amount transferred only when
  // errors is zero.
  result.bytes = perStream * static_cast<std::uint64_t>(streams);
  co_return result;
}

// Runs inFlight workers that each open, use and finish one stream after another, so at most
// inFlight streams exist at a time. The workers share started and result without locks, so they
// must not run in parallel on several threads.
asio::awaitable<ShortResult> runShort(Opener& opener, int streams, int inFlight) {
  auto ex = co_await asio::this_coro::executor;
  ShortResult result;
  result.latencyMs.reserve(static_cast<std::size_t>(streams));
  const std::string request = smallRequest();
  const std::string expected = smallResponse();
  int started = 0;
  WaitGroup group(ex);
  group.add(inFlight);
  const auto begin = Clock::now();
  for (int worker = 0; worker < inFlight; ++worker) {
    asio::co_spawn(
        ex,
        [&]() -> asio::awaitable<void> {
          char buffer[4096];
          while (started < streams) {
            // The slot is claimed before the first co_await, so no other worker can take it while
            // this one is suspended. A failed stream uses up its slot and is not retried.
            ++started;
            auto stream = co_await opener.open();
            if (!stream) {
              ++result.errors;
              continue;
            }
            auto [writeError, written] = co_await asio::async_write(stream->socket, asio::buffer(request), nothrow);
            std::string answer = stream->leftover;
            std::optional<Clock::time_point> lastByte;
            // The whole response may already be in leftover. The time is then taken now, since no
            // later read would mark it.
            if (answer.size() >= expected.size()) lastByte = Clock::now();
            // Reading goes on until the peer closes, even after the expected length has arrived.
            // Surplus bytes are noticed that way, while the latency still stops at lastByte.
            for (;;) {
              auto [ec, n] = co_await stream->socket.async_read_some(asio::buffer(buffer), nothrow);
              answer.append(buffer, n);
              if (!lastByte && answer.size() >= expected.size()) lastByte = Clock::now();
              if (ec) break;
            }
            // A write error is judged only here, after the answer has been read, so each failed
            // stream is counted once.
            if (writeError || answer != expected || !lastByte) {
              ++result.errors;
              continue;
            }
            ++result.completed;
            result.latencyMs.push_back(std::chrono::duration<double, std::milli>(*lastByte - stream->start).count());
          }
          group.done();
        },
        asio::detached);
  }
  co_await group.wait();
  // The time covers failed streams too, not just those in completed.
  result.seconds = secondsSince(begin);
  co_return result;
}

// Opens streams with the same worker scheme as runShort, but leaves each one open after its
// response head. The sockets live in the result, so the streams stay up as long as the caller
// keeps it.
asio::awaitable<IdleStreams> openIdle(Opener& opener, int streams, int inFlight) {
  auto ex = co_await asio::this_coro::executor;
  IdleStreams result;
  result.sockets.reserve(static_cast<std::size_t>(streams));
  const std::string request = idleRequest();
  const std::string head = idleResponseHead();
  int started = 0;
  WaitGroup group(ex);
  group.add(inFlight);
  for (int worker = 0; worker < inFlight; ++worker) {
    asio::co_spawn(
        ex,
        [&]() -> asio::awaitable<void> {
          while (started < streams) {
            ++started;
            auto stream = co_await opener.open();
            if (!stream) {
              ++result.errors;
              continue;
            }
            auto [writeError, written] = co_await asio::async_write(stream->socket, asio::buffer(request), nothrow);
            // async_read_until searches these bytes first, so a head that is already complete here
            // needs no read. A head that does not end within 4096 bytes fails with an error.
            std::string answer = stream->leftover;
            // The status line came back, so the stream is in its relay phase.
            auto [ec, n] = co_await asio::async_read_until(stream->socket, asio::dynamic_buffer(answer, 4096), "\r\n\r\n", nothrow);
            // The read may bring in more than the head. Comparing the whole buffer also rejects a
            // stream that sends anything after the blank line.
            if (writeError || ec || answer != head) {
              ++result.errors;
              continue;
            }
            result.sockets.push_back(std::move(stream->socket));
          }
          group.done();
        },
        asio::detached);
  }
  co_await group.wait();
  co_return result;
}

// Takes the values by copy, because sorting would otherwise change the caller's order.
double percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  // Nearest rank: the smallest value with at least p of the samples at or below it.
  const auto rank = static_cast<std::size_t>(std::max(1.0, std::ceil(p * static_cast<double>(values.size()))));
  // For 5 values and p = 0.5, the rank is ceil(2.5) = 3, so index 2 is returned. The bounds keep p
  // = 0 at the first value and p above 1 at the last.
  return values[std::min(rank, values.size()) - 1];
}

}  // namespace bench
