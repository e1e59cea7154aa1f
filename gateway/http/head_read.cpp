#include "gateway/http/head_read.hpp"

#include "gateway/app/options.hpp"

namespace quillmoor::gateway {

asio::awaitable<RequestRead> readRequest(ByteStream& visitor, const HeadLimits& limits) {
  RequestRead result;
  result.read = co_await readHead(visitor, limits.maxBytes, limits.timeLimit);
  switch (result.read.outcome) {
    case HeadRead::Outcome::complete: break;
    case HeadRead::Outcome::ended: co_return result;
    case HeadRead::Outcome::tooLarge:
      result.refusal = {431, "The request head is larger than " + sizeText(limits.maxBytes) + "."};
      co_return result;
    case HeadRead::Outcome::timedOut:
      result.refusal = {408, "The request head did not arrive within " + durationText(limits.timeLimit) + "."};
      co_return result;
  }
  HeadParse parsed = parseRequestHead(std::string_view(result.read.bytes).substr(0, result.read.headLength));
  if (!parsed.head)
    result.refusal = {400, "The request is malformed: " + parsed.error + "."};
  else
    result.request = std::move(parsed.head);
  co_return result;
}

}  // namespace quillmoor::gateway
