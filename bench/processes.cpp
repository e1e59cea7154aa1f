// Starting and stopping the relay processes, and reading their memory and CPU from /proc.
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include "bench/harness.hpp"

namespace bench {

std::string_view relayName(RelayKind kind) {
  switch (kind) {
    case RelayKind::client: return "client";
    case RelayKind::haproxy: return "haproxy";
    case RelayKind::none: return "none";
  }
  return "?";
}

// Returns the child's pid as soon as the fork succeeds. A failed exec is not reported here: it
// shows as exit status 127 and a message in the stderr file.
Spawned spawnProcess(const std::vector<std::string>& argv, const std::string& stdoutPath,
                     const std::string& stderrPath) {
  std::vector<char*> args;
  for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  // Taken before the fork, so that the child can compare it with its own parent.
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid < 0) {
    std::perror("fork");
    return {};
  }
  if (pid == 0) {
    // A harness that dies (time limit, crash) takes the relay with it.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // If the parent died between the fork and the prctl call, no death signal will come. A changed
    // parent pid reveals that case.
    if (::getppid() != parent) _exit(127);
    const int out = ::open(stdoutPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    const int err = ::open(stderrPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (out >= 0) ::dup2(out, 1);
    if (err >= 0) ::dup2(err, 2);
    const int devNull = ::open("/dev/null", O_RDONLY);
    if (devNull >= 0) ::dup2(devNull, 0);
    ::execv(args[0], args.data());
    std::perror("exec");
    // _exit skips the exit handlers and stdio buffers copied from the parent, which must run and
    // flush only there.
    _exit(127);
  }
  return {pid};
}

void stopProcess(pid_t pid, int signal) {
  // kill treats zero and negative pids as process groups or as every process, so they must not
  // reach it.
  if (pid <= 0) return;
  ::kill(pid, signal);
  // The wait blocks until the child has ended and reaps it, so the signal must be one that makes
  // it exit.
  int status = 0;
  ::waitpid(pid, &status, 0);
}

std::optional<ProcStats> readProcStats(pid_t pid) {
  ProcStats stats;
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  bool found = false;
  while (std::getline(status, line)) {
    if (line.starts_with("VmRSS:")) {
      stats.rssKiB = std::stol(line.substr(6));
      found = true;
    }
  }
  std::ifstream statFile("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(statFile)), std::istreambuf_iterator<char>());
  // Fields after the command name, which may hold blanks and ends at the last ')'.
  const auto close = stat.rfind(')');
  if (!found || close == std::string::npos) return std::nullopt;
  std::istringstream fields(stat.substr(close + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  // The pid and the command name are fields 1 and 2, so counting starts at 3. Fields 14 and 15 are
  // user and system time in clock ticks: 250 and 50 ticks at 100 per second make 3.0 s.
  for (int i = 3; fields >> field; ++i) {
    if (i == 14) utime = std::stoull(field);
    if (i == 15) {
      stime = std::stoull(field);
      break;
    }
  }
  stats.cpuSeconds = static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
  return stats;
}

}  // namespace bench
