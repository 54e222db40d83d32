// A backup handed to the running program (by the file manager, `scripts/run PATH.dashboardexport` or a
// second start) is imported in place: the program goes on with the restored groups, and what the user
// does afterwards is saved as before and kept by the next start.
#include <signal.h>

#include <filesystem>
#include <optional>

#include "app/tests/program/ProgramTest.h"
#include "engine/QVDataManager.h"

namespace {

namespace fs = std::filesystem;
using qvprogram::ProgramTest;

class BackupOpenedWhileRunningXvfbTest : public ProgramTest {
 protected:
  // Whether the first group is unfolded, as output.json says; nothing while it says nothing.
  std::optional<bool> firstGroupExpanded() const {
    const auto json = output();
    if (!json || !json->is_array() || json->empty() || !(*json)[0].is_object()) return std::nullopt;
    const auto found = (*json)[0].find("isExpanded");
    if (found == (*json)[0].end() || !found->is_boolean()) return std::nullopt;
    return found->get<bool>();
  }
  // A click on the first group's row (above its first module's, at 94) folds or unfolds it.
  void clickFirstGroup() { clickInWindow(dashboardWindow(), QPoint(60, 66)); }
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
  const QStringList before = windows();
  ASSERT_EQ(runSecondStart({QString::fromStdString(backup.string())}), 0);
  QString question;
  ASSERT_TRUE(runUntil(
      [&] {
        for (const auto& id : windows())
          if (!before.contains(id)) question = id;
        return !question.isEmpty();
      },
      20))
      << "the import question did not come";
  ASSERT_FALSE(waitUntilLaidOut(question).isEmpty());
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

}  // namespace
