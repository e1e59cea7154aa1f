// The input is a request line and a status line, split at the first NUL byte.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "cli/tunnel/screen.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const auto split = input.find('\0');
  const std::string_view requestLine = input.substr(0, split);
  const std::string_view statusLine = split == std::string_view::npos ? "" : input.substr(split + 1);

  const auto request = quillmoor::requestFields(requestLine);
  const std::string row = quillmoor::rowText(request.method, request.path, quillmoor::statusTextOf(statusLine));
  // Only the row's own four colour sequences and its final line feed may reach the terminal.
  std::size_t escapes = 0;
  for (std::size_t i = 0; i < row.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(row[i]);
    if (c == 0x1B) ++escapes;
    else if (c == '\n' && i + 1 != row.size()) std::abort();
    else if ((c < 0x20 && c != '\t' && c != '\n') || c == 0x7F) std::abort();
  }
  if (escapes != 4 || row.back() != '\n') std::abort();
  return 0;
}
