/*
 * Holds the control protocol to its exact text in both directions. The format functions build one
 * line ending in a line feed, and the parse functions trim a line, match the keyword with its
 * single blank and return the rest, or nothing when the line is of another kind. REGISTER alone
 * carries two values and is split further into subdomain and token. The last test joins both
 * halves, so that a change to one side only shows up.
 */
#include "common/protocol.hpp"

#include <gtest/gtest.h>

namespace {

using namespace quillmoor::protocol;
using Parser = std::optional<std::string_view> (*)(std::string_view);

TEST(ProtocolFormat, EveryLineAsSent) {
  struct Case {
    std::string formatted;
    const char* expected;
  };
  // An empty token leaves out the whole token part, while an empty subdomain still keeps the blank
  // behind the keyword. Values are not checked or quoted: blanks in a token go out as they are.
  const Case cases[] = {
      {formatRegister("random", ""), "REGISTER random\n"},
      {formatRegister("app", "s3cret"), "REGISTER app token=s3cret\n"},
      {formatRegister("", ""), "REGISTER \n"},                         // the empty name keeps its blank
      {formatRegister("app", "with blanks"), "REGISTER app token=with blanks\n"},
      {formatPendingAuth("ab12"), "PENDING_AUTH ab12\n"},
      {formatSuccess("quiet-otter-4821"), "SUCCESS quiet-otter-4821\n"},
      {formatError("authtoken not accepted"), "ERROR authtoken not accepted\n"},
      {formatOpen("0123abcd"), "OPEN 0123abcd\n"},
      {formatData(" id"), "DATA  id\n"},                               // an id is echoed as it came
  };
  for (const auto& c : cases) EXPECT_EQ(c.formatted, c.expected);
}

// The client's replies and notices: trimmed, the keyword and its one blank matched exactly,
// the rest taken unchanged.
TEST(ProtocolParse, KeywordLinesTakeTheRestOfTheTrimmedLine) {
  struct Case {
    const char* name;
    Parser parse;
    const char* line;
    std::optional<std::string_view> value;
  };
  // Trimming comes before matching. " \tSUCCESS app \n" becomes "SUCCESS app" and gives "app", but
  // "SUCCESS   \n" shrinks to the bare keyword and gives nothing. Only one blank belongs to the
  // keyword, so "OPEN  42" gives " 42". Bare DATA is the exception: it gives an empty id, which
  // still tells a data connection from a line of another kind.
  const Case cases[] = {
      {"success", parseSuccess, "SUCCESS app\n", "app"},
      {"success with CR LF", parseSuccess, "SUCCESS app\r\n", "app"},
      {"success with blanks around", parseSuccess, " \tSUCCESS app \n", "app"},
      {"success with Unicode space after", parseSuccess, "SUCCESS app\xc2\xa0\n", "app"},
      {"success holding blanks", parseSuccess, "SUCCESS a  b\n", "a  b"},
      {"bare success is a refusal", parseSuccess, "SUCCESS\n", std::nullopt},
      {"success with only blanks behind", parseSuccess, "SUCCESS   \n", std::nullopt},
      {"lower case is not recognised", parseSuccess, "success app\n", std::nullopt},
      {"tab is not the blank", parseSuccess, "SUCCESS\tapp\n", std::nullopt},
      {"keyword glued to value", parseSuccess, "SUCCESSapp\n", std::nullopt},
      {"pending auth", parsePendingAuth, "PENDING_AUTH 5e551\n", "5e551"},
      {"bare pending auth", parsePendingAuth, "PENDING_AUTH\n", std::nullopt},
      {"open", parseOpen, "OPEN 42\n", "42"},
      {"open with two blanks keeps the second", parseOpen, "OPEN  42\n", " 42"},
      {"bare open is skipped", parseOpen, "OPEN\n", std::nullopt},
      {"open in another case is skipped", parseOpen, "Open 42\n", std::nullopt},
      {"error", parseError, "ERROR authorization timed out\n", "authorization timed out"},
      {"data", parseData, "DATA 0123\r\n", "0123"},
      {"bare data is a data connection for no stream", parseData, "DATA\n", ""},
      {"data glued to its id", parseData, "DATA0123\n", std::nullopt},
      {"other keyword", parseData, "OPEN 0123\n", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(c.parse(c.line), c.value) << c.name;
}

TEST(ProtocolParse, RegisterSplitsSubdomainAndToken) {
  struct Case {
    const char* line;
    std::optional<std::string> subdomain;  // nothing when the line is no REGISTER line
    std::optional<std::string> token;
  };
  // The split is at the first " token=", with its blank. "REGISTER  token=x" leaves " token=x"
  // behind the keyword, so the subdomain is empty and the token "x"; with a single blank there is
  // nothing to split, and "token=x" is the subdomain. "token=" with nothing behind it gives an
  // empty token, which differs from no token.
  const Case cases[] = {
      {"REGISTER random\n", "random", std::nullopt},
      {"REGISTER app token=s3cret\r\n", "app", "s3cret"},
      {"REGISTER app token=with blanks", "app", "with blanks"},
      {"REGISTER app token=", "app", ""},
      {"REGISTER", "", std::nullopt},
      {"REGISTER \n", "", std::nullopt},
      {"REGISTER  token=x", "", "x"},
      {"REGISTER token=x", "token=x", std::nullopt},
      {"REGISTER a b", "a b", std::nullopt},
      {"REGISTER app token=a token=b", "app", "a token=b"},
      {"register app", std::nullopt, std::nullopt},
      {"REGISTERapp", std::nullopt, std::nullopt},
      {"DATA 1", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    const auto request = parseRegister(c.line);
    // Stops the test on a mismatch, so the dereference of c.subdomain below has a value to read.
    ASSERT_EQ(request.has_value(), c.subdomain.has_value()) << c.line;
    if (!request) continue;
    EXPECT_EQ(request->subdomain, *c.subdomain) << c.line;
    EXPECT_EQ(request->token, c.token) << c.line;
  }
}

TEST(ProtocolParse, WhatOneSideFormatsTheOtherReadsBack) {
  // "x token=y" passes through the lines with one value, but a REGISTER line would split it, so
  // that line has its own check below. None of the values ends in a blank, which trimming would
  // take away.
  for (const char* value : {"app", "a b", "x token=y", "5e5"}) {
    // The parser returns a view and the formatted string is a temporary, so both are used within
    // one statement; a view kept for later could dangle.
    EXPECT_EQ(parseSuccess(formatSuccess(value)), value);
    EXPECT_EQ(parsePendingAuth(formatPendingAuth(value)), value);
    EXPECT_EQ(parseOpen(formatOpen(value)), value);
    EXPECT_EQ(parseData(formatData(value)), value);
    EXPECT_EQ(parseError(formatError(value)), value);
  }
  const auto request = parseRegister(formatRegister("app", "tok en"));
  ASSERT_TRUE(request);
  EXPECT_EQ(request->subdomain, "app");
  EXPECT_EQ(request->token, "tok en");
}

}  // namespace
