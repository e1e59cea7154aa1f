#pragma once
// The gateway's log lines on their way to standard error. Lines written while the io_context
// is busy leave together: the first of a batch posts a flush, which runs after the handlers
// already queued and writes every line gathered by then in one write(2). A busy gateway so
// writes many lines a call; an idle one still writes each line at once (on the loop's next
// turn). Every log line goes through the one batch, so their order is kept.
#include <cstddef>
#include <ctime>
#include <functional>
#include <string>
#include <string_view>

#include <asio/io_context.hpp>

namespace quillmoor::gateway {

// Owned by main, which flushes it once the io_context has stopped running; used on the
// io_context's thread, or before and after the run (then each line is written at once).
class LogBatch {
 public:
  // One write of the whole text; standard error unless a test counts the writes.
  using Sink = std::function<void(std::string_view)>;
  // Past this many bytes gathered, the batch is written at once.
  static constexpr std::size_t defaultBound = 64 * 1024;

  explicit LogBatch(asio::io_context& io, Sink sink = {}, std::size_t bound = defaultBound);
  ~LogBatch() { flush(); }
  LogBatch(const LogBatch&) = delete;
  LogBatch& operator=(const LogBatch&) = delete;

  // The message as a time-stamped line.
  void write(std::string_view message);
  // Writes what is gathered, now.
  void flush();

 private:
  asio::io_context& io_;
  Sink sink_;
  std::size_t bound_;
  std::string gathered_;
  bool flushPosted_ = false;
};

}  // namespace quillmoor::gateway
