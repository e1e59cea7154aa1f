/*
 * Checks the two texts nameRefusalWords builds for a refused subdomain: the reply sent to the
 * client and the line for the log. They differ only where an invalid name holds characters a name
 * may not have, and then the log gets just its size.
 */
#include "gateway/control/name_refusals.hpp"

#include <gtest/gtest.h>

namespace {

using namespace quillmoor::gateway;
using NameRefusal = Registry::NameRefusal;

TEST(NameRefusalWords, ReplyAndLogWordEachRefusal) {
  // Starts with the quote that closes the name, so each row appends it straight after the expected
  // name, escaped or cut.
  const std::string notALabel =
      "' is not a valid DNS label (1-63 lower-case letters, digits and hyphens, no hyphen at either end)";
  struct Case {
    const char* behaviour;
    NameRefusal refusal;
    std::string requested;
    std::string reply;
    std::string logged;  // empty: the same as the reply
  };
  // The 500 x's are all allowed characters, so the log repeats the reply, cut to 64 and "...". The
  // 300 T's are upper case, so only "300 bytes" is logged. The size counts the raw bytes:
  // "a\x1b[2Jb" is 6, although its escaped form in the reply is longer.
  const Case cases[] = {
      {"the limit is named", NameRefusal::tunnelLimit, "third",
       "the gateway already serves its limit of 2 tunnels; try again later", ""},
      {"no generated name was free", NameRefusal::noFreeName, "random",
       "no free subdomain could be generated; try again later", ""},
      {"no name", NameRefusal::nameMissing, "", "a subdomain is required (use 'random' for a generated one)", ""},
      {"a taken name", NameRefusal::nameTaken, "app", "subdomain 'app' is already taken", ""},
      {"the shared registry out of reach", NameRefusal::unavailable, "app",
       "the tunnel registry is unavailable; try again later", ""},
      {"a name of a name's characters is logged as it came", NameRefusal::invalidName, "-lead",
       "subdomain '-lead" + notALabel, ""},
      {"any other name only by its size", NameRefusal::invalidName, "Bad_Name", "subdomain 'Bad_Name" + notALabel,
       "subdomain: an invalid name of 8 bytes"},
      {"control characters are escaped", NameRefusal::invalidName, "a\x1b[2Jb", "subdomain 'a\\x1b[2Jb" + notALabel,
       "subdomain: an invalid name of 6 bytes"},
      {"a long name is cut", NameRefusal::invalidName, std::string(500, 'x'),
       "subdomain '" + std::string(64, 'x') + "..." + notALabel, ""},
      {"a long token is cut and not logged", NameRefusal::invalidName, std::string(300, 'T'),
       "subdomain '" + std::string(64, 'T') + "..." + notALabel, "subdomain: an invalid name of 300 bytes"},
  };
  for (const auto& c : cases) {
    // The limit of 2 is passed for every refusal but shows only in the tunnelLimit reply.
    const NameRefusalWords words = nameRefusalWords(c.refusal, c.requested, 2);
    EXPECT_EQ(words.reply, c.reply) << c.behaviour;
    EXPECT_EQ(words.logged, c.logged.empty() ? c.reply : c.logged) << c.behaviour;
  }
}

}  // namespace
