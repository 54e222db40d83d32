#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <random>

#include "engine/QVDashboardGroup.h"
#include "engine/QVDataManager.h"
#include "engine/tests/BackupTestSupport.h"
#include "engine/tests/EngineTestSupport.h"
#include "testing/Sandbox.h"

extern char** environ;

// Exports while what they back up, or where they write, changes under them: files a module saves and
// removes, the folder the backup is written into, the process itself killed; and names that are not
// UTF-8.

namespace enginetest {
namespace {

// Sets the export hook for the life of the scope.
class ExportHook {
 public:
  explicit ExportHook(QVDataManager::ExportHook hook) {
    QVDataManager::setExportHookForTesting(std::move(hook));
  }
  ~ExportHook() { QVDataManager::setExportHookForTesting(nullptr); }
  ExportHook(const ExportHook&) = delete;
  ExportHook& operator=(const ExportHook&) = delete;
};

class QVDataManagerExportTest : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    manager_ = QVDataManager::make();
  }
  void TearDown() override {
    manager_.reset();
    EngineTest::TearDown();
  }

  // A small data folder: a log, a module database, a module with a nested file, the groups archive.
  void fillSupportFolder() {
    std::mt19937 random(7);
    std::string noise(300000, '\0');
    for (char& c : noise) c = static_cast<char>(random());
    writeBytes(supportFolder() / "Logs" / "com.example.a_1.log", "{\"date\":1,\"type\":0,\"log\":\"hi\"}\n");
    writeBytes(supportFolder() / "Module Databases" / "com.example.a_1.json", "{\"count\": 3}");
    writeBytes(supportFolder() / "Module Databases" / "blob.bin", noise);
    writeBytes(supportFolder() / "Modules" / "Foo.quorvanemodule" / "package.json", "{}");
    writeBytes(supportFolder() / "Modules" / "Foo.quorvanemodule" / "lib" / "deep.js", "// deep\n");
    const auto groups = QVDashboardGroup::archivedDataWithGroups({QVDashboardGroup::groupWithName("Work")});
    writeBytes(supportFolder() / "Modules.plist", std::string(groups.begin(), groups.end()));
  }

  // `megabytes` log files of a mebibyte each, of lines that deflate about as real logs do.
  void addLogs(int megabytes) {
    std::mt19937 random(11);
    for (int file = 0; file < megabytes; ++file) {
      std::string text;
      for (int line = 0; text.size() < (1u << 20); ++line) {
        char buffer[160];
        std::snprintf(buffer, sizeof buffer, "{\"date\":%d,\"type\":0,\"log\":\"line %d: %08x %08x\"}\n",
                      line, line, static_cast<unsigned>(random()), static_cast<unsigned>(random()));
        text += buffer;
      }
      writeBytes(supportFolder() / "Logs" / ("com.example.busy_" + std::to_string(file) + ".log"), text);
    }
  }

  bool exportTo(const fs::path& path, std::string* failure = nullptr) {
    return manager_->actuallyExportToPath(path.string(), nullptr, failure);
  }

  // Every item of a folder, hidden ones too.
  static std::vector<std::string> itemsOf(const fs::path& folder) {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& item : fs::directory_iterator(folder, ec))
      names.push_back(item.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }

  std::shared_ptr<QVDataManager> manager_;
};

}  // namespace

// ---- The folder the backup is written into ----

// The folder chosen for the backup moved, removed, or swapped for a link to another folder while the
// archive is written: the export fails with a message that names the folder and what happened to it, and
// no file is left anywhere, whole or partial, under the archive's name or any other.
TEST_F(QVDataManagerExportTest, ADestinationFolderMovedWhileTheArchiveIsWrittenFailsNamingIt) {
  struct Case {
    const char* name;
    std::function<void(const fs::path& folder)> change;
    std::string why;
  };
  const fs::path moved = root() / "moved";
  const fs::path elsewhere = root() / "elsewhere";
  const Case cases[] = {
      {"moved", [&](const fs::path& folder) { fs::rename(folder, moved); },
       " was moved or removed while the archive was being written"},
      {"removed",
       [&](const fs::path& folder) {
         std::error_code ignored;
         fs::remove(folder, ignored);
       },
       " was moved or removed while the archive was being written"},
      {"swapped for a link",
       [&](const fs::path& folder) {
         fs::rename(folder, moved);
         fs::create_directory_symlink(elsewhere, folder);
       },
       " was replaced while the archive was being written (by a link or another folder)"},
  };
  fillSupportFolder();
  addLogs(2);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path folder = root() / "Backups";
    for (const fs::path& item : {folder, moved, elsewhere}) fs::remove_all(item);
    fs::create_directories(folder);
    fs::create_directories(elsewhere);
    ExportHook hook([&](QVDataManager::ExportStep step, const std::string&) {
      if (step == QVDataManager::ExportStep::partlyWritten) c.change(folder);
    });
    qvtesting::LogCapture log;
    std::string failure;
    EXPECT_FALSE(exportTo(folder / "backup.dashboardexport", &failure));
    EXPECT_NE(failure.find("The folder " + folder.string() + c.why), std::string::npos) << failure;
    EXPECT_TRUE(log.contains(failure));
    for (const fs::path& place : {folder, moved, elsewhere})
      EXPECT_EQ(itemsOf(place), std::vector<std::string>{}) << place;
  }
}

// An export killed while it writes the archive leaves no file, whole or partial, in the folder.
TEST_F(QVDataManagerExportTest, AnExportKilledWhileWritingLeavesNoFile) {
  fillSupportFolder();
  addLogs(2);
  const fs::path folder = root() / "Backups";
  fs::create_directories(folder);
  GTEST_FLAG_SET(death_test_style, "fast");
  EXPECT_EXIT(
      {
        ExportHook hook([](QVDataManager::ExportStep step, const std::string&) {
          if (step == QVDataManager::ExportStep::partlyWritten) ::raise(SIGKILL);
        });
        exportTo(folder / "backup.dashboardexport");
        std::_Exit(0);
      },
      ::testing::KilledBySignal(SIGKILL), "");
  EXPECT_EQ(itemsOf(folder), std::vector<std::string>{});
  // And one that was not killed writes its archive there.
  ASSERT_TRUE(exportTo(folder / "backup.dashboardexport"));
  EXPECT_EQ(itemsOf(folder), std::vector<std::string>{"backup.dashboardexport"});
}

}  // namespace enginetest
