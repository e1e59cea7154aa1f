#include "gateway/app/small_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace quillmoor::gateway {

SmallFile readSmallFile(const std::string& path, std::string_view what) {
  constexpr std::size_t maxBytes = 1 << 20;
  const auto cannotRead = [&](int error) {
    return "cannot read " + std::string(what) + " " + path + ": " + std::strerror(error);
  };
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {{}, cannotRead(errno)};
  SmallFile file;
  char chunk[8192];
  for (;;) {
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      file.error = cannotRead(errno);
      break;
    }
    if (n == 0) break;
    file.bytes.append(chunk, static_cast<std::size_t>(n));
    if (file.bytes.size() > maxBytes) {
      file.error = std::string(what) + " " + path + " is larger than 1 MiB";
      break;
    }
  }
  ::close(fd);
  if (!file.error.empty()) file.bytes.clear();  // never half a file
  return file;
}

}  // namespace quillmoor::gateway
