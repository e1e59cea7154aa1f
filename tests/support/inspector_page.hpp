#pragma once
// What tests/browser/inspector.mjs prints of a good run, where its two callers (the page on
// the service alone, and on the real gateway) expect the same: two rows at load, a third live,
// the request's JSON body pretty-printed, and Replay adding a fourth row.
#include <string>

#include <gtest/gtest.h>

namespace testing_support {

inline const std::string inspectorPageScript = std::string(QUILLMOOR_SOURCE_DIR) + "/tests/browser/inspector.mjs";

// `responseBody` as the detail pane shows it, `replayId` the id the replay got.
inline void expectInspectorPageRun(const std::string& out, const std::string& responseBody, int replayId) {
  for (const std::string& line : {
           std::string("rows at load: 2\n"),
           std::string("live row: GET /live 200\n"),
           std::string("first row is the newest: true\n"),
           std::string(R"(request body: "{\n  \"event\": \"push\",\n  \"commits\": [\n    1,\n    2\n  ]\n}")" "\n"),
           "response body: " + responseBody + "\n",
           std::string("request headers shown: true\n"),
           "replay message: Sent again as #" + std::to_string(replayId) + ".\n",
           std::string("rows after replay: 4 (was 3)\n"),
           std::string("replay row: POST | /hook replay of #1 | 200 | "),
           std::string("console errors: none\n"),
       })
    EXPECT_NE(out.find(line), std::string::npos) << line << "\n---\n" << out;
}

}  // namespace testing_support
