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

// A module's process that keeps saving its database as Node's write-file-atomic does (a temporary file
// beside it, renamed over it 20 ms later) and keeps a cache file for 20 ms after each save.
class SavingModule {
 public:
  explicit SavingModule(const fs::path& folder) : counter_(folder.parent_path() / "saves") {
    const std::string script = R"(
const fs = require('fs'), path = require('path');
const dir = process.argv[1];
const db = path.join(dir, 'com.example.saver_1.json');
const pad = 'x'.repeat(4000);
let n = 0;
function save() {
  n++;
  const temporary = db + '.' + process.pid + '.' + n;
  fs.writeFileSync(temporary, JSON.stringify({count: n, pad}));
  setTimeout(() => {
    fs.renameSync(temporary, db);
    const cache = path.join(dir, 'cache.' + n);
    fs.writeFileSync(cache, 'cached ' + n);
    setTimeout(() => fs.unlinkSync(cache), 20);
    fs.writeFileSync(path.join(dir, '..', 'saves.new'), String(n));
    fs.renameSync(path.join(dir, '..', 'saves.new'), path.join(dir, '..', 'saves'));
    save();
  }, 20);
}
save();
)";
    const std::string folderText = folder.string();
    std::vector<char*> argv = {const_cast<char*>("node"), const_cast<char*>("-e"),
                               const_cast<char*>(script.c_str()), const_cast<char*>(folderText.c_str()),
                               nullptr};
    if (::posix_spawnp(&pid_, "node", nullptr, nullptr, argv.data(), environ) != 0) pid_ = -1;
  }
  ~SavingModule() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  SavingModule(const SavingModule&) = delete;
  SavingModule& operator=(const SavingModule&) = delete;

  bool started() const { return pid_ > 0; }
  bool running() const { return pid_ > 0 && ::waitpid(pid_, nullptr, WNOHANG) == 0; }
  // How many saves it has made.
  long saves() const {
    const std::string text = readBytes(counter_);
    return text.empty() ? 0 : std::stol(text);
  }

 private:
  fs::path counter_;
  pid_t pid_ = -1;
};

}  // namespace

// ---- Files that come and go ----

