// A backup handed to the running program (by the file manager, `scripts/run PATH.dashboardexport` or a
// second start) is imported in place: the program goes on with the restored groups, and what the user
// does afterwards is saved as before and kept by the next start; so it is on a data folder that is a
// file system of its own, and after an import whose last journal write was refused.
#include <fcntl.h>
#include <linux/fs.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>

#include "app/tests/program/ProgramTest.h"
#include "engine/QVDataManager.h"
#include "testing/TmpfsMount.h"

namespace {

namespace fs = std::filesystem;
using qvprogram::ProgramTest;

class BackupOpenedWhileRunningXvfbTest : public ProgramTest {
 protected:
  // A click on the first group's row (above its first module's, at 94) folds or unfolds it.
  void clickFirstGroup() { clickInWindow(dashboardWindow(), QPoint(60, 66)); }
  // Folds or unfolds the first group and waits until that is saved.
  void foldFirstGroup(bool folded) {
    clickFirstGroup();
    ASSERT_TRUE(runUntil([&] { return firstGroupExpanded() == !folded; }, 10))
        << "the click did not (un)fold the group";
  }
  // Quits the program as the desktop does and starts it again, up to its dashboard.
  void restart() {
    ASSERT_EQ(::kill(static_cast<pid_t>(pid()), SIGTERM), 0);
    ASSERT_EQ(waitForExit(15), 0);
    std::error_code ignored;
    fs::remove(supportFolder() / "output.json", ignored);
    ASSERT_NO_FATAL_FAILURE(launchAndWaitForDashboard());
  }
  // Waits for a window of the program that is none of `before`, until it is laid out: the window, or
  // an empty string, having failed the test with `what`, when none came.
  QString waitForNewWindow(const QStringList& before, const char* what, double timeoutSeconds = 30) {
    QString found;
    const bool came = runUntil(
        [&] {
          for (const auto& id : windows())
            if (!before.contains(id)) found = id;
          return !found.isEmpty();
        },
        timeoutSeconds);
    if (!came || waitUntilLaidOut(found).isEmpty()) {
      ADD_FAILURE() << what;
      return {};
    }
    return found;
  }
  // Hands the backup to the running program, which asks first: the question's window (see
  // waitForNewWindow).
  QString handAsking(const fs::path& backup) {
    const QStringList before = windows();
    EXPECT_EQ(runSecondStart({QString::fromStdString(backup.string())}), 0);
    return waitForNewWindow(before, "the import question did not come");
  }
  // Hands the backup to the running program, the import agreed to already (as `scripts/run` does).
  void handConfirmed(const fs::path& backup) {
    EXPECT_EQ(runSecondStart({QString::fromStdString(backup.string()), QStringLiteral("--confirmed")}, 60), 0)
        << programOutput();
  }
  // The names in the data folder the program keeps for its imports' work.
  std::vector<std::string> importLeftovers() const {
    std::vector<std::string> left;
    for (const auto& folder : {supportFolder(), supportFolder().parent_path()})
      for (const auto& item : fs::directory_iterator(folder))
        if (item.path().filename().string().find(".import-") != std::string::npos)
          left.push_back(item.path().string());
    return left;
  }
};

TEST_F(BackupOpenedWhileRunningXvfbTest, AGroupFoldedAfterTheImportIsKeptByTheNextStart) {
  ASSERT_NO_FATAL_FAILURE(launchAndWaitForDashboard());
  ASSERT_TRUE(runUntil([&] { return firstGroupExpanded() == true; }, 10));
  // The backup, written while the program runs, as the preferences pane writes it.
  const fs::path backup = root() / "backups" / "Saved.dashboardexport";
  fs::create_directories(backup.parent_path());
  ASSERT_TRUE(QVDataManager::make()->actuallyExportToPath(backup.string()));

  // Folded after the backup was written: the import unfolds it again.
  clickFirstGroup();
  ASSERT_TRUE(runUntil([&] { return firstGroupExpanded() == false; }, 10))
      << "the click did not fold the group";
  screenshot("1-folded");
  const QString question = handAsking(backup);
  ASSERT_FALSE(question.isEmpty());
  screenshot("2-question");
  activate(question);
  key(QStringLiteral("Return"));
  ASSERT_TRUE(runUntil([&] { return firstGroupExpanded() == true; }, 30))
      << "the program did not go on with the restored groups";
  ASSERT_TRUE(runUntil([&] { return someModuleSucceeded(); }, 30)) << "the modules did not run again";
  screenshot("3-imported");

  // Folded after the import: saved, and kept by the next start.
  clickFirstGroup();
  EXPECT_TRUE(runUntil([&] { return firstGroupExpanded() == false; }, 10))
      << "the group folded after the import was not saved";
  ASSERT_EQ(::kill(static_cast<pid_t>(pid()), SIGTERM), 0);
  ASSERT_EQ(waitForExit(15), 0);
  std::error_code ignored;
  fs::remove(supportFolder() / "output.json", ignored);
  ASSERT_NO_FATAL_FAILURE(launchAndWaitForDashboard());
  EXPECT_EQ(firstGroupExpanded(), false) << "the next start did not keep the group folded";
  screenshot("4-next-start");
}

// The data folder on a file system of its own (a partition, an encrypted or a container volume; here a
// tmpfs mounted on it): the first start imports the default data, whose modules run, and a backup
// handed to the running program is imported, as on any other data folder.
TEST_F(BackupOpenedWhileRunningXvfbTest, ADataFolderOnAFileSystemOfItsOwnGetsTheDefaultDataAndHandedBackups) {
  fs::create_directories(supportFolder());
  qvtesting::TmpfsMount mount(supportFolder(), 256u << 20);
  if (!mount.mounted()) GTEST_SKIP() << "the data folder on a tmpfs of its own: " << mount.why();
  ASSERT_NO_FATAL_FAILURE(launchAndWaitForDashboard()) << "the first start had no default data";
  ASSERT_TRUE(runUntil([&] { return firstGroupExpanded() == true; }, 10));
  screenshot("tmpfs-1-default-data");
  const fs::path backup = root() / "backups" / "Saved.dashboardexport";
  fs::create_directories(backup.parent_path());
  ASSERT_TRUE(QVDataManager::make()->actuallyExportToPath(backup.string()));
  ASSERT_NO_FATAL_FAILURE(foldFirstGroup(true));
  handConfirmed(backup);
  EXPECT_TRUE(runUntil([&] { return firstGroupExpanded() == true; }, 30)) << "the backup was not imported";
  ASSERT_TRUE(runUntil([&] { return someModuleSucceeded(); }, 30)) << "the modules did not run again";
  screenshot("tmpfs-2-imported");
  EXPECT_EQ(importLeftovers(), std::vector<std::string>{});
  ASSERT_EQ(::kill(static_cast<pid_t>(pid()), SIGTERM), 0);
  ASSERT_EQ(waitForExit(15), 0);
}

// An import whose last journal write was refused (a full disk) answered that it was done and left its
// staging folder, as an earlier build did beside the data folder: its journal tells of the swap, every
// rename of which the folder shows done. The user then removes a file that import brought, and a backup
// is handed over and imported; the next start keeps that backup, not the data from before the first
// import (the group folded then).
TEST_F(BackupOpenedWhileRunningXvfbTest, ABackupHandedAfterAnImportWhoseLastJournalWriteWasRefusedIsKept) {
  ASSERT_NO_FATAL_FAILURE(launchAndWaitForDashboard());
  ASSERT_TRUE(runUntil([&] { return firstGroupExpanded() == true; }, 10));
  const fs::path backup = root() / "backups" / "Saved.dashboardexport";
  fs::create_directories(backup.parent_path());
  ASSERT_TRUE(QVDataManager::make()->actuallyExportToPath(backup.string()));
  // The data from before the first import: the group folded.
  ASSERT_NO_FATAL_FAILURE(foldFirstGroup(true));
  std::string before;
  ASSERT_TRUE(runUntil(
      [&] {
        std::ifstream in(supportFolder() / "Modules.plist", std::ios::binary);
        before.assign(std::istreambuf_iterator<char>(in), {});
        return !before.empty();
      },
      10));

  // What the first import left: its staging folder, every old item in "previous", "incoming" empty,
  // the journal still telling of the swap; and a file it brought.
  const fs::path staging =
      supportFolder().parent_path() / (supportFolder().filename().string() + ".import-Rf21Qx");
  fs::create_directories(staging / "incoming");
  fs::create_directories(staging / "previous");
  std::ofstream(staging / "previous" / "Modules.plist", std::ios::binary) << before;
  std::ofstream(supportFolder() / "Notes.txt") << "brought by the first import";
  std::ofstream(staging / "journal")
      << R"({"items":[{"name":"Modules.plist","new":true,"old":true},{"name":"Notes.txt","new":true,"old":false}],)"
      << R"("state":"swapping"})" << '\n';
  ::chmod(staging.c_str(), 0700);
  ::chmod((staging / "journal").c_str(), 0600);

  // The user removes the file the first import brought; a backup is handed over and imported.
  fs::remove(supportFolder() / "Notes.txt");
  handConfirmed(backup);
  ASSERT_TRUE(runUntil([&] { return firstGroupExpanded() == true; }, 30)) << "the backup was not imported";
  screenshot("refused-journal-1-imported");

  ASSERT_NO_FATAL_FAILURE(restart());
  EXPECT_EQ(firstGroupExpanded(), true) << "the next start put back the data from before the first import";
  EXPECT_EQ(importLeftovers(), std::vector<std::string>{});
  screenshot("refused-journal-2-next-start");
}

// A handed backup whose import cannot replace a file of the data folder (here the groups archive marked
// immutable) says which file and why, and that nothing was changed: in its alert and, handed over with
// the import agreed to, on the terminal. The groups cannot be saved either, which the program tells in
// an alert of its own beside the import's.
TEST_F(BackupOpenedWhileRunningXvfbTest, AHandedBackupThatCannotReplaceAFileSaysWhichAndThatNothingChanged) {
  ASSERT_TRUE(enableAccessibility()) << "no accessibility bus";
  ASSERT_NO_FATAL_FAILURE(launchAndWaitForDashboard());
  const fs::path backup = root() / "backups" / "Saved.dashboardexport";
  fs::create_directories(backup.parent_path());
  ASSERT_TRUE(QVDataManager::make()->actuallyExportToPath(backup.string()));
  // Immutable for as long as the test runs; back to what it was whatever happens.
  const fs::path groups = supportFolder() / "Modules.plist";
  struct Immutable {
    int fd = -1;
    int flags = 0;
    bool set = false;
    explicit Immutable(const fs::path& path) : fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {
      int wanted = 0;
      if (fd < 0 || ::ioctl(fd, FS_IOC_GETFLAGS, &flags) != 0) return;
      wanted = flags | FS_IMMUTABLE_FL;
      set = ::ioctl(fd, FS_IOC_SETFLAGS, &wanted) == 0;
    }
    ~Immutable() {
      if (set) ::ioctl(fd, FS_IOC_SETFLAGS, &flags);
      if (fd >= 0) ::close(fd);
    }
  } immutable(groups);
  if (!immutable.set) GTEST_SKIP() << "marking a file immutable needs root (CAP_LINUX_IMMUTABLE)";
  const std::string why =
      groups.string() + " could not be written: Operation not permitted. Nothing was changed.";

  // Asked first: the alert says why.
  const QString question = handAsking(backup);
  ASSERT_FALSE(question.isEmpty());
  const QStringList asked = windows();
  activate(question);
  key(QStringLiteral("Return"));
  ASSERT_FALSE(waitForNewWindow(asked, "no alert told of the failed import").isEmpty());
  // As a screen reader reads the import's alert out.
  const QStringList told{QStringLiteral("Could not import 'Saved.dashboardexport'"),
                         QString::fromStdString(why)};
  QStringList read;
  EXPECT_TRUE(waitUntilRead(told, &read, 30))
      << "the alert does not say why the import failed: " << read.join(QStringLiteral(" | ")).toStdString();
  // Each alert that came, in turn (the one on top first), is looked at and answered.
  for (int shown = 1;; ++shown) {
    QString alert;
    for (const auto& id : windows())
      if (!asked.contains(id)) alert = id;
    if (alert.isEmpty()) break;
    ASSERT_LE(shown, 3) << "the alerts do not go away";
    screenshot("unwritable-" + std::to_string(shown) + "-alert");
    activate(alert);
    key(QStringLiteral("Return"));
    ASSERT_TRUE(runUntil([&] { return !windows().contains(alert); }, 10)) << "an alert stayed open";
  }

  // Agreed to already: the terminal line says why.
  EXPECT_EQ(runSecondStart({QString::fromStdString(backup.string()), QStringLiteral("--confirmed")}, 60), 1);
  EXPECT_NE(programOutput().find("quorvane-dashboard: Could not import 'Saved.dashboardexport': " + why),
            std::string::npos)
      << programOutput();
  EXPECT_EQ(importLeftovers(), std::vector<std::string>{});
}

}  // namespace
