// The inspector's page in Debian's Chromium (tests/browser/inspector.mjs) on the real gateway,
// with the real client and a local server behind it: rows appear as requests are made, the
// detail pane shows a JSON body, and Replay sends the request to the local server again.
#include "tests/e2e/gateway_fixture.hpp"
#include "tests/support/inspector_page.hpp"

namespace {

using namespace gateway_testing;

TEST(BrowserInspector, RowsAppearLiveTheJsonBodyShowsAndReplayReachesTheLocalServer) {
  LocalServer local;
  GatewayProcess gateway;
  ASSERT_TRUE(gateway.started()) << gateway.log();
  Process client(binaryPath("quillmoor-tunnel"),
                 {"-gateway", gateway.controlAddress(), "-subdomain", "app", local.portText()});
  ASSERT_TRUE(client.waitStdout("Online")) << client.out() << client.err();

  const std::string json = R"({"event":"push","commits":[1,2]})";
  const auto hook = publicRequest(gateway.httpPort, "POST /hook HTTP/1.1\r\nHost: app.localhost\r\nContent-Type: "
                                                    "application/json\r\nConnection: close\r\nContent-Length: " +
                                                        std::to_string(json.size()) + "\r\n\r\n" + json);
  ASSERT_TRUE(hook);
  ASSERT_EQ(hook->status, 200);
  ASSERT_TRUE(publicRequest(gateway.httpPort, getRequest("app.localhost", "/hello", "Connection: close\r\n")));

  Process browser("/usr/bin/env",
                  {"node", inspectorPageScript, "http://127.0.0.1:" + std::to_string(gateway.inspectPort) + "/"});
  if (browser.waitStdout("waiting for a live request", 60s)) {
    EXPECT_TRUE(publicRequest(gateway.httpPort, getRequest("app.localhost", "/live", "Connection: close\r\n")));
  }
  const auto status = browser.waitExit(90s);
  if (status == 77) GTEST_SKIP() << browser.out();
  ASSERT_EQ(status, 0) << browser.out() << browser.err();
  expectInspectorPageRun(browser.out(), R"("hello from the local server")", 4);
  EXPECT_TRUE(eventually([&] { return local.requests() == 4; })) << "three requests and the replay: " << local.requests();
}

}  // namespace
