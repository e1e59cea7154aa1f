/*
 * Answers an admitted visitor's request with a redirect or an error page and needs no tunnel for
 * it; admission and refusals work as on the public port.
 */
#include "gateway/public/redirect_port.hpp"

#include "gateway/http/head_read.hpp"
#include "gateway/public/public_port.hpp"
#include "gateway/public/redirect.hpp"

namespace quillmoor::gateway {

asio::awaitable<void> RedirectPort::handle(Arrival arrival) {
  auto admitted = co_await admitVisitor(std::move(arrival), wayIn_);
  if (!admitted) co_return;
  const std::shared_ptr<ByteStream> visitor = admitted->connection;
  const std::string& peer = admitted->peer;

  const RequestRead head = co_await readRequest(*visitor, {options_.maxHeadBytes, options_.headTimeout});
  // Called whatever the read brought, so the refusals below come after it, unlike in
  // PublicPort::serve.
  admitted->place.headRead();
  if (head.refusal)
    co_return co_await refusePublicRequest(*visitor, peer, head.refusal->status, head.refusal->message, events_);
  if (!head.request) co_return visitor->close();
  const HostLookup host = requestHost(*head.request);
  if (!host.error.empty())
    co_return co_await refusePublicRequest(*visitor, peer, 400, "The request cannot be redirected: " + host.error + ".",
                                           events_);
  // Only the port changes: with httpsPort 8443, a Host ending in :8080 and the target /a lead to
  // the same name with :8443 and /a.
  const auto response = httpsRedirectResponse(host.host, head.request->target, urls_.httpsPort);
  if (!response)
    co_return co_await refusePublicRequest(
        *visitor, peer, 400, "The request cannot be redirected: its Host or target cannot stand in a URL.", events_);
  co_await replyAndClose(*visitor, *response);
}

}  // namespace quillmoor::gateway
