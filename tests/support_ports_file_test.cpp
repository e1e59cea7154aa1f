// Reading the gateway's ports file: what the fixtures and the soak rely on to find the gateway.
#include "support/ports_file.hpp"

#include <gtest/gtest.h>

namespace {

using quillmoor::support::parsePorts;
using quillmoor::support::readPortsFile;

TEST(PortsFile, ReadsEveryNamedPortAndKeepsNamesItDoesNotKnow) {
  const auto ports = parsePorts("control=8081\nhttp=8080\nauth=3000\nhttps=8443\n");
  ASSERT_TRUE(ports);
  EXPECT_EQ(ports->port("control"), 8081);
  EXPECT_EQ(ports->port("http"), 8080);
  EXPECT_EQ(ports->port("auth"), 3000);
  EXPECT_EQ(ports->port("https"), 8443);
  // A name the text lacks yields 0, which cannot be confused with a listed port because the parser
  // refuses "control=0".
  EXPECT_EQ(ports->port("metrics"), 0);
}

TEST(PortsFile, RefusesTextThatIsNotWholePortLines) {
  // Each line needs its newline: "http=80" with none after it might be the start of "http=8080".
  // One bad line refuses the whole text, even after a good "control=8081".
  for (const char* text : {"control=8081", "control=8081\nhttp=80", "control 8081\n", "=8081\n", "control=\n",
                           "control=0\n", "control=65536\n", "control=80a\n", "control=-1\n"})
    EXPECT_FALSE(parsePorts(text)) << text;
}

TEST(PortsFile, AMissingFileIsNoPortsYet) { EXPECT_FALSE(readPortsFile("/nonexistent/gateway.ports")); }

}  // namespace
