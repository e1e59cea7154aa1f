/*
 * Checks how command-line arguments become gateway options, and the texts that people read about
 * them. A parse takes the arguments without the program name and returns an outcome (run, help or
 * error), the options and an error message. The paths given here are made up and still have to be
 * accepted, so parsing does not depend on the files being there. Refusals are compared as whole
 * strings, so rewording a message means changing its row here. The help text is held to its golden
 * copy in the same way.
 */
#include "gateway/app/options.hpp"

#include <gtest/gtest.h>

#include "tests/support/support.hpp"

namespace {

using namespace quillmoor::gateway;
using Outcome = ParsedOptions::Outcome;

// An empty argument list has to be enough to run. Changing a default means changing it here and,
// where the help shows it, in the help text and its golden copy.
TEST(ParseOptions, DefaultsServeTheClientsLocalGatewayMode) {
  const ParsedOptions parsed = parseOptions({});
  ASSERT_EQ(parsed.outcome, Outcome::run);
  EXPECT_EQ(parsed.options.listenAddress, "127.0.0.1");
  EXPECT_EQ(parsed.options.controlPort, 8081);
  EXPECT_EQ(parsed.options.httpPort, 8080);
  EXPECT_EQ(parsed.options.authPort, 3000);
  EXPECT_EQ(parsed.options.domain, "localhost");
  // Empty stands for "not given". An explicit empty path is refused (see "--tokens-file=" in the
  // table of refusals), so the two cases cannot be confused later.
  EXPECT_EQ(parsed.options.tokensFile, "");
  EXPECT_EQ(parsed.options.portsFile, "");
  EXPECT_FALSE(parsed.options.requireAuth);
  EXPECT_EQ(parsed.options.maxTunnels, 1000u);
  EXPECT_EQ(parsed.options.maxWaitingStreams, 256u);
  EXPECT_EQ(parsed.options.maxHeadBytes, 16384u);
  EXPECT_EQ(parsed.options.headTimeout, std::chrono::seconds(30));
  EXPECT_EQ(parsed.options.pairingTimeout, std::chrono::seconds(10));
  EXPECT_EQ(parsed.options.maxUnidentified, 1024u);
  EXPECT_EQ(parsed.options.greetingTimeout, std::chrono::seconds(5));
  EXPECT_EQ(parsed.options.maxUnidentifiedPerAddress, 64u);
  EXPECT_EQ(parsed.options.maxTunnelsPerAddress, 10u);
  EXPECT_EQ(parsed.options.authTimeout, std::chrono::seconds(300));
  EXPECT_EQ(parsed.options.tlsCertFile, "");
  EXPECT_EQ(parsed.options.tlsKeyFile, "");
  EXPECT_EQ(parsed.options.httpsPort, 8443);
  EXPECT_FALSE(parsed.options.httpRedirect);
  EXPECT_FALSE(parsed.options.proxyProtocol);
  EXPECT_EQ(parsed.options.maxConnectionsPerAddress, 256u);
  EXPECT_EQ(parsed.options.maxUnfinishedHeads, 1024u);
  EXPECT_EQ(parsed.options.idleTimeout, std::chrono::hours(1));
  EXPECT_EQ(parsed.options.halfClosedTimeout, std::chrono::seconds(5));
}

TEST(ParseOptions, TakesTlsAndLoadBalancerOptions) {
  // Values are given both as a separate argument and after an equals sign, mixed within one list,
  // because either form has to work next to the other.
  const ParsedOptions parsed = parseOptions({"--tls-cert", "/etc/quillmoor/cert.pem", "--tls-key=/etc/quillmoor/key.pem",
                                             "--https-port", "443", "--http-redirect", "--proxy-protocol",
                                             "--public-http-port", "80", "--public-https-port=443"});
  ASSERT_EQ(parsed.outcome, Outcome::run) << parsed.error;
  // The public ports are options of their own: giving them must leave the ports listened on alone,
  // and the other way round.
  EXPECT_EQ(parsed.options.publicHttpPort, 80);
  EXPECT_EQ(parsed.options.publicHttpsPort, 443);
  EXPECT_EQ(parsed.options.tlsCertFile, "/etc/quillmoor/cert.pem");
  EXPECT_EQ(parsed.options.tlsKeyFile, "/etc/quillmoor/key.pem");
  EXPECT_EQ(parsed.options.httpsPort, 443);
  EXPECT_TRUE(parsed.options.httpRedirect);
  EXPECT_TRUE(parsed.options.proxyProtocol);

  // The PROXY protocol needs no certificate; the order of the pair does not matter.
  const ParsedOptions proxyOnly = parseOptions({"--proxy-protocol", "--https-port=0"});
  ASSERT_EQ(proxyOnly.outcome, Outcome::run) << proxyOnly.error;
  EXPECT_TRUE(proxyOnly.options.proxyProtocol);
  EXPECT_EQ(proxyOnly.options.httpsPort, 0);
  EXPECT_EQ(proxyOnly.options.publicHttpsPort, 0) << "0: the port as bound";
  // The public port has the same upper bound as the ports listened on: 70000 is above 65535.
  EXPECT_EQ(parseOptions({"--public-https-port", "70000"}).outcome, Outcome::error);
  // The key comes first, then the redirect that needs the pair, and the certificate last. Rules
  // that join several options can therefore be judged only once the whole list has been read;
  // checking each option as it arrives would refuse this list.
  EXPECT_EQ(parseOptions({"--tls-key", "k", "--http-redirect", "--tls-cert", "c"}).outcome, Outcome::run);
}

// The node's name ends every stream id it gives out and its address is dialed by the other
// nodes, so both are checked here rather than failing later on another machine.
TEST(ParseOptions, TakesANodeNameAndTheAddressOtherNodesReachItAt) {
  const ParsedOptions parsed = parseOptions({"--node-id", "node-a", "--node-address=[2001:db8::2]:8080"});
  ASSERT_EQ(parsed.outcome, Outcome::run) << parsed.error;
  EXPECT_EQ(parsed.options.nodeId, "node-a");
  EXPECT_EQ(parsed.options.nodeAddress, "[2001:db8::2]:8080");
  // A host name is fine here, as it is for the other nodes to resolve when they dial; --listen, in
  // contrast, takes an IP address and refuses "localhost".
  EXPECT_EQ(parseOptions({"--node-address", "gw-2.internal:80"}).options.nodeAddress, "gw-2.internal:80");
  EXPECT_EQ(parseOptions({}).options.nodeId, "") << "generated at start";

  const std::string name = "--node-id needs lower-case letters, digits and hyphens (at most 63), not '";
  const std::string address = "--node-address needs HOST:PORT with a port from 1 to 65535, not '";
  // The prefixes above end in an open quote, so each row adds the refused value and the closing
  // quote. 64 letters are one past the limit of 63. Port 0 is refused although the listening ports
  // accept it, since nobody can dial it. "2001:db8::2:8080" is refused because, without brackets,
  // the last group could belong to the address or be the port. "--node-id=" does carry a value, an
  // empty one, so it gets the message about the name and not the one about a missing value.
  const std::pair<std::vector<std::string>, std::string> refused[] = {
      {{"--node-id", "Node-A"}, name + "Node-A'"},
      {{"--node-id", "node.a"}, name + "node.a'"},
      {{"--node-id", "-a"}, name + "-a'"},
      {{"--node-id", std::string(64, 'a')}, name + std::string(64, 'a') + "'"},
      {{"--node-id="}, name + "'"},
      {{"--node-address", "10.0.0.2"}, address + "10.0.0.2'"},
      {{"--node-address", "10.0.0.2:0"}, address + "10.0.0.2:0'"},
      {{"--node-address", "10.0.0.2:65536"}, address + "10.0.0.2:65536'"},
      {{"--node-address", ":8080"}, address + ":8080'"},
      {{"--node-address", "2001:db8::2:8080"}, address + "2001:db8::2:8080'"},
      {{"--node-address", "10.0.0.2:http"}, address + "10.0.0.2:http'"},
  };
  for (const auto& [args, message] : refused) EXPECT_EQ(parseOptions(args).error, message);
}

// Who may send a PROXY header is checked at start, so a typo cannot leave the list open or empty.
TEST(ParseOptions, TakesTheBalancersThatMaySendAProxyHeader) {
  // By default only loopback addresses, IPv4 and IPv6, are on the list.
  EXPECT_EQ(parseOptions({}).options.proxyProtocolFrom, "127.0.0.0/8,::1");
  // The list is kept as typed, including the space after the comma, so whatever reads it later has
  // to allow for that space.
  EXPECT_EQ(parseOptions({"--proxy-protocol-from", "10.0.0.0/8, 2001:db8::/32"}).options.proxyProtocolFrom,
            "10.0.0.0/8, 2001:db8::/32");
  const std::string needs = "--proxy-protocol-from needs IP addresses and CIDR blocks, comma-separated, not '";
  // An empty list, a host name, prefixes longer than the address (33 of 32 bits, 129 of 128) and
  // the empty entry after a trailing comma are refused. One bad entry refuses the whole list, and
  // the message quotes it in full.
  for (const std::string bad : {"", "lb.internal", "10.0.0.0/33", "10.0.0.1,", "::1/129"})
    EXPECT_EQ(parseOptions({"--proxy-protocol-from", bad}).error, needs + bad + "'");
}

TEST(ParseOptions, TakesLimitsAtTheirEdges) {
  // The smallest accepted value for each limit. The values just below are in the table of
  // refusals: 63 for the head bytes, 0 for the counts that start at 1, and 0 and 0.0001 for the
  // pairing timeout.
  const ParsedOptions low = parseOptions({"--max-tunnels", "1", "--max-waiting-streams=1", "--max-head-bytes", "64",
                                          "--head-timeout", "0.001", "--pairing-timeout=0.25",
                                          "--max-unidentified", "1", "--greeting-timeout", "1.5",
                                          "--max-unidentified-per-address", "1", "--max-tunnels-per-address=1",
                                          "--auth-timeout", "0.5",
                                          "--max-connections-per-address", "1", "--max-unfinished-heads=1",
                                          "--idle-timeout", "0", "--half-closed-timeout", "0"});
  ASSERT_EQ(low.outcome, Outcome::run) << low.error;
  EXPECT_EQ(low.options.maxTunnels, 1u);
  EXPECT_EQ(low.options.maxWaitingStreams, 1u);
  EXPECT_EQ(low.options.maxHeadBytes, 64u);
  // Timeouts are given in seconds and kept to the millisecond: 0.001 becomes 1 ms, 0.25 becomes
  // 250 ms and 1.5 becomes 1500 ms. That is why 0.001 is the least a timeout can be without being
  // zero.
  EXPECT_EQ(low.options.headTimeout, std::chrono::milliseconds(1));
  EXPECT_EQ(low.options.pairingTimeout, std::chrono::milliseconds(250));
  EXPECT_EQ(low.options.maxUnidentified, 1u);
  EXPECT_EQ(low.options.greetingTimeout, std::chrono::milliseconds(1500));
  EXPECT_EQ(low.options.maxUnidentifiedPerAddress, 1u);
  EXPECT_EQ(low.options.maxTunnelsPerAddress, 1u);
  EXPECT_EQ(low.options.authTimeout, std::chrono::milliseconds(500));
  EXPECT_EQ(low.options.maxConnectionsPerAddress, 1u);
  EXPECT_EQ(low.options.maxUnfinishedHeads, 1u);
  EXPECT_EQ(low.options.idleTimeout, std::chrono::milliseconds(0)) << "0 is no idle limit";
  // The idle and half-closed timeouts accept 0, and the help gives it as "0 for none". The pairing
  // and auth timeouts refuse 0.
  EXPECT_EQ(low.options.halfClosedTimeout, std::chrono::milliseconds(0));

  // The largest accepted values: 1048576 bytes is 1024 x 1024, and 86400 seconds is the 24 hours
  // checked below. The idle timeout returns here with a fraction, to show that accepting 0 does
  // not limit it to whole seconds.
  const ParsedOptions high = parseOptions({"--max-tunnels", "100000", "--max-head-bytes", "1048576",
                                           "--pairing-timeout", "86400", "--idle-timeout", "0.5"});
  ASSERT_EQ(high.outcome, Outcome::run) << high.error;
  EXPECT_EQ(high.options.maxTunnels, 100000u);
  EXPECT_EQ(high.options.maxHeadBytes, 1048576u);
  EXPECT_EQ(high.options.pairingTimeout, std::chrono::hours(24));
  EXPECT_EQ(high.options.idleTimeout, std::chrono::milliseconds(500));
}

TEST(ParseOptions, TakesValuesInBothForms) {
  const ParsedOptions parsed =
      parseOptions({"--listen", "::1", "--control-port=0", "--http-port", "65535", "--auth-port=3001",
                    "--domain", "Tunnel.Example.", "--tokens-file=/etc/tokens", "--require-auth",
                    "--ports-file", "/run/gateway.ports"});
  ASSERT_EQ(parsed.outcome, Outcome::run) << parsed.error;
  // An address without a port needs no brackets, unlike the HOST:PORT values.
  EXPECT_EQ(parsed.options.listenAddress, "::1");
  // Port 0 is valid for a listener: the system then picks a free port. Together with 65535 on the
  // next line it covers both ends of the range.
  EXPECT_EQ(parsed.options.controlPort, 0);
  EXPECT_EQ(parsed.options.httpPort, 65535);
  EXPECT_EQ(parsed.options.authPort, 3001);
  // Given as "Tunnel.Example.": the domain is stored in lower case and without its final dot, so
  // later code can compare it in one form.
  EXPECT_EQ(parsed.options.domain, "tunnel.example");
  EXPECT_EQ(parsed.options.tokensFile, "/etc/tokens");
  // Accepted because the same list names a tokens file; on its own, --require-auth is refused.
  EXPECT_TRUE(parsed.options.requireAuth);
  EXPECT_EQ(parsed.options.portsFile, "/run/gateway.ports");
}

TEST(ParseOptions, TakesTheInspectorsAddressTokenAndLimits) {
  const GatewayOptions defaults = parseOptions({}).options;
  // The default is left empty instead of being filled in with an address, so that an address the
  // user asked for can be told from one that was merely assumed.
  EXPECT_EQ(defaults.inspect, "") << "the default, which may be left out when its port is taken";
  EXPECT_EQ(defaults.inspectKeep, 1000u);
  // 64 shifted left by 20 bits is 67108864 bytes, or 64 MiB.
  EXPECT_EQ(defaults.inspectMaxBytes, 64u << 20);
  const struct {
    std::vector<std::string> args;
    std::string inspect;
  } accepted[] = {
      {{"--inspect", "off"}, "off"},
      {{"--inspect", "127.0.0.1:0"}, "127.0.0.1:0"},
      {{"--inspect=[::1]:4040"}, "[::1]:4040"},
      {{"--inspect", "127.0.0.2:4040"}, "127.0.0.2:4040"},  // all of 127/8 is loopback
      {{"--inspect", "0.0.0.0:4040", "--inspect-token", "t0ken"}, "0.0.0.0:4040"},
  };
  for (const auto& c : accepted) {
    const ParsedOptions parsed = parseOptions(c.args);
    ASSERT_EQ(parsed.outcome, Outcome::run) << c.inspect << ": " << parsed.error;
    EXPECT_EQ(parsed.options.inspect, c.inspect);
  }
  // Keeping 0 requests is a valid choice, while the byte limit has a floor of 65536 (64 KiB);
  // 65535 is refused.
  const ParsedOptions kept = parseOptions({"--inspect-keep", "0", "--inspect-max-bytes", "65536"});
  ASSERT_EQ(kept.outcome, Outcome::run) << kept.error;
  EXPECT_EQ(kept.options.inspectKeep, 0u);
  EXPECT_EQ(kept.options.inspectMaxBytes, 65536u);
  // The brackets belong to the written form only: the parsed address comes back as "::1", without
  // them.
  EXPECT_EQ(parseHostPort("[::1]:4040")->address, "::1");
  EXPECT_EQ(parseHostPort("127.0.0.1:4040")->port, 4040);
}

// Asking for help ends in the help outcome even after other options have been read, and the short
// form does the same as the long one.
TEST(ParseOptions, HelpWins) {
  EXPECT_EQ(parseOptions({"--help"}).outcome, Outcome::help);
  EXPECT_EQ(parseOptions({"--http-port", "1", "-h"}).outcome, Outcome::help);
}

TEST(ParseOptions, RefusesBadOptionsWithAClearMessage) {
  struct Case {
    std::vector<std::string> args;
    const char* message;
  };
  // The rows cover unknown options, missing or unwanted values, values out of range and options
  // that need each other. An unknown option is named without its value: "--bogus=1" is reported as
  // '--bogus'. A lone key is reported before the redirect that also lacks the pair, so the user is
  // told first what is missing from the pair. Numbers are plain digits: '1e3', '80a' and '-3' are
  // refused, and seconds need digits on both sides of a point, so '5.' and '.5' are refused as
  // well. The idle timeout takes '0' but not '0.0'.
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
      {{"--ports-file", ""}, "--ports-file needs a path"},
      {{"--ports-file"}, "option '--ports-file' needs a value"},
      {{"--require-auth=yes"}, "option '--require-auth' takes no value"},
      {{"--require-auth"}, "--require-auth needs --tokens-file: only a holder of one of its authtokens may authorize"},
      {{"--max-tunnels-per-address", "0"}, "--max-tunnels-per-address needs a whole number from 1 to 100000, not '0'"},
      {{"--max-unidentified-per-address", "x"},
       "--max-unidentified-per-address needs a whole number from 1 to 100000, not 'x'"},
      {{"--auth-timeout", "0"}, "--auth-timeout needs seconds from 0.001 to 86400, not '0'"},
      {{"--max-tunnels", "0"}, "--max-tunnels needs a whole number from 1 to 100000, not '0'"},
      {{"--max-tunnels", "100001"}, "--max-tunnels needs a whole number from 1 to 100000, not '100001'"},
      {{"--max-waiting-streams", "-3"}, "--max-waiting-streams needs a whole number from 1 to 100000, not '-3'"},
      {{"--max-head-bytes", "63"}, "--max-head-bytes needs a whole number from 64 to 1048576, not '63'"},
      {{"--max-head-bytes=99999999999"}, "--max-head-bytes needs a whole number from 64 to 1048576, not '99999999999'"},
      {{"--max-unidentified", "1e3"}, "--max-unidentified needs a whole number from 1 to 100000, not '1e3'"},
      {{"--pairing-timeout", "0"}, "--pairing-timeout needs seconds from 0.001 to 86400, not '0'"},
      {{"--pairing-timeout", "0.0001"}, "--pairing-timeout needs seconds from 0.001 to 86400, not '0.0001'"},
      {{"--head-timeout", "86400.001"}, "--head-timeout needs seconds from 0.001 to 86400, not '86400.001'"},
      {{"--head-timeout", "5."}, "--head-timeout needs seconds from 0.001 to 86400, not '5.'"},
      {{"--greeting-timeout", ".5"}, "--greeting-timeout needs seconds from 0.001 to 86400, not '.5'"},
      {{"--greeting-timeout", "10s"}, "--greeting-timeout needs seconds from 0.001 to 86400, not '10s'"},
      {{"--pairing-timeout"}, "option '--pairing-timeout' needs a value"},
      {{"--tls-cert", "cert.pem"}, "--tls-cert needs --tls-key too"},
      {{"--tls-key", "key.pem"}, "--tls-key needs --tls-cert too"},
      {{"--tls-key", "key.pem", "--http-redirect"}, "--tls-key needs --tls-cert too"},
      {{"--http-redirect"}, "--http-redirect needs --tls-cert and --tls-key"},
      {{"--http-redirect", "--proxy-protocol"}, "--http-redirect needs --tls-cert and --tls-key"},
      {{"--tls-cert="}, "--tls-cert needs a path"},
      {{"--tls-key", "", "--tls-cert", "c"}, "--tls-key needs a path"},
      {{"--tls-cert"}, "option '--tls-cert' needs a value"},
      {{"--https-port", "65536"}, "--https-port needs a port from 0 to 65535, not '65536'"},
      {{"--http-redirect=yes"}, "option '--http-redirect' takes no value"},
      {{"--proxy-protocol=v2"}, "option '--proxy-protocol' takes no value"},
      {{"--idle-timeout", "-1"}, "--idle-timeout needs seconds from 0 (none) to 86400, not '-1'"},
      {{"--idle-timeout", "0.0"}, "--idle-timeout needs seconds from 0 (none) to 86400, not '0.0'"},
      {{"--max-connections-per-address", "0"},
       "--max-connections-per-address needs a whole number from 1 to 100000, not '0'"},
      {{"--max-unfinished-heads", "x"}, "--max-unfinished-heads needs a whole number from 1 to 100000, not 'x'"},
      {{"--inspect", "4040"}, "--inspect needs IP:PORT (e.g. 127.0.0.1:4040, [::1]:4040) or off, not '4040'"},
      {{"--inspect", "localhost:4040"},
       "--inspect needs IP:PORT (e.g. 127.0.0.1:4040, [::1]:4040) or off, not 'localhost:4040'"},
      {{"--inspect", "::1:4040"}, "--inspect needs IP:PORT (e.g. 127.0.0.1:4040, [::1]:4040) or off, not '::1:4040'"},
      {{"--inspect", "127.0.0.1:65536"},
       "--inspect needs IP:PORT (e.g. 127.0.0.1:4040, [::1]:4040) or off, not '127.0.0.1:65536'"},
      {{"--inspect", "0.0.0.0:4040"},
       "--inspect on 0.0.0.0:4040, not a loopback address, needs --inspect-token: the inspector shows every request"},
      {{"--inspect", "[2001:db8::1]:4040"},
       "--inspect on [2001:db8::1]:4040, not a loopback address, needs --inspect-token: the inspector shows every "
       "request"},
      {{"--inspect-token="}, "--inspect-token needs a path"},
      {{"--inspect-keep", "100001"}, "--inspect-keep needs a whole number from 0 to 100000, not '100001'"},
      {{"--inspect-max-bytes", "65535"},
       "--inspect-max-bytes needs a whole number from 65536 to 999999999, not '65535'"},
  };
  for (const auto& c : cases) {
    const ParsedOptions parsed = parseOptions(c.args);
    // The outcome is checked apart from the text, since a caller decides by it whether to start.
    // The expected message is printed to show which row failed.
    EXPECT_EQ(parsed.outcome, Outcome::error) << c.message;
    EXPECT_EQ(parsed.error, c.message);
  }
}

