#include "gateway/transport/proxy_protocol.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <string>

#include "common/text.hpp"

namespace quillmoor::gateway {
namespace {

using Status = ProxyHeaderParse::Status;

constexpr std::string_view v1Prefix = "PROXY ";
constexpr std::string_view v2Signature{"\r\n\r\n\0\r\nQUIT\n", 12};
constexpr std::size_t v2FixedLength = 16;
// The SSL TLV: type, 16-bit length, then a client byte and a 32-bit verify result.
constexpr std::uint8_t sslTlvType = 0x20, clientSslBit = 0x01;
constexpr std::size_t tlvHeadLength = 3, sslValueLength = 5;

ProxyHeaderParse invalid(int version, ProxyHeaderError error) {
  ProxyHeaderParse parse;
  parse.status = Status::invalid;
  parse.version = version;
  parse.error = error;
  return parse;
}

ProxyHeaderParse needMore(int version) {
  ProxyHeaderParse parse;
  parse.version = version;
  return parse;
}

ProxyHeaderParse complete(int version, std::size_t length, std::optional<asio::ip::tcp::endpoint> source = {}) {
  ProxyHeaderParse parse;
  parse.status = Status::complete;
  parse.version = version;
  parse.length = length;
  parse.source = source;
  return parse;
}

// True when `bytes` so far agree with `expected`, as far as both go.
bool startsLike(std::string_view bytes, std::string_view expected) {
  const std::size_t n = std::min(bytes.size(), expected.size());
  return bytes.substr(0, n) == expected.substr(0, n);
}

// Decimal 0-65535, no sign, no leading zero (HAProxy writes ports that way).
std::optional<std::uint16_t> parseV1Port(std::string_view text) {
  if (text.size() > 1 && text[0] == '0') return std::nullopt;
  const auto value = parseDecimal(text, 5);
  if (!value || *value > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(*value);
}

std::optional<asio::ip::address> parseV1Address(std::string_view text, bool v6) {
  // A scope ("%eth0") names an interface of the sender's machine, not an address of ours.
  if (text.empty() || text.find('%') != std::string_view::npos) return std::nullopt;
  const std::string copy(text);
  asio::error_code ec;
  asio::ip::address address;
  if (v6)
    address = asio::ip::make_address_v6(copy.c_str(), ec);
  else
    address = asio::ip::make_address_v4(copy.c_str(), ec);
  if (ec) return std::nullopt;
  return address;
}

// "PROXY TCP4 SRC DST SRCPORT DSTPORT\r\n", "PROXY TCP6 ...", or "PROXY UNKNOWN...\r\n".
ProxyHeaderParse parseV1(std::string_view bytes) {
  const std::size_t lineFeed = bytes.substr(0, maxProxyV1Length).find('\n');
  if (lineFeed == std::string_view::npos)
    return bytes.size() >= maxProxyV1Length ? invalid(1, ProxyHeaderError::v1TooLong) : needMore(1);
  if (bytes[lineFeed - 1] != '\r') return invalid(1, ProxyHeaderError::v1Malformed);
  const std::size_t length = lineFeed + 1;
  std::string_view rest = bytes.substr(v1Prefix.size(), lineFeed - 1 - v1Prefix.size());

  const std::size_t space = rest.find(' ');
  const std::string_view protocol = rest.substr(0, space);
  // The sender could not tell the source; whatever follows UNKNOWN is to be ignored.
  if (protocol == "UNKNOWN") return complete(1, length);
  if (protocol != "TCP4" && protocol != "TCP6") return invalid(1, ProxyHeaderError::v1BadProtocol);
  if (space == std::string_view::npos) return invalid(1, ProxyHeaderError::v1Malformed);
  rest.remove_prefix(space + 1);

  std::array<std::string_view, 4> fields;  // source, destination, source port, destination port
  for (std::size_t i = 0; i < fields.size(); ++i) {
    const std::size_t end = rest.find(' ');
    const bool last = i + 1 == fields.size();
    if ((end == std::string_view::npos) != last) return invalid(1, ProxyHeaderError::v1Malformed);
    fields[i] = rest.substr(0, end);
    if (fields[i].empty()) return invalid(1, ProxyHeaderError::v1Malformed);
    if (!last) rest.remove_prefix(end + 1);
  }
  const bool v6 = protocol == "TCP6";
  const auto source = parseV1Address(fields[0], v6);
  if (!source || !parseV1Address(fields[1], v6)) return invalid(1, ProxyHeaderError::v1BadAddress);
  const auto sourcePort = parseV1Port(fields[2]);
  if (!sourcePort || !parseV1Port(fields[3])) return invalid(1, ProxyHeaderError::v1BadPort);
  return complete(1, length, asio::ip::tcp::endpoint(*source, *sourcePort));
}

std::uint8_t byteAt(std::string_view bytes, std::size_t i) { return static_cast<std::uint8_t>(bytes[i]); }

std::uint16_t u16At(std::string_view bytes, std::size_t i) {
  return static_cast<std::uint16_t>(byteAt(bytes, i) << 8 | byteAt(bytes, i + 1));
}

// Whether the TLVs hold an SSL one with the client bit. Only whole TLVs count: a chain
// that runs past the header's end is ignored from there, as are the TLVs we do not use.
bool sslTlvIn(std::string_view tlvs) {
  while (tlvs.size() >= tlvHeadLength) {
    const std::size_t length = u16At(tlvs, 1);
    if (tlvs.size() - tlvHeadLength < length) return false;
    if (byteAt(tlvs, 0) == sslTlvType && length >= sslValueLength && (byteAt(tlvs, tlvHeadLength) & clientSslBit))
      return true;
    tlvs.remove_prefix(tlvHeadLength + length);
  }
  return false;
}

// 12-byte signature, version and command, family and transport, 16-bit length, then the
// addresses (source, destination, source port, destination port) and TLVs, of which only
// the SSL one is read.
ProxyHeaderParse parseV2(std::string_view bytes) {
  if (bytes.size() < v2FixedLength) return needMore(2);
  const unsigned version = byteAt(bytes, 12) >> 4, command = byteAt(bytes, 12) & 0xF;
  const unsigned family = byteAt(bytes, 13) >> 4, transport = byteAt(bytes, 13) & 0xF;
  if (version != 2) return invalid(2, ProxyHeaderError::v2BadVersion);
  if (command > 1) return invalid(2, ProxyHeaderError::v2BadCommand);
  if (family > 3 || transport > 2) return invalid(2, ProxyHeaderError::v2BadFamily);
  const std::size_t length = v2FixedLength + u16At(bytes, 14);
  if (length > maxProxyV2Length) return invalid(2, ProxyHeaderError::v2TooLong);

  constexpr unsigned local = 0, inet = 1, inet6 = 2, stream = 1;
  // LOCAL (a load balancer's own health check) carries no address worth reading.
  const bool proxied = command != local;
  constexpr std::size_t addressLength[] = {0, 12, 36, 216};
  if (proxied && length - v2FixedLength < addressLength[family]) return invalid(2, ProxyHeaderError::v2ShortAddress);
  if (bytes.size() < length) return needMore(2);

  if (!proxied) return complete(2, length);
  ProxyHeaderParse parse = complete(2, length);
  const std::size_t tlvStart = v2FixedLength + addressLength[family];
  parse.overTls = sslTlvIn(bytes.substr(tlvStart, length - tlvStart));
  // Otherwise (unspecified family, UNIX socket, datagrams) the connection's own peer stands.
  if (transport != stream) return parse;
  if (family == inet) {
    asio::ip::address_v4::bytes_type address;
    std::copy_n(bytes.begin() + 16, address.size(), address.begin());
    parse.source = asio::ip::tcp::endpoint(asio::ip::address_v4(address), u16At(bytes, 24));
  } else if (family == inet6) {
    asio::ip::address_v6::bytes_type address;
    std::copy_n(bytes.begin() + 16, address.size(), address.begin());
    parse.source = asio::ip::tcp::endpoint(asio::ip::address_v6(address), u16At(bytes, 48));
  }
  return parse;
}

void appendU16(std::string& out, std::uint16_t value) {
  out += static_cast<char>(value >> 8);
  out += static_cast<char>(value & 0xFF);
}

template <class Bytes>
void appendBytes(std::string& out, const Bytes& bytes) {
  out.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

// The destination in the source's family, when that family can name it.
std::optional<asio::ip::address_v4> asV4(const asio::ip::address& address) {
  if (address.is_v4()) return address.to_v4();
  if (address.to_v6().is_v4_mapped()) return asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
  return std::nullopt;
}

asio::ip::address_v6 asV6(const asio::ip::address& address) {
  return address.is_v6() ? address.to_v6() : asio::ip::make_address_v6(asio::ip::v4_mapped, address.to_v4());
}

}  // namespace

std::string formatProxyV2(const asio::ip::tcp::endpoint& source, const asio::ip::tcp::endpoint& destination,
                          bool overTls) {
  constexpr unsigned proxyCommand = 0x21, inetStream = 0x11, inet6Stream = 0x21;
  std::string header(v2Signature);
  header += static_cast<char>(proxyCommand);
  const auto source4 = asV4(source.address());
  const auto destination4 = asV4(destination.address());
  const std::size_t tlvLength = overTls ? tlvHeadLength + sslValueLength : 0;
  if (source4 && destination4) {
    header += static_cast<char>(inetStream);
    appendU16(header, static_cast<std::uint16_t>(12 + tlvLength));
    appendBytes(header, source4->to_bytes());
    appendBytes(header, destination4->to_bytes());
  } else {
    header += static_cast<char>(inet6Stream);
    appendU16(header, static_cast<std::uint16_t>(36 + tlvLength));
    appendBytes(header, asV6(source.address()).to_bytes());
    appendBytes(header, asV6(destination.address()).to_bytes());
  }
  appendU16(header, source.port());
  appendU16(header, destination.port());
  if (overTls) {
    header += static_cast<char>(sslTlvType);
    appendU16(header, sslValueLength);
    header += static_cast<char>(clientSslBit);
    // The verify result: non-zero, as the visitor showed no certificate that was verified.
    header += std::string_view("\0\0\0\1", 4);
  }
  return header;
}

std::string_view proxyHeaderErrorText(ProxyHeaderError error) {
  switch (error) {
    case ProxyHeaderError::none: return "no error";
    case ProxyHeaderError::notProxyProtocol: return "no PROXY protocol header";
    case ProxyHeaderError::v1TooLong: return "PROXY v1 header longer than 107 bytes";
    case ProxyHeaderError::v1Malformed: return "malformed PROXY v1 header";
    case ProxyHeaderError::v1BadProtocol: return "PROXY v1 header with an unknown protocol";
    case ProxyHeaderError::v1BadAddress: return "PROXY v1 header with a bad address";
    case ProxyHeaderError::v1BadPort: return "PROXY v1 header with a bad port";
    case ProxyHeaderError::v2BadVersion: return "PROXY v2 header with an unknown version";
    case ProxyHeaderError::v2BadCommand: return "PROXY v2 header with an unknown command";
    case ProxyHeaderError::v2BadFamily: return "PROXY v2 header with an unknown address family";
    case ProxyHeaderError::v2ShortAddress: return "PROXY v2 header too short for its addresses";
    case ProxyHeaderError::v2TooLong: return "PROXY v2 header longer than 4096 bytes";
  }
  return "unknown PROXY header error";
}

bool startsLikeProxyV2(std::string_view bytes) { return startsLike(bytes, v2Signature); }

ProxyHeaderParse parseProxyHeader(std::string_view bytes) {
  if (bytes.empty()) return needMore(0);
  if (bytes[0] == v1Prefix[0]) {
    if (!startsLike(bytes, v1Prefix)) return invalid(0, ProxyHeaderError::notProxyProtocol);
    return bytes.size() <= v1Prefix.size() ? needMore(1) : parseV1(bytes);
  }
  if (!startsLike(bytes, v2Signature)) return invalid(0, ProxyHeaderError::notProxyProtocol);
  return parseV2(bytes);
}

}  // namespace quillmoor::gateway
