#pragma once
// Everything that must not be guessed or leaked: random ids from the kernel's
// CSPRNG, authtokens and their constant-time check.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace quillmoor::gateway {

// Lower-case hex of `bytes` random bytes; 16 bytes (128 bits) for every id and CSRF token.
std::string randomHex(std::size_t bytes = 16);

// A uniformly drawn number below `bound` (bound > 0).
std::uint32_t randomBelow(std::uint32_t bound);

// Time depends on the candidate's length only, never on where the texts differ.
bool constantTimeEquals(std::string_view secret, std::string_view candidate);

class TokenList {
 public:
  TokenList() = default;
  explicit TokenList(std::vector<std::string> tokens) : tokens_(std::move(tokens)) {}

  // One token per line; blank lines and surrounding white space are ignored.
  static TokenList parse(std::string_view text);

  // Checks every token, so the time taken does not tell which one matched.
  bool accepts(std::string_view candidate) const;
  std::size_t size() const { return tokens_.size(); }

 private:
  std::vector<std::string> tokens_;
};

struct LoadedTokens {
  TokenList tokens;
  std::string error;  // empty when the file was read
};
LoadedTokens loadTokens(const std::string& path);

}  // namespace quillmoor::gateway
