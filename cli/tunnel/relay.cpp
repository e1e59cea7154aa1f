#include "cli/tunnel/relay.hpp"

#include <memory>

namespace quillmoor {
namespace {

constexpr std::size_t chunkSize = 32768;

}  // namespace

asio::awaitable<asio::error_code> relay(LineReader& source, tcp::socket& destination) {
  const std::string held = source.takeBuffered();
  if (!held.empty()) {
    if (auto ec = co_await writeAll(destination, held)) co_return ec;
  }

  tcp::socket& from = source.socket();
  asio::error_code ec;
  from.non_blocking(true, ec);
  if (ec) co_return ec;
  // Taken when the first bytes arrive, so an idle stream holds no buffer.
  std::unique_ptr<char[]> chunk;
  for (;;) {
    auto [waitError] = co_await from.async_wait(tcp::socket::wait_read, nothrow);
    if (waitError) co_return waitError;
    if (!chunk) chunk = std::make_unique_for_overwrite<char[]>(chunkSize);
    const std::size_t n = from.read_some(asio::buffer(chunk.get(), chunkSize), ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) continue;
    if (ec == asio::error::eof) co_return asio::error_code{};
    if (ec) co_return ec;
    if (auto writeError = co_await writeAll(destination, asio::buffer(chunk.get(), n))) co_return writeError;
  }
}

}  // namespace quillmoor
