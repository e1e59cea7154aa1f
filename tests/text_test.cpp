/*
 * Pins down the text helpers byte by byte: trimming, splitting, padding, escaping for display,
 * ASCII case folding and decimal parsing. The larger tests walk a local table of cases and print
 * the case's name or input on a mismatch, and as they use EXPECT, one failing row does not hide
 * the rows after it. The tests share no state and can run in any order. Non-ASCII text is spelled
 * as UTF-8 bytes in hex, so invalid sequences can stand beside valid ones.
 */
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
  // Trimming goes by whole code points, not bytes: C2 85 is U+0085 and goes, while a lone 85 is
  // malformed and stays. A malformed byte also shields what lies behind it, so in " x \xC2" the
  // blank before C2 survives.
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

// A text with n blanks gives n + 1 fields, empty ones included, so a doubled, leading or trailing
// blank shows up as an empty field instead of vanishing. Empty text is therefore one empty field,
// not none.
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
  // These are 5 bytes but 3 code points, so two blanks are added; a count of bytes would add none.
  EXPECT_EQ(quillmoor::padRight("\xC3\xA9t\xC3\xA9", 5), "\xC3\xA9t\xC3\xA9  ");   // 3 code points
  EXPECT_EQ(quillmoor::padRight("\xFF\xFE", 4), "\xFF\xFE  ");                     // invalid bytes count one each
  EXPECT_EQ(quillmoor::padRight("OPTIONSX", 7), "OPTIONSX");
}

