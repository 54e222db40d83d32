// A backup import as one transaction against everything that writes the data folder (module runs,
// module logs, the manager's saves), the swap of the restored items that the next start finishes or
// puts back after a kill, a data folder that is a link to another file system, and what the import's
// log lines say.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <future>
#include <iostream>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "engine/QVDataManager.h"
#include "engine/QVModuleLogLine.h"
#include "engine/tests/RunTestSupport.h"
#include "platform/Json.h"
#include "platform/MainQueue.h"
#include "testing/TmpfsMount.h"
#include "testing/UnwritableFolder.h"

extern char** environ;

namespace enginetest {
namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

std::string groupsArchiveBytes(const std::vector<QVDashboardGroup::Pointer>& groups) {
  return platform::stringFromData(QVDashboardGroup::archivedDataWithGroups(groups));
}

// Everything a backup holds as it lies in the data folder: "<item>/<relative path>" → bytes (see treeOf);
// folders only by the files in them, as a backup holds them.
std::map<std::string, std::string> backedUpState(const fs::path& support) {
  std::map<std::string, std::string> state;
  for (const auto& item : QVDataManager::backedUpItems()) {
    const fs::path path = support / item;
    if (fs::is_directory(fs::symlink_status(path))) {
      for (const auto& [relative, bytes] : treeOf(path))
        if (bytes != "<folder>") state[item + "/" + relative] = bytes;
    } else if (fs::exists(fs::symlink_status(path))) {
      state[item] = readBytes(path);
    }
  }
  return state;
}

// The names beside the data folder: the folder itself, and any staging folder an import left.
std::vector<std::string> namesBeside(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& item : fs::directory_iterator(folder.parent_path()))
    names.push_back(item.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// ---- Module runs and logs through an import ----

struct RunsCase {
  const char* name;
  QVDataManager::AfterImport after;
  bool fails;
  // The module ignores the TERM that cancels its run: only the import's wait ends it, with a KILL.
  bool deafToTerm = false;
};

class ImportUnderRunsTest : public RunTest, public ::testing::WithParamInterface<RunsCase> {
 protected:
  void SetUp() override {
    RunTest::SetUp();
    // A module that saves its database and logs every 5 ms for as long as it runs; it runs only once
    // its required option "go" is filled in.
    writeScriptedPackage(resources() / "Modules" / "Busy.quorvanemodule", "com.example.busy", 5,
                         {{"user_options",
                           {{{"name", "steps"}, {"type", "string"}, {"default", "[]"}},
                            {{"name", "launchLog"}, {"type", "string"}, {"default", ""}},
                            {{"name", "go"}, {"type", "string"}, {"required", true}, {"default", ""}}}}});
  }

  static std::int64_t countIn(const fs::path& database) {
    auto value = platform::json::parse(readBytes(database));
    return value && value->is_object() && (*value)["count"].is_number_integer()
               ? (*value)["count"].get<std::int64_t>()
               : -1;
  }
};

// The backup holds the module as it was before it was set to run, with its database and log; the
// module then runs, saving both every 5 ms, while the backup is imported. The runs are stopped before
// the swap: whatever the program does next, the restored database and log are the backup's, byte for
// byte, and no process of the run is left. A failed import lets the runs go on.
TEST_P(ImportUnderRunsTest, ModuleRunsEndBeforeTheSwapAndTheRestoredFilesStayTheBackups) {
  const RunsCase& c = GetParam();
  ASSERT_NO_FATAL_FAILURE(load());
  auto group = manager_->groups()[0];
  json steps = json::array({{{"keepWritingDatabase", 5}}});
  if (c.deafToTerm) steps.insert(steps.begin(), json{{"ignoreTerm", true}});
  auto module = addScripted(group, "Busy", steps, 5, "com.example.busy");
  const fs::path database = module->jsonDatabasePath();
  const fs::path log = module->log()->path();
  writeBytes(database, R"({"count":0,"backup":true})");
  module->log()->addLogLine(QVModuleLogLine::systemLogWithString("As the backup has it"));
  module->log()->actuallySave();
  ASSERT_TRUE(manager_->saveToFile());
  const fs::path archive = root() / "backup.dashboardexport";
  ASSERT_TRUE(QVDataManager::make()->actuallyExportToPath(archive.string()));
  const auto backedUp = backedUpState(supportFolder());
  ASSERT_TRUE(backedUp.count("Logs/" + log.filename().string()));
  ASSERT_TRUE(backedUp.count("Module Databases/" + database.filename().string()));

  setOption(module, "go", "yes");
  runner_->start();
  ASSERT_TRUE(runUntil([&] { return countIn(database) >= 3 && logContains(module, "wrote"); }, 30))
      << "the module does not save its database";
  const pid_t run = launchedProcesses("Busy").back();
  const int launchesBefore = launches("Busy");

  std::optional<bool> imported;
  const fs::path source = c.fails ? root() / "missing.dashboardexport" : archive;
  QVDataManager::make()->importWithPath(source.string(), c.after, [&](bool success) { imported = success; });
  ASSERT_TRUE(runUntil([&] { return imported.has_value(); }, 30));
  ASSERT_EQ(*imported, !c.fails);

  if (c.fails) {
    // The runs go on: a new one starts and saves the database again.
    const auto count = countIn(database);
    EXPECT_TRUE(runUntil([&] { return launches("Busy") > launchesBefore && countIn(database) > count; }, 30))
        << "the runs did not go on after the failed import";
    return;
  }
  // A run still there would write on over the restored files (its process its database, its log
  // object the log): either it is gone, or it shows by doing so.
  runUntil(
      [&] {
        return !groupHasProcesses(run) ||
               (readBytes(database) != backedUp.at("Module Databases/" + database.filename().string()) &&
                readBytes(log) != backedUp.at("Logs/" + log.filename().string()));
      },
      10);
  EXPECT_FALSE(groupHasProcesses(run)) << "the run outlived the import";
  EXPECT_EQ(backedUpState(supportFolder()), backedUp);

  if (c.after == QVDataManager::AfterImport::reloadInPlace) {
    // The program goes on with the restored module, whose runs go on: run now, it starts at once.
    ASSERT_EQ(manager_->groups().size(), 1u);
    ASSERT_EQ(manager_->groups()[0]->modules().size(), 1u);
    auto restored = manager_->groups()[0]->modules()[0];
    EXPECT_NE(restored, module);
    EXPECT_FALSE(restored->hasAllRequiredFields()) << "the restored module is the backup's";
    setOption(restored, "go", "yes");
    runner_->runModule(restored);
    EXPECT_TRUE(runUntil([&] { return launches("Busy") > launchesBefore; }, 30)) << "the runs did not go on";
  } else {
    // The program starts anew: nothing of this session writes or runs any more.
    EXPECT_TRUE(runner_->isHeldForImport());
    EXPECT_FALSE(manager_->saveToFile());
  }
}

INSTANTIATE_TEST_SUITE_P(
    Ways, ImportUnderRunsTest,
    ::testing::Values(RunsCase{"TheProgramStartsAnew", QVDataManager::AfterImport::relaunch, false},
                      RunsCase{"TheProgramGoesOn", QVDataManager::AfterImport::reloadInPlace, false},
                      RunsCase{"AModuleDeafToTermIsWaitedFor", QVDataManager::AfterImport::reloadInPlace,
                               false, true},
                      RunsCase{"TheImportFails", QVDataManager::AfterImport::reloadInPlace, true}),
    [](const auto& info) { return std::string(info.param.name); });

class ImportFailureTest : public ImportUnderRunsTest {};

// A module run that outlasts the import's wait for it (here one deaf to TERM, the wait cut to the grace
// before its KILL; a process stuck on a network share that does not answer does so whatever the wait)
// fails the import: the user is told which modules' runs did not end, and that nothing was changed.
TEST_F(ImportFailureTest, RunsThatDoNotEndAreNamed) {
  ASSERT_NO_FATAL_FAILURE(load());
  auto module =
      addScripted(manager_->groups()[0], "Busy",
                  json::array({{{"ignoreTerm", true}}, {{"keepWritingDatabase", 5}}}), 5, "com.example.busy");
  ASSERT_TRUE(manager_->saveToFile());
  const fs::path archive = root() / "backup.dashboardexport";
  ASSERT_TRUE(QVDataManager::make()->actuallyExportToPath(archive.string()));
  const std::string groups = readBytes(supportFolder() / "Modules.plist");
  setOption(module, "go", "yes");
  runner_->start();
  ASSERT_TRUE(runUntil([&] { return countIn(module->jsonDatabasePath()) >= 3; }, 30))
      << "the module does not run";

  QVDataManager::setRunStopWaitLimitForTesting(0);
  std::optional<std::pair<bool, QVDataManager::ImportFailure>> answer;
  QVDataManager::make()->importWithPath(
      archive.string(), QVDataManager::AfterImport::reloadInPlace,
      [&](bool success, const QVDataManager::ImportFailure& failure) { answer.emplace(success, failure); });
  const bool answered = runUntil([&] { return answer.has_value(); }, 30);
  QVDataManager::setRunStopWaitLimitForTesting(-1);
  ASSERT_TRUE(answered);
  EXPECT_FALSE(answer->first);
  const auto& failure = answer->second;
  EXPECT_EQ(failure.reason, QVDataManager::ImportFailure::Reason::runsDidNotEnd);
  EXPECT_EQ(failure.why(), "Module runs did not end: Busy.");
  EXPECT_EQ(failure.outcome(), "Nothing was changed.");
  EXPECT_FALSE(failure.changed);
  EXPECT_TRUE(readBytes(supportFolder() / "Modules.plist") == groups);
}

// An import whose swap is refused part-way, and whose putting back is refused too, leaves the data folder
// changed: it says so, and the engine neither writes nor runs until the program ends, so that the next
// start puts the previous data back with nothing of this session lost in it.
TEST_F(ImportFailureTest, AnImportLeftChangedStopsTheEngineUntilTheNextStartPutsTheDataBack) {
  ASSERT_NO_FATAL_FAILURE(load());
  ASSERT_TRUE(manager_->saveToFile());
  const fs::path archive = root() / "backup.dashboardexport";
  ASSERT_TRUE(QVDataManager::make()->actuallyExportToPath(archive.string()));
  manager_->groups()[0]->setName("Saved before the import");
  ASSERT_TRUE(manager_->saveToFile());
  const auto before = backedUpState(supportFolder());
  runner_->start();
  // From the first rename out of "incoming" on, every rename is refused.
  bool refusing = false;
  QVDataManager::setImportHookForTesting([&](const QVDataManager::ImportPoint& point) {
    if (point.step != QVDataManager::ImportStep::rename) return QVDataManager::StepOutcome::proceed;
    refusing = refusing || fs::path(point.path).parent_path().filename() == "incoming";
    return refusing ? QVDataManager::StepOutcome::fail : QVDataManager::StepOutcome::proceed;
  });
  std::optional<std::pair<bool, QVDataManager::ImportFailure>> answer;
  QVDataManager::make()->importWithPath(
      archive.string(), QVDataManager::AfterImport::reloadInPlace,
      [&](bool success, const QVDataManager::ImportFailure& failure) { answer.emplace(success, failure); });
  const bool answered = runUntil([&] { return answer.has_value(); }, 30);
  QVDataManager::setImportHookForTesting(nullptr);
  ASSERT_TRUE(answered);
  EXPECT_FALSE(answer->first);
  EXPECT_TRUE(answer->second.changed);
  EXPECT_NE(backedUpState(supportFolder()), before);
  // Nothing of this session is written, nor run.
  manager_->groups()[0]->setName("Edited afterwards");
  EXPECT_FALSE(manager_->saveToFile());
  EXPECT_TRUE(runner_->isHeldForImport());
  // The next start.
  QVDataManager::recoverUnfinishedImports();
  EXPECT_EQ(backedUpState(supportFolder()), before);
}

// ---- What the user does after an import the program goes on from ----

class ImportInPlaceTest : public ManagerTest {};

// A backup opened while the program runs is imported in place: the engine reads the restored groups,
// and what the user does next (a group folded, a group added) is saved as before.
TEST_F(ImportInPlaceTest, WhatTheUserDoesAfterwardsIsSaved) {
  auto manager = loadedManager();
  manager->groups()[0]->setName("Saved");
  ASSERT_TRUE(manager->saveToFile());
  const fs::path archive = root() / "backup.dashboardexport";
  ASSERT_TRUE(QVDataManager::make()->actuallyExportToPath(archive.string()));
  manager->groups()[0]->setName("Changed after the backup");
  manager->save();

  NotificationCounter changes(QVModuleDidChangeNotification);
  std::optional<bool> imported;
  QVDataManager::make()->importWithPath(archive.string(), QVDataManager::AfterImport::reloadInPlace,
                                        [&](bool success) { imported = success; });
  ASSERT_TRUE(runUntil([&] { return imported.has_value(); }));
  ASSERT_TRUE(*imported);
  ASSERT_EQ(manager->groups().size(), 1u);
  EXPECT_EQ(manager->groups()[0]->name(), "Saved");
  EXPECT_GE(changes.countFor(manager.get()), 1) << "the windows are not told of the restored groups";

  manager->groups()[0]->setIsExpanded(false);
  manager->addGroup(QVDashboardGroup::groupWithName("Added after the import"));
  manager->save();
  EXPECT_TRUE(runUntil([&] {
    auto reread = QVDashboardModuleManager::make();
    if (!reread->configure() || reread->groups().size() != 2) return false;
    return reread->groups()[0]->name() == "Saved" && !reread->groups()[0]->isExpanded() &&
           reread->groups()[1]->name() == "Added after the import";
  })) << "what followed the import was not saved";
  EXPECT_TRUE(manager->saveToFile());
}

// ---- A swap cut short ----

constexpr const char* kKillDataHomeVariable = "QV_IMPORT_KILL_DATA_HOME";
constexpr const char* kKillArchiveVariable = "QV_IMPORT_KILL_ARCHIVE";
constexpr const char* kKillAckFdVariable = "QV_IMPORT_KILL_ACK_FD";
constexpr const char* kKillStopAtVariable = "QV_IMPORT_KILL_STOP_AT";
constexpr const char* kKillPaceVariable = "QV_IMPORT_KILL_PACE_MS";

using Point = QVDataManager::ImportPoint;
using Phase = QVDataManager::ImportPhase;
using Step = QVDataManager::ImportStep;
using Outcome = QVDataManager::StepOutcome;

// Sets the import hook for its lifetime.
class ScopedImportHook {
 public:
  explicit ScopedImportHook(QVDataManager::ImportHook hook) {
    QVDataManager::setImportHookForTesting(std::move(hook));
  }
  ~ScopedImportHook() { QVDataManager::setImportHookForTesting(nullptr); }
  ScopedImportHook(const ScopedImportHook&) = delete;
  ScopedImportHook& operator=(const ScopedImportHook&) = delete;
};

std::string describe(const Point& point) {
  static const char* const steps[] = {"journal", "rename", "removal"};
  return std::string(point.phase == Phase::import ? "import" : "recovery") + " step " +
         std::to_string(point.index) + " (" + steps[static_cast<int>(point.step)] + " " + point.path + ")";
}

// What a kill in the middle of a removal leaves: the first file found below the path removed, the rest
// still there.
void removePartly(const fs::path& path) {
  std::error_code ec;
  if (!fs::is_directory(fs::symlink_status(path, ec))) return;
  for (auto it = fs::recursive_directory_iterator(path, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (it->is_regular_file(ec)) {
      fs::remove(it->path(), ec);
      return;
    }
  }
}

// Cuts the process short at the step numbered `at` of the phase, as a kill would (a removal half
// done); every other step is taken.
QVDataManager::ImportHook cutAt(Phase phase, std::size_t at) {
  return [phase, at](const Point& point) {
    if (point.phase != phase || point.index != at) return Outcome::proceed;
    if (point.step == Step::removal) removePartly(point.path);
    return Outcome::cut;
  };
}

class InterruptedImportTest : public ManagerTest {
 protected:
  // The user's data, and a backup of other data: the swap moves 8 items (three items replaced, "Module
  // Databases" removed, "extra.txt" added). The backup's log is 4 MB of noise, so that its extraction
  // takes a while.
  void SetUp() override {
    ManagerTest::SetUp();
    std::mt19937 random(7);
    std::string noise(4u << 20, '\0');
    for (char& c : noise) c = static_cast<char>(random());
    fillCommon();
    writeBytes(supportFolder() / "Modules.plist",
               groupsArchiveBytes({QVDashboardGroup::groupWithName("New")}));
    writeBytes(supportFolder() / "Logs" / "new.log", noise);
    writeBytes(supportFolder() / "Modules" / "New.quorvanemodule" / "package.json", "{\"new\":1}");
    writeBytes(supportFolder() / "Modules" / "New.quorvanemodule" / "lib" / "new.js", "new();");
    writeBytes(supportFolder() / "extra.txt", "extra");
    archive_ = root() / "new.dashboardexport";
    ASSERT_TRUE(QVDataManager::make()->actuallyExportToPath(archive_.string()));
    fs::remove(supportFolder() / "extra.txt");  // restored, not backed up
    // The export backs up the four items only; "extra.txt" comes as an entry of its own.
    ASSERT_EQ(runCommand("cd " + quoted(root()) +
                         " && mkdir -p extra && printf extra > extra/extra.txt && cd "
                         "extra && zip -q " +
                         quoted(archive_) + " extra.txt"),
              0);
    newTree_ = treeOf(supportFolder());
    newTree_["extra.txt"] = "extra";
    fillOld();
  }

  void fillCommon() {
    fs::create_directories(supportFolder());
    for (const auto& item : fs::directory_iterator(supportFolder())) fs::remove_all(item.path());
    writeBytes(supportFolder() / "output.json", "[]");
  }
  void fillOld() {
    fillCommon();
    writeBytes(supportFolder() / "Modules.plist",
               groupsArchiveBytes({QVDashboardGroup::groupWithName("Old")}));
    writeBytes(supportFolder() / "Logs" / "old.log", "old log");
    writeBytes(supportFolder() / "Module Databases" / "old.json", "{\"old\":1}");
    for (const char* module : {"Old", "Older", "Oldest"}) {
      const fs::path folder = supportFolder() / "Modules" / (std::string(module) + ".quorvanemodule");
      writeBytes(folder / "package.json", "{\"old\":1}");
      writeBytes(folder / "lib" / "main.js", std::string("run('") + module + "');");
    }
    oldTree_ = treeOf(supportFolder());
    for (const auto& name : namesBeside(supportFolder()))
      if (name != supportFolder().filename()) fs::remove_all(supportFolder().parent_path() / name);
  }

  // The steps of a whole import, taken.
  std::vector<Point> importSteps() {
    std::vector<Point> points;
    {
      ScopedImportHook hook([&](const Point& point) {
        points.push_back(point);
        return Outcome::proceed;
      });
      EXPECT_TRUE(QVDataManager::make()->actuallyImportWithPath(archive_.string()));
    }
    EXPECT_EQ(treeOf(supportFolder()), newTree_);
    fillOld();
    return points;
  }

  // The index of the last rename among the steps: an import cut short after it keeps the new data.
  static std::size_t lastRename(const std::vector<Point>& points) {
    std::size_t last = 0;
    for (const auto& point : points)
      if (point.step == Step::rename) last = point.index;
    return last;
  }

  // The data folder after the next start, as "old", "new" or what else it holds.
  std::string outcome() {
    const auto tree = treeOf(supportFolder());
    if (tree == oldTree_) return "old";
    if (tree == newTree_) return "new";
    return ::testing::PrintToString(tree).substr(0, 2000);
  }

  // What the data folder holds of the user's: all but a staging folder.
  std::map<std::string, std::string> usersTree() const {
    auto tree = treeOf(supportFolder());
    std::erase_if(tree, [](const auto& entry) { return entry.first.starts_with(".import-"); });
    return tree;
  }

  // Nothing beside the data folder: no staging folder, nothing kept aside.
  std::vector<std::string> alone() const { return {supportFolder().filename().string()}; }

  fs::path archive_;
  std::map<std::string, std::string> oldTree_;
  std::map<std::string, std::string> newTree_;
};

// An import cut short at each step of its swap and clean-up (journal writes, renames, removals, a
// removal cut half done), followed by a start cut short at each step of its recovery, followed by
// another start: the data folder is wholly the old one or wholly the new one, every module file in
// it, nothing left beside it. What was cut before the last rename is put back, the rest kept.
TEST_F(InterruptedImportTest, AnImportAndItsRecoveryCutShortAtEveryStepLeaveTheDataWhole) {
  const auto steps = importSteps();
  const std::size_t last = lastRename(steps);
  ASSERT_GE(steps.size(), 12u);
  std::map<std::string, int> figures;
  std::size_t pairs = 0;
  for (const auto& cut : steps) {
    SCOPED_TRACE("import cut before " + describe(cut));
    const std::string expected = cut.index <= last ? "old" : "new";
    for (std::size_t recoveryCut = 0;; ++recoveryCut) {
      SCOPED_TRACE("recovery cut before its step " + std::to_string(recoveryCut));
      fillOld();
      {
        ScopedImportHook hook(cutAt(Phase::import, cut.index));
        EXPECT_FALSE(QVDataManager::make()->actuallyImportWithPath(archive_.string()));
      }
      bool reached = false;
      {
        ScopedImportHook hook([&](const Point& point) {
          if (point.phase != Phase::recovery || point.index != recoveryCut) return Outcome::proceed;
          reached = true;
          return cutAt(Phase::recovery, recoveryCut)(point);
        });
        QVDataManager::recoverUnfinishedImports();
      }
      // The next start.
      QVDataManager::recoverUnfinishedImports();
      const std::string found = outcome();
      EXPECT_EQ(found, expected);
      EXPECT_EQ(namesBeside(supportFolder()), alone());
      ++figures[found == "old" || found == "new" ? found : "lost"];
      ++pairs;
      if (!reached || HasFailure()) break;
    }
    if (HasFailure()) break;
  }
  std::cout << "[ figures  ] " << steps.size() << " import cut points x every recovery cut point: " << pairs
            << " pairs; data folder old " << figures["old"] << ", new " << figures["new"] << ", neither "
            << figures["lost"] << std::endl;
  // The program starts on what was put back.
  fillOld();
  {
    ScopedImportHook hook(cutAt(Phase::import, last));
    EXPECT_FALSE(QVDataManager::make()->actuallyImportWithPath(archive_.string()));
  }
  bool loaded = false;
  auto manager = loadedManager(&loaded);
  EXPECT_TRUE(loaded);
  ASSERT_EQ(manager->groups().size(), 1u);
  EXPECT_EQ(manager->groups()[0]->name(), "Old");
}

// A rename of the swap that the file system refuses (EIO, EBUSY on a mount point) makes the import
// put everything back and fail; cut short anywhere in that clean-up, or refused again while putting
// back, the next start finishes it: the data folder is the old one, nothing is left beside it.
TEST_F(InterruptedImportTest, AnImportWhoseRenameFailsPutsEverythingBackHoweverItsCleanUpIsCut) {
  const auto steps = importSteps();
  std::size_t failedRenames = 0, cleanUpCuts = 0;
  for (const auto& failing : steps) {
    if (failing.step != Step::rename) continue;
    ++failedRenames;
    SCOPED_TRACE("refused: " + describe(failing));
    // The clean-up's own steps, once uncut.
    fillOld();
    std::vector<Point> cleanUp;
    {
      ScopedImportHook hook([&](const Point& point) {
        if (point.index == failing.index) return Outcome::fail;
        if (point.index > failing.index) cleanUp.push_back(point);
        return Outcome::proceed;
      });
      qvtesting::LogCapture log;
      EXPECT_FALSE(QVDataManager::make()->actuallyImportWithPath(archive_.string()));
      const auto lines = log.lines();
      const std::string moved = fs::path(failing.path).filename().string();
      EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](const std::string& line) {
        return line.starts_with("Could not move ") && line.find("/" + moved + " to ") != std::string::npos &&
               line.ends_with(": Input/output error");
      })) << ::testing::PrintToString(lines);
    }
    EXPECT_EQ(outcome(), "old");
    EXPECT_EQ(namesBeside(supportFolder()), alone());
    for (const auto& cut : cleanUp) {
      for (const bool refusedAgain : {false, true}) {
        if (refusedAgain && cut.step == Step::removal) continue;
        SCOPED_TRACE((refusedAgain ? "refused again at " : "cut at ") + describe(cut));
        ++cleanUpCuts;
        fillOld();
        {
          ScopedImportHook hook([&](const Point& point) {
            if (point.index == failing.index) return Outcome::fail;
            if (point.index == cut.index) {
              if (refusedAgain) return Outcome::fail;
              if (point.step == Step::removal) removePartly(point.path);
              return Outcome::cut;
            }
            return Outcome::proceed;
          });
          EXPECT_FALSE(QVDataManager::make()->actuallyImportWithPath(archive_.string()));
        }
        QVDataManager::recoverUnfinishedImports();
        EXPECT_EQ(outcome(), "old");
        EXPECT_EQ(namesBeside(supportFolder()), alone());
      }
    }
  }
  EXPECT_EQ(failedRenames, 8u);
  std::cout << "[ figures  ] " << failedRenames << " refused renames, " << cleanUpCuts
            << " clean-ups cut or refused again" << std::endl;
}

