// What an update meets: the program starts on the files an earlier build left and keeps what they
// hold (a module whose id holds a character a new package may no longer have), and a second start
// hands over to the running program (or to a running instance of the earlier build) and ends, however
// it reaches it.
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "app/QVSingleInstance.h"
#include "app/tests/program/ProgramTest.h"
#include "engine/QVDashboardGroup.h"
#include "engine/QVDashboardModuleManager.h"
#include "engine/QVEngineEnvironment.h"
#include "engine/QVEngineSettings.h"
#include "platform/SettingsStore.h"
#include "testing/ScopedEnvironment.h"
#include "testing/SocketListenerProcess.h"

namespace {

namespace fs = std::filesystem;
using qvprogram::ProgramTest;

class EarlierBuildXvfbTest : public ProgramTest {
 protected:
  void TearDown() override {
    ProgramTest::TearDown();
    environment_.restore();
  }
  // Sets the variables (nullopt: unsets), keeping what they held before for TearDown.
  void setEnvironment(const qvtesting::ScopedEnvironment::Values& environment) {
    environment_.set(environment);
  }

 private:
  qvtesting::ScopedEnvironment environment_;
};

// The module "Kept" as the user placed it: the engine of this process writes the groups archive with
// a plain id, which then becomes the id an earlier build installed the package with; its log holds
// `earlierLog`. Its uid.
std::string writeEarlierDataFolder(
    const fs::path& support, const std::string& storedID,
    const std::string& earlierLog =
        "{\"date\":1700000000.5,\"type\":7,\"log\":\"from the earlier build\"}\n") {
  const fs::path package = support / "Modules" / "Kept.quorvanemodule";
  const auto manifest = [](const std::string& id) {
    return nlohmann::json{{"name", "Kept"},
                          {"author", "Tests"},
                          {"bundleID", id},
                          {"version", "1.0"},
                          {"description", "Kept across the update"},
                          {"refreshInterval", 3600}}
        .dump();
  };
  fs::create_directories(package);
  std::ofstream(package / "package.json") << manifest("org.example.kept");
  std::ofstream(package / "main.js")
      << "process.stdout.write(JSON.stringify({type: 'finished', options: {result: 'Still here', success: "
         "true}}) + '\\n');\n";
  std::string uid;
  platform::SettingsStore::setStandardUserDefaults(platform::SettingsStore::inMemoryStore());
  QVEngineEnvironment::setResourceFolder(fs::path(QV_APPLICATION_EXECUTABLE).parent_path().parent_path() /
                                         "resources");
  {
    auto manager = QVDashboardModuleManager::make();
    EXPECT_TRUE(manager->configure());
    manager->reloadUserModules();
    const auto modules = manager->userModules();
    EXPECT_EQ(modules.size(), 1u) << "the module did not load";
    if (modules.size() == 1) {
      auto group = QVDashboardGroup::groupWithName(std::string("Kept"));
      group->addModule(modules.front());
      group->modules().front()->setName(std::string("Mine"));
      uid = group->modules().front()->uid();
      manager->updateGroups({group});
      EXPECT_TRUE(manager->saveToFile());
    }
  }
  QVEngineEnvironment::setResourceFolder(std::nullopt);
  platform::SettingsStore::setStandardUserDefaults(nullptr);
  std::ofstream(package / "package.json") << manifest(storedID);
  fs::create_directories(support / "Logs");
  std::ofstream(support / "Logs" / (storedID + "_" + uid + ".log")) << earlierLog;
  return uid;
}

std::vector<std::string> linesOf(const fs::path& file) {
  std::ifstream in(file);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The module's entry in the dashboard's output, or an empty object while the output does not list it
// (yet): a poll may read its fields at once.
nlohmann::json outputEntry(const std::optional<nlohmann::json>& output, const std::string& name) {
  if (output && output->is_array()) {
    for (const auto& group : *output) {
      if (!group.is_object()) continue;
      for (const auto& module : group.value("modules", nlohmann::json::array())) {
        if (module.is_object() && module.value("name", "") == name) return module;
      }
    }
  }
  return nlohmann::json::object();
}

TEST_F(EarlierBuildXvfbTest, AModuleStoredWithAnIdANewPackageMayNotHaveStaysOnTheDashboardAndInTheFiles) {
  // A zero-width space, invisible, in the id of an installed package.
  const std::string storedID = "org.example.\xE2\x80\x8Bkept";
  const std::string uid = writeEarlierDataFolder(supportFolder(), storedID);
  ASSERT_FALSE(uid.empty());
  auto settings = settingsFile();
  QVEngineSettings::setLoadedDefaults(*settings, true);
  // Not the first start: the program shows the dashboard.
  settings->setBool(false, "firstLaunch");
  settings->synchronize();

  ASSERT_NO_FATAL_FAILURE(launch());
  ASSERT_TRUE(runUntil([&] { return !dashboardWindow().isEmpty(); }, 20)) << "the dashboard did not appear";
  EXPECT_TRUE(runUntil([&] { return outputEntry(output(), "Mine").value("result", "") == "Still here"; }, 30))
      << "the module is not on the dashboard: " << (output() ? output()->dump() : "no output");
  runFor(0.5);
  screenshot("stored-module");

  // Quit as a session does; everything is saved.
  ASSERT_EQ(::kill(static_cast<pid_t>(pid()), SIGTERM), 0);
  EXPECT_EQ(waitForExit(15), 0);

  platform::SettingsStore::setStandardUserDefaults(platform::SettingsStore::inMemoryStore());
  QVEngineEnvironment::setResourceFolder(fs::path(QV_APPLICATION_EXECUTABLE).parent_path().parent_path() /
                                         "resources");
  {
    auto manager = QVDashboardModuleManager::make();
    ASSERT_TRUE(manager->configure());
    const auto groups = manager->groups();
    ASSERT_EQ(groups.size(), 1u);
    ASSERT_EQ(groups[0]->modules().size(), 1u) << "the module is gone from the groups archive";
    EXPECT_EQ(groups[0]->modules()[0]->uid(), uid);
    EXPECT_EQ(groups[0]->modules()[0]->name(), "Mine");
  }
  QVEngineEnvironment::setResourceFolder(std::nullopt);
  platform::SettingsStore::setStandardUserDefaults(nullptr);
  std::ifstream log(supportFolder() / "Logs" / (storedID + "_" + uid + ".log"));
  const std::string logged((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
  EXPECT_NE(logged.find("from the earlier build"), std::string::npos) << logged;
  EXPECT_NE(logged.find("Still here"), std::string::npos) << "the run was not logged where the log is";
}

// A module whose stored id is long (190 bytes: its log's name fits in the 255 bytes a file name may
// have, a temporary file named after the log would not) keeps its log: the earlier build's log, without
// the count of lines a log now marks and longer than a log keeps, is cut once, and the new results are
// written to it.
TEST_F(EarlierBuildXvfbTest, AModuleStoredUnderALongIdHasItsEarlierLogCutAndItsNewResultsWritten) {
  const std::string storedID = "org.example." + std::string(178, 'k');
  std::string earlierLog;
  for (int i = 1; i <= 1995; ++i) {
    earlierLog += R"({"date":)" + std::to_string(1700000000 + i) + R"(.5,"type":0,"log":"earlier )" +
                  std::to_string(i) + "\"}\n";
  }
  const std::string uid = writeEarlierDataFolder(supportFolder(), storedID, earlierLog);
  ASSERT_FALSE(uid.empty());
  const fs::path log = supportFolder() / "Logs" / (storedID + "_" + uid + ".log");
  ASSERT_EQ(log.filename().string().size(), 231u);
  auto settings = settingsFile();
  QVEngineSettings::setLoadedDefaults(*settings, true);
  settings->setBool(false, "firstLaunch");
  settings->synchronize();

  ASSERT_NO_FATAL_FAILURE(launch());
  ASSERT_TRUE(runUntil([&] { return !dashboardWindow().isEmpty(); }, 20)) << "the dashboard did not appear";
  EXPECT_TRUE(runUntil([&] { return outputEntry(output(), "Mine").value("result", "") == "Still here"; }, 30))
      << "the module is not on the dashboard: " << (output() ? output()->dump() : "no output");
  // The run's lines reach the log file a moment after the result.
  EXPECT_TRUE(runUntil(
      [&] {
        const auto lines = linesOf(log);
        return !lines.empty() && lines.back().find("Still here") != std::string::npos;
      },
      30))
      << "the run was not written to the log; the log holds " << linesOf(log).size() << " lines";
  ASSERT_EQ(::kill(static_cast<pid_t>(pid()), SIGTERM), 0);
  EXPECT_EQ(waitForExit(15), 0);

  const auto lines = linesOf(log);
  ASSERT_FALSE(lines.empty());
  EXPECT_LE(lines.size(), std::size_t(999 + 20)) << "the earlier log was not cut";
  EXPECT_NE(lines.front().find("\"keep\":999"), std::string::npos) << lines.front();
  EXPECT_NE(lines.front().find("earlier"), std::string::npos) << "the earlier lines the log kept are gone";
  EXPECT_EQ(programOutput().find("Could not write"), std::string::npos) << programOutput();
  for (const auto& entry : fs::directory_iterator(log.parent_path()))
    EXPECT_EQ(entry.path(), log) << "another file beside the log";
}

// ---- Second starts ----

// The environment of the running program's start and of the second start (applied over it).
struct SecondStartCase {
  const char* name;
  std::function<void(const fs::path& root, std::map<std::string, std::optional<std::string>>& first,
                     std::map<std::string, std::optional<std::string>>& second)>
      prepare;
  // An instance of the earlier build runs, listening in the runtime folder, instead of this build.
  bool earlierBuild = false;
};

void PrintTo(const SecondStartCase& c, std::ostream* out) { *out << c.name; }

class EarlierBuildSecondStartXvfbTest : public EarlierBuildXvfbTest,
                                        public ::testing::WithParamInterface<SecondStartCase> {};

TEST_P(EarlierBuildSecondStartXvfbTest, TheSecondStartHandsOverAndEnds) {
  const auto& c = GetParam();
  std::map<std::string, std::optional<std::string>> first, second;
  c.prepare(root(), first, second);
  setEnvironment(first);
  std::unique_ptr<qvtesting::SocketListenerProcess> earlier;
  if (c.earlierBuild) {
    earlier = std::make_unique<qvtesting::SocketListenerProcess>(qvtesting::SocketListenerProcess::Options{
        root() / "runtime" / "quorvane-dashboard.socket",
        fs::path(QVSingleInstance::lockPath().toStdString()), std::nullopt});
    ASSERT_TRUE(earlier->listening());
  } else {
    ASSERT_NO_FATAL_FAILURE(launchAndWaitForDashboard());
  }
  setEnvironment(second);
  EXPECT_EQ(runSecondStart({}), 0) << "the second start did not hand over and end";
  if (earlier) {
    EXPECT_EQ(earlier->heard(), "[]\n") << "the earlier build's instance did not hear the start";
  } else {
    EXPECT_TRUE(running()) << "the running program ended";
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, EarlierBuildSecondStartXvfbTest,
    ::testing::Values(
        SecondStartCase{"ALinkToTheDataFolder",
                        [](const fs::path& root, auto&, auto& second) {
                          fs::create_directory_symlink(root / "data", root / "data-link");
                          second["XDG_DATA_HOME"] = (root / "data-link").string();
                        }},
        SecondStartCase{"AnEarlierBuildRunning", [](const fs::path&, auto&, auto&) {}, true},
        SecondStartCase{"ARuntimeFolderOf90Bytes",
                        [](const fs::path& root, auto& first, auto&) {
                          const fs::path runtime = root / std::string(90 - root.string().size() - 1, 'r');
                          fs::create_directories(runtime);
                          fs::permissions(runtime, fs::perms::owner_all, fs::perm_options::replace);
                          first["XDG_RUNTIME_DIR"] = runtime.string();
                        }},
        // Without a runtime folder and with the shared folder taken, the socket's folder in the cache
        // folder is 68 bytes long.
        SecondStartCase{"ACacheSocketFolderOf68Bytes",
                        [](const fs::path& root, auto& first, auto&) {
                          fs::create_directories(root / "elsewhere");
                          fs::create_directory_symlink(
                              root / "elsewhere",
                              root / "tmp" / ("quorvane-dashboard-" + std::to_string(::getuid())));
                          const std::size_t inside = std::string("/com.quorvane.dashboard/Instance").size();
                          const fs::path cache =
                              root / std::string(68 - inside - root.string().size() - 1, 'c');
                          fs::create_directories(cache);
                          first["XDG_RUNTIME_DIR"] = std::nullopt;
                          first["XDG_CACHE_HOME"] = cache.string();
                        }}),
    [](const ::testing::TestParamInfo<SecondStartCase>& info) { return std::string(info.param.name); });

}  // namespace
