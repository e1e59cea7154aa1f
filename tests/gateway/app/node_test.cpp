// Where the other nodes reach this one: the address given, or the one it listens on.
#include "gateway/app/node.hpp"

#include "gateway/http/request_head.hpp"

#include <gtest/gtest.h>

namespace {

using namespace quillmoor::gateway;

TEST(NodeIdentity, TheOtherNodesReachTheGivenAddressOrTheListenAddress) {
  struct Case {
    const char* behaviour;
    const char* nodeAddress;
    const char* listen;
    const char* http;
    const char* control;
  };
  const Case cases[] = {
      {"the listen address, ports as bound", "", "127.0.0.1", "127.0.0.1:41000", "127.0.0.1:41001"},
      {"an IPv6 listen address in brackets", "", "::1", "[::1]:41000", "[::1]:41001"},
      {"the given address, its host for the control port", "10.0.0.2:80", "0.0.0.0", "10.0.0.2:80",
       "10.0.0.2:41001"},
      {"a given IPv6 address", "[2001:db8::2]:8080", "::", "[2001:db8::2]:8080", "[2001:db8::2]:41001"},
      {"a given host name", "gw-2.internal:8080", "0.0.0.0", "gw-2.internal:8080", "gw-2.internal:41001"},
  };
  for (const Case& c : cases) {
    const NodeIdentity node = nodeIdentity("node-a", c.nodeAddress, c.listen, 41000, 41001);
    EXPECT_EQ(node.id, "node-a") << c.behaviour;
    EXPECT_EQ(node.httpAddress, c.http) << c.behaviour;
    EXPECT_EQ(node.controlAddress, c.control) << c.behaviour;
  }
  // Two nodes started without a name are told apart.
  EXPECT_NE(generatedNodeId(), generatedNodeId());
  // Being different is not enough: a generated name is also held to the subdomain check.
  EXPECT_TRUE(isValidSubdomain(generatedNodeId()));
}

}  // namespace
