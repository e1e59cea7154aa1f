#include "common/line_buffer.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace {

using quillmoor::LineBuffer;

struct Taken {
  std::vector<std::string> lines;
  std::string rest;  // what the buffer holds behind them, for the next line or the copy
};

enum class Feed { intoRoom, append };

// Adds one read: into a 4096-byte room of which it fills the front, or copied in from
// elsewhere, as the line reader does from its scratch buffer.
void add(LineBuffer& buffer, const std::string& read, Feed feed) {
  if (feed == Feed::append) return buffer.append(read.data(), read.size());
  std::memcpy(buffer.prepare(4096), read.data(), read.size());
  buffer.commit(read.size());
}

// Takes count lines as a line reader does: a read only when no whole line is held.
Taken takeLines(const std::vector<std::string>& reads, std::size_t count, Feed feed) {
  LineBuffer buffer;
  Taken taken;
  std::size_t next = 0;
  while (taken.lines.size() < count) {
    if (auto line = buffer.takeLine()) {
      taken.lines.push_back(std::move(*line));
      continue;
    }
    if (next == reads.size()) break;
    add(buffer, reads[next++], feed);
  }
  for (; next < reads.size(); ++next) add(buffer, reads[next], feed);
  EXPECT_EQ(buffer.size(), buffer.view().size());
  taken.rest = std::string(buffer.view());
  EXPECT_EQ(buffer.takeAll(), taken.rest);
  EXPECT_EQ(buffer.size(), 0u);
  return taken;
}

TEST(LineBuffer, KeepsEveryByteBehindALine) {
  using Lines = std::vector<std::string>;
  struct Case {
    const char* name;
    std::vector<std::string> reads;
    std::size_t count;
    Lines lines;
    std::string rest;
  };
  const std::string longLine(5000, 'l');
  const Case cases[] = {
      {"nothing behind a line", {"GET / HTTP/1.1\r\n"}, 1, {"GET / HTTP/1.1\r\n"}, ""},
      {"one byte behind a line: the blank line that ends a head", {"HTTP/1.0 200 OK\n\n"}, 1, {"HTTP/1.0 200 OK\n"}, "\n"},
      {"one byte behind a line starts the next one", {"OPEN a\nO", "PEN b\n"}, 2, {"OPEN a\n", "OPEN b\n"}, ""},
      {"many bytes behind a line", {"GET / HTTP/1.1\r\nHost: x\r\n\r\nbody"}, 1, {"GET / HTTP/1.1\r\n"},
       "Host: x\r\n\r\nbody"},
      {"line ending exactly at a read's end", {"OPEN a\n", "OPEN b\nrest"}, 2, {"OPEN a\n", "OPEN b\n"}, "rest"},
      {"line feed as the last byte of a later read", {"OPEN lo", "ng\n"}, 1, {"OPEN long\n"}, ""},
      {"line feed as the first byte of a later read", {"abc", "\nX"}, 1, {"abc\n"}, "X"},
      {"line longer than a read", {longLine.substr(0, 4096), longLine.substr(4096) + "\nZ"}, 1, {longLine + "\n"}, "Z"},
      {"several lines in one read", {"a\nb\r\nc\nd"}, 3, {"a\n", "b\r\n", "c\n"}, "d"},
      {"empty lines", {"\n\n\n"}, 2, {"\n", "\n"}, "\n"},
      {"no line feed at all", {"partial", " line"}, 1, {}, "partial line"},
  };
  for (const Feed feed : {Feed::intoRoom, Feed::append}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (feed == Feed::append ? ", appended" : ", read into a room"));
      const Taken taken = takeLines(c.reads, c.count, feed);
      EXPECT_EQ(taken.lines, c.lines);
      EXPECT_EQ(taken.rest, c.rest);
    }
  }
}

}  // namespace
