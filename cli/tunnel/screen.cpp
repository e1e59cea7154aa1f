/*
 * Builds the client's terminal texts with ANSI colour sequences and returns them for the caller to
 * print. Texts that came over the network pass through escapeControls before the colours are put
 * around them, so control characters in them do not reach the terminal raw. The table header and
 * the rows share the same column widths and must change together.
 */
#include "cli/tunnel/screen.hpp"

#include "common/text.hpp"

namespace quillmoor {

std::string connectingText(std::string_view gatewayAddress) {
  return "\033[36mConnecting to Quillmoor Tunnel Gateway at " + std::string(gatewayAddress) +
         "...\033[0m\n";
}

// The fallback address is spelled out in this text, so a change to fallbackGatewayAddress needs
// one here too.
std::string fallbackText(std::string_view gatewayAddress) {
  return "\033[33mGateway " + std::string(gatewayAddress) +
         " unreachable. Falling back to local gateway localhost:8081...\033[0m\n";
}

std::string authorizationPromptText(std::string_view authorizationHost, std::string_view sessionId) {
  return "\n\033[33mTo authorize this tunnel, please visit the following URL in your browser:\033[0m\n"
         "\033[36;4mhttp://" + std::string(authorizationHost) + "/developer-tunnels/auth?session=" +
         escapeControls(sessionId) + "\033[0m\n\n"
         "Waiting for authorization from website...\n";
}

std::string statusScreenText(std::string_view subdomain, std::string_view tunnelDomain,
                             std::string_view localAddress) {
  // Moves the cursor home and clears the screen, so the connecting messages give way to the status
  // block.
  std::string text = "\033[H\033[2J";
  text += "\033[35m┌────────────────────────────────────────────────────────┐\033[0m\n";
  text += "\033[35m│              QUILLMOOR DEVELOPER TUNNEL                │\033[0m\n";
  text += "\033[35m└────────────────────────────────────────────────────────┘\033[0m\n";
  text += "\033[36mStatus\033[0m:       \033[32mOnline\033[0m\n";
  text += "\033[36mForwarding\033[0m:   \033[33mhttp://" + escapeControls(subdomain) + "." +
          std::string(tunnelDomain) + "\033[0m -> \033[32mhttp://" + std::string(localAddress) +
          "\033[0m\n";
  text += "\033[36mWeb Inspect\033[0m:  http://127.0.0.1:4040 (not implemented)\n";
  text += "\033[90m----------------------------------------------------------\033[0m\n";
  text += "\033[97mHTTP Requests:\033[0m\n";
  // Widths of 7 and 40 with a blank after each put the status in column 50, as in rowText.
  text += "\033[90m" + padRight("Method", 7) + " " + padRight("Path", 40) + " Status\033[0m\n";
  return text;
}

std::string_view statusColour(std::string_view statusText) {
  // Calling front() on an empty view is undefined, so empty text becomes a null character and
  // takes the default colour, as "---" does.
  switch (statusText.empty() ? '\0' : statusText.front()) {
    case '2': return "\033[32m";
    case '3': return "\033[33m";
    case '4':
    case '5': return "\033[31m";
    default: return "\033[37m";
  }
}

std::string rowText(std::string_view method, std::string_view path, std::string_view statusText) {
  std::string row = "\033[32m";
  // Padding comes last so that it counts the characters escaping adds; the colour codes stay
  // outside it because they take no room on screen.
  row += padRight(escapeControls(method), 7);
  row += "\033[0m ";
  row += padRight(escapeControls(path), 40);
  row += ' ';
  row += statusColour(statusText);
  row += escapeControls(statusText);
  row += "\033[0m\n";
  return row;
}

RequestFields requestFields(std::string_view requestLine) {
  const auto fields = splitBlanks(trimWhitespace(requestLine));
  // "GET /a HTTP/1.1" gives "GET" and "/a", while a lone "POST" is replaced as a whole and shows
  // as "GET" and "/".
  if (fields.size() < 2) return {"GET", "/"};
  return {std::string(fields[0]), std::string(fields[1])};
}

std::string statusTextOf(std::string_view statusLine) {
  const std::string_view trimmed = trimWhitespace(statusLine);
  // "HTTP/1.1 404 Not Found" gives "404 Not Found", whose leading 4 makes the row's status red.
  // Trimming first means "HTTP/1.1" with only a trailing blank still counts as having no status.
  const auto blank = trimmed.find(' ');
  if (blank == std::string_view::npos) return "---";
  // Joining the fields after the first with single blanks gives back exactly this text.
  return std::string(trimmed.substr(blank + 1));
}

}  // namespace quillmoor
