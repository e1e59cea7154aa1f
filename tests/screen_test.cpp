/*
 * Checks the exact text of the tunnel's status screen and of its request rows. Some tests compare
 * raw bytes, escape sequences included. Others first reduce a line to what a terminal would show
 * and then measure columns, so colours and multi-byte characters don't disturb the numbers. The
 * row test takes its expected column from the header the screen prints, which ties the two
 * functions' layouts together.
 */
#include "cli/tunnel/screen.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

using quillmoor::rowText;
using quillmoor::statusScreenText;

// What a terminal shows of a text: SGR sequences dropped, one column per code point.
std::string visible(const std::string& text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\033' && i + 1 < text.size() && text[i + 1] == '[') {
      // Lands on the closing 'm', which the loop's increment then steps over, so only sequences
      // that end in 'm' may be passed in.
      i = text.find('m', i);
      continue;
    }
    out += text[i];
  }
  return out;
}

// Zero-based column at which part starts within the visible line, counted in code points.
std::size_t columnOf(const std::string& line, const std::string& part) {
  const std::string shown = visible(line);
  const std::size_t at = shown.find(part);
  if (at == std::string::npos) return std::string::npos;
  std::size_t column = 0;
  // UTF-8 continuation bytes have the form 10xxxxxx and add no column: in "é/" the slash is at
  // byte 2 but in column 1.
  for (std::size_t i = 0; i < at; ++i)
    if ((static_cast<unsigned char>(shown[i]) & 0xC0) != 0x80) ++column;
  return column;
}

TEST(StatusScreen, ExactBytes) {
  const std::string expected =
      "\033[H\033[2J"
      "\033[35m┌────────────────────────────────────────────────────────┐\033[0m\n"
      "\033[35m│              QUILLMOOR DEVELOPER TUNNEL                │\033[0m\n"
      "\033[35m└────────────────────────────────────────────────────────┘\033[0m\n"
      "\033[36mStatus\033[0m:       \033[32mOnline\033[0m\n"
      "\033[36mForwarding\033[0m:   \033[33mhttp://demo.localhost:8080\033[0m -> "
      "\033[32mhttp://localhost:3000\033[0m\n"
      "\033[36mWeb Inspect\033[0m:  http://127.0.0.1:4040 (not implemented)\n"
      "\033[90m----------------------------------------------------------\033[0m\n"
      "\033[97mHTTP Requests:\033[0m\n"
      "\033[90mMethod  Path                                     Status\033[0m\n";
  EXPECT_EQ(statusScreenText("demo", "localhost:8080", "localhost:3000"), expected);
}

TEST(StatusScreen, BoxIs58ColumnsAndValuesStartInColumn15) {
  const std::string screen = statusScreenText("demo", "quillmoor.dev", "localhost:8000");
  std::vector<std::string> lines;
  // Starts just past the four bytes of the clear-screen sequence, so the first line begins with
  // the box's colour.
  for (std::size_t start = screen.find("\033[2J") + 4, end; (end = screen.find('\n', start)) != std::string::npos;
       start = end + 1)
    lines.push_back(screen.substr(start, end - start));
  ASSERT_EQ(lines.size(), 9u);
  for (int i : {0, 1, 2, 6}) EXPECT_EQ(columnOf(lines[i] + "\x01", "\x01"), 58u) << lines[i];
  EXPECT_EQ(columnOf(lines[3], "Online"), 14u);
  EXPECT_EQ(columnOf(lines[4], "http://demo.quillmoor.dev"), 14u);
  EXPECT_EQ(columnOf(lines[5], "http://127.0.0.1:4040"), 14u);
}

// The assigned subdomain comes from the gateway: it must not drive the terminal.
TEST(StatusScreen, EscapesControlsInTheSubdomain) {
  const std::string screen = statusScreenText("x\033[2J\ty\xC2\x9B\x9B\xE2\x80\xAE", "localhost:8080", "localhost:1");
  // The tab passes through, while U+009B comes out as \x9b both as two UTF-8 bytes and as a lone
  // raw byte.
  EXPECT_NE(screen.find("http://x\\x1b[2J\ty\\x9b\\x9b\\u202e.localhost:8080"), std::string::npos);
  // The screen's own clear sequence is at offset 3, after the cursor-home one, so the search from
  // 4 finds only a second one.
  EXPECT_EQ(screen.find("\033[2J", 4), std::string::npos);
}

// Rows line up under the header, whatever the width of their texts in bytes.
TEST(Row, ColumnsMatchTheHeader) {
  const std::string screen = statusScreenText("demo", "localhost:8080", "localhost:1");
  // Starting at size - 2 skips the final newline, so rfind meets the one before the last line.
  const std::string header = screen.substr(screen.rfind('\n', screen.size() - 2) + 1);
  ASSERT_EQ(columnOf(header, "Method"), 0u);
  const std::size_t pathColumn = columnOf(header, "Path");
  const std::size_t statusColumn = columnOf(header, "Status");
  EXPECT_EQ(pathColumn, 8u);
  // 8 columns up to the path, 40 for the path and one space make 49.
  EXPECT_EQ(statusColumn, 49u);

  struct Case {
    const char* name;
    std::string method, path;
  };
  const Case cases[] = {
      {"ascii", "GET", "/index.html"},
      {"multi-byte code points", "GET", "/caf\xC3\xA9/\xE2\x82\xAC"},
      {"invalid bytes count one each", "GET", "/\xFF\xFE"},
      {"escaped controls count as shown", "G\x7F", "/a\033[2Jb"},
      {"empty path", "GET", ""},
      {"exactly the widths", "OPTIONS", std::string(40, 'p')},
  };
  for (const auto& c : cases) {
    const std::string row = rowText(c.method, c.path, "200 OK");
    EXPECT_EQ(columnOf(row, "200 OK"), statusColumn) << c.name;
  }
}

}  // namespace
