// The shared way of starting programs: failures named up front, statuses as the shell
// reports them, output where it was sent, and a stop that ends even a stubborn child.
#include "support/spawn.hpp"

#include <gtest/gtest.h>

#include "tests/support/support.hpp"

namespace {

using namespace quillmoor::support;
using namespace std::chrono_literals;

TEST(SpawnProcess, NamesAProgramThatCannotStart) {
  const Spawned missing = spawnProcess({{"/nonexistent/program"}, {}, {}});
  EXPECT_FALSE(missing.child.started());
  EXPECT_EQ(missing.error, "cannot start /nonexistent/program: No such file or directory");

  const Spawned noOutput = spawnProcess({{"/bin/true"}, Redirect::toFile("/nonexistent/out"), {}});
  EXPECT_FALSE(noOutput.child.started());
  EXPECT_EQ(noOutput.error, "cannot start /bin/true: cannot open /nonexistent/out: No such file or directory");
}

TEST(SpawnProcess, ReportsExitStatusesAndSignals) {
  struct Case {
    const char* script;
    int status;
    const char* text;
  };
  const Case cases[] = {
      {"exit 0", 0, "exited with status 0"},
      {"exit 3", 3, "exited with status 3"},
      {"kill -KILL $$", 128 + SIGKILL, "killed by signal Killed"},
  };
  for (const auto& c : cases) {
    Spawned spawned = spawnProcess({{"/bin/sh", "-c", c.script}, {}, {}});
    ASSERT_TRUE(spawned.child.started()) << spawned.error;
    EXPECT_EQ(spawned.child.waitExit(5000ms), c.status) << c.script;
    EXPECT_EQ(spawned.child.exitText(), c.text) << c.script;
    EXPECT_FALSE(spawned.child.running());
  }
}

TEST(SpawnProcess, SendsOutputToFilesTruncatedOrAppended) {
  testing_support::TempDir dir;
  const std::string out = dir.file("out"), err = dir.file("err");
  for (int i = 0; i < 2; ++i) {
    Spawned spawned = spawnProcess({{"/bin/sh", "-c", "echo out; cat; echo err >&2"},
                                    Redirect::toFile(out), Redirect::appendTo(err)});
    ASSERT_TRUE(spawned.child.started()) << spawned.error;
    EXPECT_EQ(spawned.child.waitExit(5000ms), 0);
  }
  // Standard input is /dev/null: cat finds its end at once and copies nothing.
  EXPECT_EQ(testing_support::readFile(out), "out\n");
  EXPECT_EQ(testing_support::readFile(err), "err\nerr\n");
}

TEST(SpawnProcess, StopEndsAChildThatIgnoresTheSignal) {
  testing_support::TempDir dir;
  Spawned spawned = spawnProcess(
      {{"/bin/sh", "-c", "trap '' TERM; echo ready; while :; do sleep 0.05; done"}, Redirect::toFile(dir.file("out")), {}});
  ASSERT_TRUE(spawned.child.started()) << spawned.error;
  ASSERT_TRUE(testing_support::eventually([&] { return testing_support::readFile(dir.file("out")) == "ready\n"; }));
  EXPECT_EQ(spawned.child.stop(SIGTERM, 200ms), 128 + SIGKILL);
  EXPECT_EQ(spawned.child.exitText(), "killed by signal Killed");
}

TEST(SpawnProcess, AChildStillRunningDiesWithItsOwner) {
  pid_t pid = -1;
  {
    Spawned spawned = spawnProcess({{"/bin/sleep", "30"}, {}, {}});
    ASSERT_TRUE(spawned.child.started()) << spawned.error;
    pid = spawned.child.pid();
    EXPECT_TRUE(spawned.child.running());
  }
  // Reaped as well as killed: the pid names no process, not even a zombie.
  EXPECT_NE(::kill(pid, 0), 0);
}

}  // namespace