// An import whose last journal write (the one that says the data folder is settled) is refused, by a
// failing disk or a full one, answers as its swap went; what comes after it (a later import that
// lacks an item the first brought, an item removed, the groups changed) is kept by the next start,
// which decides from the staging folder and its journal, not from what the data folder holds by then.
TEST_F(InterruptedImportTest, WhatComesAfterAnImportWhoseLastJournalWriteWasRefusedIsKept) {
  const auto steps = importSteps();
  const std::size_t last = lastRename(steps);
  const auto settled = std::find_if(steps.begin(), steps.end(), [&](const Point& point) {
    return point.step == Step::journal && point.index > last;
  });
  ASSERT_NE(settled, steps.end());
  // A backup of other groups alone: it lacks the logs the first import brought.
  const fs::path later = root() / "later.dashboardexport";
  writeBytes(root() / "later" / "Modules.plist",
             groupsArchiveBytes({QVDashboardGroup::groupWithName("Later")}));
  ASSERT_EQ(runCommand("cd " + quoted(root() / "later") + " && zip -q " + quoted(later) + " Modules.plist"),
            0);

  struct After {
    const char* name;
    std::function<void()> act;
  };
  const After afters[] = {
      {"a later import that lacks the logs",
       [&] { EXPECT_TRUE(QVDataManager::make()->actuallyImportWithPath(later.string())); }},
      {"the logs folder removed", [&] { fs::remove_all(supportFolder() / "Logs"); }},
      {"the groups changed",
       [&] {
         writeBytes(supportFolder() / "Modules.plist",
                    groupsArchiveBytes({QVDashboardGroup::groupWithName("Changed")}));
       }},
  };
  // The data folder on a small file system of its own (reached through a link, as it is where the
  // staging folder lies beside it), which the refused write finds full.
  const fs::path small = root() / "small";
  std::optional<qvtesting::TmpfsMount> disk;
  int kept = 0, lost = 0, skipped = 0;
  for (const bool fullDisk : {false, true}) {
    if (fullDisk) {
      disk.emplace(small, 64u << 20);
      if (!disk->mounted()) {
        std::cout << "[ skipped  ] the full disk: " << disk->why() << std::endl;
        skipped = 3;
        break;
      }
      fs::remove_all(supportFolder());
      fs::create_directories(small / "data");
      fs::create_directory_symlink(small / "data", supportFolder());
    }
    for (const After& after : afters) {
      SCOPED_TRACE(std::string(fullDisk ? "disk full" : "disk failing") + ", then " + after.name);
      fillOld();
      std::optional<bool> imported;
      {
        ScopedImportHook hook([&](const Point& point) {
          if (point.phase != Phase::import || point.index != settled->index) return Outcome::proceed;
          if (!fullDisk) return Outcome::fail;
          disk->fill();
          return Outcome::proceed;
        });
        imported = QVDataManager::make()->actuallyImportWithPath(archive_.string());
      }
      if (disk) disk->removeFiller();
      after.act();
      const auto before = usersTree();
      // The next start.
      QVDataManager::recoverUnfinishedImports();
      const bool same = treeOf(supportFolder()) == before;
      EXPECT_TRUE(same) << "the import answered " << *imported << "; what came after it was undone";
      ++(same ? kept : lost);
    }
  }
  std::cout << "[ figures  ] last journal write refused (EIO, ENOSPC), then a later import, an item "
               "removed or the groups changed, then a start: kept "
            << kept << ", lost " << lost << ", not run " << skipped << std::endl;
  // The link to the small file system, where it was made.
  if (fs::is_symlink(fs::symlink_status(supportFolder()))) fs::remove(supportFolder());
}

