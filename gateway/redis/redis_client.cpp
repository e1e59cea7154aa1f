#include "gateway/redis/redis_client.hpp"

#include <hiredis/async.h>
#include <hiredis/hiredis.h>

#include <optional>
#include <utility>

#include <asio/ip/address.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/experimental/as_tuple.hpp>

#include "common/dial.hpp"
#include "common/text.hpp"

namespace quillmoor::gateway {
namespace {

// Errors come back as values instead of exceptions, which matters because a cancelled timer is the
// normal way a reply wakes its waiter.
constexpr auto nothrow = asio::experimental::as_tuple(asio::use_awaitable);

// What a task waits on: hiredis's callback fills `reply` and wakes the timer.
struct Pending {
  explicit Pending(const asio::any_io_executor& ex) : timer(ex) {}
  asio::steady_timer timer;
  std::optional<RedisReply> reply;
  // The first reply wins. It is stored before the cancel, so the woken task finds it; if nobody
  // waits yet, the cancel does nothing and await() sees the reply before it sleeps.
  void settle(RedisReply r) {
    if (reply) return;
    reply = std::move(r);
    timer.cancel();
  }
};

// The type keeps its default, `lost`, so ok() is false and the text says why.
RedisReply lostReply(std::string why) {
  RedisReply reply;
  reply.text = std::move(why);
  return reply;
}

// Copies deeply, arrays by recursion, because hiredis frees its reply once the callback returns.
RedisReply copyReply(const redisReply* r) {
  if (!r) return lostReply("the connection to Redis ended");
  RedisReply reply;
  switch (r->type) {
    case REDIS_REPLY_NIL: reply.type = RedisReply::Type::nil; break;
    case REDIS_REPLY_INTEGER:
      reply.type = RedisReply::Type::integer;
      reply.integer = r->integer;
      break;
    case REDIS_REPLY_STRING: reply.type = RedisReply::Type::string; break;
    case REDIS_REPLY_STATUS: reply.type = RedisReply::Type::status; break;
    case REDIS_REPLY_ERROR: reply.type = RedisReply::Type::error; break;
    case REDIS_REPLY_ARRAY:
      reply.type = RedisReply::Type::array;
      for (std::size_t i = 0; i < r->elements; ++i) reply.elements.push_back(copyReply(r->element[i]));
      break;
    // Inside an array only the one element becomes `lost`; the array around it still counts as
    // ok().
    default: return lostReply("an unknown kind of reply from Redis");
  }
  // Copied by length, so zero bytes within a value survive. Integers and arrays have no str and
  // leave the text empty.
  if (r->str) reply.text.assign(r->str, r->len);
  return reply;
}

// The reply callback of one command; `privdata` is its Pending, held until hiredis calls it
// (exactly once, with no reply when the connection goes first).
void onReply(redisAsyncContext*, void* r, void* privdata) {
  // Frees the heap-held shared_ptr on return; the Pending itself lives on while command() still
  // waits on it.
  std::unique_ptr<std::shared_ptr<Pending>> pending(static_cast<std::shared_ptr<Pending>*>(privdata));
  (*pending)->settle(copyReply(static_cast<redisReply*>(r)));
}

}  // namespace

// What hiredis wants and what is armed are kept apart, because hiredis can withdraw a wish while
// its wait is still in flight.
struct RedisConnection::Io {
  explicit Io(const asio::any_io_executor& ex) : descriptor(ex) {}
  asio::posix::stream_descriptor descriptor;  // hiredis's socket, which hiredis closes
  bool reading = false, writing = false;       // what hiredis wants
  bool readArmed = false, writeArmed = false;  // a wait is pending
  std::shared_ptr<Pending> connecting;         // until hiredis says the connection is made
  std::shared_ptr<Pending> subscribing;        // until every channel is confirmed
  // Channels whose confirmation is still to come.
  std::size_t unconfirmed = 0;
};

namespace {

// The raw pointer attach() stored in the context; it owns nothing.
RedisConnection* ownerOf(const redisAsyncContext* context) { return static_cast<RedisConnection*>(context->data); }

}  // namespace

// io_ is built from the member executor_, as the parameter has been moved from by then; this
// relies on executor_ being declared before io_.
RedisConnection::RedisConnection(asio::any_io_executor executor, std::chrono::milliseconds timeLimit)
    : executor_(std::move(executor)), timeLimit_(timeLimit), io_(std::make_unique<Io>(executor_)) {}

RedisConnection::~RedisConnection() { close(); }

void RedisConnection::close() {
  if (!context_ || closing_) return;
  // Set before the free, which answers outstanding commands with null and may run the disconnect
  // callback; ended() then stays silent, as a close() asks.
  closing_ = true;
  // Inside one of hiredis's callbacks this only marks it; hiredis frees it on the way out.
  redisAsyncFree(context_);
}

// Reached from the disconnect callback, where hiredis frees the context itself, so nothing is
// freed here. The callback is moved to a local so that it outlives its own call even if it lets go
// of the connection.
void RedisConnection::ended() {
  if (closing_) return;
  closing_ = true;
  if (auto tell = std::move(ended_)) tell();
}

void RedisConnection::fail() {
  if (!context_ || closing_) return;
  // Taken before close(), which sets closing_ and so silences ended(); the owner has to be told
  // from here.
  auto tell = std::move(ended_);
  close();
  if (tell) tell();
}

// hiredis's hooks and callbacks, and the waits they ask for. Each wait's handler holds the
// connection weakly, so a connection let go of is not kept by its own waits.
struct RedisHooks {
  static void addRead(void* owner) { start(*static_cast<RedisConnection*>(owner), true); }
  // Only withdraws the wish. A wait already armed is not cancelled; its handler finds the flag off
  // and leaves hiredis alone.
  static void delRead(void* owner) { static_cast<RedisConnection*>(owner)->io_->reading = false; }
  static void addWrite(void* owner) { start(*static_cast<RedisConnection*>(owner), false); }
  static void delWrite(void* owner) { static_cast<RedisConnection*>(owner)->io_->writing = false; }
  // hiredis calls this while freeing the context. From here open() is false, and a wait's handler
  // still to run returns without touching the freed context.
  static void cleanup(void* owner) {
    auto& connection = *static_cast<RedisConnection*>(owner);
    connection.io_->reading = connection.io_->writing = false;
    // hiredis closes its socket itself; release() also ends the waits on it.
    if (connection.io_->descriptor.is_open()) connection.io_->descriptor.release();
    connection.context_ = nullptr;
  }

