/*
 * Forks, sets up the child's standard streams and executes the program, while a close-on-exec pipe
 * tells the parent whether that worked. On success a ChildProcess owns the pid. Its running()
 * polls waitpid and stores the raw status once the child has ended; waitExit(), signal() and
 * stop() go through it, while status() and exitText() only read what was stored. A stored status
 * means the pid is no longer this object's to signal or wait for.
 */
#include "support/spawn.hpp"

#include <fcntl.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#ifdef __linux__
#include <sys/prctl.h>
#endif

#include <cerrno>
#include <cstring>
#include <utility>

namespace quillmoor::support {
namespace {

using Clock = std::chrono::steady_clock;

// What the child failed at before its program ran, sent to the parent with errno.
enum class Step : int { deathSignal, input, output, error, exec };
// Crosses the pipe as raw bytes, so it must stay free of pointers and strings.
struct ChildFailure {
  Step step;
  int error;
};

// Between fork and exec the child may only make async-signal-safe calls: this process
// may have other threads, one of them holding the allocator's lock.
[[noreturn]] void failInChild(int report, Step step) {
  // Takes errno before write() can change it.
  const ChildFailure failure{step, errno};
  [[maybe_unused]] const ssize_t n = ::write(report, &failure, sizeof failure);
  ::_exit(127);
}

// On false, errno still tells the cause, and failInChild() sends it on.
bool redirectInChild(const Redirect& redirect, int target) {
  int fd = -1;
  switch (redirect.kind) {
    case Redirect::Kind::inherit:
      return true;
    case Redirect::Kind::descriptor:
      // dup2 onto itself would keep close-on-exec set.
      if (redirect.fd == target) return ::fcntl(target, F_SETFD, 0) == 0;
      return ::dup2(redirect.fd, target) >= 0;
    case Redirect::Kind::truncateFile:
      fd = ::open(redirect.path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      break;
    case Redirect::Kind::appendFile:
      fd = ::open(redirect.path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
      break;
  }
  if (fd < 0) return false;
  // open() returns the target itself when that descriptor was closed. Going on would close it
  // again below.
  if (fd == target) return true;
  const bool ok = ::dup2(fd, target) >= 0;
  ::close(fd);
  return ok;
}

std::string failureText(const SpawnRequest& request, const ChildFailure& failure) {
  std::string text = "cannot start " + request.argv[0] + ": ";
  switch (failure.step) {
    case Step::deathSignal: text += "cannot ask for the parent-death signal: "; break;
    case Step::input: text += "cannot open /dev/null: "; break;
    case Step::output: text += "cannot open " + request.out.path + ": "; break;
    case Step::error: text += "cannot open " + request.err.path + ": "; break;
    case Step::exec: break;
  }
  return text + std::strerror(failure.error);
}

int waitBlocking(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return status;
}

}  // namespace

Spawned spawnProcess(const SpawnRequest& request) {
  if (request.argv.empty()) return {{}, "cannot start a program without a path"};
  // Built before the fork because growing a vector allocates. The pointers lead into request.argv,
  // which must stay unchanged until execv.
  std::vector<char*> argv;
  for (const auto& arg : request.argv) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);

  // The child reports a failure before exec here; exec closes the pipe, which says it ran.
  int report[2];
  // Setting the flag at creation leaves no gap in which another thread's child could inherit the
  // write end and keep the read below from ending.
  if (::pipe2(report, O_CLOEXEC) != 0) return {{}, "cannot start " + request.argv[0] + ": " + std::strerror(errno)};
  // Taken before the fork: a child whose parent has already ended would see only its new parent.
  [[maybe_unused]] const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid < 0) {
    const int error = errno;
    ::close(report[0]);
    ::close(report[1]);
    return {{}, "cannot start " + request.argv[0] + ": " + std::strerror(error)};
  }
  if (pid == 0) {
#ifdef __linux__
    if (request.diesWithParent) {
      if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) failInChild(report[1], Step::deathSignal);
      if (::getppid() != parent) ::_exit(127);  // the parent ended before the signal was asked for
    }
#endif
    const int input = ::open("/dev/null", O_RDONLY);
    if (input < 0 || ::dup2(input, STDIN_FILENO) < 0) failInChild(report[1], Step::input);
    // If standard input was closed, open() may have returned 0 itself, which must stay open.
    if (input != STDIN_FILENO) ::close(input);
    // Output goes first, so an error redirect to descriptor 1 follows the child's new output, as
    // 2>&1 does in a shell.
    if (!redirectInChild(request.out, STDOUT_FILENO)) failInChild(report[1], Step::output);
    if (!redirectInChild(request.err, STDERR_FILENO)) failInChild(report[1], Step::error);
    ::execv(argv[0], argv.data());
    failInChild(report[1], Step::exec);
  }

