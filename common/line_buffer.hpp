#pragma once
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace quillmoor {

// The bytes a line reader holds: lines are cut from the front, reads append at the back.
class LineBuffer {
 public:
  // The next complete line, line feed included, when the buffer holds one.
  std::optional<std::string> takeLine();
  std::size_t size() const { return bytes_.size() - start_; }
  std::string_view view() const { return std::string_view(bytes_).substr(start_); }
  // Room for n more bytes at the back; commit(k) keeps the first k of them.
  char* prepare(std::size_t n);
  void commit(std::size_t n);
  // Keeps a copy of n bytes read elsewhere, taking only the memory they need.
  void append(const char* bytes, std::size_t n);
  // Hands every held byte over and frees the memory.
  std::string takeAll();

 private:
  void dropTaken();

  std::string bytes_;
  std::size_t start_ = 0;    // bytes before this were handed out
  std::size_t scanned_ = 0;  // no line feed between start_ and here
  std::size_t prepared_ = 0;
};

}  // namespace quillmoor
