#pragma once
// A connection to a Redis server on the io_context, through hiredis's asynchronous API: hiredis
// writes and parses the protocol, and asks (through its event hooks) when it wants to read or
// write; an asio stream descriptor over hiredis's socket waits for that. Commands are
// awaitable, with a time limit; a connection given to pub/sub hears its channels' messages.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

struct redisAsyncContext;  // hiredis's

namespace quillmoor::gateway {

// A reply as Redis gave it, copied out of hiredis. `lost` stands for no reply at all: the
// connection failed or ended, or the time limit passed.
struct RedisReply {
  enum class Type { lost, nil, integer, string, status, error, array };
  Type type = Type::lost;
  long long integer = 0;
  std::string text;  // string, status, error; for lost, why
  std::vector<RedisReply> elements;

  bool ok() const { return type != Type::lost && type != Type::error; }
};

// One connection. Its owner holds it in a shared_ptr and ends it with close() (or by letting
// it go); the tasks waiting on it are then told `lost`. Lives on one io_context's thread.
class RedisConnection : public std::enable_shared_from_this<RedisConnection> {
 public:
  struct Settings {
    std::string host;  // a name or an address; resolved without holding up the io_context
    std::uint16_t port = 6379;
    unsigned database = 0;
    std::chrono::milliseconds timeLimit{2000};  // to resolve the host, to connect, and for each reply
  };
  using Message = std::function<void(const std::string& channel, const std::string& payload)>;
  struct Connected {
    std::shared_ptr<RedisConnection> connection;  // null when it failed
    std::string error;
  };

  // Connects and selects the database.
  static asio::awaitable<Connected> connect(asio::any_io_executor executor, Settings settings);
  ~RedisConnection();
  RedisConnection(const RedisConnection&) = delete;
  RedisConnection& operator=(const RedisConnection&) = delete;

  // One command, each argument sent as it is (binary-safe). A reply that does not come within
  // the time limit ends the connection, since the later replies could no longer be matched.
  asio::awaitable<RedisReply> command(std::vector<std::string> args);
  // Gives the connection to pub/sub: `message` hears each message on `channels` from the
  // moment this returns true. Only SUBSCRIBE may follow on the connection.
  asio::awaitable<bool> subscribe(std::vector<std::string> channels, Message message);

  bool open() const { return context_ != nullptr; }
  // Ends the connection; whoever waits hears `lost`. `ended` is told once when the connection
  // ends for any reason but close().
  void close();
  void onEnd(std::function<void()> ended) { ended_ = std::move(ended); }

  struct Io;  // the descriptor and its waits, as hiredis's hooks drive them

 private:
  friend struct RedisHooks;
  RedisConnection(asio::any_io_executor executor, std::chrono::milliseconds timeLimit);
  void ended();  // hiredis ended it
  void fail();   // ends it for a fault of ours to see, and tells the owner

  asio::any_io_executor executor_;
  std::chrono::milliseconds timeLimit_;
  ::redisAsyncContext* context_ = nullptr;
  std::unique_ptr<Io> io_;
  Message message_;
  std::function<void()> ended_;
  bool closing_ = false;
};

// "redis://HOST:PORT[/DB]", the port 6379 when left out; nothing when it is not of that form.
struct RedisAddress {
  std::string host;
  std::uint16_t port = 6379;
  unsigned database = 0;
};
std::optional<RedisAddress> parseRedisUrl(std::string_view url);

}  // namespace quillmoor::gateway
