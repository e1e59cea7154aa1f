#include "common/text.hpp"

#include <gtest/gtest.h>

namespace {

using quillmoor::trimWhitespace;

TEST(Trim, RemovesAsciiAndUnicodeSpaceAtBothEnds) {
  struct Case {
    const char* name;
    std::string input;
    std::string expected;
  };
  const Case cases[] = {
      {"ascii controls and blank", "\t\n\v\f\r OPEN x \r\n", "OPEN x"},
      {"inner space stays", "  a  b  ", "a  b"},
      {"nbsp and nel", "\xC2\xA0\xC2\x85x\xC2\x85\xC2\xA0", "x"},
      {"ideographic and en quad", "\xE3\x80\x80\xE2\x80\x80x\xE2\x80\x8A", "x"},
      {"line and paragraph separators", "\xE2\x80\xA8x\xE2\x80\xA9\xE2\x80\xAF\xE2\x81\x9F", "x"},
      {"ogham space", "\xE1\x9A\x80x", "x"},
      {"zero width space is not white space", "\xE2\x80\x8Bx", "\xE2\x80\x8Bx"},
      {"invalid byte stops on the left", "\xFF x ", "\xFF x"},
      {"lone nel byte is invalid", "\x85 x \x85", "\x85 x \x85"},
      {"invalid byte stops on the right", " x \xC2", "x \xC2"},
      {"all space", " \t\r\n", ""},
      {"empty", "", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(trimWhitespace(c.input), c.expected) << c.name;
}

TEST(Split, EveryBlankSeparatesAndTabsDoNot) {
  using V = std::vector<std::string_view>;
  EXPECT_EQ(quillmoor::splitBlanks("GET /a HTTP/1.1"), (V{"GET", "/a", "HTTP/1.1"}));
  EXPECT_EQ(quillmoor::splitBlanks("GET  /a"), (V{"GET", "", "/a"}));
  EXPECT_EQ(quillmoor::splitBlanks("GET\t/a"), (V{"GET\t/a"}));
  EXPECT_EQ(quillmoor::splitBlanks(""), (V{""}));
  EXPECT_EQ(quillmoor::splitBlanks(" "), (V{"", ""}));
}

TEST(Pad, CountsCodePointsAndNeverCuts) {
  EXPECT_EQ(quillmoor::padRight("GET", 7), "GET    ");
  EXPECT_EQ(quillmoor::padRight("\xC3\xA9t\xC3\xA9", 5), "\xC3\xA9t\xC3\xA9  ");   // 3 code points
  EXPECT_EQ(quillmoor::padRight("\xFF\xFE", 4), "\xFF\xFE  ");                     // invalid bytes count one each
  EXPECT_EQ(quillmoor::padRight("OPTIONSX", 7), "OPTIONSX");
}

TEST(Escape, ControlsBecomeHexAndEverythingElseStays) {
  EXPECT_EQ(quillmoor::escapeControls("a\x1b[2Jb"), "a\\x1b[2Jb");
  EXPECT_EQ(quillmoor::escapeControls(std::string("\0\n\r\x7f", 4)), "\\x00\\x0a\\x0d\\x7f");
  EXPECT_EQ(quillmoor::escapeControls("tab\tstays"), "tab\tstays");
  EXPECT_EQ(quillmoor::escapeControls("\xC2\x9B" "c1"), "\\x9bc1");        // C1 CSI as a code point
  EXPECT_EQ(quillmoor::escapeControls("\xC3\xA9\xFF"), "\xC3\xA9\xFF");    // é and an invalid byte stay
}

}  // namespace