// Each kind of value counts its digits with leading zeros, as it always has; a domain is
// quoted in a refusal as it would have been kept, lower-case and without its final dot.
TEST(ParseOptions, ReadsEachKindOfValueUpToItsEdges) {
  // The labels and dots add up to 63 + 1 + 63 + 1 + 63 + 1 + 61 = 253 characters, the longest
  // domain accepted. The parse below adds a final dot, making 254, and must still pass, so the dot
  // has to be removed before the length is measured.
  const std::string longestDomain =
      std::string(63, 'a') + "." + std::string(63, 'b') + "." + std::string(63, 'c') + "." + std::string(61, 'd');
  // These sit at the limits on digits: five for a port, nine for a whole number, five before the
  // point for seconds. Each has one digit more in the table below and is refused there, although
  // the number itself would be in range.
  const ParsedOptions parsed = parseOptions({"--http-port", "00080", "--max-tunnels", "000000001", "--pairing-timeout",
                                             "00000.5", "--head-timeout", "1.05", "--domain", longestDomain + "."});
  ASSERT_EQ(parsed.outcome, Outcome::run) << parsed.error;
  EXPECT_EQ(parsed.options.httpPort, 80);
  EXPECT_EQ(parsed.options.maxTunnels, 1u);
  EXPECT_EQ(parsed.options.pairingTimeout, std::chrono::milliseconds(500));
  // The digits after the point count by their place: 1.05 is 1050 ms. Reading the "05" as a plain
  // 5 would give 1005 ms.
  EXPECT_EQ(parsed.options.headTimeout, std::chrono::milliseconds(1050));
  EXPECT_EQ(parsed.options.domain, longestDomain);

  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  // Adding one "d" makes the last label 62 long, still within its own limit, but the whole 254, so
  // the total alone causes that refusal; the 64 letters in the next domain row break the limit for
  // a label instead. A lone "." is quoted as an empty name, because the final dot is dropped
  // before the check.
  const Case cases[] = {
      {{"--http-port", "000080"}, "--http-port needs a port from 0 to 65535, not '000080'"},
      {{"--max-tunnels", "0000000001"}, "--max-tunnels needs a whole number from 1 to 100000, not '0000000001'"},
      {{"--pairing-timeout", "000000.5"}, "--pairing-timeout needs seconds from 0.001 to 86400, not '000000.5'"},
      {{"--pairing-timeout", "1.+5"}, "--pairing-timeout needs seconds from 0.001 to 86400, not '1.+5'"},
      {{"--pairing-timeout", "1.2.3"}, "--pairing-timeout needs seconds from 0.001 to 86400, not '1.2.3'"},
      {{"--domain", longestDomain + "d"}, "--domain needs a domain name, not '" + longestDomain + "d'"},
      {{"--domain", "a." + std::string(64, 'b')}, "--domain needs a domain name, not 'a." + std::string(64, 'b') + "'"},
      {{"--domain", "Bad_Domain."}, "--domain needs a domain name, not 'bad_domain'"},
      {{"--domain", "a.-b"}, "--domain needs a domain name, not 'a.-b'"},
      {{"--domain", "."}, "--domain needs a domain name, not ''"},
  };
  for (const auto& c : cases) EXPECT_EQ(parseOptions(c.args).error, c.message);
}

