#include "gateway/app/small_file.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <future>

#include "tests/support/support.hpp"

namespace {

using quillmoor::gateway::readSmallFile;

void write(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

TEST(ReadSmallFile, ReadsUpTo1MiBWhole) {
  testing_support::TempDir dir;
  // Many reads' worth, with bytes that differ along the way, so a lost or repeated chunk shows.
  std::string full;
  for (std::size_t i = 0; full.size() < (1 << 20); ++i) full += std::to_string(i) + '\n';
  full.resize(1 << 20);
  for (const std::string& bytes : {std::string(), std::string("one\0two", 7), full}) {
    write(dir.file("f"), bytes);
    const auto file = readSmallFile(dir.file("f"), "tokens file");
    EXPECT_EQ(file.error, "");
    EXPECT_TRUE(file.bytes == bytes) << "size " << bytes.size() << ", read " << file.bytes.size();
  }
}

TEST(ReadSmallFile, NamesWhatAndWhereInItsErrors) {
  testing_support::TempDir dir;
  write(dir.file("big"), std::string((1 << 20) + 1, 'x'));
  struct Case {
    std::string path, error;
  };
  const Case cases[] = {
      {dir.file("big"), "TLS key file " + dir.file("big") + " is larger than 1 MiB"},
      {dir.file("missing"), "cannot read TLS key file " + dir.file("missing") + ": No such file or directory"},
      {dir.file(""), "cannot read TLS key file " + dir.file("") + ": Is a directory"},
  };
  for (const auto& c : cases) {
    const auto file = readSmallFile(c.path, "TLS key file");
    EXPECT_EQ(file.error, c.error);
    EXPECT_EQ(file.bytes, "") << c.path << ": no part of a file that was not read whole";
  }
}

// A FIFO nobody writes to would hold open() for good, and a device never ends: neither is
// waited for. Each read runs on a thread of its own, so a read that blocks fails the test
// (and is then let go by a writer) rather than hanging it.
TEST(ReadSmallFile, RefusesAnythingButARegularFileWithoutWaiting) {
  testing_support::TempDir dir;
  const std::string fifo = dir.file("fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  for (const std::string& path : {fifo, std::string("/dev/zero"), std::string("/dev/null")}) {
    auto read = std::async(std::launch::async, [&] { return readSmallFile(path, "TLS key file"); });
    if (read.wait_for(std::chrono::seconds(2)) != std::future_status::ready) {
      ADD_FAILURE() << path << ": the read waits";
      const int writer = ::open(path.c_str(), O_WRONLY | O_NONBLOCK);
      if (writer >= 0) ::close(writer);
    }
    const auto file = read.get();
    EXPECT_EQ(file.error, "TLS key file " + path + " is not a regular file");
    EXPECT_EQ(file.bytes, "");
  }
}

}  // namespace
