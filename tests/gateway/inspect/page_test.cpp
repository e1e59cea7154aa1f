// The inspector's page in a real browser: Debian's Chromium, driven by playwright-core
// (tests/browser/inspector.mjs), against the inspector's service fed request events as the
// public path reports them. Rows appear live, a JSON body is pretty-printed, Replay adds a row.
#include <cstdlib>

#include "tests/gateway/inspect/inspector_fixture.hpp"

namespace {

using namespace inspector_testing;

const std::string script = std::string(QUILLMOOR_SOURCE_DIR) + "/tests/browser/inspector.mjs";

class InspectorPage : public InspectorService {
 protected:
  void SetUp() override { start("", 64 * 1024); }
};

TEST_F(InspectorPage, ShowsRowsLiveTheJsonBodyAndAddsARowOnReplay) {
  replays.store = &*store;
  replays.answer = {Replays::Outcome::started, 100};
  Exchange hook;
  hook.id = 1;
  hook.requestHeaders = {{"Content-Type", "application/json"}};
  hook.requestBody = R"({"event":"push","commits":[1,2]})";
  hook.responseHeaders = {{"Content-Type", "application/octet-stream"}, {"Content-Length", "4"}};
  hook.responseBody = std::string("\x00\x01\xfe\xff", 4);
  capture(hook);
  Exchange other;
  other.id = 2;
  other.method = "GET";
  other.target = "/status";
  other.status = 404;
  capture(other);

  // SCREENSHOT=path makes the script save what it shows (the README's picture).
  const char* screenshot = std::getenv("SCREENSHOT");
  std::vector<std::string> args = {"node", script, "http://" + host() + "/"};
  if (screenshot) args.push_back(screenshot);
  Process browser("/usr/bin/env", args);
  if (browser.waitStdout("waiting for a live request", 60s)) {
    Exchange live;
    live.id = 3;
    live.method = "GET";
    live.target = "/live";
    capture(live);
  }
  const auto status = browser.waitExit(90s);
  if (status == 77) GTEST_SKIP() << browser.out();
  ASSERT_EQ(status, 0) << browser.out() << browser.err();
  const std::string& out = browser.out();
  for (const std::string line : {
           "rows at load: 2\n",
           "live row: GET /live 200\n",
           "first row is the newest: true\n",
           R"(request body: "{\n  \"event\": \"push\",\n  \"commits\": [\n    1,\n    2\n  ]\n}")" "\n",
           "response body: Binary, 4 bytes:\n",
           "request headers shown: true\n",
           "replay message: Sent again as #100.\n",
           "rows after replay: 4 (was 3)\n",
           "replay row: POST | /hook replay of #1 | 200 | 2.5 ms | app\n",
           "console errors: none\n",
       })
    EXPECT_NE(out.find(line), std::string::npos) << line << "\n---\n" << out;
  ASSERT_EQ(replays.calls.size(), 1u);
  EXPECT_EQ(replays.calls[0].replayOf, 1u);
}

}  // namespace
