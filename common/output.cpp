#include "common/output.hpp"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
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
      // Interrupted before any byte was taken, so the same text is tried again.
      if (errno == EINTR) continue;
      // The default action must be restored before raising, or the ignored signal would do
      // nothing.
      if (errno == EPIPE && outputEndsOnBrokenPipe) {
        ::signal(SIGPIPE, SIG_DFL);
        ::raise(SIGPIPE);
      }
      return;
    }
    // A write may take only part of the text; the loop sends the rest.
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

namespace {

constexpr std::size_t stampSize = 80;

std::size_t formatStamp(const std::tm& t, char (&stamp)[stampSize]) {
  const int n = std::snprintf(stamp, sizeof stamp, "%04d/%02d/%02d %02d:%02d:%02d ", t.tm_year + 1900,
                              t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec);
  // snprintf returns the length it wanted, so it is capped at the 79 characters the array can hold
  // before the terminator.
  return n < 0 ? 0 : std::min<std::size_t>(static_cast<std::size_t>(n), sizeof stamp - 1);
}

// A busy gateway logs many lines a second: the local time and its text are worked out
// once per second (per thread, as any thread may log).
std::string_view stampOf(std::time_t now) {
  struct Cached {
    std::time_t second = 0;
    bool valid = false;
    char stamp[stampSize];
    std::size_t length = 0;
  };
  thread_local Cached cached;
  if (!cached.valid || cached.second != now) {
    std::tm local{};
    ::localtime_r(&now, &local);
    cached.length = formatStamp(local, cached.stamp);
    cached.second = now;
    cached.valid = true;
  }
  return std::string_view(cached.stamp, cached.length);
}

void appendLine(std::string& out, std::string_view stamp, std::string_view message) {
  out.reserve(out.size() + stamp.size() + message.size() + 1);
  out += stamp;
  out += message;
  if (out.back() != '\n') out += '\n';
}

}  // namespace

std::string logLineText(const std::tm& t, std::string_view message) {
  char stamp[stampSize];
  std::string line;
  appendLine(line, std::string_view(stamp, formatStamp(t, stamp)), message);
  return line;
}

std::string logLineAt(std::time_t now, std::string_view message) {
  std::string line;
  appendLine(line, stampOf(now), message);
  return line;
}

void appendLogLine(std::string& out, std::time_t now, std::string_view message) {
  appendLine(out, stampOf(now), message);
}

void logLine(std::string_view message) { printErr(logLineAt(std::time(nullptr), message)); }

void fatal(std::string_view message) {
  logLine(message);
  exitNow(1);
}

void exitNow(int status) { ::_exit(status); }

}  // namespace quillmoor
