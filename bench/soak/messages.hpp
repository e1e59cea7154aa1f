#pragma once
// The soak's messages: every body carries a checksum seeded with its request id, computed by
// its sender and checked by its receiver; and the little head parsing both ends need.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace soak {

// 16 lower-case hex digits.
std::string hex64(std::uint64_t v);

// Seeded with the request id, so a body that reaches the wrong request fails as well.
std::uint64_t bodySum(std::string_view id, std::string_view body);

bool equalNoCase(std::string_view a, std::string_view b);

// The value of a header in a head that ends with an empty line; empty when absent.
std::string_view headerValue(std::string_view head, std::string_view name);

// Digits only, the whole text.
std::optional<std::size_t> parseSize(std::string_view text);

// A head's first line, at most 120 characters, with control bytes shown as '?'.
std::string firstLine(std::string_view bytes);

}  // namespace soak
