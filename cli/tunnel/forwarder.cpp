#include "cli/tunnel/forwarder.hpp"

#include <memory>

#include <asio/experimental/channel.hpp>

#include "cli/tunnel/relay.hpp"
#include "cli/tunnel/screen.hpp"
#include "common/dial.hpp"
#include "common/line_reader.hpp"
#include "common/output.hpp"
#include "common/protocol.hpp"

namespace quillmoor {
namespace {

// The first line in each direction is held whole in memory; past this it ends the stream.
constexpr std::size_t maxFirstLine = 1 << 20;

// Everything one stream's tasks share. It lives until the last of them has ended.
struct Stream {
  explicit Stream(asio::any_io_executor ex) : local(ex), data(ex), done(ex, 2) {}

  tcp::socket local;
  tcp::socket data;
  LineReader localReader{local};
  LineReader dataReader{data};
  // One report from each copy task; room for both, so no copy task ever waits on it.
  asio::experimental::channel<void(asio::error_code, std::size_t)> done;

  void teardown() {
    closeConnection(data);
    closeConnection(local);
  }
};

// A copy task: relays one direction, then reports how it ended and which direction it was.
asio::awaitable<void> copyDirection(std::shared_ptr<Stream> stream, Direction direction) {
  const bool request = direction == Direction::request;
  LineReader& source = request ? stream->dataReader : stream->localReader;
  tcp::socket& destination = request ? stream->local : stream->data;

  asio::error_code ec = co_await relay(source, destination);
  if (request && !ec) {
    // Pass the end of the request on, so the local server sees it and the response can finish.
    asio::error_code ignored;
    destination.shutdown(tcp::socket::shutdown_send, ignored);
    // The gateway aborts a stream with a reset; that must end it even while the local
    // server stays silent. An orderly end alone leaves the response to run.
    ec = co_await waitForFailure(stream->data);
  }
  if (request && ec) {
    // A broken request ends the stream at once, even while the forwarder still waits
    // for the status line: cancelling wakes it, and it tears the stream down.
    asio::error_code ignored;
    stream->local.cancel(ignored);
    stream->data.cancel(ignored);
  }
  stream->done.try_send(ec, static_cast<std::size_t>(direction));
}

// Connects both sides, greets the gateway, relays the first line each way and starts
// both copies. False when the stream ended on the way; it is then already torn down.
asio::awaitable<bool> startStream(std::shared_ptr<Stream> stream, std::string gatewayAddress,
                                  std::string localAddress, std::string streamId) {
  auto ex = co_await asio::this_coro::executor;
  Dialed local = co_await dialTcp(localAddress);
  if (!local.error.empty()) {
    logLine("Failed to connect to local server " + localAddress + ": " + local.error + "\n");
    co_return false;
  }
  stream->local = std::move(local.socket);

  Dialed data = co_await dialTcp(gatewayAddress);
  if (!data.error.empty()) {
    logLine("Failed to connect to gateway data socket: " + data.error + "\n");
    closeConnection(stream->local);
    co_return false;
  }
  stream->data = std::move(data.socket);

  // A broken data connection shows at the next read, so the greeting's outcome is not needed.
  co_await writeAll(stream->data, protocol::formatData(streamId));

  const LineRead requestLine = co_await stream->dataReader.readLine(maxFirstLine);
  if (!requestLine.error.empty()) {
    stream->teardown();
    co_return false;
  }
  const RequestFields request = requestFields(requestLine.line);
  // Bytes that came behind the line go out with it: one write, the same byte stream.
  if (co_await writeAll(stream->local, requestLine.line + stream->dataReader.takeBuffered())) {
    stream->teardown();
    co_return false;
  }
  asio::co_spawn(ex, copyDirection(stream, Direction::request), asio::detached);

  const LineRead statusLine = co_await stream->localReader.readLine(maxFirstLine);
  if (!statusLine.error.empty()) {
    stream->teardown();
    co_return false;
  }
  printOut(rowText(request.method, request.path, statusTextOf(statusLine.line)));
  if (co_await writeAll(stream->data, statusLine.line + stream->localReader.takeBuffered())) {
    stream->teardown();
    co_return false;
  }
  asio::co_spawn(ex, copyDirection(stream, Direction::response), asio::detached);
  co_return true;
}

}  // namespace

asio::awaitable<void> handleProxyRequest(std::string gatewayAddress, std::string localAddress,
                                         std::string streamId) {
  auto stream = std::make_shared<Stream>(co_await asio::this_coro::executor);
  // The start runs in a frame of its own, so a long-lived stream keeps only this small one.
  const bool started = co_await startStream(stream, std::move(gatewayAddress), std::move(localAddress),
                                            std::move(streamId));
  if (!started) co_return;

  // The stream ends with the response; a request that ended cleanly was passed on already.
  for (;;) {
    auto [ec, direction] = co_await stream->done.async_receive(nothrow);
    if (ec || direction == static_cast<std::size_t>(Direction::response)) break;
  }
  stream->teardown();
}

}  // namespace quillmoor
