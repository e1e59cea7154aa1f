#include "gateway/inspect/event_streams.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include "gateway/http/http_io.hpp"

namespace quillmoor::gateway {
namespace {

constexpr std::chrono::seconds writeLimit{10};

constexpr std::string_view head =
    "HTTP/1.1 200 OK\r\n"
    "Content-Type: text/event-stream\r\n"
    "Cache-Control: no-store\r\n"
    "X-Content-Type-Options: nosniff\r\n"
    "Connection: close\r\n\r\n"
    // The browser reconnects by itself after this many milliseconds when the stream breaks.
    "retry: 2000\n\n";

}  // namespace

void EventStreams::publish(std::string_view type, std::string_view data) {
  const std::string event = "event: " + std::string(type) + "\ndata: " + std::string(data) + "\n\n";
  for (const std::shared_ptr<Subscriber>& subscriber : subscribers_) {
    if (subscriber->ended) continue;
    if (subscriber->pending.size() + event.size() > maxPendingBytes) {
      subscriber->end();
      continue;
    }
    subscriber->pending += event;
    subscriber->wake.cancel();
  }
}

asio::awaitable<void> EventStreams::serve(std::shared_ptr<ByteStream> connection, Connections::Tracked& tracked) {
  const auto subscriber = std::make_shared<Subscriber>(connection->executor());
  subscribers_.push_back(subscriber);
  const auto entry = std::prev(subscribers_.end());
  tracked.onEnd([subscriber, connection] {
    subscriber->end();
    connection->close();
  });
  // A listener sends nothing once it has asked: anything readable is its close (a page
  // reloaded), which frees its place at once rather than at the next heartbeat.
  asio::co_spawn(
      connection->executor(),
      [](std::shared_ptr<ByteStream> connection, std::shared_ptr<Subscriber> subscriber) -> asio::awaitable<void> {
        co_await connection->waitReadable();
        subscriber->end();
      }(connection, subscriber),
      asio::detached);

  std::string batch(head);
  while (!subscriber->ended) {
    if (!batch.empty()) {
      Deadline deadline(*connection, writeLimit);
      if (co_await connection->writeAll(batch) || deadline.expired()) break;
      batch.clear();
    }
    if (subscriber->pending.empty()) {
      subscriber->wake.expires_after(heartbeat);
      auto [ec] = co_await subscriber->wake.async_wait(nothrow);
      // A comment line keeps proxies in between from timing the stream out.
      if (!ec && subscriber->pending.empty()) batch = ": still here\n\n";
    }
    batch += std::exchange(subscriber->pending, {});
  }

  subscribers_.erase(entry);
  connection->close();
}

}  // namespace quillmoor::gateway
