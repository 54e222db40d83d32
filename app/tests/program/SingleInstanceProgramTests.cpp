// One running program per user where it runs without a runtime folder and the shared folder for its
// socket in the temporary folder has been taken by someone else: a second start hands over to the
// running program instead of running beside it on the same files, and a program killed outright
// leaves nothing (its lock, its socket file) that keeps the next start from running.
#include <signal.h>
#include <unistd.h>

#include <QtNetwork/QLocalSocket>
#include <filesystem>
#include <string>

#include "app/tests/program/ProgramTest.h"

namespace {

namespace fs = std::filesystem;
using qvprogram::ProgramTest;

class SingleInstanceXvfbTest : public ProgramTest {
 protected:
  // Where the program keeps its socket when the shared folder is refused: the user's own cache folder,
  // under a name of its data set's. Empty until it is there.
  fs::path privateSocket() const {
    const fs::path folder = root() / "cache" / "com.quorvane.dashboard" / "Instance";
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(folder, ec)) {
      const std::string name = entry.path().filename().string();
      if (name.rfind("quorvane-dashboard-", 0) == 0 && entry.path().extension() == ".socket")
        return entry.path();
    }
    return {};
  }
  // Whether a running program listens on the socket.
  bool listening() const {
    QLocalSocket socket;
    socket.connectToServer(QString::fromStdString(privateSocket().string()));
    return socket.waitForConnected(200);
  }
};

TEST_F(SingleInstanceXvfbTest,
       WithTheSharedSocketFolderTakenASecondStartHandsOverAndAKilledOneLeavesNothing) {
  qunsetenv("XDG_RUNTIME_DIR");
  const fs::path elsewhere = root() / "elsewhere";
  fs::create_directories(elsewhere);
  fs::create_directory_symlink(elsewhere,
                               root() / "tmp" / ("quorvane-dashboard-" + std::to_string(::getuid())));

  ASSERT_NO_FATAL_FAILURE(launchAndWaitForDashboard());
  EXPECT_TRUE(runUntil([&] { return listening(); }, 10)) << "the program does not listen in its own folder";
  EXPECT_EQ(runSecondStart({}), 0) << "the second start did not hand over and end";
  EXPECT_TRUE(running());
  EXPECT_TRUE(fs::is_empty(elsewhere)) << "the program used the folder the shared one leads to";

  // Killed outright: its socket file stays behind, its lock goes with the process.
  ASSERT_EQ(::kill(static_cast<pid_t>(pid()), SIGKILL), 0);
  ASSERT_TRUE(waitForExit(10).has_value());
  ASSERT_TRUE(fs::is_socket(privateSocket()));
  ASSERT_NO_FATAL_FAILURE(launch());
  ASSERT_TRUE(runUntil([&] { return listening(); }, 20))
      << "the next start did not become the running program";
  // It is the one a second start hands over to: the dashboard it asks for is the running one's.
  EXPECT_EQ(runSecondStart({}), 0);
  EXPECT_TRUE(runUntil([&] { return !dashboardWindow().isEmpty(); }, 10)) << "the dashboard did not show";
  EXPECT_TRUE(running());
}

}  // namespace
