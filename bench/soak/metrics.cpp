/*
 * Fetches the gateway's metrics text over a plain loopback connection and looks up single samples
 * in it. fetchMetrics races the whole exchange against a timer, and metricValue then searches the
 * returned text without any further network access. Failures of either step come back as an empty
 * optional.
 */
#include "bench/soak/metrics.hpp"

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/write.hpp>

namespace soak {
namespace {

asio::awaitable<std::optional<std::string>> readMetrics(unsigned short port) {
  tcp::socket socket(co_await asio::this_coro::executor);
  auto [connectError] = co_await socket.async_connect({asio::ip::make_address("127.0.0.1"), port}, nothrow);
  if (connectError) co_return std::nullopt;
  const std::string request = "GET /metrics HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n";
  auto [writeError, written] = co_await asio::async_write(socket, asio::buffer(request), nothrow);
  if (writeError) co_return std::nullopt;
  std::string response;
  char chunk[16384];
  for (;;) {
    auto [ec, n] = co_await socket.async_read_some(asio::buffer(chunk), nothrow);
    response.append(chunk, n);
    // The end of the connection marks the end of the response, since Content-Length is not looked
    // at. A server that keeps the connection open is cut off by the limit in fetchMetrics.
    if (ec == asio::error::eof) break;
    if (ec) co_return std::nullopt;
  }
  const std::size_t body = response.find("\r\n\r\n");
  if (!response.starts_with("HTTP/1.1 200 ") || body == std::string::npos) co_return std::nullopt;
  co_return response.substr(body + 4);
}

}  // namespace

asio::awaitable<std::optional<std::string>> fetchMetrics(unsigned short port, Clock::duration limit) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  // Whichever finishes first cancels the other. Index 0 means the read won, and its own failure is
  // then passed on as an empty value.
  auto outcome = co_await (readMetrics(port) || timer.async_wait(nothrow));
  if (outcome.index() != 0) co_return std::nullopt;
  co_return std::get<0>(std::move(outcome));
}

std::optional<std::uint64_t> metricValue(std::string_view text, std::string_view sample) {
  // The line feed and the blank make the whole name match: "a" does not find "a_total 5".
  // Prefixing the text below lets the first line match as well.
  const std::string line = "\n" + std::string(sample) + " ";
  const std::size_t at = ("\n" + std::string(text)).find(line);
  if (at == std::string::npos) return std::nullopt;
  const std::size_t start = at + line.size() - 1;  // in `text`, which lacks the leading feed
  const std::size_t end = text.find('\n', start);
  try {
    // If the last line has no line feed, end is npos and substr takes the rest of the text.
    return std::stoull(std::string(text.substr(start, end - start)));
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace soak
