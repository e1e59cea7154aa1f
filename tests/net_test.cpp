#include "common/net.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <limits>

namespace {

using quillmoor::largestAccepted;
using quillmoor::tcp;

int intOption(tcp::socket& socket, int level, int name) {
  int value = -1;
  socklen_t length = sizeof value;
  if (::getsockopt(socket.native_handle(), level, name, &value, &length) != 0) return -1;
  return value;
}

// The gateway sets a connection's options once, on its listener where the system copies
// them to each accepted socket; every accepted connection must still end up with them.
TEST(ConnectionOptions, AcceptedConnectionHasThemAndIsNonBlocking) {
  asio::io_context io;
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  quillmoor::setListenerConnectionOptions(acceptor);
  tcp::socket client(io);
  client.connect(acceptor.local_endpoint());
  tcp::socket accepted = acceptor.accept();
  quillmoor::prepareAccepted(accepted);

  EXPECT_TRUE(accepted.non_blocking());
  EXPECT_NE(intOption(accepted, IPPROTO_TCP, TCP_NODELAY), 0);
  EXPECT_NE(intOption(accepted, SOL_SOCKET, SO_KEEPALIVE), 0);
#if defined(TCP_KEEPIDLE)
  EXPECT_EQ(intOption(accepted, IPPROTO_TCP, TCP_KEEPIDLE), 15);
#endif
#if defined(TCP_KEEPINTVL)
  EXPECT_EQ(intOption(accepted, IPPROTO_TCP, TCP_KEEPINTVL), 15);
#endif
#if defined(TCP_KEEPCNT)
  EXPECT_EQ(intOption(accepted, IPPROTO_TCP, TCP_KEEPCNT), 9);
#endif
}

TEST(OpenFileLimit, SoftLimitIsRaisedToTheHardOne) {
  rlimit limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
  if (limit.rlim_max < 64) GTEST_SKIP() << "hard limit " << limit.rlim_max;
  const rlimit lowered{limit.rlim_max / 2, limit.rlim_max};
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
  quillmoor::raiseOpenFileLimit();
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
  EXPECT_EQ(limit.rlim_cur, limit.rlim_max);
}

// Where the hard limit is unlimited but the system takes less (macOS and its per-process
// maximum), the soft limit goes to the largest value taken.
TEST(OpenFileLimit, LargestAcceptedValueIsFoundExactly) {
  constexpr std::uint64_t unlimited = std::numeric_limits<std::uint64_t>::max();
  struct Case {
    const char* name;
    std::uint64_t current, hard, systemMaximum;
  };
  const Case cases[] = {
      {"macOS default under an unlimited hard limit", 256, unlimited, 24576},
      {"maximum just above the current limit", 256, unlimited, 257},
      {"nothing above the current limit is taken", 256, unlimited, 256},
      {"maximum just below a finite hard limit", 1024, 1048576, 1048575},
  };
  for (const auto& c : cases) {
    int calls = 0;
    const auto found = largestAccepted(c.current, c.hard, [&](std::uint64_t value) {
      ++calls;
      return value <= c.systemMaximum;
    });
    EXPECT_EQ(found, c.systemMaximum) << c.name;
    EXPECT_LE(calls, 64) << c.name;
  }
}

}  // namespace
