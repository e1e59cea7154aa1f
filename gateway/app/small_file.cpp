#include "gateway/app/small_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace quillmoor::gateway {

SmallFile readSmallFile(const std::string& path, std::string_view what) {
  constexpr std::size_t maxBytes = 1 << 20;
  const auto cannotRead = [&](int error) {
    return "cannot read " + std::string(what) + " " + path + ": " + std::strerror(error);
  };
  // Without blocking: a FIFO would hold the open (and with it the whole gateway, on a
  // reload) until some writer came. Anything but a regular file is refused once open.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return {{}, cannotRead(errno)};
  struct stat status {};
  const bool known = ::fstat(fd, &status) == 0;
  const int statError = errno;
  if (!known || !S_ISREG(status.st_mode)) {
    ::close(fd);
    if (!known) return {{}, cannotRead(statError)};
    if (S_ISDIR(status.st_mode)) return {{}, cannotRead(EISDIR)};
    return {{}, std::string(what) + " " + path + " is not a regular file"};
  }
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
