/*
 * Gives tests blocking TCP sockets for scripted peers, and child processes whose output is
 * captured. Conn puts what it receives into pending_ and hands out the part asked for, so bytes
 * that came early serve the next read. Process works alike: pump moves bytes from the two pipes
 * into out_ and err_, and the waits call it until their text, the exit or the deadline comes.
 * Deadlines are fixed once at the start of a wait, so many small reads cannot stretch it.
 */
#include "tests/support/support.hpp"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ptrace.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <stdexcept>

extern char** environ;

namespace testing_support {
namespace {

using Clock = std::chrono::steady_clock;

// Clamped at zero because poll takes a negative timeout to mean no limit.
int millisLeft(Clock::time_point end) {
  const auto left = std::chrono::duration_cast<Millis>(end - Clock::now()).count();
  return left < 0 ? 0 : static_cast<int>(left);
}

// Waits for fd to become readable; false on timeout.
bool waitReadable(int fd, Clock::time_point end) {
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    // The time left is worked out anew on each turn, so a wait interrupted by signals still ends
    // at the same deadline.
    const int r = ::poll(&p, 1, millisLeft(end));
    // A hangup or socket error also counts as readable; the recv that follows reports which it
    // was.
    if (r > 0) return true;
    if (r == 0) return false;
    if (errno != EINTR) return false;
  }
}

}  // namespace

std::string binaryPath(std::string_view name) {
  return std::string(QUILLMOOR_BIN_DIR) + "/" + std::string(name);
}

// The source is left with -1, so its destructor does not close the descriptor that moved here.
Conn::Conn(Conn&& other) noexcept : fd_(other.fd_), pending_(std::move(other.pending_)) { other.fd_ = -1; }
Conn& Conn::operator=(Conn&& other) noexcept {
  // Moving onto itself must do nothing, as close() would drop the very socket being kept.
  // Otherwise the old socket is closed first, or it would leak.
  if (this != &other) {
    close();
    fd_ = other.fd_;
    pending_ = std::move(other.pending_);
    other.fd_ = -1;
  }
  return *this;
}
Conn::~Conn() { close(); }

bool Conn::send(std::string_view bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error return; SIGPIPE would by default
    // end the test program. send may take only part: of 10 bytes with 6 taken, the loop goes on
    // with 4.
    const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

std::optional<std::string> Conn::readUntil(std::string_view delim, Millis limit) {
  const auto end = Clock::now() + limit;
  for (;;) {
    // pending_ is searched before the socket is touched. With "a\nb" held and "\n" sought, this
    // returns "a\n" and keeps "b" for the next read.
    if (const auto at = pending_.find(delim); at != std::string::npos) {
      std::string out = pending_.substr(0, at + delim.size());
      pending_.erase(0, at + delim.size());
      return out;
    }
    if (!waitReadable(fd_, end)) return std::nullopt;
    char buf[65536];
    const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    // Zero is EOF and a negative value an error. Bytes already received stay in pending_, here as
    // after a timeout, so a later read can still return them.
    if (n <= 0) return std::nullopt;
    pending_.append(buf, static_cast<std::size_t>(n));
  }
}

std::optional<std::string> Conn::readExactly(std::size_t count, Millis limit) {
  const auto end = Clock::now() + limit;
  // Does not touch the socket when enough is held already; a count of zero gives an empty string
  // at once.
  while (pending_.size() < count) {
    if (!waitReadable(fd_, end)) return std::nullopt;
    char buf[65536];
    const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) return std::nullopt;
    pending_.append(buf, static_cast<std::size_t>(n));
  }
  std::string out = pending_.substr(0, count);
  pending_.erase(0, count);
  return out;
}

std::optional<std::string> Conn::readToEnd(Millis limit) {
  const auto end = Clock::now() + limit;
  for (;;) {
    if (!waitReadable(fd_, end)) return std::nullopt;
    char buf[65536];
    const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n == 0) {
      // The result starts with bytes left over from earlier reads. A moved-from string has no
      // promised content, hence the clear.
      std::string out = std::move(pending_);
      pending_.clear();
      return out;
    }
    if (n < 0) return std::nullopt;
    pending_.append(buf, static_cast<std::size_t>(n));
  }
}

// Bytes that come before the close are kept in pending_ and the wait goes on. EOF and a recv
// error, such as a reset, both count as closed.
bool Conn::waitClosed(Millis limit) {
  const auto end = Clock::now() + limit;
  for (;;) {
    if (!waitReadable(fd_, end)) return false;
    char buf[4096];
    const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) return true;
    pending_.append(buf, static_cast<std::size_t>(n));
  }
}

// The peer sees EOF, while this side can go on reading its answer.
void Conn::shutdownWrite() { ::shutdown(fd_, SHUT_WR); }

void Conn::resetClose() {
  if (fd_ < 0) return;
  // Linger on with zero seconds makes close drop unsent data and send an RST in place of the usual
  // FIN.
  linger l{1, 0};
  ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  close();
}