  ::close(report[1]);
  // With the parent's write end closed, read() waits until the child reports or executes: a whole
  // ChildFailure means it failed, 0 bytes that the pipe closed without a report.
  ChildFailure failure{};
  ssize_t n;
  do {
    n = ::read(report[0], &failure, sizeof failure);
  } while (n < 0 && errno == EINTR);
  ::close(report[0]);
  if (n == static_cast<ssize_t>(sizeof failure)) {
    // No ChildProcess will own this child, so it is reaped here rather than left a zombie.
    waitBlocking(pid);
    return {{}, failureText(request, failure)};
  }
  return {ChildProcess(pid), {}};
}

// The source is left as never started, so its destructor kills nothing.
ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)), rawStatus_(std::exchange(other.rawStatus_, std::nullopt)) {}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    // The old child must be ended before its pid is overwritten, or nothing could reap it.
    if (running()) stop(SIGKILL);
    pid_ = std::exchange(other.pid_, -1);
    rawStatus_ = std::exchange(other.rawStatus_, std::nullopt);
  }
  return *this;
}

ChildProcess::~ChildProcess() {
  if (running()) stop(SIGKILL);
}

void ChildProcess::reaped(int rawStatus) { rawStatus_ = rawStatus; }

bool ChildProcess::running(const std::function<void(int)>& onStop) {
  // The pid check also matters to waitpid, which takes -1 to mean any child.
  if (pid_ <= 0 || rawStatus_) return false;
  int status = 0;
  pid_t r;
  do {
    r = ::waitpid(pid_, &status, WNOHANG);
  } while (r < 0 && errno == EINTR);
  if (r == 0) return true;
  // Without WUNTRACED, waitpid reports stops of traced children only.
  if (r == pid_ && WIFSTOPPED(status)) {
    if (onStop) onStop(status);
    return true;
  }
  // Reaped elsewhere (r < 0, ECHILD) counts as ended, with no status to tell.
  reaped(r == pid_ ? status : -1);
  return false;
}

// A child that called exit(3) gives 3, and one killed by SIGKILL gives 128 + 9 = 137. An end whose
// status was lost gives -1.
std::optional<int> ChildProcess::status() const {
  if (!rawStatus_) return std::nullopt;
  const int raw = *rawStatus_;
  if (raw == -1) return -1;
  if (WIFEXITED(raw)) return WEXITSTATUS(raw);
  if (WIFSIGNALED(raw)) return 128 + WTERMSIG(raw);
  return -1;
}

// Looks every 5 ms, and at least once even with a limit of zero.
std::optional<int> ChildProcess::waitExit(std::chrono::milliseconds limit) {
  const auto end = Clock::now() + limit;
  while (running()) {
    if (Clock::now() >= end) return std::nullopt;
    const timespec pause{0, 5'000'000};
    ::nanosleep(&pause, nullptr);
  }
  return status();
}

// Tells what the last poll found, so an ended child reads as "running" until running() notices.
std::string ChildProcess::exitText() const {
  if (pid_ <= 0) return "not started";
  if (!rawStatus_) return "running";
  const int raw = *rawStatus_;
  if (raw != -1 && WIFEXITED(raw)) return "exited with status " + std::to_string(WEXITSTATUS(raw));
  if (raw != -1 && WIFSIGNALED(raw)) return std::string("killed by signal ") + ::strsignal(WTERMSIG(raw));
  return "ended";
}

// An ended child keeps its pid until it is reaped, so the pid cannot have passed to another
// process between the check and the kill.
void ChildProcess::signal(int signal) {
  if (running()) ::kill(pid_, signal);
}

std::optional<int> ChildProcess::stop(int signal, std::chrono::milliseconds grace) {
  if (!running()) return status();
  ::kill(pid_, signal);
  // Tests whether there is a status, not its value, so an exit with 0 counts as ended. SIGKILL
  // cannot be caught, so it skips the grace period.
  if (signal != SIGKILL && waitExit(grace)) return status();
  if (signal != SIGKILL) ::kill(pid_, SIGKILL);
  reaped(waitBlocking(pid_));
  return status();
}

}  // namespace quillmoor::support
