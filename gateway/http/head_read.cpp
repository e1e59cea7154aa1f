#include "gateway/http/head_read.hpp"

#include "common/output.hpp"
#include "common/text.hpp"
#include "gateway/http/pages.hpp"
#include "gateway/admission/secrets.hpp"

namespace quillmoor::gateway {

asio::awaitable<void> refusePublicRequest(ByteStream& visitor, const std::string& peer, int status,
                                          const std::string& message) {
  logLine("Public request from " + peer + " refused with " + std::to_string(status) + ": " + escapeControls(message));
  co_await replyAndClose(visitor, errorResponse(status, message, randomHex()));
}

asio::awaitable<std::optional<PublicHead>> readPublicHead(ByteStream& visitor, const std::string& peer,
                                                          VisitorPlace& place, const GatewayOptions& options,
                                                          std::string_view purpose) {
  HeadRead head = co_await readHead(visitor, options.maxHeadBytes, options.headTimeout);
  place.headRead();
  switch (head.outcome) {
    case HeadRead::Outcome::complete: break;
    case HeadRead::Outcome::ended: visitor.close(); co_return std::nullopt;
    case HeadRead::Outcome::tooLarge:
      co_await refusePublicRequest(visitor, peer, 431,
                                   "The request head is larger than " + sizeText(options.maxHeadBytes) + ".");
      co_return std::nullopt;
    case HeadRead::Outcome::timedOut:
      co_await refusePublicRequest(visitor, peer, 408,
                                   "The request head did not arrive within " + durationText(options.headTimeout) + ".");
      co_return std::nullopt;
  }
  HeadParse parsed = parseRequestHead(std::string_view(head.bytes).substr(0, head.headLength));
  if (!parsed.head) {
    co_await refusePublicRequest(visitor, peer, 400, "The request is malformed: " + parsed.error + ".");
    co_return std::nullopt;
  }
  HostLookup host = requestHost(*parsed.head);
  if (!host.error.empty()) {
    co_await refusePublicRequest(visitor, peer, 400,
                                 "The request cannot be " + std::string(purpose) + ": " + host.error + ".");
    co_return std::nullopt;
  }
  co_return PublicHead{std::move(head), std::move(*parsed.head), std::move(host.host)};
}

}  // namespace quillmoor::gateway
