#include "gateway/streams/data_wait.hpp"

#include <asio/experimental/awaitable_operators.hpp>

namespace quillmoor::gateway {

Registry::Opening DataWait::open(const std::string& subdomain) {
  Registry::OpenedStream opened = registry_.openStream(subdomain, *this);
  if (opened.outcome == Registry::Opening::opened) {
    id_ = std::move(opened.id);
    streams_.add(id_, *this);
    listed_ = true;
  }
  return opened.outcome;
}

asio::awaitable<DataWait::State> DataWait::wait(Clock::duration limit, ByteStream& visitor) {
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
    auto woke = co_await (wake_.async_wait(nothrow) || visitor.waitForReset());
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

bool DataWait::pair(tcp::socket& connection, std::string bytes) {
  // A stream whose tunnel went, or that was turned away, hears so from the registry soon.
  if (!listed_ || !registry_.claimStream(id_)) return false;
  data = std::move(connection);
  early = std::move(bytes);
  settle(State::paired);
  return true;
}

void DataWait::settle(State state) {
  state_ = state;
  streams_.remove(id_);
  listed_ = false;  // the registry has let go of it
  wake_.cancel();
}

void DataWait::forget() {
  if (!listed_) return;
  registry_.forgetStream(id_);
  streams_.remove(id_);
  listed_ = false;
}

}  // namespace quillmoor::gateway