  static void start(RedisConnection& connection, bool read) {
    (read ? connection.io_->reading : connection.io_->writing) = true;
    // shared_from_this() needs the connection to be in a shared_ptr already, and context_ must be
    // set before hiredis first asks, or no wait is armed.
    if (connection.context_) arm(connection.shared_from_this(), read);
  }
  // Keeps at most one wait per direction. The wait only reports readiness; hiredis does the
  // reading and writing.
  static void arm(const std::shared_ptr<RedisConnection>& self, bool read) {
    RedisConnection::Io& io = *self->io_;
    bool& armed = read ? io.readArmed : io.writeArmed;
    if (armed || !(read ? io.reading : io.writing) || !io.descriptor.is_open()) return;
    armed = true;
    const auto wait = read ? asio::posix::descriptor_base::wait_read : asio::posix::descriptor_base::wait_write;
    io.descriptor.async_wait(wait, [weak = std::weak_ptr(self), read](asio::error_code ec) {
      // Held through the calls below, since a callback may drop the owner's last reference.
      const auto self = weak.lock();
      if (!self) return;
      RedisConnection::Io& io = *self->io_;
      (read ? io.readArmed : io.writeArmed) = false;
      // The armed flag is already cleared, so a later request can arm again even when this handler
      // stops here.
      if (ec || !self->context_ || !(read ? io.reading : io.writing)) return;
      // Either may end the connection, and clean up.
      if (read) redisAsyncHandleRead(self->context_);
      else redisAsyncHandleWrite(self->context_);
      // An asio wait fires once, while hiredis expects its wish to last until withdrawn. If
      // hiredis asked again during the call, the wait is armed already and this does nothing.
      if (self->context_) arm(self, read);
    });
  }

