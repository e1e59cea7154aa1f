// The gateway binary with --require-auth: clients without an authtoken wait for the browser
// in a small room of their own, apart from the tunnels, so a crowd of them keeps no
// registration with a valid token out and holds no name one wants.
#include <fstream>

#include "tests/e2e/gateway_fixture.hpp"

namespace {

using namespace gateway_testing;

const std::string token = "valid-s3cret-token";

class WaitingRoom : public ::testing::Test {
 protected:
  WaitingRoom() { std::ofstream(dir_.file("tokens")) << token << "\n"; }
  GatewayProcess start(std::vector<std::string> extra) {
    std::vector<std::string> args = {"--tokens-file", dir_.file("tokens"), "--require-auth"};
    args.insert(args.end(), extra.begin(), extra.end());
    return GatewayProcess(args);
  }

  // A registration from `source`; the first reply line, without its line feed.
  static std::string registerFrom(std::vector<Conn>& held, int controlPort, const std::string& source,
                                  const std::string& line) {
    auto conn = connectFrom(source, "127.0.0.1", controlPort);
    if (!conn || !conn->send(line + "\n")) return "(no connection)";
    std::string reply = conn->readLine(3000ms).value_or("(no reply)\n");
    reply.pop_back();
    held.push_back(std::move(*conn));
    return reply;
  }

 private:
  TempDir dir_;
};

// Waiting clients from many addresses fill the room, not the tunnels: beyond their budget,
// per address and in all, they are refused, while a client with a valid token gets a place
// however full the gateway's tunnels are with waiting ones.
TEST_F(WaitingRoom, WaitingClientsHaveABudgetOfTheirOwnAndATokenAlwaysGetsAPlace) {
  GatewayProcess gateway = start({"--max-tunnels", "4", "--max-waiting-auth", "6", "--max-waiting-auth-per-address", "2"});
  ASSERT_TRUE(gateway.started()) << gateway.log();
  std::vector<Conn> held;
  int waiting = 0;
  std::vector<std::string> refusals;
  for (int address = 2; address <= 6; ++address)
    for (int i = 0; i < 3; ++i) {
      const std::string reply = registerFrom(held, gateway.controlPort, "127.0.0." + std::to_string(address), "REGISTER random");
      if (reply.starts_with("PENDING_AUTH ")) ++waiting;
      else refusals.push_back(reply);
    }
  std::printf("[ attack   ] 15 tokenless registrations from 5 addresses: %d waiting, %zu refused\n", waiting,
              refusals.size());
  EXPECT_EQ(waiting, 6) << "two from each of the first three addresses, then the room is full";
  ASSERT_EQ(refusals.size(), 9u);
  EXPECT_EQ(refusals.front(), "ERROR 2 registrations from your address wait for authorization already; try again later");
  EXPECT_EQ(refusals.back(), "ERROR 6 registrations wait for authorization already; try again later");

  // The tunnels' own limit is untouched by them.
  for (int i = 0; i < 4; ++i)
    EXPECT_EQ(registerFrom(held, gateway.controlPort, "127.0.0.9", "REGISTER t" + std::to_string(i) + " token=" + token),
              "SUCCESS t" + std::to_string(i));
  EXPECT_EQ(registerFrom(held, gateway.controlPort, "127.0.0.9", "REGISTER t4 token=" + token),
            "ERROR the gateway already serves its limit of 4 tunnels; try again later");
}

// A waiting client holds a name only until a client with a valid token asks for it; then the
// waiting one is refused and closed, and its session ends.
TEST_F(WaitingRoom, ARegistrationWithATokenTakesItsNameFromAWaitingOne) {
  GatewayProcess gateway = start({});
  ASSERT_TRUE(gateway.started()) << gateway.log();
  std::vector<Conn> held;
  const std::string pending = registerFrom(held, gateway.controlPort, "127.0.0.2", "REGISTER staging");
  ASSERT_TRUE(pending.starts_with("PENDING_AUTH ")) << pending;
  const std::string session = pending.substr(std::string("PENDING_AUTH ").size());

  EXPECT_EQ(registerFrom(held, gateway.controlPort, "127.0.0.3", "REGISTER staging token=" + token), "SUCCESS staging");
  Conn& squatter = held.front();
  EXPECT_EQ(squatter.readLine(3000ms).value_or(""),
            "ERROR a registration with an authtoken took the subdomain 'staging'\n");
  EXPECT_TRUE(squatter.waitClosed(3000ms));
  const auto page = publicRequest(gateway.authPort, getRequest("localhost:" + std::to_string(gateway.authPort),
                                                               "/developer-tunnels/auth?session=" + session));
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 404) << "the waiting one's session has ended";

  // Only a waiting name is taken: a registered one stays its holder's.
  EXPECT_EQ(registerFrom(held, gateway.controlPort, "127.0.0.4", "REGISTER staging token=" + token),
            "ERROR subdomain 'staging' is already taken");
}

}  // namespace
