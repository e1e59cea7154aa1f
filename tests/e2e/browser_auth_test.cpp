// The authorization page in a real browser: Debian's Chromium, driven by playwright-core
// (tests/browser/authorize.mjs), signs in with an authtoken and authorizes a client that
// waits under --require-auth.
#include <cstdlib>
#include <fstream>
#include <regex>

#include "tests/e2e/gateway_fixture.hpp"

namespace {

using namespace gateway_testing;

const std::string browserScript = std::string(QUILLMOOR_SOURCE_DIR) + "/tests/browser/authorize.mjs";

// Removes sequences such as "\033[1;32m"; those that end in a letter other than m stay. A colour
// code inside the address would otherwise break the match in pageUrl.
std::string withoutColours(const std::string& text) { return std::regex_replace(text, std::regex("\033\\[[0-9;]*m"), ""); }

class BrowserAuthorization : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(gateway.started()) << gateway.log();
    client = std::make_unique<Process>(binaryPath("quillmoor-tunnel"),
                                       std::vector<std::string>{"-gateway", gateway.controlAddress(), "-subdomain",
                                                                "browser-app", local.portText()});
    // pageUrl reads the screen once and does not wait, so the client has to be at this prompt
    // before a test body runs.
    ASSERT_TRUE(client->waitStdout("Waiting for authorization from website...")) << client->out() << client->err();
  }

  // The page the client points at, on the port this gateway's page really listens on.
  std::string pageUrl() {
    std::smatch match;
    // The match keeps iterators into this string, so it must be a named variable that lives until
    // match[1] has been read.
    const std::string screen = withoutColours(client->out());
    if (!std::regex_search(screen, match, std::regex("http://localhost:3000(/developer-tunnels/auth\\?session=[0-9a-f]+)")))
      return {};
    return "http://127.0.0.1:" + std::to_string(gateway.authPort) + match[1].str();
  }

  // Runs the browser; skips the test when Chromium cannot start at all.
  std::optional<int> pressInBrowser(const std::string& button, Process*& browser) {
    // The token goes in the environment, not on a command line that any process may read.
    ::setenv("AUTHTOKEN", token, 1);
    browserProcess = std::make_unique<Process>("/usr/bin/env", std::vector<std::string>{"node", browserScript, pageUrl(), button});
    ::unsetenv("AUTHTOKEN");
    // Set before the wait, so the caller can print the browser's output however the wait ends.
    browser = browserProcess.get();
    return browserProcess->waitExit(90000ms);
  }

  static constexpr const char* token = "browser-s3cret-token";
  // Static, with the directory passed in, because it runs while the fixture's members are still
  // being initialized. The stream is a temporary, so the file is written and closed before its
  // path is returned.
  static std::string writeTokens(const TempDir& dir) {
    std::ofstream(dir.file("tokens")) << token << "\n";
    return dir.file("tokens");
  }

  LocalServer local;
  // Must stay above gateway, whose initializer writes the tokens file here; being destroyed later,
  // the directory also outlasts the gateway process.
  TempDir dir;
  GatewayProcess gateway{{"--tokens-file", writeTokens(dir), "--require-auth"}};
  std::unique_ptr<Process> client;
  std::unique_ptr<Process> browserProcess;
};

TEST_F(BrowserAuthorization, AuthorizeInChromiumBringsTheClientOnline) {
  ASSERT_NE(pageUrl(), "") << client->out();
  Process* browser = nullptr;
  const auto status = pressInBrowser("Authorize", browser);
  // An empty status, from a browser still running after 90 seconds, equals neither 77 nor 0, so it
  // fails the assertion below instead of skipping the test.
  if (status == 77) GTEST_SKIP() << browser->out();
  ASSERT_EQ(status, 0) << browser->out() << browser->err();
  // Both lines are searched for as one string, so their order and adjacency count too.
  EXPECT_NE(browser->out().find("sign-in heading: Sign in to authorize a tunnel\nbuttons before sign-in: Sign in\n"),
            std::string::npos) << browser->out();
  EXPECT_NE(browser->out().find("address after sign-in: the same page\ncookie visible to scripts: false\n"),
            std::string::npos) << browser->out();
  EXPECT_NE(browser->out().find("subdomain: browser-app\n"), std::string::npos) << browser->out();
  EXPECT_NE(browser->out().find("authorize button colour: rgb(31, 122, 77)"), std::string::npos)
      << "the page's style was blocked:\n" << browser->out();
  EXPECT_NE(browser->out().find("after Authorize: Tunnel authorized"), std::string::npos) << browser->out();

  // The page's own message is not enough: the client must go online by itself, and a public
  // request must come back with the local server's answer.
  ASSERT_TRUE(client->waitStdout("Online")) << client->out() << client->err();
  const auto response = publicRequest(gateway.httpPort, getRequest("browser-app.localhost", "/hello"));
  ASSERT_TRUE(response);
  EXPECT_EQ(response->body, "hello from the local server");
}

TEST_F(BrowserAuthorization, DenyInChromiumRefusesTheClient) {
  ASSERT_NE(pageUrl(), "") << client->out();
  Process* browser = nullptr;
  const auto status = pressInBrowser("Deny", browser);
  if (status == 77) GTEST_SKIP() << browser->out();
  ASSERT_EQ(status, 0) << browser->out() << browser->err();
  // The refusal has to end the client with a failure status, not leave it waiting for another
  // decision.
  EXPECT_EQ(client->waitExit(), 1);
  EXPECT_NE(client->err().find("Registration failed: ERROR authorization was denied in the browser"), std::string::npos)
      << client->err();
}

}  // namespace
