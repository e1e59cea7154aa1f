#pragma once
// A redis-server for one test, on a free loopback port, keeping nothing on disk; stopped by
// pid. It may be stopped and started again on the same port, for tests of an outage.
#include <memory>
#include <optional>
#include <string>

#include "tests/support/support.hpp"

namespace testing_support {

class RedisServer {
 public:
  // Where Debian installs it; tests skip when it is missing (scripts/setup.sh installs it).
  static constexpr const char* path = "/usr/bin/redis-server";
  static bool installed();

  // Starts it; throws std::runtime_error when it will not start.
  RedisServer();
  ~RedisServer();
  RedisServer(const RedisServer&) = delete;

  int port() const { return port_; }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  std::string url() const { return "redis://" + address(); }  // for --registry
  bool running() const { return process_ != nullptr; }
  // Sends it a signal (SIGSTOP and SIGCONT stand for a server that hangs and recovers).
  void signal(int number) {
    if (process_) process_->kill(number);
  }

  // Kills it (SIGKILL by default, as a crash; SIGTERM for an orderly end) and waits for its end.
  void stop(int signal = 9);
  // Starts it again on the same port, empty; false when it would not start.
  bool start();
  // One command through redis-cli (which comes with redis-server); its reply as printed.
  std::string cli(const std::vector<std::string>& command);
  // Its output so far, or that of the last start that failed, for a failure's message.
  std::string log();

 private:
  bool launch();

  int port_ = 0;
  TempDir dir_;
  std::unique_ptr<Process> process_;
  std::string failedStart_;
};

}  // namespace testing_support
