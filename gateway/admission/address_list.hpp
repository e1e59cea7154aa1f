#pragma once
// A list of addresses and CIDR blocks ("127.0.0.0/8,::1,2001:db8::/32"), as an operator names
// the peers it trusts to say who is connecting: nginx's set_real_ip_from, HAProxy's
// expect-proxy rules.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/ip/address.hpp>

namespace quillmoor::gateway {

class AddressList {
 public:
  // Comma-separated entries, blanks around them ignored; nothing when one is not an address
  // or block (a host name, a prefix longer than the family has, an empty entry).
  static std::optional<AddressList> parse(std::string_view text);

  // An IPv4-mapped IPv6 address (a dual-stack listener's view of an IPv4 peer) counts as IPv4.
  bool contains(const asio::ip::address& address) const;

 private:
  struct Block {
    asio::ip::address_v6::bytes_type bytes;  // IPv4 as IPv4-mapped, so one comparison serves both
    unsigned prefix;                         // of the 128 bits
  };
  std::vector<Block> blocks_;
};

}  // namespace quillmoor::gateway
