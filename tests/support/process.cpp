// Subprocesses with captured output, and the files and directories tests make.
#include "tests/support/support.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace testing_support {

using Clock = std::chrono::steady_clock;

std::string binaryPath(std::string_view name) {
  return std::string(QUILLMOOR_BIN_DIR) + "/" + std::string(name);
}

std::string readFile(const std::string& path) {
  // A stream that failed to open is at its end at once, so the iterators give an empty string and
  // nothing is thrown.
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TempDir::TempDir() {
  // mkdtemp writes the chosen name over the six X's, so this must be a writable array.
  char path[] = "/tmp/quillmoor-test-XXXXXX";
  if (::mkdtemp(path) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = path;
}

TempDir::~TempDir() {
  // With an error_code the removal reports failure without throwing; an exception leaving a
  // destructor would end the test program.
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

Process::Process(const std::string& path, const std::vector<std::string>& args) {
  // Close-on-exec keeps these ends out of other children. A write end inherited elsewhere would
  // hold off EOF after this process has ended.
  int out[2], err[2];
  if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  if (::pipe2(err, O_CLOEXEC) != 0) {
    ::close(out[0]);
    ::close(out[1]);
    throw std::runtime_error("pipe");
  }
#ifdef F_SETPIPE_SZ
  // Room for thousands of rows, so a test busy with sockets does not stall the process's prints.
  ::fcntl(out[1], F_SETPIPE_SZ, 1 << 20);
  ::fcntl(err[1], F_SETPIPE_SZ, 1 << 20);
#endif
  using quillmoor::support::Redirect;
  std::vector<std::string> argv{path};
  argv.insert(argv.end(), args.begin(), args.end());
  auto spawned = quillmoor::support::spawnProcess({argv, Redirect::toDescriptor(out[1]), Redirect::toDescriptor(err[1])});
  ::close(out[1]);
  ::close(err[1]);
  // A constructor that throws gets no destructor call, so the failure branch below closes both
  // read ends itself.
  outFd_ = out[0];
  errFd_ = err[0];
  if (!spawned.error.empty()) {
    ::close(outFd_);
    ::close(errFd_);
    throw std::runtime_error(spawned.error);
  }
  child_ = std::move(spawned.child);
}

Process::~Process() {
  // The kill comes first and waitExit then reaps the process. The pipes are closed last because
  // waitExit still reads from them.
  if (child_.running()) {
    child_.signal(SIGKILL);
    waitExit(5000ms);
  }
  if (outFd_ >= 0) ::close(outFd_);
  if (errFd_ >= 0) ::close(errFd_);
}

// One round: at most one read of up to 64 KiB from each stream. poll skips a descriptor of -1,
// which marks a stream that has reached EOF.
void Process::pump(Millis limit) {
  pollfd fds[2] = {{outFd_, POLLIN, 0}, {errFd_, POLLIN, 0}};
  if (::poll(fds, 2, static_cast<int>(limit.count())) <= 0) return;
  for (int i = 0; i < 2; ++i) {
    // An empty pipe whose writers are gone may report POLLHUP without POLLIN; the read then
    // returns 0, which is how the end is noticed.
    if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP))) continue;
    char buf[65536];
    const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
    if (n > 0) (i == 0 ? out_ : err_).append(buf, static_cast<std::size_t>(n));
    if (n == 0) {
      ::close(fds[i].fd);
      (i == 0 ? outFd_ : errFd_) = -1;
    }
  }
}

// `captured` refers to out_ or err_ itself, so it grows with each pump. The text is looked for
// before the deadline is checked, so output already held succeeds even with a limit of zero.
bool Process::waitFor(const std::string& captured, std::string_view text, Millis limit) {
  const auto end = Clock::now() + limit;
  while (captured.find(text) == std::string::npos) {
    if (Clock::now() > end || (outFd_ < 0 && errFd_ < 0)) return false;
    // Waits in slices of at most 50 ms. millisLeft rounds down, so the added 1 keeps the last
    // fraction from becoming a busy loop: 12 left waits 13, 0 left waits 1.
    pump(Millis(std::min(50, millisLeft(end) + 1)));
  }
  return true;
}

bool Process::waitStdout(std::string_view text, Millis limit) { return waitFor(out_, text, limit); }
bool Process::waitStderr(std::string_view text, Millis limit) { return waitFor(err_, text, limit); }

std::optional<int> Process::waitExit(Millis limit) {
  const auto end = Clock::now() + limit;
  // Traced (recordPeakMemoryAtExit): the stop at the exit, or a signal on its way to the process.
  const auto onStop = [this](int status) {
    // A ptrace event stop carries the event number above SIGTRAP: 5 | (6 << 8) is 0x605 for the
    // exit event.
    const bool atExit = status >> 8 == (SIGTRAP | (PTRACE_EVENT_EXIT << 8));
    // The peak must be read before PTRACE_CONT, since the process gives up its memory once it goes
    // on. Any other stop passes its signal along.
    if (atExit) peakMemoryKiB_ = statusKiB(pid(), "VmHWM");
    ::ptrace(PTRACE_CONT, pid(), nullptr, atExit ? 0 : WSTOPSIG(status));
  };
  while (child_.running(onStop)) {
    if (Clock::now() > end) return std::nullopt;
    // Reading while waiting matters: a process blocked on a full pipe would never reach its exit.
    pump(10ms);
    if (outFd_ < 0 && errFd_ < 0) {
      struct timespec ts{0, 5'000'000};
      nanosleep(&ts, nullptr);
    }
  }
  // Collect what is left in the pipes (the process has ended, so they reach EOF).
  while (outFd_ >= 0 || errFd_ >= 0) {
    const auto before = out_.size() + err_.size();
    pump(100ms);
    // A descendant may still hold a write end open, so EOF is not waited for without limit: a
    // round without new bytes, more than a second past the deadline, ends the loop.
    if (out_.size() + err_.size() == before && Clock::now() > end + 1000ms) break;
  }
  return child_.status();
}

void Process::kill(int signal) { child_.signal(signal); }

bool Process::recordPeakMemoryAtExit() {
  // Seizing attaches without stopping the process. Afterwards signals can stop it too, and it
  // stays stopped until waitExit lets it go on.
  return ::ptrace(PTRACE_SEIZE, pid(), nullptr, PTRACE_O_TRACEEXIT) == 0;
}

bool Process::setStdoutPipeSize(int bytes) {
#ifdef F_SETPIPE_SZ
  // The size belongs to the pipe as a whole, so setting it through the read end works.
  return outFd_ >= 0 && ::fcntl(outFd_, F_SETPIPE_SZ, bytes) >= 0;
#else
  (void)bytes;
  return false;
#endif
}

long statusKiB(pid_t pid, const std::string& field) {
  const auto memory = quillmoor::support::memoryUse(pid);
  if (!memory) return -1;
  if (field == "VmRSS") return memory->residentKiB;
  if (field == "VmHWM") return memory->peakResidentKiB;
  return -1;
}

const std::string& Process::out() {
  // Takes in what is ready without waiting. The reference is to the live string, which later calls
  // extend.
  pump(0ms);
  return out_;
}
const std::string& Process::err() {
  pump(0ms);
  return err_;
}

}  // namespace testing_support
