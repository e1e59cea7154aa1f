#include "gateway/streams/data_wait.hpp"

#include <asio/experimental/awaitable_operators.hpp>

namespace quillmoor::gateway {

bool DataWait::open(const std::string& subdomain) {
  id_ = registry_.openStream(subdomain, *this);
  return id_.has_value();
}

asio::awaitable<DataWait::State> DataWait::wait(Clock::duration limit, tcp::socket& visitor) {
  using namespace asio::experimental::awaitable_operators;
  wake_.expires_after(limit);
  bool watching = true;
  while (state_ == State::waiting) {
    if (!watching) {
      auto [ec] = co_await wake_.async_wait(nothrow);
      if (!ec) break;  // the time is up; pairing and the tunnel's end come as a cancel
      continue;
    }
    // Whichever comes first; the other is cancelled.
    auto woke = co_await (wake_.async_wait(nothrow) || waitForReset(visitor));
    if (woke.index() == 0) {
      if (!std::get<0>(std::get<0>(woke))) break;
    } else if (std::get<1>(woke)) {
      state_ = State::visitorGone;
    } else {
      watching = false;  // woke with nothing to see; the time limit still ends the wait
    }
  }
  forget();
  co_return state_;
}

void DataWait::paired(tcp::socket connection, std::string bytes) {
  data = std::move(connection);
  early = std::move(bytes);
  settle(State::paired);
}

void DataWait::settle(State state) {
  state_ = state;
  registered_ = false;  // the registry has let go of it
  wake_.cancel();
}

void DataWait::forget() {
  if (registered_ && id_) registry_.forgetStream(*id_);
  registered_ = false;
}

}  // namespace quillmoor::gateway