// A rename of the swap refused, and then the journal write that would tell of the put-back refused too:
// the old items are put back all the same before the import answers, so that the program goes on with
// the data folder it had; what it writes next is kept by the next start.
TEST_F(InterruptedImportTest, AFailedImportPutsTheOldItemsBackWhateverItsJournalWritesAnswer) {
  const auto steps = importSteps();
  int whole = 0, notWhole = 0, keptAfter = 0;
  for (const auto& failing : steps) {
    if (failing.step != Step::rename) continue;
    SCOPED_TRACE("refused: " + describe(failing));
    fillOld();
    std::optional<std::size_t> journalAfter;
    {
      ScopedImportHook hook([&](const Point& point) {
        if (point.index == failing.index) return Outcome::fail;
        if (point.index > failing.index && point.step == Step::journal && !journalAfter) {
          journalAfter = point.index;
          return Outcome::fail;
        }
        return Outcome::proceed;
      });
      EXPECT_FALSE(QVDataManager::make()->actuallyImportWithPath(archive_.string()));
    }
    EXPECT_TRUE(journalAfter.has_value());
    const std::string found = outcome();
    EXPECT_EQ(found, "old") << "the import answered that it failed with the data folder not whole";
    ++(found == "old" ? whole : notWhole);
    // The session goes on and saves its groups; the next start keeps them.
    const std::string groups = groupsArchiveBytes({QVDashboardGroup::groupWithName("Saved after")});
    writeBytes(supportFolder() / "Modules.plist", groups);
    QVDataManager::recoverUnfinishedImports();
    const bool kept = readBytes(supportFolder() / "Modules.plist") == groups;
    EXPECT_TRUE(kept) << "the next start undid what the session saved";
    keptAfter += kept ? 1 : 0;
  }
  std::cout << "[ figures  ] a refused rename and a refused journal write after it: data folder whole "
            << whole << ", not whole " << notWhole << "; the session's save kept by the next start "
            << keptAfter << " of " << (whole + notWhole) << std::endl;
}

