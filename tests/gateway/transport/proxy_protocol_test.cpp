// The PROXY protocol header: parsing every form HAProxy sends and refusing the rest, and
// reading it off a real socket without taking a byte of what follows.
#include "gateway/transport/proxy_protocol.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <set>
#include <string>

#include "common/net.hpp"
#include "gateway/transport/proxy_header_read.hpp"

namespace {

using namespace quillmoor;
using namespace quillmoor::gateway;
using namespace std::chrono_literals;
using Status = ProxyHeaderParse::Status;
using Error = ProxyHeaderError;

// A version 2 header: signature, version and command, family and transport, length, body.
std::string v2(std::uint8_t versionCommand, std::uint8_t familyTransport, const std::string& body) {
  // The length 12 is given because the signature has a zero byte at index 4; built from the bare
  // literal, the string would end after the first four bytes.
  std::string header("\r\n\r\n\0\r\nQUIT\n", 12);
  header += static_cast<char>(versionCommand);
  header += static_cast<char>(familyTransport);
  // The length goes high byte first and counts the body alone, not the 16 fixed bytes: a 12-byte
  // body gives 0x00 0x0C, the 216-byte UNIX one 0x00 0xD8. Two bytes hold up to 65535; a longer
  // body would lose its upper bits here.
  header += static_cast<char>(body.size() >> 8);
  header += static_cast<char>(body.size() & 0xFF);
  return header + body;
}

// Takes ints so that values over 0x7F, such as 0xDC, can stand in braces; where char is signed, a
// list of char would refuse them as narrowing. Appending one char at a time keeps zero bytes,
// which a C string would end at.
std::string bytes(std::initializer_list<int> values) {
  std::string text;
  for (int v : values) text += static_cast<char>(v);
  return text;
}

// 192.0.2.1:56324 -> 198.51.100.2:443
const std::string inetAddresses = bytes({192, 0, 2, 1, 198, 51, 100, 2, 0xDC, 0x04, 0x01, 0xBB});
// [2001:db8::1]:65535 -> [2001:db8::2]:8443
const std::string inet6Addresses = bytes({0x20, 0x01, 0x0D, 0xB8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1,
                                          0x20, 0x01, 0x0D, 0xB8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2,
                                          0xFF, 0xFF, 0x20, 0xFB});
// An ALPN TLV ("h2") and a NOOP TLV, as a load balancer may add; skipped.
const std::string tlvs = bytes({0x01, 0x00, 0x02, 'h', '2', 0x04, 0x00, 0x03, 0, 0, 0});
// The SSL TLV: the client byte, a verify result, and a version sub-TLV ("TLSv1.3").
std::string sslTlv(int client) {
  // The length 0x0F covers what follows its two bytes: 1 client byte, 4 of verify result, 3 of
  // sub-TLV type and length and 7 of "TLSv1.3", 15 in all, so the TLV takes 18 bytes. Only bit
  // 0x01 of `client` stands for TLS in the expected results: 0x01 and 0x07 have it, 0x06 does not.
  return bytes({0x20, 0x00, 0x0F, client, 0, 0, 0, 0, 0x21, 0x00, 0x07}) + "TLSv1.3";
}

// One row for the parser tests. The defaults let a row stop at its last field that matters: an
// invalid row ends with its error, and its version, source and overTls are never compared.
struct Case {
  const char* behaviour;
  std::string header;         // the header alone
  Status status;
  Error error = Error::none;  // when invalid
  int version = 0;            // when complete
  std::string source = "";    // endpointText of the source, "" for none
  bool overTls = false;       // when complete: the SSL TLV said the sender ended TLS
};

// 11 bytes up to the first address, two addresses of 39, two ports of 5, three spaces and CRLF:
// 104 bytes, so the longest address line still stays under the 107 at which a line without LF is
// refused.
const std::string longestV1 =
    "PROXY TCP6 ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff 65535 65535\r\n";

// Both parser tests walk this table, so a new row is tested for its result and, if complete, at
// every cut. maxProxyV2Length counts the whole header: 16 fixed bytes, 12 of addresses and max -
// 28 of padding reach it exactly, while 16 and max - 15 are one over. A faulty TLV does not spoil
// the header, it only hides what lies behind it: a TLV claiming 0x40 bytes with 18 left ends the
// search, so the SSL TLV after it is not seen and the source still counts.
const Case cases[] = {
    // Version 1, as send-proxy writes it.
    {"v1 TCP4", "PROXY TCP4 192.0.2.1 198.51.100.2 56324 443\r\n", Status::complete, Error::none, 1, "192.0.2.1:56324"},
    {"v1 TCP6", "PROXY TCP6 2001:db8::1 2001:db8::2 65535 8443\r\n", Status::complete, Error::none, 1,
     "[2001:db8::1]:65535"},
    {"v1 port 0", "PROXY TCP4 10.0.0.1 10.0.0.2 0 0\r\n", Status::complete, Error::none, 1, "10.0.0.1:0"},
    {"v1 longest line", longestV1, Status::complete, Error::none, 1, "[ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff]:65535"},
    {"v1 UNKNOWN", "PROXY UNKNOWN\r\n", Status::complete, Error::none, 1, ""},
    {"v1 UNKNOWN ignores the rest", "PROXY UNKNOWN ffff::1 ffff::2 1 2\r\n", Status::complete, Error::none, 1, ""},
    {"v1 bare LF", "PROXY TCP4 1.2.3.4 5.6.7.8 1 2\n", Status::invalid, Error::v1Malformed},
    {"v1 UNKNOWN ended by a bare LF", "PROXY UNKNOWN 1\n", Status::invalid, Error::v1Malformed},
    {"v1 double space", "PROXY TCP4 1.2.3.4  5.6.7.8 1 2\r\n", Status::invalid, Error::v1Malformed},
    {"v1 trailing space", "PROXY TCP4 1.2.3.4 5.6.7.8 1 2 \r\n", Status::invalid, Error::v1Malformed},
    {"v1 missing port", "PROXY TCP4 1.2.3.4 5.6.7.8 1\r\n", Status::invalid, Error::v1Malformed},
    {"v1 no addresses", "PROXY TCP4\r\n", Status::invalid, Error::v1Malformed},
    {"v1 empty", "PROXY \r\n", Status::invalid, Error::v1BadProtocol},
    {"v1 unknown protocol", "PROXY UDP4 1.2.3.4 5.6.7.8 1 2\r\n", Status::invalid, Error::v1BadProtocol},
    {"v1 lower case", "PROXY tcp4 1.2.3.4 5.6.7.8 1 2\r\n", Status::invalid, Error::v1BadProtocol},
    {"v1 IPv6 under TCP4", "PROXY TCP4 ::1 ::1 1 2\r\n", Status::invalid, Error::v1BadAddress},
    {"v1 IPv4 under TCP6", "PROXY TCP6 1.2.3.4 5.6.7.8 1 2\r\n", Status::invalid, Error::v1BadAddress},
    {"v1 octet over 255", "PROXY TCP4 256.2.3.4 5.6.7.8 1 2\r\n", Status::invalid, Error::v1BadAddress},
    {"v1 bad destination", "PROXY TCP4 1.2.3.4 5.6.7 1 2\r\n", Status::invalid, Error::v1BadAddress},
    {"v1 IPv6 scope", "PROXY TCP6 fe80::1%eth0 fe80::2 1 2\r\n", Status::invalid, Error::v1BadAddress},
    {"v1 host name", "PROXY TCP4 localhost 5.6.7.8 1 2\r\n", Status::invalid, Error::v1BadAddress},
    {"v1 port over 65535", "PROXY TCP4 1.2.3.4 5.6.7.8 65536 2\r\n", Status::invalid, Error::v1BadPort},
    {"v1 port leading zero", "PROXY TCP4 1.2.3.4 5.6.7.8 080 2\r\n", Status::invalid, Error::v1BadPort},
    {"v1 negative port", "PROXY TCP4 1.2.3.4 5.6.7.8 1 -2\r\n", Status::invalid, Error::v1BadPort},
    {"v1 107 bytes without LF", "PROXY UNKNOWN " + std::string(93, 'x'), Status::invalid, Error::v1TooLong},
    {"v1 LF past 107 bytes", "PROXY UNKNOWN " + std::string(100, 'x') + "\r\n", Status::invalid, Error::v1TooLong},

    // Version 2, as send-proxy-v2 writes it.
    {"v2 TCP over IPv4", v2(0x21, 0x11, inetAddresses), Status::complete, Error::none, 2, "192.0.2.1:56324"},
    {"v2 TCP over IPv6", v2(0x21, 0x21, inet6Addresses), Status::complete, Error::none, 2, "[2001:db8::1]:65535"},
    {"v2 TLVs skipped", v2(0x21, 0x11, inetAddresses + tlvs), Status::complete, Error::none, 2, "192.0.2.1:56324"},
    {"v2 LOCAL health check", v2(0x20, 0x00, ""), Status::complete, Error::none, 2, ""},
    {"v2 LOCAL ignores addresses", v2(0x20, 0x11, inetAddresses), Status::complete, Error::none, 2, ""},
    {"v2 LOCAL with a short body", v2(0x20, 0x11, "ab"), Status::complete, Error::none, 2, ""},
    {"v2 PROXY unspecified family", v2(0x21, 0x00, tlvs), Status::complete, Error::none, 2, ""},
    {"v2 PROXY over a UNIX socket", v2(0x21, 0x31, std::string(216, 'u')), Status::complete, Error::none, 2, ""},
    {"v2 PROXY over UDP", v2(0x21, 0x12, inetAddresses), Status::complete, Error::none, 2, ""},
    {"v2 SSL TLV with the client bit", v2(0x21, 0x11, inetAddresses + sslTlv(0x01)), Status::complete, Error::none,
     2, "192.0.2.1:56324", true},
    {"v2 SSL TLV after others, client and certificate bits", v2(0x21, 0x21, inet6Addresses + tlvs + sslTlv(0x07)),
     Status::complete, Error::none, 2, "[2001:db8::1]:65535", true},
    {"v2 SSL TLV of an unspecified family", v2(0x21, 0x00, sslTlv(0x01)), Status::complete, Error::none, 2, "",
     true},
    {"v2 SSL TLV without the client bit", v2(0x21, 0x11, inetAddresses + sslTlv(0x06)), Status::complete,
     Error::none, 2, "192.0.2.1:56324", false},
    {"v2 SSL TLV too short for its fields", v2(0x21, 0x11, inetAddresses + bytes({0x20, 0x00, 0x01, 0x01})),
     Status::complete, Error::none, 2, "192.0.2.1:56324", false},
    {"v2 SSL TLV cut by the header's end", v2(0x21, 0x11, inetAddresses + sslTlv(0x01).substr(0, 6)),
     Status::complete, Error::none, 2, "192.0.2.1:56324", false},
    {"v2 SSL TLV behind a TLV that runs past the end",
     v2(0x21, 0x11, inetAddresses + bytes({0x04, 0x00, 0x40}) + sslTlv(0x01)), Status::complete, Error::none, 2,
     "192.0.2.1:56324", false},
    {"v2 SSL type inside another TLV's value", v2(0x21, 0x11, inetAddresses + bytes({0x04, 0x00, 0x05}) +
                                                                   bytes({0x20, 0x00, 0x05, 0x01, 0})),
     Status::complete, Error::none, 2, "192.0.2.1:56324", false},
    {"v2 LOCAL ignores an SSL TLV", v2(0x20, 0x11, inetAddresses + sslTlv(0x01)), Status::complete, Error::none, 2,
     "", false},
    {"v2 at the length limit", v2(0x21, 0x11, inetAddresses + std::string(maxProxyV2Length - 28, '\0')),
     Status::complete, Error::none, 2, "192.0.2.1:56324"},
    {"v2 version 1 nibble", v2(0x11, 0x11, inetAddresses), Status::invalid, Error::v2BadVersion},
    {"v2 version 3 nibble", v2(0x31, 0x11, inetAddresses), Status::invalid, Error::v2BadVersion},
    {"v2 command 2", v2(0x22, 0x11, inetAddresses), Status::invalid, Error::v2BadCommand},
    {"v2 family 4", v2(0x21, 0x41, inetAddresses), Status::invalid, Error::v2BadFamily},
    {"v2 transport 3", v2(0x21, 0x13, inetAddresses), Status::invalid, Error::v2BadFamily},
    {"v2 IPv4 body too short", v2(0x21, 0x11, inetAddresses.substr(0, 11)), Status::invalid, Error::v2ShortAddress},
    {"v2 IPv6 body too short", v2(0x21, 0x21, inetAddresses), Status::invalid, Error::v2ShortAddress},
    {"v2 over the length limit", v2(0x21, 0x11, std::string(maxProxyV2Length - 15, '\0')), Status::invalid,
     Error::v2TooLong},

    // Headers as Debian's HAProxy 2.6 wrote them (send-proxy, send-proxy-v2, and a health
    // check with check-send-proxy).
    {"HAProxy send-proxy", "PROXY TCP4 127.0.0.1 127.0.0.1 34336 17002\r\n", Status::complete, Error::none, 1,
     "127.0.0.1:34336"},
    {"HAProxy send-proxy-v2 over IPv4",
     bytes({0x0d, 0x0a, 0x0d, 0x0a, 0x00, 0x0d, 0x0a, 0x51, 0x55, 0x49, 0x54, 0x0a, 0x21, 0x11, 0x00, 0x0c,
            0x7f, 0x00, 0x00, 0x01, 0x7f, 0x00, 0x00, 0x01, 0x8b, 0x6a, 0x42, 0x69}),
     Status::complete, Error::none, 2, "127.0.0.1:35690"},
    {"HAProxy send-proxy-v2 over IPv6",
     bytes({0x0d, 0x0a, 0x0d, 0x0a, 0x00, 0x0d, 0x0a, 0x51, 0x55, 0x49, 0x54, 0x0a, 0x21, 0x21, 0x00, 0x24,
            0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1,
            0xd2, 0x64, 0x42, 0x6b}),
     Status::complete, Error::none, 2, "[::1]:53860"},
    {"HAProxy health check",
     bytes({0x0d, 0x0a, 0x0d, 0x0a, 0x00, 0x0d, 0x0a, 0x51, 0x55, 0x49, 0x54, 0x0a, 0x20, 0x00, 0x00, 0x00}),
     Status::complete, Error::none, 2, ""},

    // Neither.
    {"an HTTP request", "GET / HTTP/1.1\r\nHost: a\r\n\r\n", Status::invalid, Error::notProxyProtocol},
    {"a TLS ClientHello", bytes({0x16, 0x03, 0x01, 0x02, 0x00}), Status::invalid, Error::notProxyProtocol},
    {"a control line", "REGISTER app\n", Status::invalid, Error::notProxyProtocol},
    {"PROXY without its space", "PROXY\r\n", Status::invalid, Error::notProxyProtocol},
    {"v2 signature off by one byte", std::string("\r\n\r\n\0\r\nQUIX\n", 12) + "\x21\x11", Status::invalid,
     Error::notProxyProtocol},
};

TEST(ProxyHeader, ParsesEveryFormAndRefusesTheRest) {
  for (const Case& c : cases) {
    // The line's own LF must not rescue an overlong header: behind the 107 bytes without LF it
    // comes as byte 123, and the answer is still v1TooLong.
    const std::string payload = "GET / HTTP/1.1\r\n";
    const ProxyHeaderParse parse = parseProxyHeader(c.header + payload);
    EXPECT_EQ(parse.status, c.status) << c.behaviour;
    if (c.status == Status::invalid) {
      EXPECT_EQ(parse.error, c.error) << c.behaviour << ": " << proxyHeaderErrorText(parse.error);
      continue;
    }
    EXPECT_EQ(parse.version, c.version) << c.behaviour;
    // The length tells the caller where the payload starts, so it must match to the byte: 28 for a
    // v2 header over IPv4 without TLVs, whatever comes after it.
    EXPECT_EQ(parse.length, c.header.size()) << c.behaviour;
    EXPECT_EQ(parse.source ? endpointText(*parse.source) : "", c.source) << c.behaviour;
    EXPECT_EQ(parse.overTls, c.overTls) << c.behaviour;
  }
}

// The reader consumes every byte while the parser wants more, so a shorter prefix of a
// header must never be taken for a whole one or refused.
TEST(ProxyHeader, EveryPrefixOfAValidHeaderNeedsMore) {
  for (const Case& c : cases) {
    if (c.status != Status::complete) continue;
    for (std::size_t n = 0; n < c.header.size(); ++n) {
      const ProxyHeaderParse parse = parseProxyHeader(std::string_view(c.header).substr(0, n));
      ASSERT_EQ(parse.status, Status::needMore) << c.behaviour << " cut at " << n;
    }
  }
  // Invalid ones are known early: a v2 header with a bad family after its 16 fixed bytes.
  EXPECT_EQ(parseProxyHeader(v2(0x21, 0x41, inetAddresses).substr(0, 16)).status, Status::invalid);
  EXPECT_EQ(parseProxyHeader("P").status, Status::needMore);
  // 14 bytes and 92 more make 106, the last length that may still wait for its LF; the table's row
  // with 93 makes 107 and is refused.
  EXPECT_EQ(parseProxyHeader("PROXY UNKNOWN " + std::string(92, 'x')).status, Status::needMore);
}

// What a node writes in front of a visitor it passes on, read back by the reader the other
// node runs: the visitor's address and port must come through unchanged in every family.
TEST(ProxyHeader, TheV2HeaderWrittenReadsBackAsTheVisitor) {
  struct RoundTrip {
    const char* behaviour;
    const char* source;
    std::uint16_t sourcePort;
    const char* destination;
    std::uint16_t destinationPort;
    // 16 fixed bytes, then two addresses and two 2-byte ports: 16 + 8 + 4 = 28 or 16 + 32 + 4 =
    // 52. The SSL TLV adds 3 bytes of type and length and 5 of value.
    std::size_t length;  // 28 for IPv4 addresses, 52 for IPv6, 8 more with the SSL TLV
    std::string shown;   // the source as the receiver's log shows it
    bool overTls = false;
  };
  const RoundTrip trips[] = {
      {"IPv4 both ways", "192.0.2.1", 56324, "198.51.100.2", 8080, 28, "192.0.2.1:56324"},
      {"IPv6 both ways", "2001:db8::1", 65535, "2001:db8::2", 8080, 52, "[2001:db8::1]:65535"},
      {"IPv4 visitor over TLS", "192.0.2.1", 56324, "198.51.100.2", 8080, 36, "192.0.2.1:56324", true},
      {"IPv6 visitor over TLS", "2001:db8::1", 443, "2001:db8::2", 8080, 60, "[2001:db8::1]:443", true},
      {"IPv4-mapped visitor over TLS", "::ffff:192.0.2.7", 40000, "127.0.0.1", 8080, 36, "192.0.2.7:40000", true},
      {"ports 0 and 65535", "10.0.0.1", 0, "10.0.0.2", 65535, 28, "10.0.0.1:0"},
      {"IPv4-mapped visitor of a dual-stack listener", "::ffff:192.0.2.7", 40000, "127.0.0.1", 8080, 28,
       "192.0.2.7:40000"},
      {"IPv4 visitor to an IPv6 node", "192.0.2.9", 1234, "2001:db8::2", 8080, 52, "[::ffff:192.0.2.9]:1234"},
      {"IPv6 visitor to an IPv4 node", "2001:db8::5", 4321, "127.0.0.1", 8080, 52, "[2001:db8::5]:4321"},
  };
  for (const RoundTrip& trip : trips) {
    const tcp::endpoint source(asio::ip::make_address(trip.source), trip.sourcePort);
    const tcp::endpoint destination(asio::ip::make_address(trip.destination), trip.destinationPort);
    const std::string header = formatProxyV2(source, destination, trip.overTls);
    EXPECT_EQ(header.size(), trip.length) << trip.behaviour;
    const ProxyHeaderParse parse = parseProxyHeader(header + "GET / HTTP/1.1\r\n");
    ASSERT_EQ(parse.status, Status::complete) << trip.behaviour << ": " << proxyHeaderErrorText(parse.error);
    EXPECT_EQ(parse.version, 2) << trip.behaviour;
    EXPECT_EQ(parse.length, header.size()) << trip.behaviour;
    ASSERT_TRUE(parse.source) << trip.behaviour;
    EXPECT_EQ(endpointText(*parse.source), trip.shown) << trip.behaviour;
    EXPECT_EQ(parse.overTls, trip.overTls) << trip.behaviour;
  }
  // The SSL TLV as the protocol lays it out: type 0x20, length 5, the client bit, a
  // non-zero verify result (no client certificate was verified).
  EXPECT_EQ(formatProxyV2(tcp::endpoint(asio::ip::make_address("127.0.0.1"), 35690),
                          tcp::endpoint(asio::ip::make_address("127.0.0.1"), 17001), true),
            bytes({0x0d, 0x0a, 0x0d, 0x0a, 0x00, 0x0d, 0x0a, 0x51, 0x55, 0x49, 0x54, 0x0a, 0x21, 0x11, 0x00, 0x14,
                   0x7f, 0x00, 0x00, 0x01, 0x7f, 0x00, 0x00, 0x01, 0x8b, 0x6a, 0x42, 0x69,
                   0x20, 0x00, 0x05, 0x01, 0x00, 0x00, 0x00, 0x01}));
  // Byte for byte what HAProxy's send-proxy-v2 writes for the same connection.
  EXPECT_EQ(formatProxyV2(tcp::endpoint(asio::ip::make_address("127.0.0.1"), 35690),
                          tcp::endpoint(asio::ip::make_address("127.0.0.1"), 17001)),
            bytes({0x0d, 0x0a, 0x0d, 0x0a, 0x00, 0x0d, 0x0a, 0x51, 0x55, 0x49, 0x54, 0x0a, 0x21, 0x11, 0x00, 0x0c,
                   0x7f, 0x00, 0x00, 0x01, 0x7f, 0x00, 0x00, 0x01, 0x8b, 0x6a, 0x42, 0x69}));
}

// Relies on the error values running without a gap from none to v2TooLong; an error placed after
// v2TooLong has to become the loop's new end, or its text is not looked at. Inserting a text that
// is already there returns false in `second`, which fails for that value. The text of none has to
// differ as well.
TEST(ProxyHeader, EveryErrorHasItsOwnText) {
  std::set<std::string_view> texts;
  for (int e = static_cast<int>(Error::none); e <= static_cast<int>(Error::v2TooLong); ++e)
    EXPECT_TRUE(texts.insert(proxyHeaderErrorText(static_cast<Error>(e))).second) << e;
}

// A connected pair on loopback, the peer scripted in the same io_context.
class ProxyHeaderReadTest : public ::testing::Test {
 protected:
  // Port 0 lets the system pick a free port, which local_endpoint() then gives. The blocking
  // connect comes back before accept() is called because the listening socket's backlog takes the
  // connection; the other way round, accept() would wait forever on this one thread.
  ProxyHeaderReadTest() : acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)), peer_(io_) {
    peer_.connect(acceptor_.local_endpoint());
    accepted_ = acceptor_.accept();
  }

  // Sends the pieces with a pause before each, then ends the sending side unless told not to.
  asio::awaitable<void> send(std::vector<std::string> pieces, bool end) {
    asio::steady_timer pause(io_);
    for (const std::string& piece : pieces) {
      // Without the pause TCP could hand several pieces to the reader as one, and the cuts between
      // them would not be tested.
      pause.expires_after(20ms);
      co_await pause.async_wait(nothrow);
      co_await writeAll(peer_, piece);
    }
    // Ends only the sending direction: the reader gets eof after the last byte. Left out, the
    // connection stays open and silent, which the stalled and the header-only tests need.
    if (end) peer_.shutdown(tcp::socket::shutdown_send);
  }

  // Reads the header, then, when complete, everything behind it until the peer's end.
  struct Outcome {
    ProxyHeaderRead read;
    std::string rest;
    std::chrono::steady_clock::duration took{};
  };
  // Runs the sender and the reader side by side on the one io_context, so neither needs a thread.
  // Meant for one call per test: once run_for() has run out of work the context is stopped, and a
  // second call would return at once without restart().
  Outcome run(std::vector<std::string> pieces, std::chrono::milliseconds limit = 5000ms, bool end = true) {
    Outcome outcome;
    asio::co_spawn(io_, send(std::move(pieces), end), asio::detached);
    asio::co_spawn(io_, [&]() -> asio::awaitable<void> {
      const auto start = std::chrono::steady_clock::now();
      outcome.read = co_await readProxyHeader(accepted_, limit);
      outcome.took = std::chrono::steady_clock::now() - start;
      // Reading on waits for the peer's end, so it is skipped when no end will come; after a
      // failed header there is nothing to read on for.
      if (outcome.read.outcome != ProxyHeaderRead::Outcome::complete || !end) co_return;
      co_await asio::async_read(accepted_, asio::dynamic_buffer(outcome.rest), nothrow);
    }, asio::detached);
    // An upper bound, not a wait: it returns as soon as both tasks are done. It lies above the 5 s
    // default limit, so a reader's own timeout shows up first.
    io_.run_for(10s);
    return outcome;
  }

  // Declared first so that it is built before the acceptor and sockets that use it and destroyed
  // after them.
  asio::io_context io_;
  tcp::acceptor acceptor_;
  tcp::socket peer_;
  tcp::socket accepted_{io_};
};

