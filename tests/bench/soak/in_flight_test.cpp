// The soak's check of what the gateway and the client hold while streams are in flight: the
// descriptors the streams need plus a fixed margin, and the gateway's open streams no more
// than a margin above the soak's count.
#include "bench/soak/in_flight.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace soak;

// Quiet counts as the soak sees them at the start (gateway 15, client 9), a margin of 48
// descriptors and of 8 streams: 48 streams in flight may hold 15 + 48 * 6 + 48 = 351 in the gateway.
constexpr InFlightBudget budget{15, 9, 48, 8};

InFlightSample sample(std::uint64_t streams, long gatewayFds, long clientFds, std::optional<std::uint64_t> open = {},
                      std::uint64_t streamsAtAnswer = 0) {
  InFlightSample s;
  s.streams = streams;
  s.gatewayFds = gatewayFds;
  s.clientFds = clientFds;
  s.gatewayOpen = open;
  s.streamsAtAnswer = open ? streamsAtAnswer : streams;
  return s;
}

struct Case {
  const char* behaviour;
  std::vector<InFlightSample> samples;
  std::vector<std::string> problemsStartWith;  // one per breach, in the order gateway, client, streams
};

TEST(InFlightBudget, HoldsEachSampleToWhatItsStreamsNeed) {
  const std::string gatewayFds = "gateway descriptors above what its streams in flight need";
  const std::string clientFds = "client descriptors above what its streams in flight need";
  const std::string streamsOpen = "the gateway held more streams open than were in flight";
  const std::vector<Case> cases{
      {"streams with their sockets and some pipes pass", {sample(48, 120, 110, 40, 48), sample(10, 40, 35, 9, 12)}, {}},
      {"every stream splicing both ways, with the pool full, is still within", {sample(48, 351, 345, 48, 48)}, {}},
      {"one descriptor past the allowance fails", {sample(48, 352, 100, 48, 48)}, {gatewayFds}},
      {"finished visits that linger fail on both sides", {sample(48, 5810, 5801)}, {gatewayFds, clientFds}},
      {"one stream in flight is allowed its own six descriptors, no more", {sample(1, 69, 63), sample(1, 70, 64)},
       {gatewayFds, clientFds}},
      {"a process that could not be counted is not judged", {sample(48, -1, -1)}, {}},
      {"open streams are compared with the most the soak had while /metrics answered", {sample(40, 100, 90, 56, 48)}, {}},
      {"open streams more than the margin above the soak's count fail", {sample(40, 100, 90, 57, 48)}, {streamsOpen}},
      {"streams not yet open in the gateway are no breach", {sample(48, 60, 60, 3, 48)}, {}},
      {"a gateway without /metrics is judged on descriptors only", {sample(48, 100, 90)}, {}},
  };
  for (const auto& c : cases) {
    const auto problems = inFlightProblems(c.samples, budget);
    ASSERT_EQ(problems.size(), c.problemsStartWith.size()) << c.behaviour << (problems.empty() ? "" : ": " + problems[0]);
    for (std::size_t i = 0; i < problems.size(); ++i) {
      EXPECT_TRUE(problems[i].starts_with(c.problemsStartWith[i])) << c.behaviour << ": " << problems[i];
    }
  }
}

TEST(InFlightBudget, NamesHowManySamplesBrokeItAndTheWorst) {
  const std::vector<InFlightSample> samples{sample(48, 4000, 100), sample(48, 100, 100), sample(47, 5810, 100)};
  const auto problems = inFlightProblems(samples, budget);
  ASSERT_EQ(problems.size(), 1u);
  EXPECT_NE(problems[0].find("in 2 of 3 samples"), std::string::npos) << problems[0];
  EXPECT_NE(problems[0].find("5810 with 47 streams in flight (allowed 345)"), std::string::npos) << problems[0];
}

TEST(InFlightTable, SpreadsItsRowsOverTheRunAndKeepsThePeak) {
  std::vector<InFlightSample> samples;
  for (int i = 0; i < 100; ++i) samples.push_back(sample(48, 100 + (i == 37 ? 900 : 0), 90));
  const auto rows = tableRows(samples, 6);
  EXPECT_EQ(rows, (std::vector<std::size_t>{0, 24, 37, 49, 74, 99}));

  // The peak already among the spread rows is not shown twice.
  samples[37].gatewayFds = 100;
  samples[49].gatewayFds = 1000;
  EXPECT_EQ(tableRows(samples, 6), (std::vector<std::size_t>{0, 24, 49, 74, 99}));

  samples.resize(4);
  EXPECT_EQ(tableRows(samples, 6), (std::vector<std::size_t>{0, 1, 2, 3}));
}

}  // namespace