// A file written into the data folder just where a rename is about to move an item (by something that
// does not hold for the import) is never replaced: the rename is refused, the import or the start puts
// the previous data back, and the file is kept aside, named in a log line, whether the rename was the
// import's or a start's putting back.
TEST_F(InterruptedImportTest, ARenameNeverReplacesWhatStandsWhereItMovesAnItem) {
  const auto steps = importSteps();
  // The renames into the data folder: of a file from "incoming" (the import's) or from "previous" (a
  // start's putting back after the import was cut before renaming "incoming/<name>").
  struct Case {
    Phase phase;
    std::string item;
  };
  std::vector<Case> cases;
  for (const auto& point : steps) {
    const fs::path from(point.path);
    if (point.step == Step::rename && from.parent_path().filename() == "incoming" &&
        fs::path(from.filename()).extension() != "")
      cases.push_back({Phase::import, from.filename().string()});
  }
  cases.push_back({Phase::recovery, "Modules.plist"});
  ASSERT_GE(cases.size(), 3u);
  for (const auto& test : cases) {
    SCOPED_TRACE((test.phase == Phase::import ? "the import's rename of " : "a start's putting back of ") +
                 test.item);
    fillOld();
    const std::string planted = "written meanwhile where " + test.item + " goes";
    const fs::path place = supportFolder() / test.item;
    auto plantBefore = [&](const char* from) {
      return [&, from](const Point& point) {
        const fs::path source(point.path);
        if (point.step == Step::rename && source.filename() == test.item &&
            source.parent_path().filename() == from && !fs::exists(place))
          writeBytes(place, planted);
        return Outcome::proceed;
      };
    };
    qvtesting::LogCapture log;
    if (test.phase == Phase::import) {
      ScopedImportHook hook(plantBefore("incoming"));
      EXPECT_FALSE(QVDataManager::make()->actuallyImportWithPath(archive_.string()));
    } else {
      {
        ScopedImportHook hook([&](const Point& point) {
          const fs::path source(point.path);
          return point.phase == Phase::import && point.step == Step::rename &&
                         source.filename() == test.item && source.parent_path().filename() == "incoming"
                     ? Outcome::cut
                     : Outcome::proceed;
        });
        EXPECT_FALSE(QVDataManager::make()->actuallyImportWithPath(archive_.string()));
      }
      ScopedImportHook hook(plantBefore("previous"));
      QVDataManager::recoverUnfinishedImports();
    }
    // The next start.
    QVDataManager::recoverUnfinishedImports();
    // Where the file written meanwhile is: still in place (where no previous item goes back), or kept
    // aside.
    auto tree = treeOf(supportFolder());
    std::string keptAt;
    if (tree.contains(test.item) && tree[test.item] == planted) {
      keptAt = place.string();
      tree.erase(test.item);
    }
    for (auto it = tree.begin(); it != tree.end();) {
      if (it->first.starts_with(".kept-")) {
        if (it->second == planted) keptAt = (supportFolder() / it->first).string();
        it = tree.erase(it);
      } else {
        ++it;
      }
    }
    EXPECT_TRUE(tree == oldTree_) << "the previous data is not whole: " << outcome();
    ASSERT_FALSE(keptAt.empty()) << "the file written meanwhile was replaced";
    if (keptAt != place.string()) {
      EXPECT_TRUE(log.contains(fs::path(keptAt).parent_path().string()))
          << ::testing::PrintToString(log.lines());
    }
  }
}

