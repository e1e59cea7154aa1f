#pragma once
// The texts the client shows: each built whole, then printed with one write.
#include <string>
#include <string_view>

namespace quillmoor {

std::string connectingText(std::string_view gatewayAddress);
std::string fallbackText(std::string_view gatewayAddress);
std::string authorizationPromptText(std::string_view authorizationHost, std::string_view sessionId);

// Clear, banner, status block, separator and the request table's header.
std::string statusScreenText(std::string_view subdomain, std::string_view tunnelDomain,
                             std::string_view localAddress);

// Colour of a status text by its first character.
std::string_view statusColour(std::string_view statusText);

// One row of the request table; network texts are escaped before they are padded.
std::string rowText(std::string_view method, std::string_view path, std::string_view statusText);

// Method and path of a request line ("GET" and "/" when it has fewer than two fields).
struct RequestFields {
  std::string method;
  std::string path;
};
RequestFields requestFields(std::string_view requestLine);

// All fields after the first of a status line, or "---".
std::string statusTextOf(std::string_view statusLine);

}  // namespace quillmoor
