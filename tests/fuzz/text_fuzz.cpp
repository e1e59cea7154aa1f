#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "common/text.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);

  const std::string_view trimmed = quillmoor::trimWhitespace(input);
  if (trimmed.data() < input.data() || trimmed.data() + trimmed.size() > input.data() + input.size())
    std::abort();
  if (quillmoor::trimWhitespace(trimmed) != trimmed) std::abort();

  // Joining the fields with single blanks gives back the text.
  std::string joined;
  const auto fields = quillmoor::splitBlanks(input);
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (i > 0) joined += ' ';
    joined += fields[i];
  }
  if (joined != input) std::abort();

  // No control byte but TAB survives escaping, and nothing else is lost.
  const std::string escaped = quillmoor::escapeControls(input);
  for (unsigned char c : escaped)
    if ((c < 0x20 && c != '\t') || c == 0x7F) std::abort();
  if (escaped.size() < input.size()) std::abort();
  // What escaping shows needs no more escaping: valid UTF-8 without controls or overrides.
  if (quillmoor::escapeControls(escaped) != escaped) std::abort();

  const std::string padded = quillmoor::padRight(input, 40);
  if (padded.compare(0, input.size(), input) != 0 || quillmoor::countCodePoints(padded) < 40) std::abort();
  return 0;
}
