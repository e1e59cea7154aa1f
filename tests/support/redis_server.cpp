/*
 * Runs a real redis-server as a child process and sends it commands through redis-cli. The
 * constructor tries ports until a launch sees the ready line, and a later start reuses the port
 * that worked. A null process_ means no server, and stop, start and log all branch on it.
 */
#include "tests/support/redis_server.hpp"

#include <csignal>
#include <filesystem>
#include <stdexcept>

namespace testing_support {

bool RedisServer::installed() { return std::filesystem::exists(path); }

RedisServer::RedisServer() {
  // A free port, read back from a listener closed just before the server takes it; another
  // process may take it in between, so a few tries.
  for (int attempt = 0; attempt < 5; ++attempt) {
    // The Listener is a temporary, destroyed at the end of this statement, so the port is released
    // before launch.
    port_ = Listener().port();
    if (launch()) return;
  }
  throw std::runtime_error("redis-server would not start: " + log());
}

RedisServer::~RedisServer() {
  if (process_) stop();
}

bool RedisServer::launch() {
  process_ = std::make_unique<Process>(
      path, std::vector<std::string>{"--port", std::to_string(port_), "--bind", "127.0.0.1", "--save", "",
                                     "--appendonly", "no", "--dir", dir_.file(""), "--daemonize", "no",
                                     "--loglevel", "notice"});
  if (process_->waitStdout("Ready to accept connections", 10s)) return true;
  // Saved before the process is dropped, since log() has only this text left afterwards.
  failedStart_ = process_->out() + process_->err();
  process_->kill(SIGKILL);
  process_->waitExit();
  process_.reset();
  return false;
}

void RedisServer::stop(int signal) {
  if (!process_) return;
  process_->kill(signal);
  process_->waitExit(10s);
  // If the signal did not end the server within the wait, destroying the Process kills it.
  process_.reset();
}

bool RedisServer::start() {
  if (process_) return true;
  return launch();
}

std::string RedisServer::cli(const std::vector<std::string>& command) {
  std::vector<std::string> args{"-h", "127.0.0.1", "-p", std::to_string(port_)};
  args.insert(args.end(), command.begin(), command.end());
  Process client("/usr/bin/redis-cli", args);
  client.waitExit(10s);
  return client.out();
}

std::string RedisServer::log() { return process_ ? process_->out() + process_->err() : failedStart_; }

}  // namespace testing_support
