#include "support/proc.hpp"

#include <dirent.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>

namespace quillmoor::support {
namespace {

std::string procPath(pid_t pid, const char* file) { return "/proc/" + std::to_string(pid) + "/" + file; }

// The fields of /proc/PID/stat after the command name (which may hold blanks and ends at the
// last ')'), the state first; empty once the process is gone.
std::string statFields(pid_t pid) {
  std::ifstream file(procPath(pid, "stat"));
  const std::string stat((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  const auto close = stat.rfind(')');
  if (close == std::string::npos || close + 2 > stat.size()) return {};
  return stat.substr(close + 2);
}

}  // namespace

// stol skips the blanks and stops at the unit: "VmRSS:   5120 kB" gives 5120.
std::optional<MemoryUse> memoryUse(pid_t pid) {
  std::ifstream status(procPath(pid, "status"));
  MemoryUse use;
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmRSS:")) use.residentKiB = std::stol(line.substr(6));
    if (line.starts_with("VmHWM:")) use.peakResidentKiB = std::stol(line.substr(6));
  }
  if (use.residentKiB < 0) return std::nullopt;
  return use;
}

std::optional<double> cpuSeconds(pid_t pid) {
  const std::string stat = statFields(pid);
  if (stat.empty()) return std::nullopt;
  std::istringstream fields(stat);
  std::string field;
  unsigned long long utime = 0, stime = 0;
  int i = 3;  // the state is field 3; user and system time are 14 and 15
  for (; i <= 15 && fields >> field; ++i) {
    if (i == 14) utime = std::stoull(field);
    if (i == 15) stime = std::stoull(field);
  }
  if (i <= 15) return std::nullopt;
  return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

long openDescriptors(pid_t pid) {
  DIR* dir = ::opendir(procPath(pid, "fd").c_str());
  if (dir == nullptr) return -1;
  long count = 0;
  while (const dirent* entry = ::readdir(dir)) {
    // Leaves out "." and "..". When a process counts itself, the descriptor opendir() holds is
    // included.
    if (entry->d_name[0] != '.') ++count;
  }
  ::closedir(dir);
  return count;
}

std::vector<pid_t> sessionMembers(pid_t sid) {
  std::vector<pid_t> members;
  DIR* dir = ::opendir("/proc");
  if (dir == nullptr) return members;
  while (const dirent* entry = ::readdir(dir)) {
    char* end = nullptr;
    const long pid = std::strtol(entry->d_name, &end, 10);
    if (pid <= 0 || *end != '\0') continue;
    // State (field 3), parent, group, then the session (field 6).
    std::istringstream fields(statFields(static_cast<pid_t>(pid)));
    std::string state;
    long parent = 0, group = 0, session = 0;
    if (fields >> state >> parent >> group >> session && session == sid && state != "Z")
      members.push_back(static_cast<pid_t>(pid));
  }
  ::closedir(dir);
  return members;
}

std::string loadAverage() {
  std::ifstream in("/proc/loadavg");
  std::string one, five, fifteen;
  in >> one >> five >> fifteen;
  return one + " " + five + " " + fifteen;
}

// The first "model name" line speaks for all processors; without one the brackets stay empty.
std::string machineText() {
  std::string cpu;
  std::ifstream info("/proc/cpuinfo");
  std::string line;
  while (std::getline(info, line)) {
    if (line.starts_with("model name")) {
      if (const auto colon = line.find(':'); colon != std::string::npos && colon + 2 <= line.size())
        cpu = line.substr(colon + 2);
      break;
    }
  }
  return std::to_string(::sysconf(_SC_NPROCESSORS_ONLN)) + " CPUs (" + cpu + ")";
}

}  // namespace quillmoor::support