using ReadOutcome = ProxyHeaderRead::Outcome;

// Header and request go out in one write, so a reader taking a large chunk would swallow the
// request's start; `rest` equal to the whole request shows that it stopped right behind the CRLF.
TEST_F(ProxyHeaderReadTest, LeavesEveryByteBehindAV1HeaderInTheSocket) {
  const std::string request = "GET / HTTP/1.1\r\nHost: app.example.test\r\n\r\n";
  const Outcome outcome = run({"PROXY TCP4 192.0.2.1 198.51.100.2 56324 443\r\n" + request});
  ASSERT_EQ(outcome.read.outcome, ReadOutcome::complete);
  EXPECT_EQ(outcome.read.version, 1);
  ASSERT_TRUE(outcome.read.source);
  EXPECT_EQ(endpointText(*outcome.read.source), "192.0.2.1:56324");
  EXPECT_EQ(outcome.rest, request);
}

TEST_F(ProxyHeaderReadTest, PutsTogetherAV2HeaderArrivingInPieces) {
  // 16 fixed bytes, 36 of addresses, 11 of other TLVs and 18 of SSL TLV make 81. The pieces below
  // end at 1, 7, 15, 35 and 79, and the last brings bytes 80 and 81 with the handshake behind
  // them.
  const std::string header = v2(0x21, 0x21, inet6Addresses + tlvs + sslTlv(0x01));
  const std::string handshake = bytes({0x16, 0x03, 0x01, 0x00, 0x05, 1, 2, 3, 4, 5});
  // Cut inside the signature, inside the length, inside the addresses and inside a TLV;
  // the last piece carries the header's end and the first bytes behind it.
  const Outcome outcome = run({header.substr(0, 1), header.substr(1, 6), header.substr(7, 8), header.substr(15, 20),
                               header.substr(35, header.size() - 37), header.substr(header.size() - 2) + handshake});
  ASSERT_EQ(outcome.read.outcome, ReadOutcome::complete);
  EXPECT_EQ(outcome.read.version, 2);
  ASSERT_TRUE(outcome.read.source);
  EXPECT_EQ(endpointText(*outcome.read.source), "[2001:db8::1]:65535");
  EXPECT_TRUE(outcome.read.overTls);
  EXPECT_EQ(outcome.rest, handshake);
}

