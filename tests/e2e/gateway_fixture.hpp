#pragma once
// Shared pieces of the gateway and end-to-end tests: the gateway binary on ephemeral
// ports, a local HTTP server of the test's own, and a small HTTP response reader.
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/ports_file.hpp"
#include "tests/support/support.hpp"

namespace gateway_testing {

using namespace testing_support;

// The gateway with all its listeners on port 0, the inspector's too (many gateways run at
// once, so none may take the default 4040); the ports are read back from the file it writes
// once it listens (--ports-file). A test's own --inspect comes later and wins. With a descriptor limit it runs under that
// RLIMIT_NOFILE, soft and hard, as `ulimit -n` sets it; `environment` ("NAME=value") is added to the test's own.
class GatewayProcess {
 public:
  explicit GatewayProcess(std::vector<std::string> extraArgs = {}, int descriptorLimit = 0,
                          std::vector<std::string> environment = {}) {
    std::vector<std::string> args = {"--control-port", "0", "--http-port", "0", "--auth-port", "0",
                                     "--inspect", "127.0.0.1:0", "--ports-file", dir_.file("ports")};
    args.insert(args.end(), extraArgs.begin(), extraArgs.end());
    if (!environment.empty()) {
      args.insert(args.begin(), binaryPath("quillmoor-gateway"));
      args.insert(args.begin(), environment.begin(), environment.end());
      process_ = std::make_unique<Process>("/usr/bin/env", args);
    } else if (descriptorLimit > 0) {
      args.insert(args.begin(), {"-c", "ulimit -n " + std::to_string(descriptorLimit) + " && exec \"$0\" \"$@\"",
                                 binaryPath("quillmoor-gateway")});
      process_ = std::make_unique<Process>("/bin/sh", args);
    } else {
      process_ = std::make_unique<Process>(binaryPath("quillmoor-gateway"), args);
    }
    std::optional<quillmoor::support::ListeningPorts> ports;
    eventually([&] {
      ports = quillmoor::support::readPortsFile(dir_.file("ports"));
      return ports || process_->waitExit(0ms);
    });
    if (!ports) return;
    controlPort = ports->port("control");
    httpPort = ports->port("http");
    authPort = ports->port("auth");
    httpsPort = ports->port("https");  // 0 without HTTPS
    inspectPort = ports->port("inspect");  // 0 with --inspect off
  }

  bool started() const { return controlPort > 0 && httpPort > 0 && authPort > 0; }
  Process& process() { return *process_; }
  std::string controlAddress() const { return "127.0.0.1:" + std::to_string(controlPort); }
  const std::string& log() { return process_->err(); }

  int controlPort = 0;
  int httpPort = 0;
  int authPort = 0;
  int httpsPort = 0;
  int inspectPort = 0;

 private:
  TempDir dir_;  // declared first, so it outlives the process that writes into it
  std::unique_ptr<Process> process_;
};

// Deterministic bytes of every value, so a byte-for-byte comparison means something; made a
// piece at a time where a large body must start at once.
class PatternBytes {
 public:
  explicit PatternBytes(std::uint32_t seed) : state_(seed * 2654435761u + 1) {}
  std::string next(std::size_t size) {
    std::string bytes(size, '\0');
    for (char& c : bytes) {
      state_ = state_ * 1664525u + 1013904223u;
      c = static_cast<char>(state_ >> 24);
    }
    return bytes;
  }

