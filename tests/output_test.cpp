/*
 * Fixes the exact bytes the client prints: stamped log lines and the coloured texts shown while it
 * registers. logLineText formats a given broken-down time, so its cases do not depend on clock or
 * zone. logLineAt starts from a moment and is checked against logLineText for the local time of
 * that moment.
 */
#include "common/output.hpp"

#include <gtest/gtest.h>

#include "cli/tunnel/screen.hpp"

namespace {

// Takes calendar numbers and stores them as std::tm counts them: year 2024 becomes 124 and March
// becomes 2. Weekday, day of the year and daylight saving stay 0, so the result suits only formats
// that do not use them.
std::tm at(int year, int month, int day, int hour, int minute, int second) {
  std::tm t{};
  t.tm_year = year - 1900;
  t.tm_mon = month - 1;
  t.tm_mday = day;
  t.tm_hour = hour;
  t.tm_min = minute;
  t.tm_sec = second;
  return t;
}

TEST(LogLineText, StampThenMessageWithOneLineFeed) {
  struct Case {
    const char* name;
    std::tm time;
    std::string message;
    std::string expected;
  };
  // A line feed is added only when the last byte is not one: "a\nb" gains one, while "a\n\n" keeps
  // its two.
  const Case cases[] = {
      {"fields padded to two digits", at(2024, 3, 5, 7, 8, 9), "msg", "2024/03/05 07:08:09 msg\n"},
      {"last second of a year", at(1999, 12, 31, 23, 59, 59), "x", "1999/12/31 23:59:59 x\n"},
      {"feed not doubled", at(2024, 1, 1, 0, 0, 0), "done\n", "2024/01/01 00:00:00 done\n"},
      {"only the last byte counts", at(2024, 1, 1, 0, 0, 0), "a\n\n", "2024/01/01 00:00:00 a\n\n"},
      {"feed inside kept", at(2024, 1, 1, 0, 0, 0), "a\nb", "2024/01/01 00:00:00 a\nb\n"},
      {"empty message", at(2024, 1, 1, 0, 0, 0), "", "2024/01/01 00:00:00 \n"},
      {"colour after the stamp", at(2024, 6, 30, 12, 0, 1), "\033[31mRegistration failed: no\033[0m",
       "2024/06/30 12:00:01 \033[31mRegistration failed: no\033[0m\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(quillmoor::logLineText(c.time, c.message), c.expected) << c.name;
}

// logLine keeps the last second's stamp: each moment, repeated, later, earlier or a day on,
// must still read as the local time of that moment.
TEST(LogLineText, AtAMomentMatchesItsLocalTime) {
  const std::time_t base = 1700000000;
  // The order matters: repeats may reuse the kept stamp, a step back must not, and 86400 seconds
  // on the clock shows the same time in most zones, so the date has to change too.
  for (const std::time_t now : {base, base, base + 1, base + 1, base - 1, base + 86400, base}) {
    std::tm local{};
    ::localtime_r(&now, &local);
    EXPECT_EQ(quillmoor::logLineAt(now, "m"), quillmoor::logLineText(local, "m")) << now;
  }
}

TEST(RegistrationTexts, ConnectingFallbackAndAuthorizationPrompt) {
  EXPECT_EQ(quillmoor::connectingText("127.0.0.1:9"),
            "\033[36mConnecting to Quillmoor Tunnel Gateway at 127.0.0.1:9...\033[0m\n");
  EXPECT_EQ(quillmoor::fallbackText("gateway.quillmoor.dev:8081"),
            "\033[33mGateway gateway.quillmoor.dev:8081 unreachable. Falling back to local gateway "
            "localhost:8081...\033[0m\n");
  // Characters URLs reserve pass unchanged; a terminal control from the network does not.
  EXPECT_EQ(quillmoor::authorizationPromptText("localhost:3000", " a?b=1&c#d%20\x1b[2J"),
            "\n\033[33mTo authorize this tunnel, please visit the following URL in your browser:\033[0m\n"
            "\033[36;4mhttp://localhost:3000/developer-tunnels/auth?session= a?b=1&c#d%20\\x1b[2J\033[0m\n"
            "\n"
            "Waiting for authorization from website...\n");
}

}  // namespace
