// Arguments are the input split at NUL bytes.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "cli/tunnel/flags.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Starting with one empty string keeps args.back() valid from the first byte on. Empty input is
  // one empty argument, and each NUL adds another, so "a\0" gives "a" and "".
  std::vector<std::string> args(1);
  for (std::size_t i = 0; i < size; ++i) {
    if (data[i] == 0) args.emplace_back();
    else args.back() += static_cast<char>(data[i]);
  }
  const auto parsed = quillmoor::parseCommandLine(args);
  using Outcome = quillmoor::CommandLine::Outcome;
  if (parsed.outcome == Outcome::error && parsed.error.empty()) std::abort();
  if (parsed.outcome == Outcome::run && !parsed.positional.empty() &&
      parsed.settings.localAddress != "localhost:" + parsed.positional.front())
    std::abort();
  // Positional arguments are a tail of the arguments, in order.
  if (parsed.positional.size() > args.size()) std::abort();
  // The size check above keeps the unsigned subtraction from wrapping. With three arguments and
  // one positional, index 0 is compared with args[2].
  for (std::size_t i = 0; i < parsed.positional.size(); ++i)
    if (parsed.positional[i] != args[args.size() - parsed.positional.size() + i]) std::abort();
  return 0;
}
