/*
 * Turns name=port lines into a map, all or nothing: readPortsFile() hands the whole file to
 * parsePorts(), where one malformed line discards the ports already read.
 */
#include "support/ports_file.hpp"

#include <charconv>
#include <fstream>
#include <iterator>

namespace quillmoor::support {

// 0 can stand for a missing name because parsePorts() refuses it as a port.
std::uint16_t ListeningPorts::port(std::string_view name) const {
  const auto found = byName.find(name);
  return found == byName.end() ? 0 : found->second;
}

std::optional<ListeningPorts> parsePorts(std::string_view text) {
  // Empty text gives an empty list, not nullopt.
  ListeningPorts ports;
  while (!text.empty()) {
    const std::size_t feed = text.find('\n');
    if (feed == std::string_view::npos) return std::nullopt;  // every line ends with a line feed
    const std::string_view line = text.substr(0, feed);
    text.remove_prefix(feed + 1);
    const std::size_t equals = line.find('=');
    if (equals == std::string_view::npos || equals == 0) return std::nullopt;
    const std::string_view digits = line.substr(equals + 1);
    unsigned value = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    // The number must fill the rest of the line: "80 ", "+80" and "80\r" fail, as does 65536.
    if (error != std::errc{} || end != digits.data() + digits.size() || digits.empty() || value == 0 || value > 65535)
      return std::nullopt;
    // A name given twice keeps its last port.
    ports.byName[std::string(line.substr(0, equals))] = static_cast<std::uint16_t>(value);
  }
  return ports;
}

std::optional<ListeningPorts> readPortsFile(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) return std::nullopt;
  const std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  return parsePorts(text);
}

}  // namespace quillmoor::support