TEST_F(ProxyHeaderReadTest, CompletesOnTheHeaderAloneWithoutWaitingForMore) {
  // A health check's LOCAL header, then nothing: the reader must not wait for a request.
  const Outcome outcome = run({v2(0x20, 0x00, "")}, 5000ms, false);
  EXPECT_EQ(outcome.read.outcome, ReadOutcome::complete);
  EXPECT_FALSE(outcome.read.source);
  // Waiting for a byte behind the header would last until the 5 s limit, so under 2 s means it
  // finished on the header itself.
  EXPECT_LT(outcome.took, 2s);
}

TEST_F(ProxyHeaderReadTest, RefusesAConnectionWithoutAHeader) {
  const Outcome outcome = run({"GET / HTTP/1.1\r\nHost: app.example.test\r\n\r\n"});
  EXPECT_EQ(outcome.read.outcome, ReadOutcome::invalid);
  EXPECT_EQ(outcome.read.error, Error::notProxyProtocol);
}

TEST_F(ProxyHeaderReadTest, GivesUpOnAStalledHeaderAtTheTimeLimit) {
  // These 21 bytes are a valid beginning and the peer stays connected, so nothing but the limit
  // can end the read.
  const Outcome outcome = run({"PROXY TCP4 192.0.2.1 "}, 300ms, false);
  EXPECT_EQ(outcome.read.outcome, ReadOutcome::timedOut);
  EXPECT_GE(outcome.took, 300ms);
  EXPECT_LT(outcome.took, 3s);
}

TEST_F(ProxyHeaderReadTest, ReportsAPeerThatLeavesMidHeader) {
  // 20 of the header's 28 bytes: the fixed part and the source address, then the peer's end. A
  // cut-off header counts as ended, not as invalid, and the cause stays in `ec`.
  const Outcome outcome = run({v2(0x21, 0x11, inetAddresses).substr(0, 20)});
  EXPECT_EQ(outcome.read.outcome, ReadOutcome::ended);
  EXPECT_EQ(outcome.read.ec, asio::error::eof);
}

}  // namespace