TEST(HelpText, NamesEveryOptionAndDefault) {
  const std::string text = helpText("quillmoor-gateway");
  EXPECT_TRUE(text.starts_with("Usage: quillmoor-gateway [options]\n"));
  // The parts are looked for separately, wherever they stand, so this shows which one is missing
  // by name; their order and layout are left to the golden copy.
  for (const char* part : {"--listen ADDR", "(default 127.0.0.1)", "--control-port N", "(default 8081)",
                           "--http-port N", "(default 8080)", "--auth-port N", "(default 3000)", "--domain NAME",
                           "(default localhost)", "--tokens-file PATH", "--require-auth", "--ports-file PATH", "--help",
                           "--max-tunnels N", "(default 1000)", "--max-waiting-streams N", "(default 256)",
                           "--max-head-bytes N", "(default 16384)", "--head-timeout SECONDS",
                           "--pairing-timeout SECONDS", "then 504 (default 10)", "--max-unidentified N",
                           "--greeting-timeout SECONDS", "--max-unidentified-per-address N", "(default 64)",
                           "--max-tunnels-per-address N", "--auth-timeout SECONDS", "(default 300)",
                           "--tls-cert PATH", "--tls-key PATH", "--https-port N", "(default 8443)",
                           "--http-redirect", "--proxy-protocol", "--public-http-port N", "--public-https-port N",
                           "--max-connections-per-address N", "--max-unfinished-heads N", "--idle-timeout SECONDS",
                           "0 for none (default 3600)", "--half-closed-timeout SECONDS", "0 for none (default 5)"})
    EXPECT_NE(text.find(part), std::string::npos) << part;
}

