// /metrics in the Prometheus text format: every family with HELP and TYPE, counters ending
// in _total, and the numbers the counters hold.
#include "gateway/inspect/metrics_text.hpp"

#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <set>
#include <sstream>

namespace {

using namespace quillmoor::gateway;

// Sample lines "name{labels} value" into a map; checks the format of every line on the way.
std::map<std::string, std::uint64_t> samples(const std::string& text) {
  // The key is the metric name with its label part as printed, or the bare name when there is
  // none.
  std::map<std::string, std::uint64_t> found;
  // Families announced so far. A sample is checked against these sets as it is read, so HELP and
  // TYPE lines that come after their first sample do not count.
  std::set<std::string> typed, helped;
  std::istringstream lines(text);
  static const std::regex help(R"(^# HELP (quillmoor_gateway_[a-z_]+) \S.*$)");
  static const std::regex type(R"(^# TYPE (quillmoor_gateway_[a-z_]+) (counter|gauge)$)");
  // Takes at most one label and a plain unsigned integer, which is what std::stoull can read
  // below. A sign, a fraction or a second label falls through to the failure branch.
  static const std::regex sample(R"(^(quillmoor_gateway_[a-z_]+)(\{[a-z_]+="[a-z0-9_]+"\})? (\d+)$)");
  for (std::string line; std::getline(lines, line);) {
    std::smatch match;
    if (std::regex_match(line, match, help)) {
      helped.insert(match[1]);
    } else if (std::regex_match(line, match, type)) {
      typed.insert(match[1]);
      // Checks both ways: a counter without _total fails, and so does a gauge that has it.
      EXPECT_EQ(match[2] == "counter", match[1].str().ends_with("_total")) << line;
    } else if (std::regex_match(line, match, sample)) {
      EXPECT_TRUE(typed.contains(match[1]) && helped.contains(match[1])) << "no HELP and TYPE before " << line;
      found[match[1].str() + match[2].str()] = std::stoull(match[3]);
    } else {
      ADD_FAILURE() << "not a line of the text format: " << line;
    }
  }
  // std::getline returns a last line with or without its newline, so the final newline has to be
  // checked on the text itself.
  EXPECT_TRUE(text.ends_with("\n"));
  return found;
}

TEST(MetricsText, ShowsWhatTheCountersCounted) {
  Counters counters;
  counters.tunnelRegistered({"a", "u", "c"});
  counters.tunnelRegistered({"b", "u", "c"});
  counters.tunnelEnded({"a", "c", 0, true});
  counters.tunnelEnded({"w", "c", 0, false});  // went while waiting: was never live
  counters.streamOpened({"s1", "GET", "v", "a"});
  counters.streamOpened({"s2", "GET", "v", "a"});
  counters.streamClosed({"s1", 300, 4000, false});
  for (int status : {200, 204, 404, 502, 101, 0}) {
    RequestEnded ended;
    ended.status = status;
    counters.requestEnded(ended);
  }
  counters.refused({Refusal::tlsHandshakeFailed, "p", "a", "no shared cipher"});
  counters.refused({Refusal::tlsHandshakeTimedOut, "p", "a", "30 seconds"});
  counters.refused({Refusal::visitorEvictedForRoom, "p", "a", "", 3});
  for (int i = 0; i < 3; ++i) counters.nodeRelayStarted({NodeHopKind::visitor, "node-b"});
  counters.nodeRelayStarted({NodeHopKind::dataConnection, "node-b"});
  NodeRelayed relayed{"GET", "p", "node-b", "10.0.0.2:80", "", 10, 20};
  counters.nodeRelayed(relayed);
  relayed.failure = "dial tcp 10.0.0.2:80: connect: connection refused";
  counters.nodeRelayed(relayed);
  relayed.kind = NodeHopKind::dataConnection;
  counters.nodeRelayed(relayed);

  const auto m = samples(metricsText(counters, {7, 12345}));
  EXPECT_EQ(m.at("quillmoor_gateway_tunnels_live"), 1u);
  EXPECT_EQ(m.at("quillmoor_gateway_streams_open"), 1u);
  EXPECT_EQ(m.at("quillmoor_gateway_streams_total"), 2u);
  EXPECT_EQ(m.at("quillmoor_gateway_requests_total{class=\"2xx\"}"), 2u);
  EXPECT_EQ(m.at("quillmoor_gateway_requests_total{class=\"1xx\"}"), 1u);
  EXPECT_EQ(m.at("quillmoor_gateway_requests_total{class=\"4xx\"}"), 1u);
  EXPECT_EQ(m.at("quillmoor_gateway_requests_total{class=\"5xx\"}"), 1u);
  EXPECT_EQ(m.at("quillmoor_gateway_requests_total{class=\"none\"}"), 1u);
  EXPECT_EQ(m.at("quillmoor_gateway_bytes_total{direction=\"in\"}"), 300u);
  EXPECT_EQ(m.at("quillmoor_gateway_bytes_total{direction=\"out\"}"), 4000u);
  EXPECT_EQ(m.at("quillmoor_gateway_refusals_total{reason=\"visitor_evicted_for_room\"}"), 3u);
  EXPECT_EQ(m.at("quillmoor_gateway_tls_handshakes_failed_total"), 2u);
  EXPECT_EQ(m.at("quillmoor_gateway_node_relays_total{kind=\"visitor\"}"), 3u);
  EXPECT_EQ(m.at("quillmoor_gateway_node_relays_total{kind=\"data_connection\"}"), 1u);
  EXPECT_EQ(m.at("quillmoor_gateway_node_relays_failed_total{kind=\"visitor\"}"), 1u) << "the one that reached its node is no failure";
  EXPECT_EQ(m.at("quillmoor_gateway_node_relays_failed_total{kind=\"data_connection\"}"), 1u);
  EXPECT_EQ(m.at("quillmoor_gateway_inspector_entries"), 7u);
  EXPECT_EQ(m.at("quillmoor_gateway_inspector_bytes"), 12345u);
}

TEST(MetricsText, NamesEveryRefusalReasonApart) {
  std::set<std::string> labels;
  // The set swallows repeated labels, so its size reaches refusalKinds only if no two kinds share
  // one.
  for (std::size_t i = 0; i < Counters::refusalKinds; ++i) labels.insert(std::string(refusalLabel(static_cast<Refusal>(i))));
  EXPECT_EQ(labels.size(), Counters::refusalKinds);
  EXPECT_FALSE(labels.contains("other"));
}

}  // namespace