// Each range is pinned at both ends and just outside them.
TEST(Escape, ControlsRawBytesAndDirectionControlsAreShownAsEscapes) {
  struct Case {
    const char* name;
    std::string input;
    std::string shown;
  };
  const Case cases[] = {
      {"escape sequence", "a\x1b[2Jb", "a\\x1b[2Jb"},
      {"C0 controls and DEL", std::string("\0\n\r\x7f", 4), "\\x00\\x0a\\x0d\\x7f"},
      {"tab stays", "tab\tstays", "tab\tstays"},
      {"U+001F below the blank, which stays", "\x1f ", "\\x1f "},
      {"tilde below DEL stays", "~", "~"},
      {"U+0080, first C1 control", "\xC2\x80", "\\x80"},
      {"U+009B, the C1 CSI", "\xC2\x9B" "c1", "\\x9bc1"},
      {"U+009F, last C1 control", "\xC2\x9F", "\\x9f"},
      {"U+00A0 after C1 stays", "\xC2\xA0", "\xC2\xA0"},
      {"raw 0x80", "a\x80z", "a\\x80z"},
      {"raw 0x9B, the 8-bit CSI", "\x9B" "2J", "\\x9b2J"},
      {"raw 0x9F", "\x9F", "\\x9f"},
      {"raw 0xFF beside a valid letter", "\xC3\xA9\xFF", "\xC3\xA9\\xff"},
      {"sequence cut short at the end", "x\xE2\x80", "x\\xe2\\x80"},
      {"overlong encoding of NUL", "\xC0\x80", "\\xc0\\x80"},
      {"surrogate half", "\xED\xA0\x80", "\\xed\\xa0\\x80"},
      {"U+061B before the Arabic letter mark stays", "\xD8\x9B", "\xD8\x9B"},
      {"U+061C, Arabic letter mark", "\xD8\x9C", "\\u061c"},
      {"U+061D after it stays", "\xD8\x9D", "\xD8\x9D"},
      {"U+200D before the direction marks stays", "\xE2\x80\x8D", "\xE2\x80\x8D"},
      {"U+200E, left-to-right mark", "\xE2\x80\x8E", "\\u200e"},
      {"U+200F, right-to-left mark", "\xE2\x80\x8F", "\\u200f"},
      {"U+2010 after the marks stays", "\xE2\x80\x90", "\xE2\x80\x90"},
      {"U+2027 before the separators stays", "\xE2\x80\xA7", "\xE2\x80\xA7"},
      {"U+2028, line separator: one log line posing as two", "a\xE2\x80\xA8" "b", "a\\u2028b"},
      {"U+2029, paragraph separator", "\xE2\x80\xA9", "\\u2029"},
      {"U+202A, first override", "\xE2\x80\xAA", "\\u202a"},
      {"U+202E, right-to-left override", "/a\xE2\x80\xAEgpj.exe", "/a\\u202egpj.exe"},
      {"U+202F after the overrides stays", "\xE2\x80\xAF", "\xE2\x80\xAF"},
      {"U+2065 before the isolates stays", "\xE2\x81\xA5", "\xE2\x81\xA5"},
      {"U+2066, first isolate", "\xE2\x81\xA6", "\\u2066"},
      {"U+2069, last isolate", "\xE2\x81\xA9", "\\u2069"},
      {"U+206A after the isolates stays", "\xE2\x81\xAA", "\xE2\x81\xAA"},
      {"four-byte letter stays", "\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
  };
  for (const auto& c : cases) EXPECT_EQ(quillmoor::escapeControls(c.input), c.shown) << c.name;
}

TEST(IgnoringCase, FoldsAsciiLettersAndNothingElse) {
  struct Case {
    std::string a, b;
    bool equal;
  };
  // '@' is 0x40 and '`' is 0x60, so folding by setting bit 0x20 without a check for letters would
  // make them equal. The NUL rows need explicit lengths, and show that the comparison runs past a
  // NUL: stopping there would make "a\0b" equal "A".
  const Case cases[] = {
      {"Content-Length", "content-LENGTH", true},
      {"", "", true},
      {"Host", "Hosts", false},
      {"@[\\]^", "`{|}~", false},                 // one bit apart from the letters' case bit, not letters
      {"\xC3\x84", "\xC3\xA4", false},            // no Unicode folding: Ä and ä differ
      {std::string("a\0b", 3), std::string("A\0B", 3), true},
      {std::string("a\0b", 3), "A", false},
  };
  for (const auto& c : cases) {
    // Both orders are checked, so a shorter text is tried on either side, as with "Host" and
    // "Hosts".
    EXPECT_EQ(quillmoor::equalsIgnoringCase(c.a, c.b), c.equal) << c.a << " / " << c.b;
    EXPECT_EQ(quillmoor::equalsIgnoringCase(c.b, c.a), c.equal) << c.b << " / " << c.a;
  }
  EXPECT_TRUE(quillmoor::startsWithIgnoringCase("HTTP://host/", "http://"));
  EXPECT_TRUE(quillmoor::startsWithIgnoringCase("http", ""));
  EXPECT_FALSE(quillmoor::startsWithIgnoringCase("http", "http://")) << "a prefix longer than the text";
  EXPECT_FALSE(quillmoor::startsWithIgnoringCase("htTp:/x", "https"));
  // 'Z' is the last letter to fold; '@' and '[' sit just outside the range, and the two bytes of Ä
  // pass through unchanged.
  EXPECT_EQ(quillmoor::lowerAscii("MiXeD-09.Z@[\xC3\x84"), "mixed-09.z@[\xC3\x84");
}

TEST(Decimal, DigitsOnlyWithinTheirCount) {
  struct Case {
    std::string text;
    std::size_t maxDigits;
    std::optional<std::uint64_t> value;
  };
  // The limit counts characters, leading zeros included, so "00080" just fits in 5. Any 19 digits
  // fit in 64 bits, whereas 2^64 has 20 and would wrap to 0 if it were accumulated unchecked.
  const Case cases[] = {
      {"0", 5, 0},
      {"65535", 5, 65535},
      {"00080", 5, 80},                     // leading zeros are the caller's to refuse
      {"123456", 5, std::nullopt},          // one digit too many
      {"", 5, std::nullopt},
      {"+1", 5, std::nullopt},
      {"-1", 5, std::nullopt},
      {" 1", 5, std::nullopt},
      {"1 ", 5, std::nullopt},
      {"1.5", 5, std::nullopt},
      {"1e3", 5, std::nullopt},
      {"/:", 5, std::nullopt},              // the bytes either side of the digits
      {"\xEF\xBC\x91", 5, std::nullopt},    // a full-width one
      {"9999999999999999999", 19, 9999999999999999999u},
      {"18446744073709551616", 25, std::nullopt},  // 2^64: more than 19 digits never parse
  };
  for (const auto& c : cases) EXPECT_EQ(quillmoor::parseDecimal(c.text, c.maxDigits), c.value) << c.text;

  // A true result promises only digits, at least one, and not that the number fits: 100 sevens are
  // far beyond 64 bits.
  EXPECT_TRUE(quillmoor::isDecimal(std::string(100, '7'))) << "no length limit";
  for (const char* notDigits : {"", "12a", "a12", "1 2", "-0"})
    EXPECT_FALSE(quillmoor::isDecimal(notDigits)) << notDigits;
}

}  // namespace
