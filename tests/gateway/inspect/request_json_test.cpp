// The API's JSON: field names and order as documented, valid JSON whatever bytes a request
// carried, RFC 3339 times and base64 bodies.
#include "gateway/inspect/request_json.hpp"

#include <gtest/gtest.h>

namespace {

using namespace quillmoor::gateway;
using namespace std::chrono;

TEST(JsonString, EscapesWhatJsonNeedsAndKeepsValidUtf8) {
  const struct {
    std::string_view name, input, expected;
  } cases[] = {
      {"plain", "abc", R"("abc")"},
      {"quote and backslash", "a\"b\\c", R"("a\"b\\c")"},
      {"line breaks and tab", "a\r\n\tb", R"("a\r\n\tb")"},
      {"other controls and DEL", std::string_view("\x01\x1f\x7f", 3), R"("\u0001\u001f\u007f")"},
      {"NUL", std::string_view("a\0b", 3), R"("a\u0000b")"},
      {"valid UTF-8 stays", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\""},
      {"a stray byte", "a\xff" "b", R"("a\u00ffb")"},
      {"a cut sequence", "\xe2\x82", R"("\u00e2\u0082")"},
      {"an overlong slash", "\xc0\xaf", R"("\u00c0\u00af")"},
      {"a surrogate", "\xed\xa0\x80", R"("\u00ed\u00a0\u0080")"},
  };
  for (const auto& c : cases) EXPECT_EQ(jsonString(c.input), c.expected) << c.name;
}

TEST(Base64, EncodesEveryPaddingCase) {
  // One byte left over gives two padding signs, two give one, and a full group of three gives
  // none.
  EXPECT_EQ(base64(""), "");
  EXPECT_EQ(base64("f"), "Zg==");
  EXPECT_EQ(base64("fo"), "Zm8=");
  EXPECT_EQ(base64("foo"), "Zm9v");
  EXPECT_EQ(base64("foobar"), "Zm9vYmFy");
  // The explicit length keeps the trailing NUL, which must be encoded too. The bits of ff fe 00
  // split into 63, 63, 56 and 0, which are "/", "/", "4" and "A".
  EXPECT_EQ(base64(std::string("\xff\xfe\x00", 3)), "//4A");
}

TEST(Rfc3339, IsUtcToTheMillisecond) {
  EXPECT_EQ(rfc3339(system_clock::time_point{}), "1970-01-01T00:00:00.000Z");
  // 2026-12-19 17:10:05.042 UTC, with microseconds that are dropped.
  const auto time = system_clock::time_point{seconds(1797700205) + microseconds(42'999)};
  // The 42,999 microseconds come out as .042; rounding would have given .043.
  EXPECT_EQ(rfc3339(time), "2026-12-19T17:10:05.042Z");
}

// Status, duration and replayOf stay unset, which is what the summary prints as null. The byte
// counts are fields of their own, not taken from the body: requestBytes stays 0 although the body
// holds 7 bytes.
CapturedRequest sample() {
  CapturedRequest r;
  r.id = 12;
  r.tunnel = "app";
  r.method = "POST";
  r.host = "app.localhost:8080";
  r.target = "/hook?a=1";
  r.visitor = "127.0.0.1:5000";
  r.startedAt = system_clock::time_point{seconds(1797700205)};
  r.requestHeaders = {{"Host", "app.localhost:8080"}, {"Content-Type", "application/json"}};
  r.requestBody = R"({"a":1})";
  return r;
}

TEST(RequestJson, SummaryWhileUnansweredHasNullStatusAndDuration) {
  EXPECT_EQ(summaryJson(sample()),
            R"({"id":12,"tunnel":"app","method":"POST","host":"app.localhost:8080","path":"/hook?a=1",)"
            R"("status":null,"startedAt":"2026-12-19T17:10:05.000Z","durationMs":null,"requestBytes":0,)"
            R"("responseBytes":0,"visitor":"127.0.0.1:5000","replayOf":null})");
}

TEST(RequestJson, DetailOfAnAnsweredReplayCarriesHeadsAndBodies) {
  CapturedRequest r = sample();
  r.status = 201;
  r.duration = microseconds(12'345);
  r.requestBytes = 120;
  r.responseBytes = 80;
  r.replayOf = 3;
  // Headers are written as pairs in an array, not as an object, so their order is kept. The quote
  // in the value has to come out escaped.
  r.responseHeaders = {{"Content-Length", "2"}, {"X-Odd", "a\"b"}};
  r.responseBody = "ok";
  r.responseBodyCut = true;
  // The detail starts with the same fields as the summary and adds headers, bodies and the cut
  // flags. The body "ok" appears as its base64, "b2s=".
  EXPECT_EQ(detailJson(r),
            R"({"id":12,"tunnel":"app","method":"POST","host":"app.localhost:8080","path":"/hook?a=1",)"
            R"("status":201,"startedAt":"2026-12-19T17:10:05.000Z","durationMs":12.345,"requestBytes":120,)"
            R"("responseBytes":80,"visitor":"127.0.0.1:5000","replayOf":3,)"
            R"("requestHeaders":[["Host","app.localhost:8080"],["Content-Type","application/json"]],)"
            R"("responseHeaders":[["Content-Length","2"],["X-Odd","a\"b"]],)"
            R"("requestBody":"eyJhIjoxfQ==","responseBody":"b2s=","requestBodyCut":false,"responseBodyCut":true})");
}

TEST(RequestJson, DurationKeepsItsLeadingZeros) {
  CapturedRequest r = sample();
  // 1,007 microseconds are 1 ms and 7 microseconds. The fraction has to be padded to three digits,
  // or it would read 1.7.
  r.duration = microseconds(1'007);
  EXPECT_NE(summaryJson(r).find(R"("durationMs":1.007,)"), std::string::npos) << summaryJson(r);
  // Below one millisecond the whole part is still written, as 0, because a JSON number cannot
  // begin with a point.
  r.duration = microseconds(999);
  EXPECT_NE(summaryJson(r).find(R"("durationMs":0.999,)"), std::string::npos) << summaryJson(r);
}

TEST(RequestJson, ListWrapsTheSummariesInOrder) {
  CapturedRequest a = sample(), b = sample();
  b.id = 13;
  EXPECT_EQ(listJson({}), R"({"requests":[]})");
  // The request with id 13 is passed first and must come out first: the caller's order stands,
  // with no sorting by ascending id.
  EXPECT_EQ(listJson({&b, &a}), R"({"requests":[)" + summaryJson(b) + "," + summaryJson(a) + "]}");
  EXPECT_EQ(errorJson("no \"such\" request"), R"({"error":"no \"such\" request"})");
}

}  // namespace
