/*
 * Makes random ids and numbers from the kernel's generator and checks candidate tokens against a
 * loaded list. Random bytes pass through a per-thread reserve that is refilled whole and handed
 * out from its end. Token checks compare the candidate with every token, whether or not one has
 * matched.
 */
#include "gateway/admission/secrets.hpp"

#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/output.hpp"
#include "common/text.hpp"
#include "gateway/app/small_file.hpp"

namespace quillmoor::gateway {
namespace {

void fillFromSystem(unsigned char* out, std::size_t size) {
  while (size > 0) {
    // The call may return fewer bytes than asked, so the loop goes on behind those already
    // written.
    const ssize_t n = ::getrandom(out, size, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Without a CSPRNG no id would be safe to hand out.
      fatal(std::string("getrandom failed: ") + std::strerror(errno));
    }
    out += n;
    size -= static_cast<std::size_t>(n);
  }
}

// Every public request takes a stream id: one system call fills a reserve for dozens of
// them. Bytes handed out are wiped from the reserve, so none is given twice or lingers.
void fillRandom(unsigned char* out, std::size_t size) {
  struct Reserve {
    unsigned char bytes[512];
    std::size_t left = 0;
  };
  thread_local Reserve reserve;
  if (size > sizeof reserve.bytes) {
    fillFromSystem(out, size);
    return;
  }
  if (reserve.left < size) {
    fillFromSystem(reserve.bytes, sizeof reserve.bytes);
    reserve.left = sizeof reserve.bytes;
  }
  // With 512 bytes left, a request for 16 takes bytes 496 to 511 and leaves 496.
  unsigned char* taken = reserve.bytes + reserve.left - size;
  std::memcpy(out, taken, size);
  std::memset(taken, 0, size);
  reserve.left -= size;
}

}  // namespace

std::string randomHex(std::size_t bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string raw(bytes, '\0');
  fillRandom(reinterpret_cast<unsigned char*>(raw.data()), raw.size());
  std::string hex;
  hex.reserve(bytes * 2);
  for (unsigned char c : raw) {
    hex += digits[c >> 4];
    hex += digits[c & 0x0F];
  }
  return hex;
}

// The bound must not be 0, as it is a divisor. For 10 the limit is 4294967290, a multiple of 10,
// and the few values from there up are drawn again.
std::uint32_t randomBelow(std::uint32_t bound) {
  // Rejection sampling keeps every value equally likely.
  const std::uint32_t limit = UINT32_MAX - UINT32_MAX % bound;
  for (;;) {
    std::uint32_t value = 0;
    fillRandom(reinterpret_cast<unsigned char*>(&value), sizeof value);
    if (value < limit) return value % bound;
  }
}

bool constantTimeEquals(std::string_view secret, std::string_view candidate) {
  // An empty secret matches nothing, and the modulo below would divide by zero.
  if (secret.empty()) return false;
  // Unequal lengths are settled here: secret "ab" against "abab" finds no differing byte in the
  // loop, yet fails. The loop's length depends on the candidate alone.
  volatile unsigned char diff = secret.size() == candidate.size() ? 0 : 1;
  for (std::size_t i = 0; i < candidate.size(); ++i)
    diff = diff | static_cast<unsigned char>(candidate[i] ^ secret[i % secret.size()]);
  return diff == 0;
}

TokenList TokenList::parse(std::string_view text) {
  std::vector<std::string> tokens;
  while (!text.empty()) {
    const std::size_t feed = text.find('\n');
    // Trimming also drops the carriage return of a CRLF line.
    const std::string_view line = trimWhitespace(text.substr(0, feed));
    if (!line.empty()) tokens.emplace_back(line);
    text = feed == std::string_view::npos ? std::string_view{} : text.substr(feed + 1);
  }
  return TokenList(std::move(tokens));
}

bool TokenList::accepts(std::string_view candidate) const {
  bool accepted = false;
  // The |= does not stop at a match, unlike ||.
  for (const std::string& token : tokens_) accepted |= constantTimeEquals(token, candidate);
  return accepted;
}

LoadedTokens loadTokens(const std::string& path) {
  const SmallFile file = readSmallFile(path, "tokens file");
  if (!file.error.empty()) return {{}, file.error};
  return {TokenList::parse(file.bytes), {}};
}

}  // namespace quillmoor::gateway
