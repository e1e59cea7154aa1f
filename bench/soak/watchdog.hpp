#pragma once
// A time limit on a socket that ends whatever waits on it.
#include <chrono>
#include <memory>
#include <string>

#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>

namespace soak {

// Closes the socket when its time is up, which ends whatever waits on it.
class Watchdog {
 public:
  Watchdog(asio::ip::tcp::socket& socket, std::chrono::steady_clock::duration limit)
      : state_(std::make_shared<State>(State::armed)), timer_(socket.get_executor(), limit) {
    timer_.async_wait([state = state_, &socket](const asio::error_code& ec) {
      if (ec || *state != State::armed) return;
      *state = State::fired;
      asio::error_code ignored;
      socket.close(ignored);
    });
  }
  ~Watchdog() {
    if (*state_ == State::armed) *state_ = State::disarmed;
    timer_.cancel();
  }
  bool fired() const { return *state_ == State::fired; }

 private:
  enum class State { armed, fired, disarmed };
  std::shared_ptr<State> state_;
  asio::steady_timer timer_;
};

// Why an operation on a watched socket failed, in words.
inline std::string streamError(const Watchdog& dog, const asio::error_code& ec) {
  return dog.fired() ? "no progress within the stream time limit" : ec.message();
}

}  // namespace soak
