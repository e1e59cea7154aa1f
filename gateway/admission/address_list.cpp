/*
 * Parses a comma-separated list of addresses and CIDR blocks and tells whether an address falls in
 * one of them. Each entry becomes 16 bytes and a prefix length, IPv4 in its mapped IPv6 form, and
 * a lookup converts its argument the same way, so one bitwise comparison serves both families. A
 * single bad entry rejects the whole list.
 */
#include "gateway/admission/address_list.hpp"

#include <algorithm>
#include <charconv>


namespace quillmoor::gateway {
namespace {

asio::ip::address_v6 asV6(const asio::ip::address& address) {
  return address.is_v4() ? asio::ip::make_address_v6(asio::ip::v4_mapped, address.to_v4()) : address.to_v6();
}

std::string_view trimBlanks(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

}  // namespace

std::optional<AddressList> AddressList::parse(std::string_view text) {
  AddressList list;
  for (;;) {
    const std::size_t comma = text.find(',');
    const std::string_view entry = trimBlanks(text.substr(0, comma));
    const std::size_t slash = entry.find('/');
    asio::error_code ec;
    const asio::ip::address address = asio::ip::make_address(std::string(entry.substr(0, slash)), ec);
    // A scope names an interface of this machine, not a peer.
    if (ec || entry.empty() || (address.is_v6() && address.to_v6().scope_id() != 0)) return std::nullopt;
    const unsigned bits = address.is_v4() ? 32 : 128;
    unsigned prefix = bits;
    if (slash != std::string_view::npos) {
      const std::string_view digits = entry.substr(slash + 1);
      const auto [end, bad] = std::from_chars(digits.data(), digits.data() + digits.size(), prefix);
      if (digits.empty() || bad != std::errc() || end != digits.data() + digits.size() || prefix > bits)
        return std::nullopt;
    }
    list.blocks_.push_back({asV6(address).to_bytes(), prefix + (128 - bits)});
    if (comma == std::string_view::npos) return list;
    text.remove_prefix(comma + 1);
  }
}

bool AddressList::contains(const asio::ip::address& address) const {
  const auto bytes = asV6(address).to_bytes();
  for (const Block& block : blocks_) {
    unsigned left = block.prefix;
    bool same = true;
    for (std::size_t i = 0; same && left > 0; ++i, left -= std::min(left, 8u)) {
      // With 4 bits left, 0xFF00 >> 4 is 0x0FF0, cut to 0xF0, so host bits set in an entry don't
      // matter. ::/0 skips the loop and matches everything.
      const unsigned mask = left >= 8 ? 0xFF : (0xFF00 >> left) & 0xFF;
      same = ((bytes[i] ^ block.bytes[i]) & mask) == 0;
    }
    if (same) return true;
  }
  return false;
}

}  // namespace quillmoor::gateway
