/*
 * Turns a finished head read into a parsed request with its framer, or into the status and
 * sentence owed instead; requestOfHead itself waits for nothing, so it also serves bytes read
 * elsewhere.
 */
#include "gateway/http/head_read.hpp"

#include "gateway/app/options.hpp"
#include "gateway/http/framing_rules.hpp"

namespace quillmoor::gateway {

RequestRead requestOfHead(HeadRead read, const HeadLimits& limits) {
  RequestRead result;
  result.read = std::move(read);
  switch (result.read.outcome) {
    case HeadRead::Outcome::complete: break;
    // A read error lands here too, as readHead reports it as ended; request and refusal both stay
    // empty.
    case HeadRead::Outcome::ended: return result;
    case HeadRead::Outcome::tooLarge:
      result.refusal = {431, "The request head is larger than " + sizeText(limits.maxBytes) + "."};
      return result;
    case HeadRead::Outcome::timedOut:
      result.refusal = {408, "The request head did not arrive within " + durationText(limits.timeLimit) + "."};
      return result;
  }
  // With headLength 120 and 150 bytes read, the last 30 stay in read.bytes, not yet fed to the
  // framer.
  FramedHead framed = frameRequestHead(std::string_view(result.read.bytes).substr(0, result.read.headLength));
  if (!framed.request) {
    result.refusal = {400, "The request is malformed: " + framed.error + "."};
    return result;
  }
  result.request = std::move(framed.request);
  result.framing = std::move(framed.framing);
  return result;
}

asio::awaitable<RequestRead> readRequest(ByteStream& visitor, const HeadLimits& limits, std::string initial) {
  co_return requestOfHead(co_await readHead(visitor, limits.maxBytes, limits.timeLimit, std::move(initial)), limits);
}

}  // namespace quillmoor::gateway
