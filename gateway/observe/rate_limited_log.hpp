#pragma once
// The gateway's one way of keeping a kind of line from flooding the log: a scanner, a
// crowd of silent connections or a misconfigured balancer can cause thousands a second.
// The first line of a burst is logged at once; the rest are counted and summed up once a
// period while the burst lasts, so the tail of a burst is logged too.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "common/net.hpp"

namespace quillmoor::gateway {

// Owned by main for the whole run and used on the io_context's thread only. Each burst's
// summary task refers to it, so it must outlive the io_context's tasks.
class RateLimitedLog {
 public:
  // Words the summary of `count` lines left out since the last line; `latest` is the last of them.
  using Summary = std::function<std::string(std::size_t count, const std::string& latest)>;
  using Writer = std::function<void(std::string_view)>;

  RateLimitedLog(asio::any_io_executor executor, Writer write);
  RateLimitedLog(const RateLimitedLog&) = delete;
  RateLimitedLog& operator=(const RateLimitedLog&) = delete;

  // `count` events of the kind `key`: `line` is logged at once unless a burst of that key
  // is under way, in which case they are counted for its summary.
  void log(const std::string& key, std::string line, std::chrono::milliseconds period, Summary summary,
           std::size_t count = 1);
  // Logs every summary still due, now: nothing counted is lost when the gateway stops.
  void flush();
  // Keys with a burst under way.
  std::size_t bursts() const { return bursts_.size(); }

 private:
  struct Burst {
    std::size_t unlogged = 0;
    std::string latest;
    Summary summary;
    std::uint64_t order = 0;  // bursts are flushed in the order they began
  };
  asio::awaitable<void> summarise(std::string key, std::chrono::milliseconds period);
  void writeSummary(Burst& burst);

  asio::any_io_executor executor_;
  Writer write_;
  std::unordered_map<std::string, Burst> bursts_;
  std::uint64_t begun_ = 0;
};

}  // namespace quillmoor::gateway
