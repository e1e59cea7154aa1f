#include "common/output.hpp"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace quillmoor {
namespace {

// Set by processes whose closed standard output must end them as SIGPIPE would by default.
bool outputEndsOnBrokenPipe = false;

void writeAll(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EPIPE && outputEndsOnBrokenPipe) {
        ::signal(SIGPIPE, SIG_DFL);
        ::raise(SIGPIPE);
      }
      return;
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace

void ignorePipeSignalExceptOnOutput() {
  ::signal(SIGPIPE, SIG_IGN);
  outputEndsOnBrokenPipe = true;
}

void printOut(std::string_view text) { writeAll(STDOUT_FILENO, text); }
void printErr(std::string_view text) { writeAll(STDERR_FILENO, text); }

std::string logLineText(const std::tm& t, std::string_view message) {
  char stamp[80];
  std::snprintf(stamp, sizeof stamp, "%04d/%02d/%02d %02d:%02d:%02d ", t.tm_year + 1900,
                t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec);
  std::string line = stamp;
  line += message;
  if (line.back() != '\n') line += '\n';
  return line;
}

void logLine(std::string_view message) {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  ::localtime_r(&now, &local);
  printErr(logLineText(local, message));
}

void fatal(std::string_view message) {
  logLine(message);
  exitNow(1);
}

void exitNow(int status) { ::_exit(status); }

}  // namespace quillmoor
