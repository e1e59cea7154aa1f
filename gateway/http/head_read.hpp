#pragma once
// The head of a request, as the public ports and the authorization page alike read it:
// bounded in size and time, then parsed.
#include <chrono>
#include <cstddef>
#include <optional>
#include <string>

#include "common/byte_stream.hpp"
#include "gateway/http/http_io.hpp"
#include "gateway/http/message_framing.hpp"
#include "gateway/http/request_head.hpp"

namespace quillmoor::gateway {

struct HeadLimits {
  std::size_t maxBytes;
  std::chrono::milliseconds timeLimit;
};

// What the reader answers instead of a request: the status and the sentence of the page.
struct HeadRefusal {
  int status;
  std::string message;
};

struct RequestRead {
  HeadRead read;                       // the bytes: the head and whatever came right behind it
  std::optional<RequestHead> request;  // the head, parsed
  std::optional<HeadRefusal> refusal;  // set when there is no request but an answer is owed
  MessageFramer framing;               // with the head fed, where a request was read: its body's end
};

// What a head read comes to: the request parsed and its framing checked, or the refusal owed.
RequestRead requestOfHead(HeadRead read, const HeadLimits& limits);

// Reads the head within the limits, after the bytes of it already read (`initial`), and
// refuses heads whose framing is ambiguous. Without a request and a refusal, the visitor
// ended the connection before a whole head.
asio::awaitable<RequestRead> readRequest(ByteStream& visitor, const HeadLimits& limits, std::string initial = {});

}  // namespace quillmoor::gateway
