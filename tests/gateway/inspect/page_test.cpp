// The inspector's page in a real browser: Debian's Chromium, driven by playwright-core
// (tests/browser/inspector.mjs), against the inspector's service fed request events as the
// public path reports them. Rows appear live, a JSON body is pretty-printed, Replay adds a row.
#include <cstdlib>

#include "tests/gateway/inspect/inspector_fixture.hpp"
#include "tests/support/inspector_page.hpp"

namespace {

using namespace inspector_testing;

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
  std::vector<std::string> args = {"node", inspectorPageScript, "http://" + host() + "/"};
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
  expectInspectorPageRun(browser.out(), R"("Binary, 4 bytes:000000  00 01 fe ff\n")", 100);
  ASSERT_EQ(replays.calls.size(), 1u);
  EXPECT_EQ(replays.calls[0].replayOf, 1u);
}

}  // namespace
