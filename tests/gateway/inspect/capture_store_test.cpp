// The capture store keeps to its limits (count, bytes in all, bytes per body) whatever the
// events bring, and hands replays the request as it went to the tunnel.
#include "gateway/inspect/capture_store.hpp"

#include <gtest/gtest.h>

namespace {

using namespace quillmoor::gateway;

RequestStarted started(std::uint64_t id, std::string tunnel = "app") {
  RequestStarted r;
  r.id = id;
  r.tunnel = std::move(tunnel);
  r.method = "POST";
  r.host = r.tunnel + ".localhost:8080";
  r.target = "/hook";
  r.visitor = "127.0.0.1:5000";
  r.headers = {{"Host", r.host}, {"Content-Length", "5"}};
  r.head = "POST /hook HTTP/1.1\r\nHost: " + r.host + "\r\nContent-Length: 5\r\n\r\n";
  return r;
}

RequestEnded ended(std::uint64_t id, int status) {
  RequestEnded r;
  r.id = id;
  r.status = status;
  r.duration = std::chrono::microseconds(1500);
  return r;
}

std::vector<std::uint64_t> ids(const CaptureStore& store, std::optional<std::string> tunnel = std::nullopt) {
  std::vector<std::uint64_t> found;
  for (const CapturedRequest* r : store.newestFirst(tunnel)) found.push_back(r->id);
  return found;
}

TEST(CaptureStore, KeepsTheNewestRequestsUpToItsCountAndListsThemNewestFirst) {
  CaptureStore store({3, 1 << 20, 64});
  for (std::uint64_t id = 1; id <= 5; ++id) store.requestStarted(started(id, id % 2 ? "odd" : "even"));
  EXPECT_EQ(ids(store), (std::vector<std::uint64_t>{5, 4, 3}));
  EXPECT_EQ(ids(store, "odd"), (std::vector<std::uint64_t>{5, 3}));
  EXPECT_EQ(store.find(2), nullptr) << "the oldest went first";
  // Events for a request no longer kept change nothing and do not bring it back.
  store.responseStarted({2, 200, "OK", {}});
  store.requestEnded(ended(2, 200));
  EXPECT_EQ(ids(store), (std::vector<std::uint64_t>{5, 4, 3}));
}

TEST(CaptureStore, RequestsReportedOutOfOrderStaySortedById) {
  CaptureStore store({10, 1 << 20, 64});
  for (std::uint64_t id : {1, 3, 2, 5, 4}) store.requestStarted(started(id));
  EXPECT_EQ(ids(store), (std::vector<std::uint64_t>{5, 4, 3, 2, 1}));
  ASSERT_NE(store.find(2), nullptr);
  EXPECT_EQ(store.find(2)->id, 2u);
}

TEST(CaptureStore, CutsEachBodyAtItsLimitAndFlagsIt) {
  CaptureStore store({10, 1 << 20, 8});
  EXPECT_EQ(store.bodyCaptureLimit(), 8u);
  store.requestStarted(started(1));
  store.bodyBytes({1, false, "abcde", false});
  store.bodyBytes({1, true, "0123", false});
  store.bodyBytes({1, true, "456789ab", false});  // more than the reporter should send
  const CapturedRequest& r = *store.find(1);
  EXPECT_EQ(r.requestBody, "abcde");
  EXPECT_FALSE(r.requestBodyCut);
  EXPECT_EQ(r.responseBody, "01234567");
  EXPECT_TRUE(r.responseBodyCut);

  store.requestStarted(started(2));
  store.bodyBytes({2, false, "abc", true});  // the reporter cut it
  EXPECT_TRUE(store.find(2)->requestBodyCut);
}

TEST(CaptureStore, TheOldestGoWhenTheBytesInAllPassTheBudget) {
  const std::size_t entry = [] {
    CaptureStore probe({10, 1 << 20, 1024});
    probe.requestStarted(started(1));
    return probe.bytes();
  }();
  // Room for three bare entries; one body of 100 bytes more makes the oldest go.
  CaptureStore store({10, 3 * entry + 50, 1024});
  for (std::uint64_t id = 1; id <= 3; ++id) store.requestStarted(started(id));
  EXPECT_EQ(store.size(), 3u);
  EXPECT_EQ(store.bytes(), 3 * entry);
  store.bodyBytes({3, true, std::string(100, 'x'), false});
  EXPECT_EQ(ids(store), (std::vector<std::uint64_t>{3, 2}));
  EXPECT_EQ(store.bytes(), 2 * entry + 100);
  EXPECT_LE(store.bytes(), store.limits().maxBytes);
  // An entry larger than the whole budget is not kept either.
  store.bodyBytes({3, false, std::string(1000, 'y'), false});
  EXPECT_EQ(ids(store), (std::vector<std::uint64_t>{}));
  EXPECT_EQ(store.bytes(), 0u);
}

TEST(CaptureStore, WithKeepZeroNothingIsCapturedAndNoBodyIsAskedFor) {
  CaptureStore store({0, 1 << 20, 65536});
  EXPECT_EQ(store.bodyCaptureLimit(), 0u);
  int changes = 0;
  store.onChange([&](const CapturedRequest&) { ++changes; });
  store.requestStarted(started(1));
  store.bodyBytes({1, false, "abcde", false});
  store.requestEnded(ended(1, 200));
  EXPECT_EQ(store.size(), 0u);
  EXPECT_EQ(store.bytes(), 0u);
  EXPECT_EQ(changes, 0);
}

TEST(CaptureStore, AnnouncesNewAndUpdatedRequestsButNotEachBodyPart) {
  CaptureStore store({10, 1 << 20, 64});
  std::vector<std::string> seen;
  store.onChange([&](const CapturedRequest& r) {
    seen.push_back(std::to_string(r.id) + ":" + (r.status ? std::to_string(*r.status) : "-") + (r.ended() ? ":ended" : ""));
  });
  store.requestStarted(started(7));
  store.bodyBytes({7, false, "abcde", false});
  store.responseStarted({7, 201, "Created", {{"Content-Length", "0"}}});
  RequestEnded end = ended(7, 201);
  end.requestBytes = 70;
  end.responseBytes = 40;
  store.requestEnded(end);
  EXPECT_EQ(seen, (std::vector<std::string>{"7:-", "7:201", "7:201:ended"}));
  EXPECT_EQ(store.find(7)->requestBytes, 70u);
  EXPECT_EQ(store.find(7)->responseHeaders, (HeaderLines{{"Content-Length", "0"}}));
}

TEST(ReplayBytes, SendTheHeadAndTheBodyFramedAsTheHeadSays) {
  CapturedRequest plain;
  plain.head = "POST /a HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\n\r\n";
  plain.requestHeaders = {{"Host", "h"}, {"Content-Length", "5"}};
  plain.requestBody = "hello";
  EXPECT_EQ(replayBytes(plain), plain.head + "hello");

  CapturedRequest chunked;
  chunked.head = "POST /a HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n";
  chunked.requestHeaders = {{"Host", "h"}, {"transfer-encoding", "chunked"}};
  chunked.requestBody = std::string(26, 'z');  // reported decoded, so it goes as one chunk
  EXPECT_EQ(replayBytes(chunked), chunked.head + "1a\r\n" + std::string(26, 'z') + "\r\n0\r\n\r\n");

  chunked.requestBody.clear();
  EXPECT_EQ(replayBytes(chunked), chunked.head + "0\r\n\r\n") << "an empty chunked body is its last chunk alone";
}

}  // namespace