  static void onConnect(const redisAsyncContext* context, int status) {
    RedisConnection::Io& io = *ownerOf(context)->io_;
    // connect() drops `connecting` once its wait is over, so a later call has nobody to tell.
    if (!io.connecting) return;
    io.connecting->settle(status == REDIS_OK ? RedisReply{RedisReply::Type::status, 0, "OK", {}}
                                             : lostReply(context->errstr[0] ? context->errstr : "connect failed"));
  }
  static void onDisconnect(const redisAsyncContext* context, int) { ownerOf(context)->ended(); }
  // Serves both confirmations and messages, as hiredis gives both to the callback of SUBSCRIBE.
  // The elements are the kind, the channel, then the payload or a count.
  static void onMessage(redisAsyncContext* context, void* r, void*) {
    RedisConnection& connection = *ownerOf(context);
    const auto* reply = static_cast<const redisReply*>(r);
    if (!reply || reply->type != REDIS_REPLY_ARRAY || reply->elements < 3) return;
    const RedisReply copied = copyReply(reply);
    RedisConnection::Io& io = *connection.io_;
    if (copied.elements[0].text == "subscribe") {
      // Redis confirms each channel separately: with two channels the count goes 2, 1, 0, and only
      // the second confirmation settles the wait. The test for > 0 keeps the unsigned count from
      // wrapping.
      if (io.unconfirmed > 0 && --io.unconfirmed == 0 && io.subscribing)
        io.subscribing->settle(RedisReply{RedisReply::Type::status, 0, "OK", {}});
    } else if (copied.elements[0].text == "message" && connection.message_) {
      connection.message_(copied.elements[1].text, copied.elements[2].text);
    }
  }

  // Starts the connection, under hiredis's hooks; an error, or empty.
  static std::string attach(RedisConnection& connection, const std::string& address, std::uint16_t port) {
    redisAsyncContext* const context = redisAsyncConnect(address.c_str(), port);
    if (!context) return "out of memory";
    // A failed context is freed here because context_ is not set yet, so close() would not know of
    // it.
    if (context->err) {
      std::string error(context->errstr);
      redisAsyncFree(context);
      return error;
    }
    // Two pointers to the same connection: `data` is read by the callbacks through ownerOf(),
    // `ev.data` is passed to the hooks.
    context->data = &connection;
    context->ev.data = &connection;
    context->ev.addRead = addRead;
    context->ev.delRead = delRead;
    context->ev.addWrite = addWrite;
    context->ev.delWrite = delWrite;
    context->ev.cleanup = cleanup;
    // The context, descriptor and Pending must be in place before the connect callback is set:
    // setting it makes hiredis ask for a write at once, and arm() needs an open descriptor.
    connection.context_ = context;
    connection.io_->descriptor.assign(context->c.fd);
    // The connection is made when its socket first turns writable, which this waits for.
    connection.io_->connecting = std::make_shared<Pending>(connection.executor_);
    redisAsyncSetConnectCallback(context, onConnect);
    redisAsyncSetDisconnectCallback(context, onDisconnect);
    return {};
  }

