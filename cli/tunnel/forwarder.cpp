#include "cli/tunnel/forwarder.hpp"

#include <sys/socket.h>

#include <array>
#include <cerrno>
#include <memory>
#include <optional>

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

// Everything one stream's tasks and waits share. It lives until the last of them has
// ended. Once both first lines have passed, an idle stream is this object and one
// pending wait per connection: no task and no buffer until bytes arrive.
struct Stream {
  explicit Stream(asio::any_io_executor ex) : local(ex), data(ex) {}

  tcp::socket local;
  tcp::socket data;
  LineReader localReader{local};
  LineReader dataReader{data};
  // How each direction ended, indexed by Direction.
  std::array<std::optional<asio::error_code>, 2> reports;

  void teardown() {
    closeConnection(data);
    closeConnection(local);
  }
};

using StreamPtr = std::shared_ptr<Stream>;

void endRequest(const StreamPtr& stream, asio::error_code ec) {
  if (ec) {
    // A broken request ends the stream at once, even while the forwarder still waits
    // for the status line or the response: cancelling wakes it, and it tears down.
    asio::error_code ignored;
    stream->local.cancel(ignored);
    stream->data.cancel(ignored);
  }
  stream->reports[static_cast<std::size_t>(Direction::request)] = ec;
}

// The stream ends with the response; a request that ended cleanly was passed on already.
void endResponse(const StreamPtr& stream, asio::error_code ec) {
  stream->reports[static_cast<std::size_t>(Direction::response)] = ec;
  stream->teardown();
}

asio::awaitable<void> copyRequest(StreamPtr stream) {
  asio::error_code ec = co_await relay(stream->dataReader, stream->local);
  if (!ec) {
    // Pass the end of the request on, so the local server sees it and the response can finish.
    asio::error_code ignored;
    stream->local.shutdown(tcp::socket::shutdown_send, ignored);
    // The gateway aborts a stream with a reset; that must end it even while the local
    // server stays silent. An orderly end alone leaves the response to run.
    ec = co_await waitForFailure(stream->data);
  }
  endRequest(stream, ec);
}

asio::awaitable<void> copyResponse(StreamPtr stream) {
  endResponse(stream, co_await relay(stream->localReader, stream->data));
}

// The request copy's task is made only once the gateway sends more than the first line.
void watchRequest(StreamPtr stream) {
  tcp::socket& data = stream->data;
  data.async_wait(tcp::socket::wait_read, [stream = std::move(stream)](asio::error_code ec) {
    if (ec) return endRequest(stream, ec);
    asio::co_spawn(stream->data.get_executor(), copyRequest(stream), asio::detached);
  });
}

// The same for the response. The local server has often sent all of it, and ended, with
// the status line: a look before waiting ends such a stream with no task at all.
void watchResponse(StreamPtr stream) {
  char probe;
  const auto peeked = ::recv(stream->local.native_handle(), &probe, 1, MSG_PEEK | MSG_DONTWAIT);
  if (peeked == 0) return endResponse(stream, {});
  if (peeked > 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
    // Bytes or an error: the copy moves the one and reports the other.
    asio::co_spawn(stream->local.get_executor(), copyResponse(stream), asio::detached);
    return;
  }
  tcp::socket& local = stream->local;
  local.async_wait(tcp::socket::wait_read, [stream = std::move(stream)](asio::error_code ec) {
    if (ec) return endResponse(stream, ec);
    asio::co_spawn(stream->local.get_executor(), copyResponse(stream), asio::detached);
  });
}

}  // namespace

// Connects both sides, greets the gateway, relays the first line each way, then leaves
// each direction to a copy that starts when its source has bytes to move.
asio::awaitable<void> handleProxyRequest(std::string gatewayAddress, std::string localAddress,
                                         std::string streamId) {
  auto stream = std::make_shared<Stream>(co_await asio::this_coro::executor);
  Dialed local = co_await dialTcp(localAddress);
  if (!local.error.empty()) {
    logLine("Failed to connect to local server " + localAddress + ": " + local.error + "\n");
    co_return;
  }
  stream->local = std::move(local.socket);

  Dialed data = co_await dialTcp(gatewayAddress);
  if (!data.error.empty()) {
    logLine("Failed to connect to gateway data socket: " + data.error + "\n");
    closeConnection(stream->local);
    co_return;
  }
  stream->data = std::move(data.socket);

  // A broken data connection shows at the next read, so the greeting's outcome is not needed.
  co_await writeAll(stream->data, protocol::formatData(streamId));

  const LineRead requestLine = co_await stream->dataReader.readLine(maxFirstLine);
  if (!requestLine.error.empty()) {
    stream->teardown();
    co_return;
  }
  const RequestFields request = requestFields(requestLine.line);
  // Bytes that came behind the line go out with it: one write, the same byte stream.
  if (co_await writeAll(stream->local, requestLine.line + stream->dataReader.takeBuffered())) {
    stream->teardown();
    co_return;
  }
  watchRequest(stream);

  const LineRead statusLine = co_await stream->localReader.readLine(maxFirstLine);
  if (!statusLine.error.empty()) {
    stream->teardown();
    co_return;
  }
  printOut(rowText(request.method, request.path, statusTextOf(statusLine.line)));
  if (co_await writeAll(stream->data, statusLine.line + stream->localReader.takeBuffered())) {
    stream->teardown();
    co_return;
  }
  watchResponse(std::move(stream));
}

}  // namespace quillmoor
