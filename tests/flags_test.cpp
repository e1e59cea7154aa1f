/*
 * Feeds literal arguments to the command-line parser and literal addresses to the gateway helpers,
 * and compares the results and the two help texts with exact strings. No process or socket is
 * involved. The parser tests follow one left-to-right scan: options fill the settings until the
 * first positional argument, and a help request or a bad option ends the scan before that. The
 * tests share no state, so they can run in any order.
 */
#include "cli/tunnel/flags.hpp"

#include <gtest/gtest.h>

#include <sstream>

namespace {

using quillmoor::CommandLine;
using quillmoor::parseCommandLine;
using Args = std::vector<std::string>;
using Outcome = CommandLine::Outcome;

TEST(ParseCommandLine, OptionsBecomeSettingsAndTheFirstPositionalIsThePort) {
  struct Case {
    const char* name;
    Args args;
    // What the settings must hold after parsing, not what was typed: an option left out of args
    // appears here with its default, such as "random" for the subdomain and an empty token.
    std::string gateway, subdomain, token, port;
  };
  const std::string gw(quillmoor::defaultGatewayAddress);
  // An option without an equals sign takes the next argument whatever it looks like, so {"-token",
  // "-h", "3000"} gives the token "-h" and no help. A joined value starts after the first equals
  // sign: "-token=a=b" gives "a=b". One double dash ends the options and is dropped, so in {"--",
  // "--", "x"} the second one is already the port.
  const Case cases[] = {
      {"defaults", {"3000"}, gw, "random", "", "3000"},
      {"one dash, value apart", {"-gateway", "g:1", "3000"}, "g:1", "random", "", "3000"},
      {"one dash, value joined", {"-gateway=g:1", "3000"}, "g:1", "random", "", "3000"},
      {"two dashes, value apart", {"--subdomain", "app", "3000"}, gw, "app", "", "3000"},
      {"two dashes, value joined", {"--subdomain=app", "3000"}, gw, "app", "", "3000"},
      {"value after the first equals sign", {"-token=a=b", "1"}, gw, "random", "a=b", "1"},
      {"empty joined value", {"-subdomain=", "1"}, gw, "", "", "1"},
      {"value that looks like help", {"-token", "-h", "3000"}, gw, "random", "-h", "3000"},
      {"value that is a double dash", {"-gateway", "--", "3000"}, "--", "random", "", "3000"},
      {"value with blanks kept", {"-token", " a b ", "3000"}, gw, "random", " a b ", "3000"},
      {"option given twice keeps the last", {"-subdomain", "a", "-subdomain=b", "1"}, gw, "b", "", "1"},
      {"all three", {"-token", "t", "--gateway=h:2", "-subdomain", "s", "9"}, "h:2", "s", "t", "9"},
      {"options after the port are ignored", {"3000", "-subdomain", "x", "-h"}, gw, "random", "", "3000"},
      {"second positional ignored", {"3000", "4000"}, gw, "random", "", "3000"},
      {"double dash dropped, dash port kept", {"--", "-3000"}, gw, "random", "", "-3000"},
      {"lone dash is the port", {"-", "3000"}, gw, "random", "", "-"},
      {"double dash only once", {"--", "--", "x"}, gw, "random", "", "--"},
      {"port not checked", {"ssh"}, gw, "random", "", "ssh"},
      {"port kept exactly as typed", {" 30 "}, gw, "random", "", " 30 "},
  };
  for (const auto& c : cases) {
    const CommandLine line = parseCommandLine(c.args);
    EXPECT_EQ(line.outcome, Outcome::run) << c.name;
    EXPECT_EQ(line.settings.gatewayAddress, c.gateway) << c.name;
    EXPECT_EQ(line.settings.subdomain, c.subdomain) << c.name;
    EXPECT_EQ(line.settings.token, c.token) << c.name;
    EXPECT_EQ(line.settings.localPort, c.port) << c.name;
    // The address is built from the port exactly as typed, blanks included: " 30 " gives
    // "localhost: 30 ".
    EXPECT_EQ(line.settings.localAddress, "localhost:" + c.port) << c.name;
    EXPECT_EQ(line.error, "") << c.name;
  }
}

// A missing port is not a parse error: the outcome is still run, so a caller has to look at
// positional to notice it. A lone "--" counts as no argument because the parser drops it.
TEST(ParseCommandLine, NoPositionalArgumentLeavesThePortEmpty) {
  for (const Args& args : {Args{}, Args{"-subdomain", "a"}, Args{"--"}}) {
    const CommandLine line = parseCommandLine(args);
    EXPECT_EQ(line.outcome, Outcome::run) << ::testing::PrintToString(args);
    EXPECT_TRUE(line.positional.empty()) << ::testing::PrintToString(args);
  }
}

TEST(ParseCommandLine, HelpAndOptionErrorsStopAtTheFirstBadOption) {
  struct Case {
    Args args;
    Outcome outcome;
    std::string error;
  };
  // The first decisive argument wins: {"-h", "-x"} is help, while {"-x", "-h"} is an error.
  // Messages about unknown options and missing values give the name with one dash and without its
  // value, so "--nope=1" is reported as -nope, whereas a syntax error quotes the argument as
  // typed. "-3000" is read as an option here; a port with a leading dash needs "--" before it.
  const Case cases[] = {
      {{"-h"}, Outcome::help, ""},
      {{"-help"}, Outcome::help, ""},
      {{"--h"}, Outcome::help, ""},
      {{"--help"}, Outcome::help, ""},
      {{"-h=x"}, Outcome::help, ""},
      {{"--help="}, Outcome::help, ""},
      {{"-h", "3000"}, Outcome::help, ""},
      {{"-h", "-x"}, Outcome::help, ""},
      {{"-subdomain", "a", "-help", "3000"}, Outcome::help, ""},
      {{"-x", "3000"}, Outcome::error, "flag provided but not defined: -x"},
      {{"-x", "-h"}, Outcome::error, "flag provided but not defined: -x"},
      {{"--nope=1", "3000"}, Outcome::error, "flag provided but not defined: -nope"},
      {{"-3000"}, Outcome::error, "flag provided but not defined: -3000"},
      {{"-Token", "a", "1"}, Outcome::error, "flag provided but not defined: -Token"},
      {{"-H"}, Outcome::error, "flag provided but not defined: -H"},
      {{"-token"}, Outcome::error, "flag needs an argument: -token"},
      {{"-subdomain", "a", "--gateway"}, Outcome::error, "flag needs an argument: -gateway"},
      {{"---x"}, Outcome::error, "bad flag syntax: ---x"},
      {{"---"}, Outcome::error, "bad flag syntax: ---"},
      {{"-=x", "3000"}, Outcome::error, "bad flag syntax: -=x"},
      {{"--=", "-h"}, Outcome::error, "bad flag syntax: --="},
  };
  for (const auto& c : cases) {
    const CommandLine line = parseCommandLine(c.args);
    EXPECT_EQ(line.outcome, c.outcome) << ::testing::PrintToString(c.args);
    EXPECT_EQ(line.error, c.error) << ::testing::PrintToString(c.args);
  }
}

TEST(OptionSummary, NamesTheInvocationAndListsOptionsByName) {
  // The program name is printed as it was given, path included, and not cut down to its last
  // component.
  for (const char* program : {"quillmoor-tunnel", "./build/bin/quillmoor-tunnel"}) {
    EXPECT_EQ(quillmoor::optionSummary(program),
              std::string("Usage of ") + program + ":\n" +
                  "  -gateway string\n"
                  "    \tTunnel gateway TCP address (default \"gateway.quillmoor.dev:8081\")\n"
                  "  -subdomain string\n"
                  "    \tRequested subdomain prefix (use 'random' for a generated URI) (default \"random\")\n"
                  "  -token string\n"
                  "    \tYour Quillmoor developer tunnel authtoken\n");
  }
}

TEST(UsageText, SixLinesWithTheExampleAnnotationsInTheirColumns) {
  const std::string text = quillmoor::usageText();
  // Fatal, because back() on an empty string is undefined.
  ASSERT_FALSE(text.empty());
  EXPECT_EQ(text.back(), '\n');
  std::vector<std::string> lines;
  std::istringstream in(text);
  // getline drops each line feed and yields no empty line after the last one, so a text ending in
  // a line feed gives six entries, not seven.
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  // Fatal too, since the checks below index lines up to 5.
  ASSERT_EQ(lines.size(), 6u) << text;

  EXPECT_EQ(lines[0], "Quillmoor Developer Tunnel Client");
  EXPECT_EQ(lines[1], "Usage: quillmoor-tunnel [options] <local_port>");
  EXPECT_EQ(lines[2], "Example:");
  // Columns counted from 1, as a terminal shows them.
  EXPECT_EQ(lines[3].find("(Random URL)") + 1, 49u);
  EXPECT_EQ(lines[3], "  quillmoor-tunnel 3000" + std::string(25, ' ') + "(Random URL)");
  EXPECT_EQ(lines[4].find("(Custom URL)") + 1, 48u);
  EXPECT_EQ(lines[4], "  quillmoor-tunnel -subdomain test-app 8080" + std::string(4, ' ') + "(Custom URL)");
  EXPECT_EQ(lines[5].find("(Exposed via token)") + 1, 48u);
  // 26 characters of head, 9 of placeholder and 31 of tail make 66, with the note starting at
  // offset 47.
  EXPECT_EQ(lines[5].size(), 66u);
  const std::string head = "  quillmoor-tunnel -token ";
  ASSERT_EQ(lines[5].compare(0, head.size(), head), 0) << lines[5];
  const std::string tail = " 3000       (Exposed via token)";
  // The placeholder token is checked by its length and the absence of blanks, not by its text, so
  // another one of nine characters passes as well.
  EXPECT_EQ(lines[5].substr(head.size() + 9), tail);
  EXPECT_EQ(lines[5].substr(head.size(), 9).find(' '), std::string::npos) << "placeholder token";
}

TEST(LocalGatewayMode, ExactLoopbackTextsAnywhereInTheAddress) {
  struct Case {
    const char* gateway;
    bool local;
  };
  const Case cases[] = {
      {"127.0.0.1:9000", true},
      {"localhost:8081", true},
      {"mylocalhost.example:8081", true},
      {"10.127.0.0.10:1", true},
      {"[::1]:8081", false},
      {"LOCALHOST:8081", false},
      {"127.0.0.2:8081", false},
      {"gateway.quillmoor.dev:8081", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(quillmoor::isLocalGatewayMode(c.gateway), c.local) << c.gateway;
    EXPECT_EQ(quillmoor::authorizationHost(c.gateway), c.local ? "localhost:3000" : quillmoor::publicWebDomain)
        << c.gateway;
    EXPECT_EQ(quillmoor::tunnelDomain(c.gateway), c.local ? "localhost:8080" : quillmoor::publicWebDomain)
        << c.gateway;
  }
}

}  // namespace
