// Feeds the input to a line buffer in chunks whose sizes come from the input itself,
// and checks that the lines and the rest give back every byte, in order.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "common/line_buffer.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::size_t chunkSeed = data[0];
  const std::string input(reinterpret_cast<const char*>(data + 1), size - 1);

  quillmoor::LineBuffer buffer;
  std::string seen;
  std::size_t offset = 0;
  std::size_t turn = 0;
  while (offset < input.size()) {
    const std::size_t chunk = std::min<std::size_t>(input.size() - offset, 1 + (chunkSeed * ++turn) % 97);
    char* room = buffer.prepare(chunk + 7);
    std::memcpy(room, input.data() + offset, chunk);
    buffer.commit(chunk);
    offset += chunk;
    while (auto line = buffer.takeLine()) {
      if (line->empty() || line->back() != '\n' || line->find('\n') != line->size() - 1) std::abort();
      seen += *line;
    }
    if (buffer.view().find('\n') != std::string::npos) std::abort();
  }
  seen += buffer.takeAll();
  if (seen != input || buffer.size() != 0) std::abort();
  return 0;
}