void Conn::close() {
  if (fd_ >= 0) ::close(fd_);
  // The -1 makes a second close do nothing; the old number may by then belong to another open
  // file.
  fd_ = -1;
}

Listener::Listener(const char* host, int backlog, int port) : host_(host) {
  const bool v6 = std::strchr(host, ':') != nullptr;
  fd_ = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) throw std::runtime_error("socket failed");
  // Lets a fixed port be bound again while old connections on it are still in TIME_WAIT. The same
  // value later sets IPV6_V6ONLY, so a listener on an IPv6 address leaves IPv4 alone.
  int one = 1;
  ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_storage storage{};
  socklen_t length;
  if (v6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&storage);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(static_cast<uint16_t>(port));
    ::inet_pton(AF_INET6, host, &a->sin6_addr);
    ::setsockopt(fd_, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
    length = sizeof(sockaddr_in6);
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&storage);
    a->sin_family = AF_INET;
    a->sin_port = htons(static_cast<uint16_t>(port));
    ::inet_pton(AF_INET, host, &a->sin_addr);
    length = sizeof(sockaddr_in);
  }
  if (::bind(fd_, reinterpret_cast<sockaddr*>(&storage), length) != 0 || ::listen(fd_, backlog) != 0) {
    // The text is taken before close, which may change errno. The descriptor is closed by hand
    // because the destructor does not run when the constructor throws.
    const std::string why = std::strerror(errno);
    ::close(fd_);
    throw std::runtime_error("bind/listen failed: " + why);
  }
  ::getsockname(fd_, reinterpret_cast<sockaddr*>(&storage), &length);
  // With port 0 the kernel picks the port at bind, so the number is read back from the socket, in
  // network byte order.
  port_ = v6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&storage)->sin6_port)
             : ntohs(reinterpret_cast<sockaddr_in*>(&storage)->sin_port);
}

Listener::Listener(Listener&& other) noexcept : fd_(other.fd_), port_(other.port_), host_(other.host_) {
  other.fd_ = -1;
}
Listener::~Listener() { close(); }

std::string Listener::address() const {
  if (host_.find(':') != std::string::npos) return "[" + host_ + "]:" + std::to_string(port_);
  return host_ + ":" + std::to_string(port_);
}

std::optional<Conn> Listener::accept(Millis limit) {
  // The listening socket blocks, so waiting for it to become readable is what puts a limit on
  // accept.
  if (!waitReadable(fd_, Clock::now() + limit)) return std::nullopt;
  const int fd = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd < 0) return std::nullopt;
  return Conn(fd);
}

void Listener::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

std::optional<Conn> connectTo(const std::string& host, int port, Millis limit) {
  const bool v6 = host.find(':') != std::string::npos;
  // Non-blocking so that connect returns at once and the poll below can apply the limit.
  const int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return std::nullopt;
  sockaddr_storage storage{};
  socklen_t length;
  if (v6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&storage);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(static_cast<uint16_t>(port));
    ::inet_pton(AF_INET6, host.c_str(), &a->sin6_addr);
    length = sizeof(sockaddr_in6);
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&storage);
    a->sin_family = AF_INET;
    a->sin_port = htons(static_cast<uint16_t>(port));
    ::inet_pton(AF_INET, host.c_str(), &a->sin_addr);
    length = sizeof(sockaddr_in);
  }
  // From here conn owns the descriptor, so each early return closes it.
  Conn conn(fd);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&storage), length) != 0) {
    if (errno != EINPROGRESS) return std::nullopt;
    // The socket becomes writable when the attempt is over, whether it worked or not; SO_ERROR
    // then tells which.
    pollfd p{fd, POLLOUT, 0};
    if (::poll(&p, 1, static_cast<int>(limit.count())) != 1) return std::nullopt;
    int error = 0;
    socklen_t len = sizeof error;
    ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len);
    if (error != 0) return std::nullopt;
  }
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  // The socket is blocking again here. On a non-blocking one, Conn::send would return false as
  // soon as the send buffer was full.
  return conn;
}

