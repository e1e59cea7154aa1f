#pragma once
// Starting a program as a child process and ending it: the one way the tests, the benchmark
// and the soak run the gateway, the client and their peers.
#include <signal.h>
#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace quillmoor::support {

// Where one of the child's standard output and error goes.
struct Redirect {
  enum class Kind { inherit, descriptor, truncateFile, appendFile };
  Kind kind = Kind::inherit;
  int fd = -1;       // descriptor: stays open in this process, the caller's to close
  std::string path;  // truncateFile, appendFile

  static Redirect toDescriptor(int fd) { return {Kind::descriptor, fd, {}}; }
  static Redirect toFile(std::string path) { return {Kind::truncateFile, -1, std::move(path)}; }
  static Redirect appendTo(std::string path) { return {Kind::appendFile, -1, std::move(path)}; }
};

struct SpawnRequest {
  std::vector<std::string> argv;  // argv[0] is the program's path; no PATH search
  Redirect out, err;              // standard input is always /dev/null
  // Linux: the child gets SIGKILL when the thread that started it ends, so a harness that
  // dies (its own time limit, a crash) takes its children along.
  bool diesWithParent = false;
};

// One child process. The owner reaps it; a child still running when its owner goes is
// killed (SIGKILL) and reaped.
class ChildProcess {
 public:
  ChildProcess() = default;
  explicit ChildProcess(pid_t pid) : pid_(pid) {}
  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&& other) noexcept;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess();

  pid_t pid() const { return pid_; }
  bool started() const { return pid_ > 0; }
  // True while it runs; notices (and reaps) its end without waiting. A traced child's
  // stops go to `onStop` (with waitpid's status), which must let it go on.
  bool running(const std::function<void(int)>& onStop = {});
  // Exit status, or 128+signal when a signal ended it; nullopt while it runs (or never started).
  std::optional<int> status() const;
  // Waits up to the limit for the end; the status, or nullopt when it still runs.
  std::optional<int> waitExit(std::chrono::milliseconds limit);
  // "running", "exited with status 1", "killed by signal Killed".
  std::string exitText() const;
  void signal(int signal);
  // Sends the signal, waits up to the grace period, then SIGKILL; returns the status.
  std::optional<int> stop(int signal = SIGTERM, std::chrono::milliseconds grace = std::chrono::seconds(5));

 private:
  void reaped(int rawStatus);
  pid_t pid_ = -1;
  std::optional<int> rawStatus_;  // from waitpid, once reaped
};

struct Spawned {
  ChildProcess child;  // not started when error is set
  std::string error;   // "cannot start PATH: no such file or directory"
};

// Starts the program. A program that cannot be executed, or an output file that cannot be
// opened, is an error here rather than a child that ends with status 127.
Spawned spawnProcess(const SpawnRequest& request);

}  // namespace quillmoor::support
