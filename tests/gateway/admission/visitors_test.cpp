#include "gateway/admission/visitors.hpp"

#include <gtest/gtest.h>

#include "gateway/observe/counters.hpp"

namespace {

using namespace quillmoor;
using namespace quillmoor::gateway;

// A stream refused while it held its places (a tunnel's stream, a descriptor for the data
// connection) lingers as its page goes out with its own socket only, and among the
// unfinished, so that a newcomer may close it.
TEST(VisitorPlace, ARefusedStreamKeepsOnlyItsOwnSocketAndCanBeClosedForANewcomer) {
  const struct {
    const char* behaviour;
    bool headRead;  // refused after its stream was announced, or before
  } cases[] = {
      {"refused after the stream was announced", true},
      {"refused before it was", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.behaviour);
    GatewayOptions options;
    options.maxUnfinishedHeads = 2;
    VisitorLimits limits(options);
    Counters events;
    asio::io_context io;
    tcp::socket socket(io);
    socket.open(tcp::v4());
    TcpStream connection(std::move(socket));

    Placement placed = placeVisitor(limits, limits.publicPort, "10.0.0.1", connection);
    ASSERT_TRUE(placed.place);
    VisitorPlace place = std::move(placed.place);
    ASSERT_EQ(place.openStream(limits, "app", events), VisitorPlace::StreamRoom::granted);
    EXPECT_EQ(limits.descriptors.held(), 2u) << "its socket and its data connection's";
    if (c.headRead) place.headRead();
    EXPECT_EQ(limits.heads.size(), c.headRead ? 0u : 1u);

    place.streamRefused(limits, "10.0.0.1", connection, events);
    EXPECT_EQ(limits.descriptors.held(), 1u) << "its own socket only";
    EXPECT_EQ(limits.streamsPerTunnel.count("app"), 0u);
    EXPECT_EQ(limits.publicPort.count("10.0.0.1"), 1u) << "its connection is still open";
    EXPECT_EQ(limits.heads.size(), 1u) << "among the unfinished, once";
    EXPECT_EQ(events.refusals(Refusal::visitorEvictedForRoom), 0u) << "there was room";

    ASSERT_TRUE(limits.heads.evictOldest());
    EXPECT_FALSE(connection.plainSocket()->is_open()) << "closed for a newcomer";
    EXPECT_EQ(limits.heads.size(), 0u);
  }
}

// With the unfinished full, the refusal takes its place as a newcomer does: the oldest goes.
TEST(VisitorPlace, ARefusedStreamAmongFullUnfinishedClosesTheOldest) {
  GatewayOptions options;
  options.maxUnfinishedHeads = 1;
  VisitorLimits limits(options);
  Counters events;
  asio::io_context io;
  tcp::socket waitingSocket(io), oldestSocket(io);
  waitingSocket.open(tcp::v4());
  oldestSocket.open(tcp::v4());
  TcpStream waiting(std::move(waitingSocket)), oldest(std::move(oldestSocket));
  Placement stream = placeVisitor(limits, limits.publicPort, "10.0.0.1", waiting);
  ASSERT_TRUE(stream.place);
  ASSERT_EQ(stream.place.openStream(limits, "app", events), VisitorPlace::StreamRoom::granted);
  stream.place.headRead();
  Placement head = placeVisitor(limits, limits.publicPort, "10.0.0.2", oldest);
  ASSERT_TRUE(head.place);

  stream.place.streamRefused(limits, "10.0.0.1", waiting, events);
  EXPECT_FALSE(oldest.plainSocket()->is_open());
  EXPECT_EQ(events.refusals(Refusal::visitorEvictedForRoom), 1u);
  EXPECT_EQ(limits.heads.size(), 1u);
}

}  // namespace
