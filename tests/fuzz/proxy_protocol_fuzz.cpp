#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "gateway/transport/proxy_protocol.hpp"

using namespace quillmoor::gateway;
using Status = ProxyHeaderParse::Status;

// The reader relies on these: while more is needed every byte belongs to the header and the
// header stays under its limit; a whole header parses the same alone; a refusal is final.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const ProxyHeaderParse parse = parseProxyHeader(input);

  if ((parse.status == Status::invalid) != (parse.error != ProxyHeaderError::none)) std::abort();
  if (parse.status == Status::needMore && size >= maxProxyHeaderLength) std::abort();
  if (parse.status == Status::invalid) {
    if (proxyHeaderErrorText(parse.error).empty()) std::abort();
    // Whatever more arrives cannot mend it.
    const ProxyHeaderParse longer = parseProxyHeader(std::string(input) + "\r\n\r\n");
    if (longer.status != Status::invalid) std::abort();
    return 0;
  }
  if (parse.status == Status::needMore) return 0;

  if (parse.length == 0 || parse.length > size || parse.length > maxProxyHeaderLength) std::abort();
  if (parse.version == 1 && (parse.length > maxProxyV1Length || input[parse.length - 1] != '\n')) std::abort();
  if (parse.version != 1 && parse.version != 2) std::abort();

  const ProxyHeaderParse alone = parseProxyHeader(input.substr(0, parse.length));
  if (alone.status != Status::complete || alone.length != parse.length || alone.source != parse.source ||
      alone.overTls != parse.overTls)
    std::abort();
  // Only a version 2 PROXY command carries the SSL TLV.
  if (parse.overTls && (parse.version != 2 || (input[12] & 0xF) != 1)) std::abort();
  for (std::size_t n : {std::size_t{0}, std::size_t{1}, parse.length / 2, parse.length - 1}) {
    if (n >= parse.length) continue;
    if (parseProxyHeader(input.substr(0, n)).status != Status::needMore) std::abort();
  }
  for (std::size_t n = 0; n < std::min<std::size_t>(parse.length, 40); ++n)
    if (parseProxyHeader(input.substr(0, n)).status != Status::needMore) std::abort();
  return 0;
}
