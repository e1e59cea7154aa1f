// Which peers a list of addresses and blocks names: each family at the edges of its blocks,
// IPv4 peers seen through a dual-stack listener, and lists that must be refused whole.
#include "gateway/admission/address_list.hpp"

#include <gtest/gtest.h>

namespace {

using quillmoor::gateway::AddressList;

TEST(AddressList, NamesThePeersInItsBlocksAndNoOther) {
  // The blank after the first comma is deliberate: blanks around an entry are accepted, while one
  // inside an entry is refused in the last test.
  const auto list = AddressList::parse("127.0.0.0/8, ::1,10.1.2.3,192.168.64.0/18,2001:db8:a::/48,fe80::/10");
  ASSERT_TRUE(list);
  struct Case {
    const char* address;
    bool in;
  };
  const Case cases[] = {
      {"127.0.0.1", true},         {"127.255.255.255", true},   {"128.0.0.1", false},
      {"::1", true},               {"::2", false},              {"10.1.2.3", true},
      {"10.1.2.4", false},         {"192.168.64.0", true},      {"192.168.127.255", true},
      {"192.168.128.0", false},    {"192.168.63.255", false},   {"2001:db8:a:ffff::1", true},
      {"2001:db8:b::1", false},    {"fe80::1", true},           {"febf::1", true},
      {"fec0::1", false},          {"::ffff:127.0.0.9", true},  {"::ffff:10.1.2.4", false},
      {"::127.0.0.1", false},  // IPv4-compatible, not mapped: another address
  };
  for (const Case& c : cases) EXPECT_EQ(list->contains(asio::ip::make_address(c.address)), c.in) << c.address;
}

TEST(AddressList, EdgesOfThePrefix) {
  // A prefix of 0 compares no bits, so each family needs its own entry to match everything.
  const auto everything = AddressList::parse("0.0.0.0/0,::/0");
  ASSERT_TRUE(everything);
  EXPECT_TRUE(everything->contains(asio::ip::make_address("203.0.113.7")));
  EXPECT_TRUE(everything->contains(asio::ip::make_address("2001:db8::7")));
  const auto hosts = AddressList::parse("203.0.113.7/32,2001:db8::7/128");
  ASSERT_TRUE(hosts);
  EXPECT_TRUE(hosts->contains(asio::ip::make_address("203.0.113.7")));
  EXPECT_FALSE(hosts->contains(asio::ip::make_address("203.0.113.6")));
  EXPECT_FALSE(hosts->contains(asio::ip::make_address("2001:db8::6")));
}

TEST(AddressList, RefusesAListWithAnyEntryThatIsNoAddressOrBlock) {
  for (const char* text : {"", ",", "127.0.0.1,", "localhost", "127.0.0.0/33", "::/129", "10.0.0.0/", "10.0.0.0/8x",
                           "10.0.0.0/-1", "10.0.0.0 /8", "1.2.3.4/08a", "fe80::1%eth0"})
    EXPECT_FALSE(AddressList::parse(text)) << text;
}

}  // namespace