// A file the walk listed that is gone by the time the archive is written (the temporary file of a
// save, a module's folder removed) is left out with a line naming it, and the backup holds the rest;
// a file replaced meanwhile is stored as it is then.
TEST_F(QVDataManagerExportTest, AFileGoneBeforeTheArchiveIsWrittenIsLeftOutWithALine) {
  struct Case {
    const char* name;
    std::vector<std::string> gone;  // below the support folder
    std::function<void()> change;
  };
  const fs::path databases = supportFolder() / "Module Databases";
  const Case cases[] = {
      {"a save's temporary file renamed over the database",
       {"Module Databases/com.example.a_1.json.4242.7"},
       [&] { fs::rename(databases / "com.example.a_1.json.4242.7", databases / "com.example.a_1.json"); }},
      {"a cache file removed", {"Module Databases/cache.1"}, [&] { fs::remove(databases / "cache.1"); }},
      {"a module folder removed",
       {"Modules/Foo.quorvanemodule/lib/deep.js", "Modules/Foo.quorvanemodule/package.json"},
       [&] { fs::remove_all(supportFolder() / "Modules" / "Foo.quorvanemodule"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(supportFolder());
    fillSupportFolder();
    writeBytes(databases / "com.example.a_1.json.4242.7", "{\"count\": 4}");
    writeBytes(databases / "cache.1", "cached");
    ExportHook hook([&](QVDataManager::ExportStep step, const std::string&) {
      if (step == QVDataManager::ExportStep::writing) c.change();
    });
    const fs::path archive = root() / "gone.dashboardexport";
    fs::remove(archive);
    qvtesting::LogCapture log;
    std::string failure;
    ASSERT_TRUE(exportTo(archive, &failure)) << failure;
    EXPECT_TRUE(unzipAccepts(archive));
    std::vector<std::string> expected = {
        "Logs/com.example.a_1.log",
        "Module Databases/blob.bin",
        "Module Databases/cache.1",
        "Module Databases/com.example.a_1.json",
        "Module Databases/com.example.a_1.json.4242.7",
        "Modules.plist",
        "Modules/Foo.quorvanemodule/lib/deep.js",
        "Modules/Foo.quorvanemodule/package.json",
    };
    for (const auto& gone : c.gone) {
      std::erase(expected, gone);
      EXPECT_TRUE(log.contains("Not backing up " + (supportFolder() / gone).string() +
                               ": it was removed during the export"))
          << gone;
    }
    EXPECT_EQ(entryNames(archive), expected);
    std::string database;
    runCommand("unzip -p " + quoted(archive) + " 'Module Databases/com.example.a_1.json'", &database);
    EXPECT_EQ(database, c.gone.front().ends_with(".4242.7") ? "{\"count\": 4}" : "{\"count\": 3}");
  }
}

// A file the walk found that is gone by the time it is read for the archive is left out with a line;
// the export succeeds.
TEST_F(QVDataManagerExportTest, AFileGoneBetweenTheWalkAndItsReadIsLeftOutWithALine) {
  fillSupportFolder();
  const fs::path module = supportFolder() / "Modules" / "Foo.quorvanemodule";
  writeBytes(module / "b-cache.js", "// cached\n");
  ExportHook hook([&](QVDataManager::ExportStep step, const std::string& path) {
    if (step == QVDataManager::ExportStep::fileListed && path == (module / "b-cache.js").string())
      fs::remove(module / "b-cache.js");
  });
  const fs::path archive = root() / "walked.dashboardexport";
  qvtesting::LogCapture log;
  std::string failure;
  ASSERT_TRUE(exportTo(archive, &failure)) << failure;
  EXPECT_TRUE(unzipAccepts(archive));
  const auto names = entryNames(archive);
  EXPECT_EQ(std::count(names.begin(), names.end(), "Modules/Foo.quorvanemodule/b-cache.js"), 0);
  EXPECT_EQ(std::count(names.begin(), names.end(), "Modules/Foo.quorvanemodule/package.json"), 1);
  EXPECT_TRUE(log.contains("Not backing up " + (module / "b-cache.js").string() +
                           ": it was removed during the export"))
      << ::testing::PrintToString(log.lines());
}

// Exports beside a module that saves its database every 20 ms through a temporary file, with 8 MiB of
// logs that keep each export writing long enough for several saves: every export succeeds, and every
// archive reads back whole with Info-ZIP, its database as one of the saves made.
TEST_F(QVDataManagerExportTest, ExportsBesideAModuleSavingEvery20MillisecondsAllSucceed) {
  fillSupportFolder();
  addLogs(8);
  const fs::path databases = supportFolder() / "Module Databases";
  SavingModule module(databases);
  ASSERT_TRUE(module.started()) << "node could not be started";
  ASSERT_TRUE(runUntil([&] { return module.saves() >= 3; }, 60)) << "the module never saved";

  qvtesting::LogCapture log;
  constexpr int kExports = 30;
  int succeeded = 0;
  double longest = 0;
  const long savesBefore = module.saves();
  for (int i = 0; i < kExports; ++i) {
    const fs::path archive = root() / ("busy-" + std::to_string(i) + ".dashboardexport");
    std::string failure;
    const auto start = std::chrono::steady_clock::now();
    const bool exported = exportTo(archive, &failure);
    longest =
        std::max(longest, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    EXPECT_TRUE(exported) << "export " << i << ": " << failure;
    if (!exported) continue;
    ++succeeded;
    EXPECT_TRUE(unzipAccepts(archive)) << archive;
    std::string database;
    runCommand("unzip -p " + quoted(archive) + " 'Module Databases/com.example.saver_1.json'", &database);
    const auto saved = nlohmann::json::parse(database, nullptr, false);
    EXPECT_TRUE(saved.is_object() && saved.value("count", 0) > 0)
        << "export " << i << " holds a broken database";
    fs::remove(archive);
  }
  EXPECT_TRUE(module.running()) << "the module stopped saving";
  const long saves = module.saves() - savesBefore;
  EXPECT_GT(saves, kExports) << "the module saved too rarely to race the exports";
  int leftOut = 0;
  for (const auto& line : log.lines())
    leftOut += line.find(": it was removed during the export") != std::string::npos;
  std::printf(
      "[ figures  ] %d of %d exports succeeded; %ld saves meanwhile; %d files left out as removed; "
      "longest export %.2f s\n",
      succeeded, kExports, saves, leftOut, longest);
}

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

// ---- Names ----

// Names that are not UTF-8 (Latin-1, Shift JIS, bytes that read as the zip format's old code page, bytes
// that are no text at all) come back as the same bytes, through Info-ZIP's unzip and through an import,
// and a link to one of them still leads to it.
TEST_F(QVDataManagerExportTest, NamesThatAreNotUTF8SurviveARoundTrip) {
  fillSupportFolder();
  const fs::path module = supportFolder() / "Modules" / "Names.quorvanemodule";
  const std::vector<std::string> names = {"caf\xE9.json", "\x82\xA0\x82\xA2.json", "R\x82sum\x82.json",
                                          "\xFF\xFE-bytes.json"};
  for (const auto& name : names) writeBytes(module / name, "bytes of " + name);
  writeBytes(module / "package.json", "{}");
  fs::create_symlink(names.front(), module / "link-to-cafe");
  const auto before = treeOf(module);
  const fs::path archive = root() / "names.dashboardexport";
  std::string failure;
  ASSERT_TRUE(exportTo(archive, &failure)) << failure;
  EXPECT_TRUE(unzipAccepts(archive));

  // Info-ZIP's unzip reads the names as it reads those its own zip stores for the same files (raw bytes
  // made on Unix, without the UTF-8 flag): each as it was, but for a 0xFF byte, which it drops.
  const fs::path unzipped = root() / "unzipped";
  const fs::path infoZip = root() / "info-zip.zip";
  ASSERT_EQ(runCommand("cd " + quoted(module.parent_path()) + " && zip -qry --symlinks " + quoted(infoZip) +
                       " " + quoted(module.filename())),
            0);
  fs::create_directories(unzipped);
  ASSERT_EQ(runCommand("unzip -qq " + quoted(archive) + " -d " + quoted(unzipped / "ours")), 0);
  ASSERT_EQ(runCommand("unzip -qq " + quoted(infoZip) + " -d " + quoted(unzipped / "theirs")), 0);
  const auto ours = treeOf(unzipped / "ours" / "Modules" / "Names.quorvanemodule");
  EXPECT_EQ(ours, treeOf(unzipped / "theirs" / "Names.quorvanemodule"));
  for (const auto& name : names) {
    if (name.find('\xFF') == std::string::npos) {
      EXPECT_EQ(ours.count(name), 1u) << name;
    }
  }

  fs::remove_all(module);
  ASSERT_TRUE(manager_->actuallyImportWithPath(archive.string()));
  EXPECT_EQ(treeOf(module), before);
  EXPECT_EQ(readBytes(module / "link-to-cafe"), "bytes of " + names.front()) << "the link leads to its file";
}

}  // namespace enginetest
