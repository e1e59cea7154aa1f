#pragma once
// Runs an io_context on the test's thread until what the test waits for has happened.
#include <chrono>
#include <functional>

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

}  // namespace testing_support
