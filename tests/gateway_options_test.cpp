/*
 * Turns argument lists into gateway settings and checks the result, without starting a process or
 * opening a socket. Each test hands parseOptions the arguments without a program name and looks at
 * the outcome first: after run the options count, after error the message does. Ports are tried at
 * both edges, with 0 and 65535 taken and -1 and 65536 refused. The defaults appear twice, as
 * parsed values and as help text, so a changed default has to be changed in both.
 */
#include "gateway/options.hpp"

#include <gtest/gtest.h>

namespace {

using namespace quillmoor::gateway;
using Outcome = ParsedOptions::Outcome;

TEST(ParseOptions, DefaultsServeTheClientsLocalGatewayMode) {
  const ParsedOptions parsed = parseOptions({});
  ASSERT_EQ(parsed.outcome, Outcome::run);
  EXPECT_EQ(parsed.options.listenAddress, "127.0.0.1");
  EXPECT_EQ(parsed.options.controlPort, 8081);
  EXPECT_EQ(parsed.options.httpPort, 8080);
  EXPECT_EQ(parsed.options.authPort, 3000);
  EXPECT_EQ(parsed.options.domain, "localhost");
  EXPECT_EQ(parsed.options.tokensFile, "");
  EXPECT_FALSE(parsed.options.requireAuth);
}

TEST(ParseOptions, TakesValuesInBothForms) {
  const ParsedOptions parsed =
      parseOptions({"--listen", "::1", "--control-port=0", "--http-port", "65535", "--auth-port=3001",
                    "--domain", "Tunnel.Example.", "--tokens-file=/etc/tokens", "--require-auth"});
  ASSERT_EQ(parsed.outcome, Outcome::run) << parsed.error;
  EXPECT_EQ(parsed.options.listenAddress, "::1");
  EXPECT_EQ(parsed.options.controlPort, 0);
  EXPECT_EQ(parsed.options.httpPort, 65535);
  EXPECT_EQ(parsed.options.authPort, 3001);
  // The domain is normalised, not just copied: "Tunnel.Example." loses its capitals and its
  // trailing dot.
  EXPECT_EQ(parsed.options.domain, "tunnel.example");
  EXPECT_EQ(parsed.options.tokensFile, "/etc/tokens");
  EXPECT_TRUE(parsed.options.requireAuth);
}

TEST(ParseOptions, HelpWins) {
  EXPECT_EQ(parseOptions({"--help"}).outcome, Outcome::help);
  // A valid option in front does not hide the request for help, and -h counts like --help.
  EXPECT_EQ(parseOptions({"--http-port", "1", "-h"}).outcome, Outcome::help);
}

TEST(ParseOptions, RefusesBadOptionsWithAClearMessage) {
  struct Case {
    std::vector<std::string> args;
    const char* message;
  };
  // An unknown option is named without its value, so "--bogus=1" reads as '--bogus'. A single dash
  // makes no option here, apart from -h. An absent value and an empty one differ: "--http-port" at
  // the end needs a value, while "--tokens-file=" has one that is no path.
  const Case cases[] = {
      {{"--bogus"}, "unknown option '--bogus'"},
      {{"--bogus=1"}, "unknown option '--bogus'"},
      {{"-x"}, "unexpected argument '-x'"},
      {{"8080"}, "unexpected argument '8080'"},
      {{"--http-port"}, "option '--http-port' needs a value"},
      {{"--http-port", "65536"}, "--http-port needs a port from 0 to 65535, not '65536'"},
      {{"--control-port=-1"}, "--control-port needs a port from 0 to 65535, not '-1'"},
      {{"--auth-port", "80a"}, "--auth-port needs a port from 0 to 65535, not '80a'"},
      {{"--listen", "localhost"}, "--listen needs an IP address, not 'localhost'"},
      {{"--domain", "bad_domain"}, "--domain needs a domain name, not 'bad_domain'"},
      {{"--domain", "a..b"}, "--domain needs a domain name, not 'a..b'"},
      {{"--tokens-file="}, "--tokens-file needs a path"},
      {{"--require-auth=yes"}, "option '--require-auth' takes no value"},
  };
  for (const auto& c : cases) {
    const ParsedOptions parsed = parseOptions(c.args);
    EXPECT_EQ(parsed.outcome, Outcome::error) << c.message;
    // The whole message is compared, so any change of wording has to be made here too.
    EXPECT_EQ(parsed.error, c.message);
  }
}

TEST(HelpText, NamesEveryOptionAndDefault) {
  const std::string text = helpText("quillmoor-gateway");
  EXPECT_TRUE(text.starts_with("Usage: quillmoor-gateway [options]\n"));
  for (const char* part : {"--listen ADDR", "(default 127.0.0.1)", "--control-port N", "(default 8081)",
                           "--http-port N", "(default 8080)", "--auth-port N", "(default 3000)", "--domain NAME",
                           "(default localhost)", "--tokens-file PATH", "--require-auth", "--help"})
    EXPECT_NE(text.find(part), std::string::npos) << part;
}

}  // namespace
