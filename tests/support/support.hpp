#pragma once
// Helpers for loopback integration tests: the real binaries run as subprocesses
// against scripted peers built from plain blocking sockets. Every wait has a limit.
#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/proc.hpp"
#include "support/spawn.hpp"

namespace testing_support {

// Built with AddressSanitizer: memory figures carry its redzones and quarantine, and its
// own checks need descriptors of their own.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool sanitizedBuild = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
inline constexpr bool sanitizedBuild = true;
#else
inline constexpr bool sanitizedBuild = false;
#endif
#else
inline constexpr bool sanitizedBuild = false;
#endif

using namespace std::chrono_literals;
using Millis = std::chrono::milliseconds;

inline constexpr Millis defaultWait = 5000ms;

// Milliseconds until `end`, never below zero: what a poll may wait of a deadline.
inline int millisLeft(std::chrono::steady_clock::time_point end) {
  const auto left = std::chrono::duration_cast<Millis>(end - std::chrono::steady_clock::now()).count();
  return left < 0 ? 0 : static_cast<int>(left);
}

// Path of a built binary, e.g. binaryPath("quillmoor-tunnel").
std::string binaryPath(std::string_view name);

// One connected TCP socket of a scripted peer.
class Conn {
 public:
  Conn() = default;
  explicit Conn(int fd) : fd_(fd) {}
  Conn(Conn&& other) noexcept;
  Conn& operator=(Conn&& other) noexcept;
  ~Conn();

  bool valid() const { return fd_ >= 0; }
  int fd() const { return fd_; }

  bool send(std::string_view bytes);
  // Bytes up to and including the first occurrence of delim, or nullopt on EOF, error or timeout.
  std::optional<std::string> readUntil(std::string_view delim, Millis limit = defaultWait);
  std::optional<std::string> readLine(Millis limit = defaultWait) { return readUntil("\n", limit); }
  std::optional<std::string> readExactly(std::size_t n, Millis limit = defaultWait);
  // Everything until the peer ends its sending side; nullopt on timeout or error.
  std::optional<std::string> readToEnd(Millis limit = defaultWait);
  // True when the peer closed (EOF or reset) within the limit and sent nothing more.
  bool waitClosed(Millis limit = defaultWait);
  void shutdownWrite();
  void resetClose();  // close with an RST (SO_LINGER 0)
  void close();

 private:
  int fd_ = -1;
  std::string pending_;  // read but not yet returned
};

// A listening socket on 127.0.0.1 (or ::1) with an ephemeral port, or the given one
// where a fixed port is under test (throws std::runtime_error when it is taken).
class Listener {
 public:
  explicit Listener(const char* host = "127.0.0.1", int backlog = 128, int port = 0);
  Listener(Listener&& other) noexcept;
  ~Listener();
  int port() const { return port_; }
  std::string address() const;  // "127.0.0.1:PORT"
  std::optional<Conn> accept(Millis limit = defaultWait);
  void close();

 private:
  int fd_ = -1;
  int port_ = 0;
  std::string host_;
};

// A connection made by a scripted peer.
std::optional<Conn> connectTo(const std::string& host, int port, Millis limit = defaultWait);
// The same from a given IPv4 source address, e.g. "127.0.0.2" to stand for another peer.
std::optional<Conn> connectFrom(const std::string& source, const std::string& host, int port,
                                Millis limit = defaultWait);

// A whole file's bytes; empty when it cannot be read.
std::string readFile(const std::string& path);

// A fresh directory under /tmp, removed with everything in it at the end of the scope.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// A subprocess with its standard output and error captured.
class Process {
 public:
  // Throws std::runtime_error when the program cannot be started.
  Process(const std::string& path, const std::vector<std::string>& args);
  ~Process();  // kills the process if it still runs
  Process(const Process&) = delete;

  pid_t pid() const { return child_.pid(); }
  // Waits until the captured stream holds text; false on timeout or when the process
  // has ended without printing it.
  bool waitStdout(std::string_view text, Millis limit = defaultWait);
  bool waitStderr(std::string_view text, Millis limit = defaultWait);
  // Exit status, or 128+signal when killed by a signal, or nullopt when still running.
  std::optional<int> waitExit(Millis limit = defaultWait);
  void kill(int signal);
  // Makes the process stop at its exit, while its memory can still be read, so that
  // waitExit records its peak resident memory (VmHWM); false when tracing is refused.
  bool recordPeakMemoryAtExit();
  // That peak in KiB, once waitExit has seen the process end after the call above.
  std::optional<long> peakMemoryKiB() const { return peakMemoryKiB_; }
  // Resizes the pipe of standard output (Linux rounds up to a page); false when refused.
  // Prints stall once it is full and nobody reads it.
  bool setStdoutPipeSize(int bytes);
  const std::string& out();  // all standard output so far
  const std::string& err();

 private:
  void pump(Millis limit);
  // Waits until captured (out_ or err_, filled by pump) holds text.
  bool waitFor(const std::string& captured, std::string_view text, Millis limit);
  quillmoor::support::ChildProcess child_;
  int outFd_ = -1, errFd_ = -1;
  std::string out_, err_;
  std::optional<long> peakMemoryKiB_;
};

// A field of /proc/PID/status in KiB (VmRSS, VmHWM), or -1.
long statusKiB(pid_t pid, const std::string& field);

// A process's memory and descriptors, from the /proc reader the benchmark and the soak use too.
using quillmoor::support::memoryUse;
using quillmoor::support::MemoryUse;
using quillmoor::support::openDescriptors;

// Polls a condition until it holds or the limit passes.
template <typename F>
bool eventually(F condition, Millis limit = defaultWait) {
  const auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (condition()) return true;
    if (std::chrono::steady_clock::now() > end) return false;
    struct timespec ts{0, 10'000'000};
    nanosleep(&ts, nullptr);
  }
}

}  // namespace testing_support
