#pragma once
// Reading the file that `quillmoor-gateway --ports-file PATH` writes once it listens: one
// "name=port" line per listener (control, http, auth, and any a later gateway adds).
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace quillmoor::support {

class ListeningPorts {
 public:
  // The port of the named listener; 0 when the file does not name it.
  std::uint16_t port(std::string_view name) const;
  std::map<std::string, std::uint16_t, std::less<>> byName;
};

// "control=8081\nhttp=8080\n" as ports; nullopt for text that is not such lines.
std::optional<ListeningPorts> parsePorts(std::string_view text);

// The file's ports; nullopt while it does not exist. The gateway renames the file into
// place whole, so a file that exists is complete.
std::optional<ListeningPorts> readPortsFile(const std::string& path);

}  // namespace quillmoor::support