Process::Process(const std::string& path, const std::vector<std::string>& args) {
  int out[2], err[2];
  if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  // Room for thousands of rows, so a test busy with sockets does not stall the process's prints.
  ::fcntl(out[1], F_SETPIPE_SZ, 1 << 20);
  ::fcntl(err[1], F_SETPIPE_SZ, 1 << 20);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The copies made by dup2 do not carry close-on-exec, so the child keeps descriptors 1 and 2
  // while the original pipe ends close at its exec.
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
  // A child that reads its input gets EOF at once and cannot take the test's own input.
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  // These pointers borrow from path and args, which outlive the spawn call. The array must end
  // with a null pointer.
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(path.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  if (::posix_spawn(&pid_, path.c_str(), &actions, nullptr, argv.data(), environ) != 0)
    throw std::runtime_error("spawn failed: " + path);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  ::close(err[1]);
  // Only the read ends stay here. With the write ends closed above, EOF comes once the last writer
  // has gone.
  outFd_ = out[0];
  errFd_ = err[0];
}

Process::~Process() {
  // An empty status_ means the child has not been reaped, so pid_ still names it.
  if (!status_) {
    ::kill(pid_, SIGKILL);
    waitExit(5000ms);
  }
  if (outFd_ >= 0) ::close(outFd_);
  if (errFd_ >= 0) ::close(errFd_);
}

void Process::pump(Millis limit) {
  pollfd fds[2] = {{outFd_, POLLIN, 0}, {errFd_, POLLIN, 0}};
  if (::poll(fds, 2, static_cast<int>(limit.count())) <= 0) return;
  for (int i = 0; i < 2; ++i) {
    if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP))) continue;
    char buf[65536];
    // One read per ready stream and round, so a stream that prints a lot cannot keep the other
    // from being read.
    const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
    if (n > 0) (i == 0 ? out_ : err_).append(buf, static_cast<std::size_t>(n));
    if (n == 0) {
      ::close(fds[i].fd);
      (i == 0 ? outFd_ : errFd_) = -1;
    }
  }
}

bool Process::waitFor(const std::string& captured, std::string_view text, Millis limit) {
  const auto end = Clock::now() + limit;
  while (captured.find(text) == std::string::npos) {
    if (Clock::now() > end || (outFd_ < 0 && errFd_ < 0)) return false;
    // Short slices bring the loop back to its checks at least every 50 ms or so, even when nothing
    // is printed.
    pump(Millis(std::min(50, millisLeft(end) + 1)));
  }
  return true;
}

bool Process::waitStdout(std::string_view text, Millis limit) { return waitFor(out_, text, limit); }
bool Process::waitStderr(std::string_view text, Millis limit) { return waitFor(err_, text, limit); }

std::optional<int> Process::waitExit(Millis limit) {
  const auto end = Clock::now() + limit;
  while (!status_) {
    int status = 0;
    // WNOHANG returns at once while the child runs, leaving time to empty the pipes between
    // checks; a child stuck on a full pipe could not exit.
    const pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_ && WIFSTOPPED(status)) {
      // Traced: the stop at the exit, or a signal on its way, which goes on to the process.
      const bool atExit = status >> 8 == (SIGTRAP | (PTRACE_EVENT_EXIT << 8));
      if (atExit) peakMemoryKiB_ = statusKiB(pid_, "VmHWM");
      ::ptrace(PTRACE_CONT, pid_, nullptr, atExit ? 0 : WSTOPSIG(status));
      // Goes straight back to waitpid, as a stop is not an end and the exit may follow at once.
      continue;
    }
    if (r == pid_) {
      // Uses the shell's convention: exit code 3 gives 3, while a death by SIGKILL (9) gives 128 +
      // 9 = 137.
      status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      break;
    }
    if (Clock::now() > end) return std::nullopt;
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
    // Gives up only when a round brought nothing and the deadline is more than a second past, in
    // case a descendant still holds a pipe open.
    if (out_.size() + err_.size() == before && Clock::now() > end + 1000ms) break;
  }
  return status_;
}

bool Process::recordPeakMemoryAtExit() {
  return ::ptrace(PTRACE_SEIZE, pid_, nullptr, PTRACE_O_TRACEEXIT) == 0;
}

bool Process::setStdoutPipeSize(int bytes) {
  return outFd_ >= 0 && ::fcntl(outFd_, F_SETPIPE_SZ, bytes) >= 0;
}

void Process::kill(int signal) {
  // Once the child is reaped its pid may be given to another process, so no signal is sent then.
  if (!status_) ::kill(pid_, signal);
}

const std::string& Process::out() {
  pump(0ms);
  return out_;
}
const std::string& Process::err() {
  pump(0ms);
  return err_;
}

long statusKiB(pid_t pid, const std::string& field) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    // The colon makes the whole name match. For "VmHWM:    5120 kB", stol skips the blanks and
    // stops at the unit, giving 5120. A process that is gone has no file to read and ends at -1.
    if (line.starts_with(field + ":")) return std::stol(line.substr(field.size() + 1));
  }
  return -1;
}

int openDescriptorCount(pid_t pid) {
  const std::string path = "/proc/" + std::to_string(pid) + "/fd";
  DIR* dir = ::opendir(path.c_str());
  if (dir == nullptr) return -1;
  int count = 0;
  while (dirent* entry = ::readdir(dir)) {
    // Skips "." and ".."; the other entries are descriptor numbers. When a process counts its own,
    // the descriptor opened for this listing is among them.
    if (entry->d_name[0] != '.') ++count;
  }
  ::closedir(dir);
  return count;
}

}  // namespace testing_support