// The whole text, byte for byte, against a copy kept beside this test.
TEST(HelpText, MatchesTheGoldenCopy) {
  // The source directory has to be a string literal, since the compiler joins it to the path that
  // follows. The test stops if the golden text is empty, before comparing anything with it.
  const std::string golden = testing_support::readFile(QUILLMOOR_SOURCE_DIR "/tests/gateway/app/gateway_help.txt");
  ASSERT_NE(golden, "");
  EXPECT_EQ(helpText("quillmoor-gateway"), golden);
}

TEST(HelpText, FitsEightyColumns) {
  const std::string text = helpText("quillmoor-gateway");
  std::size_t start = 0;
  while (start < text.size()) {
    // The width of a line leaves out its line feed, so a line of exactly 80 characters passes. The
    // text has to end in a line feed: the last end + 1 then equals the size, which ends the loop.
    const std::size_t end = text.find('\n', start);
    EXPECT_LE(end - start, 80u) << text.substr(start, end - start);
    start = end + 1;
  }
}

TEST(LimitTexts, NameDurationsAndSizesAsPeopleRead) {
  using std::chrono::milliseconds;
  // Exactly one second is singular and fractions are plural. The fraction is the milliseconds
  // padded to three digits and then cut of trailing zeros: 250 gives "0.25", while 10005 keeps its
  // inner zeros as "10.005".
  EXPECT_EQ(durationText(milliseconds(30000)), "30 seconds");
  EXPECT_EQ(durationText(milliseconds(1000)), "1 second");
  EXPECT_EQ(durationText(milliseconds(250)), "0.25 seconds");
  EXPECT_EQ(durationText(milliseconds(10005)), "10.005 seconds");
  EXPECT_EQ(durationText(milliseconds(1)), "0.001 seconds");
  // 16384 is 16 x 1024 and so reads as KiB, while 300 is not a multiple of 1024 and stays in
  // bytes. KiB is the largest unit expected: 1048576 reads "1024 KiB", not 1 MiB.
  EXPECT_EQ(sizeText(16384), "16 KiB");
  EXPECT_EQ(sizeText(300), "300 bytes");
  EXPECT_EQ(sizeText(1048576), "1024 KiB");
}

}  // namespace
