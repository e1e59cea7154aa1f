// The scripted peers' sockets: connections, listeners and connecting, all with time limits.
#include "tests/support/support.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace testing_support {
namespace {

using Clock = std::chrono::steady_clock;

// Waits for fd to become readable; false on timeout.
bool waitReadable(int fd, Clock::time_point end) {
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    // The deadline is fixed, so a retry after a signal waits only for the time that is left.
    const int r = ::poll(&p, 1, millisLeft(end));
    // A hang-up or socket error also counts as readable; the caller's recv then reports which it
    // was.
    if (r > 0) return true;
    if (r == 0) return false;
    if (errno != EINTR) return false;
  }
}

// The address of a numeric host (an IPv6 one holds a colon) and a port; returns its length.
socklen_t socketAddress(const std::string& host, int port, sockaddr_storage& storage) {
  // Zeroed first, so port 0 and the fields not set below have defined values.
  storage = {};
  if (host.find(':') != std::string::npos) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&storage);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(static_cast<uint16_t>(port));
    ::inet_pton(AF_INET6, host.c_str(), &a->sin6_addr);
    return sizeof(sockaddr_in6);
  }
  auto* a = reinterpret_cast<sockaddr_in*>(&storage);
  a->sin_family = AF_INET;
  a->sin_port = htons(static_cast<uint16_t>(port));
  ::inet_pton(AF_INET, host.c_str(), &a->sin_addr);
  return sizeof(sockaddr_in);
}

}  // namespace

// The source gives up its descriptor, so its destructor can't close the one now held here.
Conn::Conn(Conn&& other) noexcept : fd_(other.fd_), pending_(std::move(other.pending_)) { other.fd_ = -1; }
Conn& Conn::operator=(Conn&& other) noexcept {
  if (this != &other) {
    // The descriptor held so far is closed before it is overwritten, or it would leak.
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
    // A send may take only part of the bytes, hence the loop. MSG_NOSIGNAL makes a closed peer an
    // error return instead of a SIGPIPE that would end the test process.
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
    // Bytes past the delimiter stay in pending_ for the next read: with "\r\n\r\n" as delimiter,
    // "A\r\n\r\nbody" returns the head and keeps "body". On a timeout or a closed connection, what
    // has arrived stays there too.
    if (const auto at = pending_.find(delim); at != std::string::npos) {
      std::string out = pending_.substr(0, at + delim.size());
      pending_.erase(0, at + delim.size());
      return out;
    }
    if (!waitReadable(fd_, end)) return std::nullopt;
    char buf[65536];
    const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) return std::nullopt;
    pending_.append(buf, static_cast<std::size_t>(n));
  }
}

std::optional<std::string> Conn::readExactly(std::size_t count, Millis limit) {
  const auto end = Clock::now() + limit;
  // Bytes left over from an earlier read count first, so the socket is touched only when they fall
  // short.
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
    // Only an orderly end returns the text, led by whatever earlier reads left over. A reset gives
    // nullopt and keeps the bytes in pending_.
    if (n == 0) {
      std::string out = std::move(pending_);
      pending_.clear();
      return out;
    }
    if (n < 0) return std::nullopt;
    pending_.append(buf, static_cast<std::size_t>(n));
  }
}

bool Conn::waitClosed(Millis limit) {
  const auto end = Clock::now() + limit;
  for (;;) {
    if (!waitReadable(fd_, end)) return false;
    char buf[4096];
    const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    // Unlike readToEnd, this takes an error such as a reset as closed too. Data that comes before
    // it is kept for later reads.
    if (n <= 0) return true;
    pending_.append(buf, static_cast<std::size_t>(n));
  }
}

// Closes only the sending direction: the peer sees the end, and its answer can still be read.
void Conn::shutdownWrite() { ::shutdown(fd_, SHUT_WR); }

void Conn::resetClose() {
  if (fd_ < 0) return;
  // Lingering for zero seconds makes close() drop unsent data and send a reset instead of a normal
  // end.
  linger l{1, 0};
  ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  close();
}

void Conn::close() {
  if (fd_ >= 0) ::close(fd_);
  // Marks the descriptor as gone, so closing again, as the destructor does, has no effect.
  fd_ = -1;
}

Listener::Listener(const char* host, int backlog, int port) : host_(host) {
  const bool v6 = std::strchr(host, ':') != nullptr;
  fd_ = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) throw std::runtime_error("socket failed");
  int one = 1;
  ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // Keeps an IPv6 listener from claiming the same port for IPv4 as well.
  if (v6) ::setsockopt(fd_, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
  sockaddr_storage storage;
  socklen_t length = socketAddress(host, port, storage);
  if (::bind(fd_, reinterpret_cast<sockaddr*>(&storage), length) != 0 || ::listen(fd_, backlog) != 0) {
    // The reason is saved before close can change errno. The close is done by hand because a
    // constructor that throws gets no destructor call.
    const std::string why = std::strerror(errno);
    ::close(fd_);
    throw std::runtime_error("bind/listen failed: " + why);
  }
  ::getsockname(fd_, reinterpret_cast<sockaddr*>(&storage), &length);
  // With port 0 the kernel picks a free port, so the real number is read back from the bound
  // socket.
  port_ = v6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&storage)->sin6_port)
             : ntohs(reinterpret_cast<sockaddr_in*>(&storage)->sin_port);
}

// Only the descriptor is taken away; the source still knows its host and port.
Listener::Listener(Listener&& other) noexcept : fd_(other.fd_), port_(other.port_), host_(other.host_) {
  other.fd_ = -1;
}
Listener::~Listener() { close(); }

std::string Listener::address() const {
  // IPv6 hosts need brackets to set the port apart, as in "[::1]:8080".
  if (host_.find(':') != std::string::npos) return "[" + host_ + "]:" + std::to_string(port_);
  return host_ + ":" + std::to_string(port_);
}

std::optional<Conn> Listener::accept(Millis limit) {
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
  return connectFrom("", host, port, limit);
}

std::optional<Conn> connectFrom(const std::string& source, const std::string& host, int port, Millis limit) {
  const bool v6 = host.find(':') != std::string::npos;
  // Non-blocking, so that connect returns at once and the poll below can enforce the limit.
  const int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return std::nullopt;
  if (!source.empty()) {
    sockaddr_in local{};  // IPv4 only: the other 127.0.0.0/8 addresses of the loopback
    local.sin_family = AF_INET;
    // The port in local stays 0, so the kernel chooses the source port.
    if (v6 || ::inet_pton(AF_INET, source.c_str(), &local.sin_addr) != 1 ||
        ::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
      ::close(fd);
      return std::nullopt;
    }
  }
  sockaddr_storage storage;
  const socklen_t length = socketAddress(host, port, storage);
  // From here conn owns the descriptor, and the early returns below close it; the ones above had
  // to do so by hand.
  Conn conn(fd);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&storage), length) != 0) {
    if (errno != EINPROGRESS) return std::nullopt;
    pollfd p{fd, POLLOUT, 0};
    if (::poll(&p, 1, static_cast<int>(limit.count())) != 1) return std::nullopt;
    // The socket turns writable when the attempt ends, whether it worked or not; SO_ERROR tells
    // which.
    int error = 0;
    socklen_t len = sizeof error;
    ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len);
    if (error != 0) return std::nullopt;
  }
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  // The socket is blocking again by now, since Conn::send would take a full buffer's EAGAIN for a
  // failure.
  return conn;
}

}  // namespace testing_support
