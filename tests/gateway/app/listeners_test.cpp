#include "gateway/app/listeners.hpp"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <string>

#include "tests/support/support.hpp"

namespace {

using quillmoor::gateway::writePortsFile;

std::set<std::string> namesIn(const std::string& directory) {
  std::set<std::string> names;
  if (DIR* dir = ::opendir(directory.c_str())) {
    while (const dirent* entry = ::readdir(dir))
      if (std::string(entry->d_name) != "." && std::string(entry->d_name) != "..") names.insert(entry->d_name);
    ::closedir(dir);
  }
  return names;
}

// In a directory others can write to, links planted where the file or its temporary copy
// would go must not let the gateway overwrite what they point to: the temporary name is
// new and unguessable, and the rename replaces a link at the path itself, not its target.
TEST(PortsFile, IsWrittenWholeAndNeverThroughAPlantedLink) {
  testing_support::TempDir dir;
  const std::string victim = dir.file("victim");
  std::ofstream(victim) << "precious\n";
  const std::string path = dir.file("ports");
  // Where a temporary name made from the process id would be, and the path itself.
  for (const std::string& planted : {path + "." + std::to_string(::getpid()) + ".tmp", path})
    ASSERT_EQ(::symlink(victim.c_str(), planted.c_str()), 0) << planted;

  EXPECT_EQ(writePortsFile(path, "control=1\nhttp=2\n"), "");
  EXPECT_EQ(testing_support::readFile(victim), "precious\n");
  struct stat status {};
  ASSERT_EQ(::lstat(path.c_str(), &status), 0);
  EXPECT_TRUE(S_ISREG(status.st_mode)) << "the link at the path is replaced by the file";
  EXPECT_EQ(testing_support::readFile(path), "control=1\nhttp=2\n");
  // Written again over the first: the same whole file, and no temporary left behind.
  EXPECT_EQ(writePortsFile(path, "control=3\n"), "");
  EXPECT_EQ(testing_support::readFile(path), "control=3\n");
  EXPECT_EQ(namesIn(dir.file("")), (std::set<std::string>{"ports", "ports." + std::to_string(::getpid()) + ".tmp", "victim"}));
}

}  // namespace
