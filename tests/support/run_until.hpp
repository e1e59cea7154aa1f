#pragma once
// Runs an io_context on the test's thread until what the test waits for has happened.
#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>

namespace testing_support {

// Runs handlers until `done` holds; false when the time is up, or no work is left, first.
inline bool runUntil(asio::io_context& io, const std::function<bool()>& done,
                     std::chrono::milliseconds limit = std::chrono::seconds(2)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  io.restart();
  while (!done())
    if (io.run_one_until(deadline) == 0) return done();
  return true;
}

// Runs `task` on `io` to its end and gives its result; throws when it does not end in time
// (the task may still end later, and then finds nobody to tell).
template <class T>
T runAwaitable(asio::io_context& io, asio::awaitable<T> task, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
  auto result = std::make_shared<std::optional<T>>();
  auto failure = std::make_shared<std::exception_ptr>();
  asio::co_spawn(io, std::move(task), [result, failure](std::exception_ptr e, T value) {
    if (e) *failure = e;
    else result->emplace(std::move(value));
  });
  runUntil(io, [&] { return result->has_value() || *failure; }, limit);
  if (*failure) std::rethrow_exception(*failure);
  if (!result->has_value()) throw std::runtime_error("the awaited task did not end in time");
  return std::move(**result);
}

inline void runAwaitable(asio::io_context& io, asio::awaitable<void> task,
                         std::chrono::milliseconds limit = std::chrono::seconds(5)) {
  auto wrapped = [](asio::awaitable<void> inner) -> asio::awaitable<bool> {
    co_await std::move(inner);
    co_return true;
  };
  runAwaitable(io, wrapped(std::move(task)), limit);
}

}  // namespace testing_support
