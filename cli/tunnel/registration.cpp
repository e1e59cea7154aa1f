/*
 * Dials the gateway, registers, and hands back the open control connection with the subdomain the
 * gateway granted. The reply is either final or asks for authorization, in which case the next
 * line on the same connection is the final one.
 */
#include "cli/tunnel/registration.hpp"

#include "cli/tunnel/screen.hpp"
#include "common/dial.hpp"
#include "common/output.hpp"
#include "common/protocol.hpp"
#include "common/text.hpp"

namespace quillmoor {
namespace {

constexpr std::chrono::milliseconds connectLimit(3000);

}  // namespace

asio::awaitable<Registration> registerTunnel(RunSettings& settings) {
  printOut(connectingText(settings.gatewayAddress));
  Dialed dialed = co_await dialTcp(settings.gatewayAddress, connectLimit);
  // An address that differs from the default gets no second try. The setting changes before the
  // new dial, so the authorization host and later data connections follow the same gateway.
  if (!dialed.error.empty() && settings.gatewayAddress == defaultGatewayAddress) {
    printOut(fallbackText(settings.gatewayAddress));
    settings.gatewayAddress = fallbackGatewayAddress;
    dialed = co_await dialTcp(settings.gatewayAddress, connectLimit);
  }
  if (!dialed.error.empty()) fatal("Failed to connect to gateway: " + dialed.error);

  // Kept on the heap because the reader works on the socket beside it, so the pair must not move
  // when the Registration does.
  auto control = std::make_unique<ControlConnection>(std::move(dialed.socket));
  co_await writeAll(control->socket, protocol::formatRegister(settings.subdomain, settings.token));

  LineRead reply = co_await control->reader.readLine(maxLineLength);
  if (!reply.error.empty()) fatal("Failed to read registration response: " + reply.error);
  std::string_view finalReply = trimWhitespace(reply.line);

  if (const auto sessionId = protocol::parsePendingAuth(finalReply)) {
    printOut(authorizationPromptText(authorizationHost(settings.gatewayAddress), *sessionId));
    reply = co_await control->reader.readLine(maxLineLength);
    if (!reply.error.empty()) fatal("Failed to read response after authorization: " + reply.error);
    // The view points into the reply's line, so it has to be taken again once the reply is
    // overwritten.
    finalReply = trimWhitespace(reply.line);
  }

  const auto subdomain = protocol::parseSuccess(finalReply);
  if (!subdomain) fatal("\033[31mRegistration failed: " + escapeControls(finalReply) + "\033[0m");
  co_return Registration{std::move(control), std::string(*subdomain)};
}

}  // namespace quillmoor
