// The log's batch: lines gathered while the io_context is busy leave in one write, in order,
// and none is lost at the bound, at a flush or when the batch goes.
#include <memory>
#include <string>
#include <vector>

#include <asio/post.hpp>
#include <gtest/gtest.h>

#include "gateway/observe/log_batch.hpp"

namespace {

using namespace quillmoor::gateway;

// The writes a batch makes, each as one text.
struct Writes {
  asio::io_context io{1};
  std::vector<std::string> texts;
  std::unique_ptr<LogBatch> batch;

  explicit Writes(std::size_t bound = LogBatch::defaultBound)
      : batch(std::make_unique<LogBatch>(io, [this](std::string_view text) { texts.emplace_back(text); }, bound)) {}

  // Every line written, split at the line feeds, without the time stamps.
  std::vector<std::string> messages() const {
    std::vector<std::string> out;
    for (const std::string& text : texts) {
      std::size_t at = 0;
      for (std::size_t feed = text.find('\n'); feed != std::string::npos; feed = text.find('\n', at)) {
        const std::string line = text.substr(at, feed - at);
        out.push_back(line.substr(line.find(' ', line.find(' ') + 1) + 1));  // "YYYY/MM/DD HH:MM:SS "
        at = feed + 1;
      }
      EXPECT_EQ(at, text.size()) << "a write ends with a whole line";
    }
    return out;
  }
};

std::vector<std::string> numbered(int count, const std::string& prefix = "line ") {
  std::vector<std::string> lines;
  for (int i = 0; i < count; ++i) lines.push_back(prefix + std::to_string(i));
  return lines;
}

TEST(LogBatch, LinesOfOneBusyTurnLeaveInOneWriteInOrderAfterTheHandlersAlreadyQueued) {
  Writes w;
  const auto lines = numbered(200);
  std::size_t writesWhileQueued = 99;
  asio::post(w.io, [&] {
    for (const std::string& line : lines) w.batch->write(line);
  });
  asio::post(w.io, [&] { writesWhileQueued = w.texts.size(); });  // queued before the flush
  asio::post(w.io, [&] { w.batch->write("from the next handler"); });
  w.io.run();
  EXPECT_EQ(writesWhileQueued, 0u) << "the flush runs after the handlers queued before it";
  auto expected = lines;
  expected.push_back("from the next handler");
  EXPECT_EQ(w.messages(), expected);
  EXPECT_EQ(w.texts.size(), 1u) << "one write for the whole burst";

  // A later, lone line on an idle loop goes out on its own.
  w.io.restart();
  asio::post(w.io, [&] { w.batch->write("alone"); });
  w.io.run();
  EXPECT_EQ(w.texts.size(), 2u);
  EXPECT_EQ(w.messages().back(), "alone");
}

TEST(LogBatch, LinesOutsideTheRunAreWrittenAtOnceEachWithItsLineFeed) {
  Writes w;
  w.batch->write("starting");
  ASSERT_EQ(w.texts.size(), 1u) << "before the run nothing would flush it";
  w.batch->write("ends in a line feed\n");
  EXPECT_EQ(w.messages(), (std::vector<std::string>{"starting", "ends in a line feed"}));
  EXPECT_EQ(w.texts.size(), 2u);
}

TEST(LogBatch, PastItsBoundTheBatchIsWrittenAtOnceAndTheOrderHolds) {
  Writes w(1024);
  const auto lines = numbered(300, "a longer line to fill the bound sooner, number ");
  asio::post(w.io, [&] {
    for (const std::string& line : lines) w.batch->write(line);
    EXPECT_GE(w.texts.size(), 10u) << "written as the bound is passed, not at the end";
  });
  w.io.run();
  EXPECT_EQ(w.messages(), lines);
  EXPECT_LT(w.texts.size(), lines.size());
  for (std::size_t i = 0; i + 1 < w.texts.size(); ++i)
    EXPECT_LE(w.texts[i].size(), 1024u + 100u) << "no write carries much more than the bound";
}

TEST(LogBatch, NothingGatheredIsLostWhenTheLoopStopsBeforeItsFlush) {
  // The drain stops the io_context; main flushes, and the batch's end writes what is left.
  for (const bool flushByHand : {true, false}) {
    Writes w;
    asio::post(w.io, [&] {
      w.batch->write("the drain's last line");
      w.io.stop();
    });
    w.io.run();
    EXPECT_TRUE(w.texts.empty()) << "the posted flush never ran";
    if (flushByHand)
      w.batch->flush();
    else
      w.batch.reset();
    EXPECT_EQ(w.messages(), std::vector<std::string>{"the drain's last line"}) << "flushByHand " << flushByHand;
    if (flushByHand) {
      w.batch->write("as the tasks end");  // the loop no longer runs: at once, after it
      EXPECT_EQ(w.messages(), (std::vector<std::string>{"the drain's last line", "as the tasks end"}));
    }
  }
}

}  // namespace
