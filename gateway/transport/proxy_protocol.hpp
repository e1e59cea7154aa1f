#pragma once
// The PROXY protocol header a load balancer puts in front of each connection it passes on
// (HAProxy's send-proxy sends version 1, a text line; send-proxy-v2 sends version 2, binary).
// Pure parsing of the bytes read so far, and the version 2 header a node writes when it
// passes a visitor on to another node: no sockets here, so tests and the fuzzer call it.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include <asio/ip/tcp.hpp>

namespace quillmoor::gateway {

// A version 1 line is at most 107 bytes with its CRLF.
inline constexpr std::size_t maxProxyV1Length = 107;
// Version 2 allows 16 + 65535 bytes; a load balancer sends addresses and a few small TLVs,
// so a longer header is refused and an unidentified connection costs little memory.
inline constexpr std::size_t maxProxyV2Length = 4096;
inline constexpr std::size_t maxProxyHeaderLength = maxProxyV2Length;

enum class ProxyHeaderError {
  none,
  notProxyProtocol,  // the bytes start like neither version
  v1TooLong,         // no CRLF within 107 bytes
  v1Malformed,       // fields missing, extra, or not separated by single spaces
  v1BadProtocol,     // neither TCP4, TCP6 nor UNKNOWN
  v1BadAddress,      // not an address of the family named
  v1BadPort,         // not a decimal 0-65535 without leading zeros
  v2BadVersion,      // the version nibble is not 2
  v2BadCommand,      // neither LOCAL nor PROXY
  v2BadFamily,       // an address family or transport the protocol does not define
  v2ShortAddress,    // the length is too small for the addresses of the family named
  v2TooLong,         // longer than maxProxyV2Length
};

// "no PROXY protocol header", "PROXY v2 header too long", ...: for the log.
std::string_view proxyHeaderErrorText(ProxyHeaderError error);

struct ProxyHeaderParse {
  enum class Status { needMore, invalid, complete };
  Status status = Status::needMore;
  ProxyHeaderError error = ProxyHeaderError::none;  // when invalid
  int version = 0;                                  // 1 or 2, once known
  std::size_t length = 0;                           // of the header, when complete
  // The connection's real source, when complete and the header names a TCP one; nothing for
  // UNKNOWN, a version 2 LOCAL command (health checks) or an unspecified family, where the
  // connection's own peer address stands.
  std::optional<asio::ip::tcp::endpoint> source;
  // A version 2 PROXY command whose SSL TLV has its client bit: the sender ended the
  // visitor's TLS, so what follows is the visitor's plain traffic over HTTPS.
  bool overTls = false;
};

// Parses the start of a connection. While it returns needMore, every byte given belongs to
// the header, so a reader may consume them all and wait for more; once complete, the bytes
// from `length` on are the connection's own. Never reads past maxProxyHeaderLength bytes.
ProxyHeaderParse parseProxyHeader(std::string_view bytes);

// Whether the bytes so far agree with a version 2 header's signature, as far as they go.
bool startsLikeProxyV2(std::string_view bytes);

// A version 2 PROXY header for a TCP connection from `source` to `destination`; with
// `overTls` (the visitor's TLS was ended by the sender) it carries the SSL TLV with the client
// bit and no certificate, and no TLV otherwise. IPv4 when both addresses are IPv4 or IPv4-mapped (a dual-stack listener's view of
// an IPv4 visitor), so the receiver shows the visitor as it is; otherwise IPv6, with an
// IPv4 address written IPv4-mapped.
std::string formatProxyV2(const asio::ip::tcp::endpoint& source, const asio::ip::tcp::endpoint& destination,
                          bool overTls = false);

}  // namespace quillmoor::gateway
