#include "gateway/admission/secrets.hpp"

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/output.hpp"
#include "common/text.hpp"

namespace quillmoor::gateway {
namespace {

void fillFromSystem(unsigned char* out, std::size_t size) {
  while (size > 0) {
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
  if (secret.empty()) return false;
  volatile unsigned char diff = secret.size() == candidate.size() ? 0 : 1;
  for (std::size_t i = 0; i < candidate.size(); ++i)
    diff = diff | static_cast<unsigned char>(candidate[i] ^ secret[i % secret.size()]);
  return diff == 0;
}

TokenList TokenList::parse(std::string_view text) {
  std::vector<std::string> tokens;
  while (!text.empty()) {
    const std::size_t feed = text.find('\n');
    const std::string_view line = trimWhitespace(text.substr(0, feed));
    if (!line.empty()) tokens.emplace_back(line);
    text = feed == std::string_view::npos ? std::string_view{} : text.substr(feed + 1);
  }
  return TokenList(std::move(tokens));
}

bool TokenList::accepts(std::string_view candidate) const {
  bool accepted = false;
  for (const std::string& token : tokens_) accepted |= constantTimeEquals(token, candidate);
  return accepted;
}

LoadedTokens loadTokens(const std::string& path) {
  // A tokens file is small; a larger one is a wrong path, not a list of tokens.
  constexpr std::size_t maxSize = 1 << 20;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {{}, "cannot read tokens file " + path + ": " + std::strerror(errno)};
  std::string content;
  char chunk[4096];
  for (;;) {
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int error = errno;
      ::close(fd);
      return {{}, "cannot read tokens file " + path + ": " + std::strerror(error)};
    }
    if (n == 0) break;
    content.append(chunk, static_cast<std::size_t>(n));
    if (content.size() > maxSize) {
      ::close(fd);
      return {{}, "tokens file " + path + " is larger than 1 MiB"};
    }
  }
  ::close(fd);
  return {TokenList::parse(content), {}};
}

}  // namespace quillmoor::gateway
