#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "platform/Paths.h"
#include "testing/Sandbox.h"

namespace fs = std::filesystem;

namespace {

using PathsTest = qvtesting::SandboxTest;

struct FolderState {
  bool folder = false;
  uid_t owner = 0;
  mode_t mode = 0;
};

FolderState stateOf(const fs::path& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) return {};
  return {S_ISDIR(info.st_mode), info.st_uid, static_cast<mode_t>(info.st_mode & 07777)};
}

// The temporary folder is the user's own whatever TMPDIR holds: under the bundle's name in a folder of
// the user's alone; under a name with the user's id where others may write (/tmp); and a fresh private
// folder beside that name when something else has taken it.
TEST_F(PathsTest, TheTemporaryFolderIsTheUsersOwnWhereverTMPDIRPoints) {
  const std::string perUser = "com.quorvane.dashboard-" + std::to_string(::geteuid());
  struct Case {
    const char* name;
    fs::perms base;
    std::function<void(const fs::path& base)> plant;
    std::string expected;  // the folder's name in TMPDIR; empty: a fresh one beside perUser
  };
  const Case cases[] = {
      {"a folder of the user's alone", fs::perms::owner_all, nullptr, "com.quorvane.dashboard"},
      {"a folder every user writes, as /tmp", fs::perms::all | fs::perms::sticky_bit, nullptr, perUser},
      {"a folder the group writes", fs::perms::owner_all | fs::perms::group_all, nullptr, perUser},
      {"a shared folder where the bundle's name is taken", fs::perms::all | fs::perms::sticky_bit,
       [](const fs::path& base) { std::ofstream(base / "com.quorvane.dashboard") << "another user's"; },
       perUser},
      {"a shared folder holding the user's folder open to others", fs::perms::all | fs::perms::sticky_bit,
       [&](const fs::path& base) {
         fs::create_directory(base / perUser);
         fs::permissions(base / perUser,
                         fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec,
                         fs::perm_options::replace);
       },
       perUser},
      {"a shared folder where the user's name is a file", fs::perms::all | fs::perms::sticky_bit,
       [&](const fs::path& base) { std::ofstream(base / perUser) << "in the way"; }, ""},
      {"a shared folder where the user's name is a link to a folder of the user's",
       fs::perms::all | fs::perms::sticky_bit,
       [&](const fs::path& base) {
         fs::create_directory(base / "elsewhere");
         fs::create_directory_symlink(base / "elsewhere", base / perUser);
       },
       ""},
  };
  int number = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path base = root() / ("tmp-" + std::to_string(++number));
    fs::create_directory(base);
    fs::permissions(base, c.base, fs::perm_options::replace);
    if (c.plant) c.plant(base);
    ::setenv("TMPDIR", base.c_str(), 1);

    const fs::path folder = platform::paths::temporaryDirectory();
    EXPECT_EQ(folder.parent_path(), base);
    if (c.expected.empty()) {
      EXPECT_TRUE(folder.filename().string().starts_with(perUser + "-")) << folder;
    } else {
      EXPECT_EQ(folder.filename(), c.expected);
    }
    const FolderState state = stateOf(folder);
    EXPECT_TRUE(state.folder) << folder;
    EXPECT_EQ(state.owner, ::geteuid());
    if (c.base != fs::perms::owner_all) {
      EXPECT_EQ(state.mode, 0700u) << folder;
    }
    // The same folder every time it is asked for.
    EXPECT_EQ(platform::paths::temporaryDirectory(), folder);
  }
}

// The user's own name taken by another user's folder: never used, whatever its mode.
TEST_F(PathsTest, AnotherUsersFolderAtTheUsersNameIsNeverTheTemporaryFolder) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving a folder to another user needs root";
  const fs::path base = root() / "shared";
  fs::create_directory(base);
  fs::permissions(base, fs::perms::all | fs::perms::sticky_bit, fs::perm_options::replace);
  const fs::path theirs = base / ("com.quorvane.dashboard-" + std::to_string(::geteuid()));
  fs::create_directory(theirs);
  fs::permissions(theirs, fs::perms::all, fs::perm_options::replace);
  ASSERT_EQ(::chown(theirs.c_str(), 65534, 65534), 0);
  ::setenv("TMPDIR", base.c_str(), 1);

  const fs::path folder = platform::paths::temporaryDirectory();
  EXPECT_NE(folder, theirs);
  EXPECT_EQ(folder.parent_path(), base);
  const FolderState state = stateOf(folder);
  EXPECT_TRUE(state.folder);
  EXPECT_EQ(state.owner, 0u);
  EXPECT_EQ(state.mode, 0700u);
}

}  // namespace