// What stands where a start puts a previous item back is kept aside in a folder of its own, named in a
// log line. A start cut short as it moves it there (its folder made, nothing moved in yet) leaves no
// folder behind once the next start is through, and every start names each folder that holds something
// kept aside, so that one whose start was killed before its log line is named all the same.
TEST_F(InterruptedImportTest, EveryFolderKeptAsideIsNamedByTheNextStarts) {
  // The import cut once "Module Databases" (which the backup lacks) went into the staging folder; a
  // database written since stands in its place.
  {
    ScopedImportHook hook([&](const Point& point) {
      return point.step == Step::rename && point.path == (supportFolder() / "Modules").string()
                 ? Outcome::cut
                 : Outcome::proceed;
    });
    EXPECT_FALSE(QVDataManager::make()->actuallyImportWithPath(archive_.string()));
  }
  ASSERT_FALSE(fs::exists(supportFolder() / "Module Databases"));
  writeBytes(supportFolder() / "Module Databases" / "since.json", "{\"since\":1}");
  // A start cut as it moves that database aside.
  {
    ScopedImportHook hook([&](const Point& point) {
      return point.phase == Phase::recovery && point.step == Step::rename &&
                     point.path == (supportFolder() / "Module Databases").string()
                 ? Outcome::cut
                 : Outcome::proceed;
    });
    QVDataManager::recoverUnfinishedImports();
  }
  auto keptFolders = [&] {
    std::vector<fs::path> folders;
    for (const auto& item : fs::directory_iterator(supportFolder()))
      if (item.path().filename().string().starts_with(".kept-")) folders.push_back(item.path());
    return folders;
  };
  ASSERT_EQ(keptFolders().size(), 1u) << "the cut start made no folder to keep the database in";
  ASSERT_TRUE(fs::is_empty(keptFolders()[0]));
  for (int start = 0; start < 2; ++start) {
    SCOPED_TRACE("start " + std::to_string(start + 1) + " after the cut one");
    qvtesting::LogCapture log;
    QVDataManager::recoverUnfinishedImports();
    const auto folders = keptFolders();
    ASSERT_EQ(folders.size(), 1u);
    EXPECT_EQ(readBytes(folders[0] / "Module Databases" / "since.json"), "{\"since\":1}");
    EXPECT_TRUE(log.contains(folders[0].string())) << ::testing::PrintToString(log.lines());
  }
  auto tree = treeOf(supportFolder());
  std::erase_if(tree, [](const auto& entry) { return entry.first.starts_with(".kept-"); });
  EXPECT_TRUE(tree == oldTree_);
}

// Imports, and the first launch's default data, work on a data folder that is a mount point of its own
// (a partition, an encrypted or container volume), on one whose parent cannot be written, and on one a
// link leads to on another file system; an import cut short at any step is put back or kept by the next
// start as anywhere else, and nothing is left in or beside the data folder.
TEST_F(InterruptedImportTest, ImportsWorkOnADataFolderAnywhere) {
  fs::copy_file(archive_, resources() / "Default Data.dashboardexport");
  const fs::path elsewhere = root() / "elsewhere";
  std::optional<qvtesting::TmpfsMount> mount;
  std::optional<qvtesting::UnwritableFolder> unwritable;
  struct Place {
    const char* name;
    // Makes the place; why it cannot be made here, or empty.
    std::function<std::string()> make;
  };
  const Place places[] = {
      {"a mount point of its own",
       [&] {
         fs::remove_all(supportFolder());
         mount.emplace(supportFolder(), 256u << 20);
         return mount->mounted() ? std::string() : mount->why();
       }},
      {"a folder whose parent cannot be written",
       [&] {
         fs::remove_all(supportFolder());
         fs::create_directories(supportFolder());
         unwritable.emplace(supportFolder().parent_path());
         return unwritable->applied() ? std::string() : unwritable->why();
       }},
      {"a link into another file system",
       [&] {
         mount.emplace(elsewhere, 256u << 20);
         if (!mount->mounted()) return mount->why();
         fs::remove_all(supportFolder());
         fs::create_directories(elsewhere / "data");
         fs::create_directory_symlink(elsewhere / "data", supportFolder());
         return std::string();
       }},
  };
  std::vector<std::string> skipped;
  for (const auto& place : places) {
    SCOPED_TRACE(place.name);
    if (const std::string why = place.make(); !why.empty()) {
      skipped.push_back(std::string(place.name) + ": " + why);
      continue;
    }
    // The first launch imports the default data.
    platform::SettingsStore::setStandardUserDefaults(platform::SettingsStore::inMemoryStore());
    {
      bool loaded = false, imported = false;
      auto manager = loadedManager(&loaded, &imported);
      EXPECT_TRUE(loaded && imported);
      ASSERT_EQ(manager->groups().size(), 1u);
      EXPECT_EQ(manager->groups()[0]->name(), "New") << "the first launch started without the default data";
      EXPECT_TRUE(QVEngineSettings::loadedDefaults());
    }
    EXPECT_TRUE(treeOf(supportFolder()).contains("Logs/new.log"));
    // An import, and one cut short at each step followed by the next start.
    fillOld();
    const auto steps = importSteps();
    const std::size_t last = lastRename(steps);
    for (const auto& cut : steps) {
      SCOPED_TRACE("cut before " + describe(cut));
      fillOld();
      {
        ScopedImportHook hook(cutAt(Phase::import, cut.index));
        EXPECT_FALSE(QVDataManager::make()->actuallyImportWithPath(archive_.string()));
      }
      QVDataManager::recoverUnfinishedImports();
      EXPECT_EQ(outcome(), cut.index <= last ? "old" : "new");
      EXPECT_EQ(namesBeside(supportFolder()), alone());
      if (HasFailure()) break;
    }
    if (fs::is_symlink(supportFolder())) {
      EXPECT_EQ(namesBeside(elsewhere / "data"), std::vector<std::string>{"data"});
      fs::remove(supportFolder());
    }
    mount.reset();
    unwritable.reset();
    fs::create_directories(supportFolder());
  }
  if (!skipped.empty()) GTEST_SKIP() << ::testing::PrintToString(skipped);
}

// What an import that fails tells the user, by what failed: the backup, or a place that could not be
// written (the disk full, or a rename refused), and whether anything changed.
TEST_F(InterruptedImportTest, AFailedImportTellsWhyAndWhetherAnythingChanged) {
  const auto steps = importSteps();
  const auto firstRename =
      std::find_if(steps.begin(), steps.end(), [](const Point& point) { return point.step == Step::rename; });
  ASSERT_NE(firstRename, steps.end());
  const fs::path notABackup = root() / "text.dashboardexport";
  writeBytes(notABackup, "this is not a zip archive");
  const fs::path small = root() / "small";
  std::optional<qvtesting::TmpfsMount> disk;
  using Reason = QVDataManager::ImportFailure::Reason;
  struct Case {
    const char* name;
    std::function<bool()> prepare;  // false: cannot be made here
    fs::path archive;
    std::function<QVDataManager::StepOutcome(const Point&)> hook;
    Reason reason;
    std::function<std::string()> why;
    bool changed;
  };
  const std::string support = supportFolder().string();
  const Case cases[] = {
      {"not a backup", [] { return true; }, notABackup, nullptr, Reason::unreadable,
       [] { return std::string("The backup could not be read."); }, false},
      {"a full disk",
       [&] {
         disk.emplace(small, 2u << 20);
         if (!disk->mounted()) return false;
         fs::remove_all(supportFolder());
         fs::create_directories(small / "data");
         fs::create_directory_symlink(small / "data", supportFolder());
         return true;
       },
       archive_, nullptr, Reason::cannotWrite,
       [&] { return "The disk is full: " + (small / "data").string() + " could not be written."; }, false},
      {"a rename refused", [] { return true; }, archive_,
       [&](const Point& point) {
         return point.index == firstRename->index ? Outcome::fail : Outcome::proceed;
       },
       Reason::cannotWrite, [&] { return support + "/Logs could not be written: Input/output error."; },
       false},
      {"a rename refused, and the putting back too", [] { return true; }, archive_,
       [&](const Point& point) {
         return point.index == firstRename->index + 1 ||
                        (point.step == Step::rename && point.index > firstRename->index + 1)
                    ? Outcome::fail
                    : Outcome::proceed;
       },
       Reason::cannotWrite, [&] { return support + "/Logs could not be written: Input/output error."; },
       true},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    if (!test.prepare()) {
      std::cout << "[ skipped  ] " << test.name << ": " << (disk ? disk->why() : "") << std::endl;
      disk.reset();
      continue;
    }
    fillOld();
    QVDataManager::ImportFailure failure;
    {
      ScopedImportHook hook(test.hook ? QVDataManager::ImportHook(test.hook) : QVDataManager::ImportHook());
      EXPECT_FALSE(QVDataManager::make()->actuallyImportWithPath(test.archive.string(), &failure));
    }
    EXPECT_EQ(failure.reason, test.reason);
    EXPECT_EQ(failure.why(), test.why());
    EXPECT_EQ(failure.changed, test.changed);
    if (test.changed) {
      EXPECT_EQ(failure.outcome(), "Some of the previous data could not be put back yet; it is kept in " +
                                       failure.previous +
                                       ". Quit Quorvane Dashboard and start it again to put it back.");
      EXPECT_NE(outcome(), "old");
      QVDataManager::recoverUnfinishedImports();
    } else {
      EXPECT_EQ(failure.outcome(), "Nothing was changed.");
    }
    EXPECT_EQ(outcome(), "old");
    if (disk) {
      fs::remove(supportFolder());
      disk.reset();
      fs::create_directories(supportFolder());
    }
  }
}

