/*
 * Checks which Host values isPageHost accepts, given the gateway's port and a public name that may
 * be empty. Each table row is one call, and a failure prints all three inputs.
 */
#include "gateway/auth/page_host.hpp"

#include <gtest/gtest.h>

namespace {

using quillmoor::gateway::isPageHost;

TEST(PageHost, OnlyTheGatewaysOwnNamesOnItsPortAndThePublicName) {
  struct Case {
    const char* host;
    std::uint16_t port;
    const char* publicName;
    bool answered;
  };
  // A missing port counts as 80, so bare "localhost" passes on 80 but not on 3000, and "03000"
  // fails although it is numerically 3000. The public name passes with no port or with 8443 while
  // the gateway's port is 3000, and setting it leaves "localhost:3000" accepted.
  const Case cases[] = {
      {"localhost:3000", 3000, "", true},
      {"LOCALHOST:3000", 3000, "", true},
      {"127.0.0.1:3000", 3000, "", true},
      {"[::1]:3000", 3000, "", true},
      {"localhost:3001", 3000, "", false},
      {"localhost:03000", 3000, "", false},
      {"localhost", 3000, "", false},
      {"localhost", 80, "", true},
      {"localhost:", 3000, "", false},
      {"localhost.:3000", 3000, "", false},
      {"127.0.0.2:3000", 3000, "", false},
      {"[::2]:3000", 3000, "", false},
      {"app.localhost:3000", 3000, "", false},
      {"rebind.example:3000", 3000, "", false},
      {"auth.example.test", 3000, "auth.example.test", true},
      {"AUTH.example.test:8443", 3000, "auth.example.test", true},
      {"auth.example.test.evil:3000", 3000, "auth.example.test", false},
      {"localhost:3000", 3000, "auth.example.test", true},
      {"", 3000, "", false},
      {"localhost:3000 x", 3000, "", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(isPageHost(c.host, c.port, c.publicName), c.answered) << c.host << " on " << c.port << " with '"
                                                                     << c.publicName << "'";
}

}  // namespace
