/*
 * Holds the shared helpers of the soak: random sizes and bodies, the failure tally, a coroutine
 * sleep and the message writer. The constructor fills one pool from the seeded generator, and
 * bodies are later cut from it as views, so choosing one copies nothing.
 */
#include "bench/soak/soak.hpp"

#include <cstring>

#include <asio/buffer.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/write.hpp>

namespace soak {

// The seed comes from opt, not from the moved-from parameter; this works because opt is declared
// before rng.
Soak::Soak(Options o) : opt(std::move(o)), rng(opt.seed) {
  pool.resize(poolSize);
  for (std::size_t i = 0; i + 8 <= pool.size(); i += 8) {
    const std::uint64_t w = rng();
    std::memcpy(pool.data() + i, &w, 8);
  }
}

std::size_t Soak::randomSize() {
  const double p = std::uniform_real_distribution<double>(0, 1)(rng);
  // For example, p = 0.9 falls in the third band and gives 16,385 to 262,144 bytes.
  if (p < 0.60) return uniform(0, 1024);
  if (p < 0.85) return uniform(1025, 16 * 1024);
  if (p < 0.95) return uniform(16 * 1024 + 1, 256 * 1024);
  return uniform(256 * 1024 + 1, maxBody);
}

std::string_view Soak::randomBody(std::size_t size) {
  // size must not exceed the pool, or the subtraction wraps around.
  return std::string_view(pool).substr(uniform(0, pool.size() - size), size);
}

void Soak::record(const std::string& side, const Failure& f) {
  ++failureKinds[side + ": " + f.kind];
  if (examples.size() < failureExamples) examples.push_back(side + ": " + f.kind + ": " + f.detail);
}

void Soak::serverFailed(Failure f) {
  ++serverFailures;
  record("local server", f);
}

asio::awaitable<void> sleepFor(Clock::duration d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(nothrow);
}

asio::awaitable<std::tuple<asio::error_code, std::size_t>> writeMessage(Soak& soak, tcp::socket& socket,
                                                                        std::string_view head, std::string_view body) {
  std::size_t split = 0;
  if (soak.chance(0.2)) {
    // Both pieces get at least one byte, so head needs two or more.
    split = soak.uniform(1, head.size() - 1);
    auto [ec, n] = co_await asio::async_write(socket, asio::buffer(head.data(), split), nothrow);
    if (ec) co_return std::make_tuple(ec, n);
    ++soak.splitWrites;
  }
  const std::array<asio::const_buffer, 2> rest{asio::buffer(head.data() + split, head.size() - split),
                                               asio::buffer(body.data(), body.size())};
  auto [ec, n] = co_await asio::async_write(socket, rest, nothrow);
  co_return std::make_tuple(ec, split + n);
}

}  // namespace soak