// A staging folder an earlier build left while removing it, its journal still telling of a swap under
// way: the user's items in place are never taken for the backup's and removed. Its "previous" gone,
// the data folder stays as it is; "previous" half removed, what is still there goes back and the rest
// stays as found, as the log says.
TEST_F(InterruptedImportTest, AStagingFolderAnEarlierBuildLeftWhileRemovingItLosesNothing) {
  for (const bool previousHalfRemoved : {false, true}) {
    SCOPED_TRACE(previousHalfRemoved ? "previous half removed" : "previous removed");
    fillOld();
    ASSERT_TRUE(QVDataManager::make()->actuallyImportWithPath(archive_.string()));
    const auto modules = treeOf(supportFolder() / "Modules");
    const fs::path staging =
        supportFolder().parent_path() / (supportFolder().filename().string() + ".import-Ea81bu");
    fs::create_directories(staging / "incoming");
    writeBytes(staging / "journal",
               R"({"items":[{"name":"Logs","old":true,"new":true},{"name":"Modules","old":true,"new":true},)"
               R"({"name":"Modules.plist","old":true,"new":true}]})");
    if (previousHalfRemoved) writeBytes(staging / "previous" / "Modules.plist", "old plist");
    fs::permissions(staging, fs::perms::owner_all, fs::perm_options::replace);
    qvtesting::LogCapture log;
    QVDataManager::recoverUnfinishedImports();
    EXPECT_EQ(treeOf(supportFolder() / "Modules"), modules) << "module files were lost";
    EXPECT_EQ(namesBeside(supportFolder()), alone());
    if (previousHalfRemoved) {
      EXPECT_EQ(readBytes(supportFolder() / "Modules.plist"), "old plist");
      EXPECT_TRUE(log.contains("Rolled back an import cut short as far as its staging folder allowed: in " +
                               supportFolder().string() + ", Modules, Logs stay as found"))
          << ::testing::PrintToString(log.lines());
    } else {
      EXPECT_EQ(outcome(), "new");
      EXPECT_FALSE(log.contains("Rolled back")) << ::testing::PrintToString(log.lines());
    }
  }
}

// A staging folder that a running import holds is not taken for one left behind.
TEST_F(InterruptedImportTest, TheStagingFolderOfAnImportUnderWayIsLeftAlone) {
  std::size_t removed = 99;
  {
    ScopedImportHook hook([&](const Point& point) {
      if (point.phase == Phase::import && point.step == Step::rename && removed == 99)
        removed = QVDataManager::recoverUnfinishedImports();
      return Outcome::proceed;
    });
    EXPECT_TRUE(QVDataManager::make()->actuallyImportWithPath(archive_.string()));
  }
  EXPECT_EQ(removed, 0u);
  EXPECT_EQ(outcome(), "new");
  EXPECT_EQ(namesBeside(supportFolder()), alone());
}

