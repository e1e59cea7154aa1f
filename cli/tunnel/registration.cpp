#include "cli/tunnel/registration.hpp"

#include "cli/tunnel/screen.hpp"
#include "common/dial.hpp"
#include "common/output.hpp"
#include "common/text.hpp"

namespace quillmoor {
namespace {

constexpr std::chrono::milliseconds connectLimit(3000);

}  // namespace

std::string registrationLine(const RunSettings& settings) {
  std::string line = "REGISTER " + settings.subdomain;
  if (!settings.token.empty()) line += " token=" + settings.token;
  return line;
}

asio::awaitable<Registration> registerTunnel(RunSettings& settings) {
  printOut(connectingText(settings.gatewayAddress));
  Dialed dialed = co_await dialTcp(settings.gatewayAddress, connectLimit);
  if (!dialed.error.empty() && settings.gatewayAddress == defaultGatewayAddress) {
    printOut(fallbackText(settings.gatewayAddress));
    settings.gatewayAddress = fallbackGatewayAddress;
    dialed = co_await dialTcp(settings.gatewayAddress, connectLimit);
  }
  if (!dialed.error.empty()) fatal("Failed to connect to gateway: " + dialed.error);

  auto control = std::make_unique<ControlConnection>(std::move(dialed.socket));
  co_await writeAll(control->socket, registrationLine(settings) + "\n");

  LineRead reply = co_await control->reader.readLine(maxLineLength);
  if (!reply.error.empty()) fatal("Failed to read registration response: " + reply.error);
  std::string_view finalReply = trimWhitespace(reply.line);

  if (startsWith(finalReply, "PENDING_AUTH ")) {
    const auto sessionId = finalReply.substr(13);
    printOut(authorizationPromptText(authorizationHost(settings.gatewayAddress), sessionId));
    reply = co_await control->reader.readLine(maxLineLength);
    if (!reply.error.empty()) fatal("Failed to read response after authorization: " + reply.error);
    finalReply = trimWhitespace(reply.line);
  }

  if (!startsWith(finalReply, "SUCCESS "))
    fatal("\033[31mRegistration failed: " + escapeControls(finalReply) + "\033[0m");
  co_return Registration{std::move(control), std::string(finalReply.substr(8))};
}

}  // namespace quillmoor
