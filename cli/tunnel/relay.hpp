#pragma once
#include "common/line_reader.hpp"

namespace quillmoor {

enum class Direction : std::size_t { request = 0, response = 1 };

// Copies source to destination, in order and unchanged: first the bytes the reader
// already holds, in one write, then everything the source connection delivers, until
// its peer ends its sending side (a clean end, no error) or a read or write fails.
// Never closes or shuts down either connection.
asio::awaitable<asio::error_code> relay(LineReader& source, tcp::socket& destination);

}  // namespace quillmoor