 private:
  std::uint32_t state_;
};

inline std::string patternBytes(std::size_t size, std::uint32_t seed) { return PatternBytes(seed).next(size); }

// How often `what` occurs in `text`, overlaps included: lines of a kind in a log.
inline std::size_t countOf(const std::string& text, const std::string& what) {
  std::size_t count = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++count;
  return count;
}

struct HttpResponse {
  int status = 0;
  std::string head;
  std::string body;
};

// Reads one response: the head, then a Content-Length body or everything up to the close.
inline std::optional<HttpResponse> readResponse(Conn& conn, Millis limit = defaultWait) {
  const auto head = conn.readUntil("\r\n\r\n", limit);
  if (!head) return std::nullopt;
  HttpResponse response;
  response.head = *head;
  std::smatch match;
  if (std::regex_search(*head, match, std::regex("^HTTP/1\\.[01] (\\d{3})"))) response.status = std::stoi(match[1]);
  if (std::regex_search(*head, match, std::regex("\\r\\nContent-Length: *(\\d+)", std::regex::icase))) {
    const auto body = conn.readExactly(std::stoul(match[1]), limit);
    if (!body) return std::nullopt;
    response.body = *body;
  } else if (response.status != 101) {
    const auto body = conn.readToEnd(limit);
    if (!body) return std::nullopt;
    response.body = *body;
  }
  return response;
}

// One request on a new connection to the gateway's public port.
inline std::optional<HttpResponse> publicRequest(int httpPort, const std::string& request, Millis limit = defaultWait) {
  auto conn = connectTo("127.0.0.1", httpPort);
  if (!conn || !conn->send(request)) return std::nullopt;
  return readResponse(*conn, limit);
}

inline std::string getRequest(const std::string& host, const std::string& path, const std::string& extra = {}) {
  return "GET " + path + " HTTP/1.1\r\nHost: " + host + "\r\n" + extra + "\r\n";
}

// A request as the gateway sends it on to the tunnel: the X-Forwarded-* fields it sets
// inserted before the blank line, everything else unchanged.
inline std::string forwarded(const std::string& request, const std::string& visitor = "127.0.0.1",
                             const std::string& proto = "http") {
  std::smatch host;
  std::regex_search(request, host, std::regex("\r\nHost: *([^\r]*)\r\n", std::regex::icase));
  const std::size_t end = request.find("\r\n\r\n") + 2;
  return request.substr(0, end) + "X-Forwarded-For: " + visitor + "\r\nX-Forwarded-Proto: " + proto +
         "\r\nX-Forwarded-Host: " + std::string(host[1]) + "\r\n" + request.substr(end);
}

// A control connection registered as `name`, or nothing when the registration failed.
inline std::optional<Conn> registeredControl(const GatewayProcess& gateway, const std::string& name) {
  auto control = connectTo("127.0.0.1", gateway.controlPort);
  if (!control || !control->send("REGISTER " + name + "\n")) return std::nullopt;
  if (control->readLine() != "SUCCESS " + name + "\n") return std::nullopt;
  return control;
}

// One request to `host` through a tunnel whose client the test plays on `control`: true
// when the visitor got the client's answer.
inline bool servedThroughScriptedTunnel(const GatewayProcess& gateway, Conn& control, const std::string& host, int i) {
  auto visitor = connectTo("127.0.0.1", gateway.httpPort, 2000ms);
  if (!visitor) return false;
  const std::string request = getRequest(host, "/" + std::to_string(i));
  visitor->send(request);
  const auto line = control.readLine(3000ms);
  std::smatch match;
  // The stream id names its node where nodes share a registry.
  if (!line || !std::regex_match(*line, match, std::regex("OPEN ([0-9a-f]{32}(\\.[a-z0-9-]+)?)\n"))) return false;
  auto data = connectTo("127.0.0.1", gateway.controlPort, 2000ms);
  if (!data) return false;
  data->send("DATA " + std::string(match[1]) + "\n");
  if (data->readUntil("\r\n\r\n", 3000ms) != forwarded(request)) return false;
  data->send("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
  data->close();
  return readResponse(*visitor, 3000ms).value_or(HttpResponse{}).body == "ok";
}

// What honest peers get while an attack goes on: `tried` requests through the tunnel whose
// client the test plays on `control` (named app), then a new tunnel's registration (other).
struct HonestTraffic {
  int served = 0;
  int tried = 0;
  bool registered = false;
};
inline HonestTraffic tryHonestTraffic(const GatewayProcess& gateway, Conn& control, int tried = 10) {
  HonestTraffic traffic{0, tried, false};
  for (int i = 0; i < tried; ++i) traffic.served += servedThroughScriptedTunnel(gateway, control, "app.localhost", i);
  traffic.registered = registeredControl(gateway, "other").has_value();
  return traffic;
}

// A local HTTP/1.1 server with keep-alive, as the tunnel's local server:
//   GET /hello            "hello from the local server"
//   POST /echo            the request body back
//   GET /big?size=N       N pattern bytes (seed 7)
//   GET /head             the request head as it arrived, X-Forwarded-* fields included
//   GET /slow             a head promising 1 MB, 1000 bytes, then nothing more
//   GET /stall            no response at all
//   Upgrade: echo         101, then every byte echoed
class LocalServer {
 public:
  // On a free ephemeral port, or on the given one (throws std::runtime_error when it is taken).
  explicit LocalServer(int port = 0) : listener_("127.0.0.1", 128, port), accepter_([this] { acceptLoop(); }) {}
  ~LocalServer() {
    stop_ = true;
    accepter_.join();
    {
      std::lock_guard lock(mutex_);
      for (int fd : openFds_) ::shutdown(fd, SHUT_RDWR);
    }
    for (auto& t : workers_) t.join();
  }

  int port() const { return listener_.port(); }
  std::string portText() const { return std::to_string(port()); }
  int requests() const { return requests_; }
  int stalled() const { return stalled_; }

 private:
  void acceptLoop() {
    while (!stop_) {
      auto conn = listener_.accept(50ms);
      if (!conn) continue;
      std::lock_guard lock(mutex_);
      openFds_.push_back(conn->fd());
      workers_.emplace_back([this, c = std::make_shared<Conn>(std::move(*conn))] { serve(*c); forget(c->fd()); });
    }
  }

  void forget(int fd) {
    std::lock_guard lock(mutex_);
    std::erase(openFds_, fd);
  }

  void serve(Conn& conn) {
    for (;;) {
      const auto head = conn.readUntil("\r\n\r\n", 60s);
      if (!head) return;
      std::smatch match;
      std::string method, path;
      if (std::regex_search(*head, match, std::regex("^(\\S+) (\\S+) HTTP"))) {
        method = match[1];
        path = match[2];
      }
      std::string body;
      if (std::regex_search(*head, match, std::regex("\\r\\nContent-Length: *(\\d+)", std::regex::icase))) {
        const auto read = conn.readExactly(std::stoul(match[1]), 60s);
        if (!read) return;
        body = *read;
      }
      ++requests_;
      if (std::regex_search(*head, std::regex("\\r\\nUpgrade: *echo", std::regex::icase))) {
        conn.send("HTTP/1.1 101 Switching Protocols\r\nUpgrade: echo\r\nConnection: Upgrade\r\n\r\n");
        for (;;) {
          char buf[4096];
          const ssize_t n = ::recv(conn.fd(), buf, sizeof buf, 0);
          if (n <= 0 || !conn.send(std::string_view(buf, static_cast<std::size_t>(n)))) return;
        }
      }
      if (path == "/stall" || path == "/slow") {
        ++stalled_;
        if (path == "/slow") conn.send("HTTP/1.1 200 OK\r\nContent-Length: 1000000\r\n\r\n" + std::string(1000, 's'));
        conn.waitClosed(60s);
        return;
      }
      const auto okHead = [](std::size_t length) {
        return "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: " +
               std::to_string(length) + "\r\n\r\n";
      };
      if (path.starts_with("/big?size=")) {
        // A piece at a time, so that the first bytes leave at once even when the body is large
        // and the build is slow (a sanitizer's).
        const std::size_t size = std::stoul(path.substr(10));
        if (!conn.send(okHead(size))) return;
        PatternBytes pattern(7);
        for (std::size_t sent = 0; sent < size;) {
          const std::size_t piece = std::min<std::size_t>(size - sent, 256 * 1024);
          if (!conn.send(pattern.next(piece))) return;
          sent += piece;
        }
      } else {
        const std::string reply = method == "POST" && path == "/echo" ? body
                                  : path == "/head"                     ? *head
                                                                        : "hello from the local server";
        if (!conn.send(okHead(reply.size()) + reply)) return;
      }
      if (std::regex_search(*head, std::regex("\\r\\nConnection: *close", std::regex::icase))) return;
    }
  }

  Listener listener_;
  std::atomic<bool> stop_{false};
  std::atomic<int> requests_{0};
  std::atomic<int> stalled_{0};
  std::mutex mutex_;
  std::vector<int> openFds_;
  std::vector<std::thread> workers_;
  std::thread accepter_;
};

}  // namespace gateway_testing
