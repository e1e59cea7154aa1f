#pragma once
// The gateway's listeners as one table: each row names a port, and the table opens them,
// words the start-up lines, writes the ports file and runs the accept loops. A new port is
// one more row.
#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <optional>
#include <string>
#include <vector>

#include "common/net.hpp"
#include "gateway/admission/proxy_phase.hpp"
#include "gateway/observe/events.hpp"
#include "gateway/transport/arrival.hpp"

namespace quillmoor::gateway {

// Where a port is not behind a balancer, a connection from a peer that `from` names may still
// start with a PROXY header, read within `limit`: the other nodes pass their visitors on so.
struct NodeHeaders {
  std::function<bool(const asio::ip::address&)> from;  // null: from nobody
  std::chrono::milliseconds limit{0};
};

// What one listener serves; the service behind `handle` is main's, and outlives the run.
struct ListenerRow {
  std::string name;      // "the public HTTP port", as refusals name it
  std::string purpose;   // "public HTTP", as "cannot listen for ..." names it
  std::string portsKey;  // "http": the line in the ports file
  std::uint16_t port;    // as set; 0 takes a free one
  std::function<asio::awaitable<void>(Arrival)> handle;
  // Behind a load balancer every connection starts with a PROXY header, read within this
  // limit before the handler runs; zero: the listener is not behind one.
  std::chrono::milliseconds proxyHeaderLimit{0};
  // The start-up lines, given "127.0.0.1:8080", the address as bound.
  std::function<std::vector<std::string>(const std::string& bound)> startLines;
  // Its own address instead of the table's (--listen).
  std::optional<asio::ip::address> address{};
  // When set, a port in use is no failure: the row is dropped and this line logged instead.
  std::string whenTaken{};
  // Set by add(), for the public and control ports of a node among several.
  NodeHeaders nodeHeaders{};
  // For a connection whose trusted PROXY header says the visitor's TLS was ended before it,
  // when that must not go to `handle` (a port that redirects to HTTPS); null: `handle`.
  std::function<asio::awaitable<void>(Arrival)> handleOverTls{};
};

// Main owns the table for the whole run; the accept loops refer to it.
class Listeners {
 public:
  Listeners(asio::io_context& io, Events& events) : io_(io), events_(events) {}

  // Behind a balancer: who may send a PROXY header, and the limits while it comes. Main
  // owns `phase` for the whole run.
  void guardProxyHeaders(ProxyPhase& phase) { proxyPhase_ = &phase; }

  void add(ListenerRow row, NodeHeaders nodeHeaders = {}) {
    row.nodeHeaders = std::move(nodeHeaders);
    listeners_.push_back({std::move(row), tcp::acceptor(io_)});
  }
  // Binds every row on `address` (or its own); a message naming the port when one cannot be
  // had. A row that may be left out when its port is taken is dropped.
  std::string open(const asio::ip::address& address);
  // The port a row's listener has, as bound; 0 when there is no such row.
  std::uint16_t boundPort(const std::string& portsKey) const;
  // Every row's start-up lines, in the table's order, and the lines of rows left out.
  std::vector<std::string> startLines() const;
  // "control=8081\nhttp=8080\nauth=3000\n": one line per listener as bound, so a listener
  // added later is one more line that older readers skip.
  std::string portsFileText() const;
  // Accepts on every listener until close().
  void start();
  void close();

 private:
  struct Listener {
    ListenerRow row;
    tcp::acceptor acceptor;
  };
  asio::awaitable<void> acceptLoop(Listener& listener);
  asio::awaitable<void> arriveThroughBalancer(Arrival arrival, const ListenerRow& row,
                                              std::chrono::milliseconds limit);
  asio::awaitable<void> arriveFromNode(Arrival arrival, const ListenerRow& row);

  asio::io_context& io_;
  Events& events_;
  ProxyPhase* proxyPhase_ = nullptr;
  std::list<Listener> listeners_;  // a list: the loops refer to their listener
  std::vector<std::string> leftOut_;  // the lines of rows dropped because their port was taken
};

// Writes `text` to a new file of a random name beside `path` and renames it over it, so a
// reader finds no file or a whole one, and a link planted in the directory is never followed.
std::string writePortsFile(const std::string& path, std::string_view text);

}  // namespace quillmoor::gateway