  // Waits within the time limit for what `pending` will hold.
  static asio::awaitable<RedisReply> await(RedisConnection& connection, std::shared_ptr<Pending> pending) {
    pending->timer.expires_after(connection.timeLimit_);
    // A cancel ends the sleep with an error, and the loop then looks for the reply. One that came
    // before the first sleep is returned without waiting.
    while (!pending->reply) {
      auto [ec] = co_await pending->timer.async_wait(nothrow);
      if (!ec) break;  // the time is up; a reply comes as a cancel
    }
    // Checked even after the time ran out, so a reply that arrived at the last moment still
    // counts.
    if (pending->reply) co_return std::move(*pending->reply);
    // The replies behind it could no longer be told apart: the connection ends.
    connection.fail();
    co_return lostReply("Redis did not answer within " + std::to_string(connection.timeLimit_.count()) + " ms");
  }
};

asio::awaitable<RedisConnection::Connected> RedisConnection::connect(asio::any_io_executor executor,
                                                                     Settings settings) {
  // Resolved here, within the time limit: hiredis would resolve a name itself, holding up
  // the io_context meanwhile.
  const LookedUp host = co_await lookUpHost(settings.host, 0, std::chrono::steady_clock::now() + settings.timeLimit);
  if (host.endpoints.empty()) co_return Connected{nullptr, host.error};
  const std::string address = host.endpoints.front().address().to_string();
  std::shared_ptr<RedisConnection> connection(new RedisConnection(executor, settings.timeLimit));
  std::string error = RedisHooks::attach(*connection, address, settings.port);
  if (!error.empty()) co_return Connected{nullptr, std::move(error)};
  const RedisReply connected = co_await RedisHooks::await(*connection, connection->io_->connecting);
  connection->io_->connecting.reset();
  if (!connected.ok()) co_return Connected{nullptr, connected.text};
  if (settings.database != 0) {
    // Made apart: g++ 12 fails on a braced list of string literals inside a co_await.
    std::vector<std::string> select{"SELECT", std::to_string(settings.database)};
    const RedisReply selected = co_await connection->command(std::move(select));
    if (!selected.ok()) co_return Connected{nullptr, "SELECT " + std::to_string(settings.database) + ": " + selected.text};
  }
  co_return Connected{std::move(connection), {}};
}

asio::awaitable<RedisReply> RedisConnection::command(std::vector<std::string> args) {
  if (!open()) co_return lostReply("not connected to Redis");
  std::vector<const char*> argv;
  std::vector<std::size_t> lengths;
  // These pointers refer into args and need to last only until the call below returns, as hiredis
  // formats the command into its own buffer.
  for (const std::string& arg : args) {
    argv.push_back(arg.data());
    lengths.push_back(arg.size());
  }
  auto pending = std::make_shared<Pending>(executor_);
  // A second owner for hiredis: if this task stops waiting at the time limit, the callback still
  // finds a valid Pending.
  auto* privdata = new std::shared_ptr<Pending>(pending);
  if (redisAsyncCommandArgv(context_, onReply, privdata, static_cast<int>(argv.size()), argv.data(), lengths.data()) !=
      REDIS_OK) {
    // hiredis refused the command and will not call onReply, which would have freed this.
    delete privdata;
    co_return lostReply("not connected to Redis");
  }
  co_return co_await RedisHooks::await(*this, std::move(pending));
}

asio::awaitable<bool> RedisConnection::subscribe(std::vector<std::string> channels, Message message) {
  if (!open() || channels.empty()) co_return false;
  // Set before the command is sent, so a message right behind the last confirmation is heard even
  // if this task has not resumed yet.
  message_ = std::move(message);
  std::vector<std::string> args{"SUBSCRIBE"};
  args.insert(args.end(), channels.begin(), channels.end());
  std::vector<const char*> argv;
  std::vector<std::size_t> lengths;
  for (const std::string& arg : args) {
    argv.push_back(arg.data());
    lengths.push_back(arg.size());
  }
  io_->subscribing = std::make_shared<Pending>(executor_);
  io_->unconfirmed = channels.size();
  // No privdata: onMessage runs many times and finds the connection through the context.
  if (redisAsyncCommandArgv(context_, RedisHooks::onMessage, nullptr, static_cast<int>(argv.size()), argv.data(),
                            lengths.data()) != REDIS_OK)
    co_return false;
  const RedisReply confirmed = co_await RedisHooks::await(*this, io_->subscribing);
  io_->subscribing.reset();
  co_return confirmed.ok();
}

std::optional<RedisAddress> parseRedisUrl(std::string_view url) {
  constexpr std::string_view scheme = "redis://";
  if (!url.starts_with(scheme)) return std::nullopt;
  url.remove_prefix(scheme.size());
  RedisAddress address;
  if (const std::size_t slash = url.find('/'); slash != std::string_view::npos) {
    const auto database = parseDecimal(url.substr(slash + 1), 5);
    if (!database) return std::nullopt;
    address.database = static_cast<unsigned>(*database);
    url = url.substr(0, slash);
  }
  std::string_view host = url;
  std::string_view port;
  if (url.starts_with('[')) {
    const std::size_t close = url.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = url.substr(1, close - 1);
    const std::string_view rest = url.substr(close + 1);
    // After the bracket comes either nothing or a colon with a port: "[::1]x" and "[::1]:" are
    // both rejected.
    if (!rest.empty() && (!rest.starts_with(':') || rest.size() == 1)) return std::nullopt;
    port = rest.empty() ? rest : rest.substr(1);
  } else if (const std::size_t colon = url.rfind(':'); colon != std::string_view::npos) {
    host = url.substr(0, colon);
    port = url.substr(colon + 1);
    // A second colon means an IPv6 address without brackets: "::1" would split into host ":" and
    // port "1", so it is rejected.
    if (port.empty() || host.find(':') != std::string_view::npos) return std::nullopt;
  }
  if (host.empty()) return std::nullopt;
  address.host = std::string(host);
  if (!port.empty()) {
    const auto number = parseDecimal(port, 5);
    // The range is checked before the narrowing cast, which would turn 65536 into 0.
    if (!number || *number == 0 || *number > 65535) return std::nullopt;
    address.port = static_cast<std::uint16_t>(*number);
  }
  return address;
}

}  // namespace quillmoor::gateway