// A folder named as a staging folder beside the data folder that is not ours (another user's, one
// others may read, a link, one whose journal is not ours) is left alone, with one log line naming
// it: its journal asks for the rollback that would move the user's modules out and its own in. The
// same folder made ours is acted on, which shows what the others would have done.
TEST_F(InterruptedImportTest, AStagingFolderOfAnotherUserIsLeftAlone) {
  const fs::path planted =
      supportFolder().parent_path() / (supportFolder().filename().string() + ".import-Zq81xW");
  const fs::path elsewhere = root() / "elsewhere";
  const std::string journal = R"({"state":"rollingBack","items":[{"name":"Modules","old":true,"new":true}]})";
  auto plant = [&](const fs::path& folder) {
    fs::remove_all(folder);
    writeBytes(folder / "journal", journal);
    writeBytes(folder / "previous" / "Modules" / "Planted.quorvanemodule" / "package.json",
               "{\"planted\":1}");
    fs::create_directories(folder / "incoming");
    fs::permissions(folder, fs::perms::owner_all, fs::perm_options::replace);
    ::chmod((folder / "journal").c_str(), 0600);
  };
  auto chownAll = [](const fs::path& folder, uid_t uid) {
    ::lchown(folder.c_str(), uid, uid);
    for (const auto& item : fs::recursive_directory_iterator(folder)) ::lchown(item.path().c_str(), uid, uid);
  };
  struct Case {
    const char* name;
    std::function<bool()> make;  // false: cannot be made here
  };
  const Case cases[] = {
      {"another user's",
       [&] {
         plant(planted);
         if (::geteuid() != 0) return false;
         chownAll(planted, 65534);
         return true;
       }},
      {"another user's, what it holds ours",
       [&] {
         plant(planted);
         if (::geteuid() != 0) return false;
         ::lchown(planted.c_str(), 65534, 65534);
         return true;
       }},
      {"mode 0755",
       [&] {
         plant(planted);
         fs::permissions(planted, fs::perms(0755), fs::perm_options::replace);
         return true;
       }},
      {"a link to a folder of the same content",
       [&] {
         plant(elsewhere);
         fs::create_directory_symlink(elsewhere, planted);
         return true;
       }},
      {"ours, with another user's journal",
       [&] {
         plant(planted);
         if (::geteuid() != 0) return false;
         ::lchown((planted / "journal").c_str(), 65534, 65534);
         return true;
       }},
      {"ours, with its journal a link",
       [&] {
         plant(planted);
         writeBytes(elsewhere / "journal", journal);
         fs::remove(planted / "journal");
         fs::create_symlink(elsewhere / "journal", planted / "journal");
         return true;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fillOld();
    fs::remove_all(elsewhere);
    if (!c.make()) continue;
    const fs::path content = fs::is_symlink(planted) ? elsewhere : planted;
    const auto plantedTree = treeOf(content);
    qvtesting::LogCapture log;
    QVDataManager::recoverUnfinishedImports();
    EXPECT_EQ(outcome(), "old");
    EXPECT_EQ(treeOf(content), plantedTree);
    EXPECT_TRUE(fs::exists(fs::symlink_status(planted)));
    const auto lines = log.lines();
    EXPECT_EQ(std::count_if(
                  lines.begin(), lines.end(),
                  [&](const std::string& line) { return line.find(planted.string()) != std::string::npos; }),
              1)
        << ::testing::PrintToString(lines);
    auto manager = loadedManager();
    EXPECT_EQ(fs::exists(supportFolder() / "Modules" / "Old.quorvanemodule"), true);
    EXPECT_FALSE(fs::exists(supportFolder() / "Modules" / "Planted.quorvanemodule"));
    fs::remove_all(planted);
  }
  // Made ours, the same folder is rolled back: the user's modules would have gone.
  fillOld();
  plant(planted);
  QVDataManager::recoverUnfinishedImports();
  EXPECT_TRUE(fs::exists(supportFolder() / "Modules" / "Planted.quorvanemodule"));
}

// A backup that holds the instance's lock, or names the program keeps for its staging and journal,
// brings none of them into the data folder: the running instance's lock stays as it is.
TEST_F(InterruptedImportTest, AnImportNeverBringsInTheLockOrTheProgramsOwnNames) {
  const fs::path made = root() / "hostile";
  writeBytes(made / "Modules.plist", groupsArchiveBytes({QVDashboardGroup::groupWithName("Hostile")}));
  const std::string stagingName = supportFolder().filename().string() + ".import-Ab12Cd";
  const std::vector<std::string> own = {"Instance.lock", "journal", stagingName, "x.kept-Ab12Cd"};
  for (const auto& name : own) writeBytes(made / name, "from the backup");
  writeBytes(made / "other.txt", "other");
  const fs::path hostile = root() / "hostile.dashboardexport";
  ASSERT_EQ(runCommand("cd " + quoted(made) + " && zip -qr " + quoted(hostile) + " ."), 0);
  writeBytes(supportFolder() / "Instance.lock", "{\"socket\":\"mine\"}");
  struct stat before {};
  ASSERT_EQ(::stat((supportFolder() / "Instance.lock").c_str(), &before), 0);
  qvtesting::LogCapture log;
  ASSERT_TRUE(QVDataManager::make()->actuallyImportWithPath(hostile.string()));
  struct stat after {};
  ASSERT_EQ(::stat((supportFolder() / "Instance.lock").c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(readBytes(supportFolder() / "Instance.lock"), "{\"socket\":\"mine\"}");
  for (const auto& name : own) {
    if (name != "Instance.lock") {
      EXPECT_FALSE(fs::exists(supportFolder() / name)) << name;
    }
    EXPECT_TRUE(log.contains("Not restoring " + (supportFolder() / name).string())) << name;
  }
  EXPECT_EQ(readBytes(supportFolder() / "other.txt"), "other");
  EXPECT_EQ(namesBeside(supportFolder()), alone());
}

// ---- Writers of the data folder held at the swap ----

class ImportHoldTest : public ImportUnderRunsTest {};

// A log save due exactly at the swap (asked for right after the restored logs took the old ones'
// place) writes nothing: the restored log stays as the backup has it.
TEST_F(ImportHoldTest, ALogSaveDueAtTheSwapLeavesTheRestoredLogAsTheBackupHasIt) {
  ASSERT_NO_FATAL_FAILURE(load());
  auto module = addScripted(manager_->groups()[0], "Busy", json::array(), 5, "com.example.busy");
  const fs::path log = module->log()->path();
  module->log()->addLogLine(QVModuleLogLine::systemLogWithString("As the backup has it"));
  module->log()->actuallySave();
  ASSERT_TRUE(manager_->saveToFile());
  const fs::path archive = root() / "backup.dashboardexport";
  ASSERT_TRUE(QVDataManager::make()->actuallyExportToPath(archive.string()));
  const std::string backedUp = readBytes(log);
  ASSERT_FALSE(backedUp.empty());

  bool logsSwapped = false, saved = false;
  ScopedImportHook hook([&](const Point& point) {
    if (point.phase != Phase::import) return Outcome::proceed;
    if (!logsSwapped) {
      logsSwapped = point.step == Step::rename && fs::path(point.path).filename() == "Logs" &&
                    fs::path(point.path).parent_path().filename() == "incoming";
      return Outcome::proceed;
    }
    if (saved) return Outcome::proceed;
    // The restored logs are in place: the session's log saves now, on the main thread, before the
    // swap goes on.
    saved = true;
    auto done = std::make_shared<std::promise<void>>();
    auto ran = done->get_future();
    platform::postToMain([&, done] {
      module->log()->addLogLine(QVModuleLogLine::systemLogWithString("Written at the swap"));
      module->log()->actuallySave();
      done->set_value();
    });
    ran.wait();
    return Outcome::proceed;
  });
  std::optional<bool> imported;
  QVDataManager::make()->importWithPath(archive.string(), QVDataManager::AfterImport::relaunch,
                                        [&](bool success) { imported = success; });
  ASSERT_TRUE(runUntil([&] { return imported.has_value(); }, 60));
  ASSERT_TRUE(*imported);
  EXPECT_TRUE(saved) << "the swap had no step after the logs";
  EXPECT_EQ(readBytes(log), backedUp) << "a log save at the swap wrote over the restored log";
}

class QVDataManagerKillChild : public qvtesting::SandboxTest {};

// Runs only as the child of AKilledImportIsPutBackOrKeptByTheNextStart: imports the archive into the
// parent's data folder and tells the pipe "begin", "step <n>" before each step of its swap and
// clean-up and "done". With a stop point it waits to be killed at that step; with a pace it waits
// that long before each step, so that a kill at a random moment can land between steps.
TEST_F(QVDataManagerKillChild, ImportsUntilKilled) {
  const char* dataHome = std::getenv(kKillDataHomeVariable);
  const char* archive = std::getenv(kKillArchiveVariable);
  const char* fdText = std::getenv(kKillAckFdVariable);
  if (!dataHome || !archive || !fdText) GTEST_SKIP() << "runs as the child of the kill test only";
  ::setenv("XDG_DATA_HOME", dataHome, 1);
  const int fd = std::atoi(fdText);
  const char* stopText = std::getenv(kKillStopAtVariable);
  const long stopAt = stopText ? std::atol(stopText) : -1;
  const char* paceText = std::getenv(kKillPaceVariable);
  const auto pace = std::chrono::milliseconds(paceText ? std::atol(paceText) : 0);
  auto tell = [fd](const std::string& text) { return ::write(fd, text.data(), text.size()) > 0; };
  QVDataManager::setImportHookForTesting([&](const Point& point) {
    tell("step " + std::to_string(point.index) + "\n");
    if (static_cast<long>(point.index) == stopAt) {
      for (;;) ::pause();
    }
    // The pace of the swap for random kills, not a wait for a result.
    std::this_thread::sleep_for(pace);
    return Outcome::proceed;
  });
  tell("begin\n");
  const bool imported = QVDataManager::make()->actuallyImportWithPath(archive);
  tell(imported ? "done\n" : "failed\n");
}

// A child process importing the backup, killed with SIGKILL.
class ImportChild {
 public:
  ImportChild(const fs::path& dataHome, const fs::path& archive, long stopAt, int paceMs) {
    int fds[2];
    if (::pipe(fds) != 0) return;
    read_ = fds[0];
    const std::string fdValue = std::to_string(fds[1]);
    ::setenv(kKillAckFdVariable, fdValue.c_str(), 1);
    ::setenv(kKillDataHomeVariable, dataHome.c_str(), 1);
    ::setenv(kKillArchiveVariable, archive.c_str(), 1);
    if (stopAt >= 0) ::setenv(kKillStopAtVariable, std::to_string(stopAt).c_str(), 1);
    ::setenv(kKillPaceVariable, std::to_string(paceMs).c_str(), 1);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    std::string filter = "--gtest_filter=QVDataManagerKillChild.ImportsUntilKilled";
    char* argv[] = {const_cast<char*>("/proc/self/exe"), filter.data(), nullptr};
    if (posix_spawn(&pid_, "/proc/self/exe", &actions, nullptr, argv, environ) != 0) pid_ = 0;
    posix_spawn_file_actions_destroy(&actions);
    for (const char* name : {kKillAckFdVariable, kKillDataHomeVariable, kKillArchiveVariable,
                             kKillStopAtVariable, kKillPaceVariable})
      ::unsetenv(name);
    ::close(fds[1]);
  }
  ~ImportChild() {
    kill();
    if (read_ >= 0) ::close(read_);
  }
  ImportChild(const ImportChild&) = delete;
  ImportChild& operator=(const ImportChild&) = delete;

  bool started() const { return pid_ > 0; }
  // Reads what the child tells until `line` comes (true), or the child ends or the time runs out.
  bool waitFor(const std::string& line, double seconds = 60) {
    const auto deadline = Clock::now() + std::chrono::duration<double>(seconds);
    while (Clock::now() < deadline) {
      for (std::size_t newline; (newline = buffer_.find('\n')) != std::string::npos;) {
        lines_.push_back(buffer_.substr(0, newline));
        buffer_.erase(0, newline + 1);
        if (lines_.back() == line) return true;
      }
      pollfd poll{read_, POLLIN, 0};
      if (::poll(&poll, 1, 50) <= 0) continue;
      char chunk[256];
      const auto n = ::read(read_, chunk, sizeof chunk);
      if (n <= 0) return false;
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
    return false;
  }
  // SIGKILL, then reaped; the last line it had told by then.
  std::string kill() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      int status = 0;
      ::waitpid(pid_, &status, 0);
      pid_ = 0;
      char chunk[256];
      for (ssize_t n; (n = ::read(read_, chunk, sizeof chunk)) > 0;)
        buffer_.append(chunk, static_cast<std::size_t>(n));
      for (std::size_t newline; (newline = buffer_.find('\n')) != std::string::npos;) {
        lines_.push_back(buffer_.substr(0, newline));
        buffer_.erase(0, newline + 1);
      }
    }
    return lines_.empty() ? "" : lines_.back();
  }

 private:
  pid_t pid_ = 0;
  int read_ = -1;
  std::string buffer_;
  std::vector<std::string> lines_;
};

// A real process importing the backup, killed with SIGKILL at each step of its swap and clean-up and at
// 20 random moments (10 anywhere in the import, 10 in its swap, whose steps it paces 3 ms apart): after the
// next start's recovery the data folder is wholly the old one or wholly the new one, and no staging
// folder is left.
TEST_F(InterruptedImportTest, AKilledImportIsPutBackOrKeptByTheNextStart) {
  const auto steps = importSteps();
  const std::size_t last = lastRename(steps);
  const fs::path dataHome = root() / "data";
  std::map<std::string, int> figures;

  auto nextStart = [&](const std::string& what, const std::string& expected) {
    SCOPED_TRACE(what);
    QVDataManager::recoverUnfinishedImports();
    const std::string found = outcome();
    EXPECT_TRUE(found == "old" || found == "new") << found;
    if (!expected.empty()) {
      EXPECT_EQ(found, expected);
    }
    EXPECT_EQ(namesBeside(supportFolder()), alone());
    ++figures[found];
  };

  for (const auto& step : steps) {
    fillOld();
    ImportChild child(dataHome, archive_, static_cast<long>(step.index), 0);
    ASSERT_TRUE(child.started());
    ASSERT_TRUE(child.waitFor("step " + std::to_string(step.index)))
        << "the child did not reach " << describe(step);
    child.kill();
    nextStart("killed at " + describe(step), step.index <= last ? "old" : "new");
  }

  // The whole import's length and its swap's, once without a kill.
  fillOld();
  Clock::time_point begun, swapping, done;
  {
    ImportChild child(dataHome, archive_, -1, 3);
    ASSERT_TRUE(child.started());
    ASSERT_TRUE(child.waitFor("begin"));
    begun = Clock::now();
    ASSERT_TRUE(child.waitFor("step 1"));
    swapping = Clock::now();
    ASSERT_TRUE(child.waitFor("done"));
    done = Clock::now();
  }
  ASSERT_EQ(outcome(), "new");
  std::mt19937 random{std::random_device{}()};
  std::map<std::string, int> killedAt;
  for (int round = 0; round < 20; ++round) {
    fillOld();
    const bool inSwap = round >= 10;
    const auto span = inSwap ? done - swapping : done - begun;
    const auto delay = std::chrono::duration_cast<Clock::duration>(
        span * std::uniform_real_distribution<double>(0.0, 1.0)(random));
    ImportChild child(dataHome, archive_, -1, 3);
    ASSERT_TRUE(child.started());
    ASSERT_TRUE(child.waitFor(inSwap ? "step 1" : "begin"));
    // A random moment of the import is the point of this kill, not a wait for a state.
    std::this_thread::sleep_for(delay);
    const std::string last = child.kill();
    ++killedAt[last == "begin" ? "during the extraction"
               : last.empty()  ? "before the import"
                               : "after " + last];
    nextStart("killed at random after " + last, "");
  }
  std::cout << "[ figures  ] kills at each of " << steps.size() << " steps and 20 random: data folder old "
            << figures["old"] << ", new " << figures["new"] << "; random kills landed";
  for (const auto& [where, count] : killedAt) std::cout << " " << where << ": " << count << ";";
  std::cout << std::endl;
}

// ---- A data folder that is a link to another file system ----

// A fresh folder on a file system other than the sandbox's (/dev/shm, a tmpfs), removed afterwards;
// empty where there is none.
class OtherFileSystemFolder {
 public:
  explicit OtherFileSystemFolder(const fs::path& sandbox) {
    struct stat here {
    }, there{};
    if (::stat(sandbox.c_str(), &here) != 0 || ::stat("/dev/shm", &there) != 0 || here.st_dev == there.st_dev)
      return;
    std::string pattern = "/dev/shm/qv-import-test-XXXXXX";
    if (::mkdtemp(pattern.data())) path_ = pattern;
  }
  ~OtherFileSystemFolder() {
    std::error_code ignored;
    if (!path_.empty()) fs::remove_all(path_, ignored);
  }
  OtherFileSystemFolder(const OtherFileSystemFolder&) = delete;
  OtherFileSystemFolder& operator=(const OtherFileSystemFolder&) = delete;
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

class LinkedDataFolderTest : public ManagerTest {
 protected:
  // The data folder becomes a link to an empty folder on the other file system.
  bool linkDataFolder(const OtherFileSystemFolder& elsewhere) {
    if (elsewhere.path().empty()) return false;
    fs::remove_all(supportFolder());
    fs::create_directories(elsewhere.path() / "data");
    fs::create_directory_symlink(elsewhere.path() / "data", supportFolder());
    return true;
  }
};

// Imports into a data folder that leads to another file system work (the staging folder lies beside
// the folder it leads to) and leave nothing beside either; so does the first launch's default data.
TEST_F(LinkedDataFolderTest, ImportsAndTheFirstLaunchWorkWhereTheDataFolderLeadsToAnotherFileSystem) {
  // The first launch's default data: a group holding a built-in module.
  {
    auto seeding = QVDashboardModuleManager::make();
    ASSERT_TRUE(seeding->configure());
    seeding->reloadBundledModules();
    auto group = QVDashboardGroup::groupWithName("Seeded");
    group->addModule(builtIn(*seeding, "com.example.minimal"));
    seeding->updateGroups({group});
    ASSERT_TRUE(seeding->saveToFile());
    ASSERT_TRUE(
        QVDataManager::make()->actuallyExportToPath((resources() / "Default Data.dashboardexport").string()));
  }
  OtherFileSystemFolder elsewhere(root());
  if (!linkDataFolder(elsewhere)) GTEST_SKIP() << "no other file system (a tmpfs at /dev/shm) to link to";

  bool loaded = false, imported = false;
  auto manager = loadedManager(&loaded, &imported);
  ASSERT_TRUE(loaded);
  EXPECT_TRUE(imported);
  ASSERT_EQ(manager->groups().size(), 1u);
  EXPECT_EQ(manager->groups()[0]->name(), "Seeded");
  EXPECT_EQ(manager->groups()[0]->modules().size(), 1u) << "the first launch got no default modules";
  EXPECT_TRUE(fs::is_symlink(supportFolder()));

  // A backup of other groups, imported back.
  const fs::path archive = root() / "backup.dashboardexport";
  ASSERT_TRUE(QVDataManager::make()->actuallyExportToPath(archive.string()));
  writeBytes(supportFolder() / "Modules.plist",
             groupsArchiveBytes({QVDashboardGroup::groupWithName("Later")}));
  qvtesting::LogCapture log;
  ASSERT_TRUE(QVDataManager::make()->actuallyImportWithPath(archive.string()))
      << ::testing::PrintToString(log.lines());
  auto reread = QVDashboardModuleManager::make();
  ASSERT_TRUE(reread->configure());
  EXPECT_EQ(reread->groups()[0]->name(), "Seeded");
  EXPECT_TRUE(fs::is_symlink(supportFolder()));
  EXPECT_EQ(namesBeside(supportFolder()), std::vector<std::string>{"com.quorvane.dashboard"});
  EXPECT_EQ(namesBeside(elsewhere.path() / "data"), std::vector<std::string>{"data"});
}

// ---- What an import logs ----

class ImportLogTest : public ManagerTest {};

// Links left out of a restore are named where they would have been restored, once each, and add no
// line about dates; the staging folder, which is gone afterwards, is named nowhere.
TEST_F(ImportLogTest, ALinkLeftOutIsNamedWhereItWouldHaveBeenRestoredAndNothingElse) {
  const fs::path saved = root() / "saved";
  writeBytes(saved / "Modules.plist", groupsArchiveBytes({QVDashboardGroup::groupWithName("Saved")}));
  writeBytes(saved / "Modules" / "Foo.quorvanemodule" / "package.json", "{}");
  std::vector<fs::path> leftOut;
  for (int link = 0; link < 5; ++link) {
    const fs::path place = saved / "Modules" / "Foo.quorvanemodule" / ("out" + std::to_string(link));
    fs::create_symlink("../../../../outside/target" + std::to_string(link), place);
    leftOut.push_back(supportFolder() / "Modules" / "Foo.quorvanemodule" / place.filename());
  }
  const fs::path archive = root() / "links.dashboardexport";
  ASSERT_EQ(runCommand("cd " + quoted(saved) + " && zip -qry --symlinks " + quoted(archive) + " ."), 0);
  qvtesting::LogCapture log;
  ASSERT_TRUE(QVDataManager::make()->actuallyImportWithPath(archive.string()));
  const auto lines = log.lines();
  for (const auto& path : leftOut) {
    const auto naming = std::count_if(lines.begin(), lines.end(), [&](const std::string& line) {
      return line.find(path.string() + ":") != std::string::npos;
    });
    EXPECT_EQ(naming, 1) << path << " in " << ::testing::PrintToString(lines);
  }
  for (const auto& line : lines) {
    EXPECT_EQ(line.find(".import-"), std::string::npos) << line;
    EXPECT_EQ(line.find("Set attributes failed"), std::string::npos) << line;
    EXPECT_EQ(line.find("Could not date"), std::string::npos) << line;
  }
}

// A restore of 20 user modules into an empty data folder logs nothing about their packages: the
// groups are checked before the packages are in place.
TEST_F(ImportLogTest, ARestoreIntoAnEmptyDataFolderLogsNothingAboutThePackagesToCome) {
  auto manager = loadedManager();
  auto group = QVDashboardGroup::groupWithName("Mine");
  for (int module = 0; module < 20; ++module) {
    auto manifest = minimalManifest();
    manifest["bundleID"] = "com.example.mine" + std::to_string(module);
    writePackage(
        fs::path(manager->userModuleDirectoryPath()) / ("Mine" + std::to_string(module) + ".quorvanemodule"),
        manifest);
  }
  manager->reloadUserModules();
  ASSERT_EQ(manager->userModules().size(), 20u);
  for (const auto& module : manager->userModules()) group->addModule(module->copy(), false);
  manager->updateGroups({group});
  ASSERT_TRUE(manager->saveToFile());
  const fs::path archive = root() / "mine.dashboardexport";
  ASSERT_TRUE(QVDataManager::make()->actuallyExportToPath(archive.string()));
  manager.reset();
  for (const auto& item : fs::directory_iterator(supportFolder())) fs::remove_all(item.path());

  qvtesting::LogCapture log;
  ASSERT_TRUE(QVDataManager::make()->actuallyImportWithPath(archive.string()));
  for (const auto& line : log.lines())
    EXPECT_EQ(line.find("File doesn't exist at path"), std::string::npos) << line;
  auto reread = QVDashboardModuleManager::make();
  ASSERT_TRUE(reread->configure());
  ASSERT_EQ(reread->groups()[0]->modules().size(), 20u);
  for (const auto& module : reread->groups()[0]->modules()) EXPECT_FALSE(module->isInvalid());
}

}  // namespace
}  // namespace enginetest
