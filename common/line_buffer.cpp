/*
 * Cuts lines from the front of one string by moving an offset, and erases the bytes handed out
 * only when new ones are about to be appended.
 */
#include "common/line_buffer.hpp"

namespace quillmoor {

std::optional<std::string> LineBuffer::takeLine() {
  // The search resumes behind the bytes already searched, so a long line arriving in many reads is
  // scanned once.
  const std::size_t feed = bytes_.find('\n', scanned_);
  if (feed == std::string::npos) {
    scanned_ = bytes_.size();
    return std::nullopt;
  }
  std::string line = bytes_.substr(start_, feed + 1 - start_);
  start_ = scanned_ = feed + 1;
  if (start_ == bytes_.size()) bytes_.clear(), start_ = scanned_ = 0;
  return line;
}

void LineBuffer::dropTaken() {
  if (start_ == 0) return;
  bytes_.erase(0, start_);
  scanned_ -= start_;
  start_ = 0;
}

char* LineBuffer::prepare(std::size_t n) {
  dropTaken();
  prepared_ = bytes_.size();
  bytes_.resize(prepared_ + n);
  return bytes_.data() + prepared_;
}

// Must follow its prepare directly, since prepared_ is an offset that taking lines can make stale.
void LineBuffer::commit(std::size_t n) { bytes_.resize(prepared_ + n); }

void LineBuffer::append(const char* bytes, std::size_t n) {
  if (n == 0) return;
  dropTaken();
  bytes_.append(bytes, n);
}

std::string LineBuffer::takeAll() {
  std::string rest = bytes_.substr(start_);
  std::string().swap(bytes_);
  start_ = scanned_ = 0;
  return rest;
}

}  // namespace quillmoor
