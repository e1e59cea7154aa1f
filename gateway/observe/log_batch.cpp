#include "gateway/observe/log_batch.hpp"

#include <asio/post.hpp>

#include "common/output.hpp"

namespace quillmoor::gateway {

LogBatch::LogBatch(asio::io_context& io, Sink sink, std::size_t bound)
    : io_(io), sink_(sink ? std::move(sink) : Sink([](std::string_view text) { printErr(text); })), bound_(bound) {}

void LogBatch::write(std::string_view message) {
  appendLogLine(gathered_, std::time(nullptr), message);
  // Outside the run (start-up, an option error, the tasks' ends as the io_context goes)
  // nothing would run a posted flush.
  if (!io_.get_executor().running_in_this_thread() || gathered_.size() >= bound_) return flush();
  if (flushPosted_) return;
  flushPosted_ = true;
  asio::post(io_, [this] {
    flushPosted_ = false;
    flush();
  });
}

void LogBatch::flush() {
  if (gathered_.empty()) return;
  sink_(gathered_);
  gathered_.clear();
}

}  // namespace quillmoor::gateway
