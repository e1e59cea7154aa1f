#pragma once
// Text helpers shared by the client and the gateway. All of them work on bytes;
// UTF-8 is decoded only where white space or a column count depends on it.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillmoor {

// Removes white space (ASCII 0x09-0x0D, 0x20 and the Unicode spaces) from both
// ends; a byte sequence that is not valid UTF-8 stops the trimming at that end.
std::string_view trimWhitespace(std::string_view text);

// Splits at every single blank: n blanks give n+1 fields; tabs do not separate.
std::vector<std::string_view> splitBlanks(std::string_view text);

bool startsWith(std::string_view text, std::string_view prefix);

// ASCII case-insensitive comparisons, as for HTTP field names, schemes and host names;
// bytes outside A-Z and a-z must match exactly.
bool equalsIgnoringCase(std::string_view a, std::string_view b);
bool startsWithIgnoringCase(std::string_view text, std::string_view prefix);

// A copy with A-Z turned into a-z; every other byte stays.
std::string lowerAscii(std::string_view text);

// One or more ASCII digits and nothing else: no sign, no blanks, no dot.
bool isDecimal(std::string_view text);

// The value of 1 to maxDigits ASCII digits, leading zeros allowed; nothing for anything
// else. maxDigits above 19 counts as 19, so the value always fits.
std::optional<std::uint64_t> parseDecimal(std::string_view digits, std::size_t maxDigits);

// Number of Unicode code points; a byte that is not valid UTF-8 counts as one.
std::size_t countCodePoints(std::string_view text);

// Fills text with blanks on the right to at least width code points; never cuts.
std::string padRight(std::string_view text, std::size_t width);

// Text from the network shown on a terminal, so that it cannot drive the terminal: C0
// controls but TAB, DEL, C1 controls and every byte that is not part of valid UTF-8
// become \xHH; the direction controls U+202A-U+202E, U+2066-U+2069, the marks U+200E,
// U+200F and U+061C, and the separators U+2028 and U+2029 become \u202e and the like.
// All else stays as it is.
std::string escapeControls(std::string_view text);

}  // namespace quillmoor
