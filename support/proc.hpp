#pragma once
// Figures of a running process and of the machine, read from /proc (Linux): the one /proc
// reader of the tests, the benchmark and the soak. Elsewhere each answers "unknown".
#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

namespace quillmoor::support {

struct MemoryUse {
  long residentKiB = -1;      // VmRSS
  long peakResidentKiB = -1;  // VmHWM
};
// Nullopt once the process has ended: an unreaped process has no VmRSS line.
std::optional<MemoryUse> memoryUse(pid_t pid);

// User plus system CPU time so far; nullopt when the process is gone.
std::optional<double> cpuSeconds(pid_t pid);

// Open file descriptors; -1 when they cannot be counted.
long openDescriptors(pid_t pid);

// The live processes of session `sid` (zombies left out): what a process started with setsid
// left behind, wherever it was reparented. Empty where /proc cannot be read.
std::vector<pid_t> sessionMembers(pid_t sid);

// "0.52 0.48 0.40": the load averages over 1, 5 and 15 minutes.
std::string loadAverage();

// "4 CPUs (Intel(R) Xeon(R) ...)": the processors online and their model.
std::string machineText();

}  // namespace quillmoor::support
