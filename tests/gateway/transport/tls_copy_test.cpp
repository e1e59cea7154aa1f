// The copy loop's table of arrivals over TLS, from a TlsStream into plain TCP and back: the
// copy takes the buffered path there, and waits on TlsStream::waitReadable, which must see
// bytes OpenSSL or Asio already took off the socket, or the copy stalls on them.
#include <gtest/gtest.h>

#include "common/copy.hpp"
#include "tests/support/arrivals.hpp"
#include "tests/support/tls_pair.hpp"

namespace {

using namespace testing_support;

enum class Direction { fromTls, toTls };
const char* directionName(Direction direction) { return direction == Direction::fromTls ? "FromTls" : "ToTls"; }
void PrintTo(Direction direction, std::ostream* out) { *out << directionName(direction); }

class TlsCopy : public testing::TestWithParam<std::tuple<CopyCase, Ending, Direction>> {
 protected:
  static void SetUpTestSuite() { maker_ = new TlsPairMaker(); }
  static void TearDownTestSuite() { delete maker_; }
  static TlsPairMaker* maker_;
};
TlsPairMaker* TlsCopy::maker_ = nullptr;

TEST_P(TlsCopy, MovesEveryByteInOrderAndReportsTheEnd) {
  const auto& [c, ending, direction] = GetParam();
  asio::io_context io;
  Connection plain = connectPair(io);
  if (direction == Direction::fromTls) {
    // client -> [TlsStream] copy [plain.near] -> plain.far
    if (c.tightDestination) tighten(plain.near, plain.far);
    TlsPair tls = maker_->connect(io);
    ASSERT_TRUE(tls.server);
    quillmoor::TcpSocketView to(plain.near);
    expectArrived(c, runArrivals(io, c, ending, *tls.client, *tls.server, to, plain.far));
  } else {
    // plain.near -> [plain.far] copy [TlsStream] -> client
    TlsPair tls = maker_->connect(io, [tight = c.tightDestination](quillmoor::tcp::socket& server,
                                                                   quillmoor::tcp::socket& client) {
      if (tight) tighten(server, client);
    });
    ASSERT_TRUE(tls.server);
    quillmoor::TcpSocketView from(plain.far);
    expectArrived(c, runArrivals(io, c, ending, plain.near, from, *tls.server, *tls.client));
  }
}

std::string runName(const testing::TestParamInfo<TlsCopy::ParamType>& info) {
  const auto& [c, ending, direction] = info.param;
  return std::string(directionName(direction)) + "_" + c.name + "_" + endingName(ending);
}

INSTANTIATE_TEST_SUITE_P(Arrivals, TlsCopy,
                         testing::Combine(testing::ValuesIn(arrivalCases()),
                                          testing::Values(Ending::atOnce, Ending::onceDelivered),
                                          testing::Values(Direction::fromTls, Direction::toTls)),
                         runName);

}  // namespace
