// The one rate-limited log and the log lines the gateway's events become.
#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "gateway/observe/counters.hpp"
#include "gateway/observe/log_events.hpp"
#include "gateway/observe/rate_limited_log.hpp"

namespace {

using namespace quillmoor::gateway;
using namespace std::chrono_literals;

// A log that collects its lines, driven by an io_context the test runs for a set time.
struct CollectedLog {
  // The members are built in this order and destroyed in reverse: the log takes its timers'
  // executor from io, both callbacks write into lines, and events writes through log, so each one
  // must be declared after what it uses.
  asio::io_context io{1};
  std::vector<std::string> lines;
  RateLimitedLog log{io.get_executor(), [this](std::string_view line) { lines.emplace_back(line); }};
  // LogEvents has a callback of its own for lines that do not go through the rate limit. Both
  // callbacks fill the same vector, so a test can compare the order of limited and unlimited
  // lines.
  LogEvents events{log, [this](std::string_view line) { lines.emplace_back(line); }};

  // Lets the log's timers fire. An io_context that has run out of work stays stopped, and a later
  // run_for would return at once without firing anything; restart clears that state so this can be
  // called again and again.
  void runFor(std::chrono::milliseconds time) {
    io.restart();
    io.run_for(time);
  }
};

// Words the summary of a burst from the number of lines held back and the last of them: 4 and "a5"
// give "4 more, latest a5".
std::string summary(std::size_t n, const std::string& latest) { return std::to_string(n) + " more, latest " + latest; }

// With a period of 100 ms, a1 is written at 0 ms and a2 to a5 are only counted. The timer at 100
// ms writes the 4 held back, and the next period passes with nothing counted, which closes the
// burst. So a6 starts a new burst and is written as a1 was.
TEST(RateLimitedLog, TheFirstLineAtOnceTheRestAsOneSummaryPerPeriodThenQuietEndsTheBurst) {
  CollectedLog c;
  c.log.log("a", "a1", 100ms, summary);
  EXPECT_EQ(c.lines, std::vector<std::string>{"a1"}) << "the first line does not wait";
  for (int i = 2; i <= 5; ++i) c.log.log("a", "a" + std::to_string(i), 100ms, summary);
  // The io_context has not run yet, so no timer can have fired and the four later lines exist only
  // as a count.
  EXPECT_EQ(c.lines.size(), 1u);
  c.runFor(150ms);
  EXPECT_EQ(c.lines, (std::vector<std::string>{"a1", "4 more, latest a5"})) << "the tail of the burst is logged";
  c.runFor(150ms);  // a quiet period ends the burst
  c.log.log("a", "a6", 100ms, summary);
  EXPECT_EQ(c.lines.back(), "a6") << "after a quiet period the next line is logged at once";
}

// A flood of connections from one address, closed at the limits: one line as it begins, then
// one summary a "minute" (100 ms here) while it lasts; after a quiet minute the next flood is
// told at once again, and summed up again.
TEST(LogEvents, AConnectionFloodIsOneLineAtTheLimitsThenASummaryAlsoAfterAQuietMinute) {
  // Built by hand instead of with CollectedLog, because the period of the summaries has to be
  // short enough to wait for: the last argument of LogEvents sets it to 200 ms.
  asio::io_context io{1};
  std::vector<std::string> lines;
  RateLimitedLog log{io.get_executor(), [&](std::string_view line) { lines.emplace_back(line); }};
  LogEvents events{log, [&](std::string_view line) { lines.emplace_back(line); }, 200ms};
  auto runFor = [&](std::chrono::milliseconds time) {
    io.restart();
    io.run_for(time);
  };
  // Each connection comes from another port while address and reason stay the same. The expected
  // lines name only the address, so they read the same whichever connection was the latest.
  auto flood = [&](int connections, int firstPort) {
    for (int i = 0; i < connections; ++i)
      events.refused({Refusal::visitorAddressFull, "203.0.113.7:" + std::to_string(firstPort + i), "203.0.113.7",
                      "the address holds 256 connections, the limit per address"});
  };
  // The wording for a single connection, used for the line that opens a burst.
  const std::string atTheLimits =
      "Closed a visitor's connection at the limits; the latest from 203.0.113.7: the address holds 256 connections, "
      "the limit per address";
  // The wording for several connections, without its beginning: the checks put "Closed" and the
  // count in front, hence the leading space.
  const std::string summed = " visitors' connections at the limits; the latest from 203.0.113.7: the address holds "
                             "256 connections, the limit per address";

  flood(50, 1000);
  EXPECT_EQ(lines, std::vector<std::string>{atTheLimits}) << "one line as the flood begins";
  // Runs past the first period's end at 200 ms, where the 49 connections after the first are
  // summed up. The burst is still open at 300 ms because the period that just ended was not quiet.
  runFor(300ms);
  flood(20, 2000);  // the flood goes on into the next minute
  runFor(200ms);
  // The second flood gets no line of its own, as it falls into the open burst. All 20 of its
  // connections are therefore in the summary at 400 ms, whereas the first flood's summary has 50
  // less the one already told.
  EXPECT_EQ(lines, (std::vector<std::string>{atTheLimits, "Closed 49" + summed, "Closed 20" + summed}));

  // The period after the last summary counts nothing and closes the burst; 500 ms is well over the
  // 200 ms this takes.
  runFor(500ms);  // a quiet minute ends the burst
  lines.clear();
  flood(10, 3000);
  EXPECT_EQ(lines, std::vector<std::string>{atTheLimits}) << "a new flood is told at once, not in a summary";
  runFor(300ms);
  // Of the 10 connections one was told at once, which leaves 9 for the summary.
  EXPECT_EQ(lines, (std::vector<std::string>{atTheLimits, "Closed 9" + summed}));
  runFor(500ms);
  // A period that counted nothing ends without a line, so no summary of zero connections appears.
  EXPECT_EQ(lines.size(), 2u) << "nothing more once quiet";
}

// Each key has its own burst: b1 is written at once although a's burst is already open. The period
// of 10 s never ends here, as the io_context is not run, so only flush can write what was counted.
TEST(RateLimitedLog, KeysAreLimitedApartAndAFlushLogsWhatIsStillCounted) {
  CollectedLog c;
  c.log.log("a", "a1", 10s, summary);
  c.log.log("b", "b1", 10s, summary);
  // The last argument is how many occurrences this one call stands for, so the summary says 3 more
  // although only one line was held back.
  c.log.log("a", "a2", 10s, summary, 3);
  EXPECT_EQ(c.lines, (std::vector<std::string>{"a1", "b1"}));
  c.log.flush();
  EXPECT_EQ(c.lines, (std::vector<std::string>{"a1", "b1", "3 more, latest a2"})) << "b had nothing more to say";
}

TEST(LogEvents, RefusalsAnOutsiderCanRepeatAreSummedUpAndOthersAreLoggedEachTime) {
  CollectedLog c;
  // The first of the three is written and the other two are counted, to come out as "Closed 2
  // more" at the flush.
  for (int i = 0; i < 3; ++i) c.events.refused({Refusal::greetingFailed, "10.0.0.1:5", "10.0.0.1", "no first line within 5 seconds"});
  // A refused registration is written each time, even with the same address and reason twice in a
  // row.
  for (int i = 0; i < 2; ++i) c.events.refused({Refusal::registration, "10.0.0.1:6", "10.0.0.1", "an authtoken is required"});
  c.log.flush();
  // The summary stands last although its connections came before the registrations, because it is
  // only written by the flush.
  EXPECT_EQ(c.lines, (std::vector<std::string>{
                         "Closed connection from 10.0.0.1:5 on the control port: no first line within 5 seconds",
                         "Refused registration from 10.0.0.1:6: an authtoken is required",
                         "Refused registration from 10.0.0.1:6: an authtoken is required",
                         "Closed 2 more control-port connections without a first line",
                     }));
}

TEST(LogEvents, FailedAuthtokensAreSummedUpPerAddress) {
  CollectedLog c;
  for (const char* address : {"10.0.0.1", "10.0.0.2", "10.0.0.1", "10.0.0.1"})
    c.events.refused({Refusal::tokenRefused, std::string(address) + ":9", address, "registration"});
  c.log.flush();
  EXPECT_EQ(c.lines, (std::vector<std::string>{
                         "Refused registration from 10.0.0.1:9: authtoken not accepted (further failures from "
                         "10.0.0.1 are logged once a minute)",
                         "Refused registration from 10.0.0.2:9: authtoken not accepted (further failures from "
                         "10.0.0.2 are logged once a minute)",
                         "2 failed authtokens from 10.0.0.1 since the last report",
                     }));
}

// Addresses come from outside, so a key for each without a bound would let the number of open
// bursts grow with the number of addresses that fail.
TEST(LogEvents, FailuresFromMoreAddressesThanItKeysShareOneKeySoTheLogStaysBounded) {
  CollectedLog c;
  for (int i = 0; i < 3000; ++i) {
    const std::string address = "10.1." + std::to_string(i / 256) + "." + std::to_string(i % 256);
    c.events.refused({Refusal::tokenRefused, address + ":9", address, "registration"});
  }
  // The bound leaves room for 1024 addresses with a key of their own and the one key the rest
  // share. Without sharing there would be 3000 bursts and as many lines, since a new key's first
  // line is written at once.
  EXPECT_LE(c.log.bursts(), 1025u);
  EXPECT_LE(c.lines.size(), 1025u) << "the addresses past the bound are summed up together";
}

TEST(LogEvents, ANewKindOfHandshakeFailureIsLoggedAtOnceAndVisitorsAtTheLimitsAreSummedUp) {
  CollectedLog c;
  // The cause belongs to the key of a handshake failure: "no shared cipher" is told at once
  // although the same address has just failed for another cause. Only its repetition is held back,
  // and becomes "the last of 1 like it".
  c.events.refused({Refusal::tlsHandshakeFailed, "10.0.0.1:1", "10.0.0.1", "wrong version number"});
  c.events.refused({Refusal::tlsHandshakeFailed, "10.0.0.1:2", "10.0.0.1", "no shared cipher"});
  c.events.refused({Refusal::tlsHandshakeFailed, "10.0.0.1:3", "10.0.0.1", "no shared cipher"});
  // The two limits on visitors are kept apart, so each opens a burst with a line of its own even
  // though the wording begins the same.
  c.events.refused({Refusal::visitorAddressFull, "10.0.0.3:1", "10.0.0.3", "the address holds 2 connections, the limit per address"});
  c.events.refused({Refusal::visitorAddressFull, "10.0.0.3:2", "10.0.0.3", "the address holds 2 connections, the limit per address"});
  c.events.refused({Refusal::visitorHeadsPerAddress, "10.0.0.4:2", "10.0.0.4", "3 of its requests are still being read, the limit per address"});
  c.events.refused({Refusal::visitorHeadsPerAddress, "10.0.0.4:3", "10.0.0.4", "3 of its requests are still being read, the limit per address"});
  c.events.refused({Refusal::visitorHeadsPerAddress, "10.0.0.5:3", "10.0.0.5", "3 of its requests are still being read, the limit per address"});
  c.log.flush();
  EXPECT_EQ(c.lines, (std::vector<std::string>{
                         "TLS handshake from 10.0.0.1:1 failed: wrong version number",
                         "TLS handshake from 10.0.0.1:2 failed: no shared cipher",
                         "Closed a visitor's connection at the limits; the latest from 10.0.0.3: the address holds 2 "
                         "connections, the limit per address",
                         "Closed a visitor's connection at the limits; the latest from 10.0.0.4: 3 of its requests are "
                         "still being read, the limit per address",
                         "TLS handshake from 10.0.0.1:3 failed: no shared cipher (the last of 1 like it since the line "
                         "before)",
                         "Closed a visitor's connection at the limits; the latest from 10.0.0.3: the address holds 2 "
                         "connections, the limit per address",
                         "Closed 2 visitors' connections at the limits; the latest from 10.0.0.5: 3 of its requests "
                         "are still being read, the limit per address",
                     }));
}

// A dead owner node and a crowd of visitors passed on to it: one line for the node and its
// cause, the rest counted every ten seconds (a "minute" of 600 ms here) and at the stop; another
// node, or a new cause, is told at once, and hops that reached their node are each logged.
TEST(LogEvents, FailedRelaysToANodeAreOneLineThenTheirCount) {
  CollectedLog c;
  // A LogEvents with a shorter minute, over the same log and lines as c. Ten seconds are a sixth
  // of a minute, so failed relays are summed up every 100 ms here.
  LogEvents events{c.log, [&c](std::string_view line) { c.lines.emplace_back(line); }, 600ms};
  // Builds a relay that failed: the visitor number becomes the port, which tells the connections
  // apart in the expected lines, and the address follows from the node.
  auto failed = [](int visitor, const std::string& node, const std::string& failure) {
    NodeRelayed relay{"GET app.localhost /", "203.0.113.7:" + std::to_string(visitor), node,
                      node == "node-a" ? "10.0.0.1:8080" : "10.0.0.2:8080", failure};
    return relay;
  };
  const std::string refused = "dial tcp 10.0.0.1:8080: connect: connection refused";
  for (int i = 0; i < 50; ++i) events.nodeRelayed(failed(1000 + i, "node-a", refused));
  events.nodeRelayed(failed(2000, "node-b", "dial tcp 10.0.0.2:8080: i/o timeout"));
  events.nodeRelayed(failed(2001, "node-a", "dial tcp 10.0.0.1:8080: i/o timeout"));
  // An empty failure means the hop reached its node; the two numbers after it are the bytes in and
  // out that its line reports.
  events.nodeRelayed({"the data connection of stream 3f2a9c1b", "203.0.113.8:7", "node-b", "10.0.0.2:8080", "", 10, 20});
  const std::vector<std::string> atOnce = {
      "Could not relay GET app.localhost / from 203.0.113.7:1000 to node node-a at 10.0.0.1:8080: " + refused,
      "Could not relay GET app.localhost / from 203.0.113.7:2000 to node node-b at 10.0.0.2:8080: dial tcp "
      "10.0.0.2:8080: i/o timeout",
      "Could not relay GET app.localhost / from 203.0.113.7:2001 to node node-a at 10.0.0.1:8080: dial tcp "
      "10.0.0.1:8080: i/o timeout",
      "Relayed the data connection of stream 3f2a9c1b from 203.0.113.8:7 to node node-b at 10.0.0.2:8080: 10 bytes "
      "in, 20 bytes out",
  };
  EXPECT_EQ(c.lines, atOnce);

  // Passes the end of the first 100 ms period. Only node-a's refused connections have a count by
  // then; the other two failures came once each and add no line.
  c.runFor(150ms);
  std::vector<std::string> expected = atOnce;
  // Of the visitors 1000 to 1049 the first was told at once, so 49 are left and the latest is
  // 1049.
  expected.push_back("Could not relay 49 more connections to node node-a at 10.0.0.1:8080 since the last report; the "
                     "latest: GET app.localhost / from 203.0.113.7:1049 to node node-a at 10.0.0.1:8080: " + refused);
  EXPECT_EQ(c.lines, expected) << "summed up within ten seconds";
  // The burst is still open after its summary, so all 7 are counted and none is told at once; the
  // latest is 3000 + 6.
  for (int i = 0; i < 7; ++i) events.nodeRelayed(failed(3000 + i, "node-a", refused));
  c.log.flush();
  expected.push_back("Could not relay 7 more connections to node node-a at 10.0.0.1:8080 since the last report; the "
                     "latest: GET app.localhost / from 203.0.113.7:3006 to node node-a at 10.0.0.1:8080: " + refused);
  EXPECT_EQ(c.lines, expected) << "the count is not lost at the stop";
}

TEST(LogEvents, OneAccessLogLinePerRequestWithItsTargetEscaped) {
  RequestEnded request;
  request.id = 7;
  request.tunnel = "app";
  request.visitor = "203.0.113.7";
  request.scheme = "https";
  request.method = "GET";
  request.host = "app.localhost:8080";
  // The target holds a raw escape byte, which would act on a terminal showing the log. The line
  // must show it as the four characters \x1b and leave the rest of the target as it is.
  request.target = "/a?b=\x1b[31m";
  request.status = 200;
  request.requestBytes = 96;
  request.responseBytes = 520;
  // 3250 microseconds are 3.25 ms, which the line gives with one decimal as 3.2.
  request.duration = std::chrono::microseconds(3250);
  EXPECT_EQ(accessLogLine(request),
            "Request 7: GET app.localhost:8080 /a?b=\\x1b[31m -> 200, 96 bytes in, 520 bytes out, 3.2 ms "
            "(tunnel app, visitor 203.0.113.7, https)");
  // The same request again with the optional parts: status 0 is written as "no response", and the
  // replay and the cut-off are added at the end of the line.
  request.status = 0;
  request.cutOff = true;
  request.replayOf = 3;
  request.target = std::string(300, 'x');
  const std::string line = accessLogLine(request);
  // The space in front and the dots behind pin the length: exactly 200 of the 300 characters are
  // kept.
  EXPECT_NE(line.find(" " + std::string(200, 'x') + "... -> no response,"), std::string::npos) << line;
  EXPECT_TRUE(line.ends_with(" replaying request 3 (cut off)")) << line;

  CollectedLog c;
  c.events.requestEnded(request);
  EXPECT_EQ(c.lines, std::vector<std::string>{line}) << "the log writes it as it ends";
}

// The log and the counters hear the same events through one fan-out. The log holds repetitions
// back, and the counters must not depend on that.
TEST(Counters, CountEveryEventOnceWhateverTheLogShows) {
  Counters counters;
  EventFanOut events;
  CollectedLog c;
  events.subscribe(c.events);
  events.subscribe(counters);
  // The last field says how many evictions the report stands for, so five reports of 2 make the 10
  // checked below.
  for (int i = 0; i < 5; ++i) events.refused({Refusal::greetingEvicted, "p", "a", "2", 2});
  events.streamOpened({"abcd1234", "GET a.localhost /", "p", "a"});
  // The stream carried 100 bytes one way and 2000 out, and the flag at the end marks it as cut
  // off, so it counts as opened and as cut off.
  events.streamClosed({"abcd1234", 100, 2000, true});
  events.tunnelRegistered({"a", "http://a.localhost:8080", "p"});
  EXPECT_EQ(counters.refusals(Refusal::greetingEvicted), 10u) << "one report may stand for several";
  EXPECT_EQ(counters.streamsOpened(), 1u);
  EXPECT_EQ(counters.streamsCutOff(), 1u);
  EXPECT_EQ(counters.bytesOut(), 2000u);
  EXPECT_EQ(counters.tunnelsRegistered(), 1u);
  // Eight reports make four lines: one for the first eviction and one for each of the three other
  // events. The remaining evictions are still only counted, as neither the timer nor a flush has
  // run.
  EXPECT_EQ(c.lines.size(), 4u) << "the log summed the evictions up into one line so far";
}

}  // namespace
