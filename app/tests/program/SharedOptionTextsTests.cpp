// 500 modules whose options hold one 20,000-byte and one 60,000-byte text: the groups archive holds
// each text once. The program loads every module with both texts whole at each start, and what it
// saves when it ends reads back whole at the next.
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "app/tests/program/ProgramTest.h"
#include "engine/QVDashboardModuleManager.h"
#include "engine/QVEngineEnvironment.h"
#include "engine/QVEngineSettings.h"
#include "platform/Files.h"
#include "platform/SettingsStore.h"
#include "testing/TreePaths.h"

namespace {

namespace fs = std::filesystem;
using qvprogram::ProgramTest;

constexpr int kModules = 500;
constexpr const char* kTextsBundleID = "com.example.sharedtexts";

class SharedOptionTextsXvfbTest : public ProgramTest {
 protected:
  const std::string first = std::string(20000, 'f');
  const std::string second = std::string(60000, 's');

  // A user module with the two text options and one required option left empty (so that its 500
  // copies are kept but never run), and one module that runs, so that the dashboard shows a result.
  void writePackage(const std::string& name, const std::string& bundleID, const nlohmann::json& options) {
    const fs::path package = supportFolder() / "Modules" / (name + ".quorvanemodule");
    fs::create_directories(package);
    std::ofstream(package / "package.json")
        << nlohmann::json{{"name", name},           {"author", "Tests"},      {"bundleID", bundleID},
                          {"version", "1.0"},       {"description", "Tests"}, {"refreshInterval", 3600},
                          {"user_options", options}}
               .dump();
    std::ofstream(package / "main.js") << "process.stdout.write(JSON.stringify({type: 'finished', options: "
                                          "{result: 'Done', success: true}}) "
                                          "+ '\\n');\n";
  }

  // Runs `body` with an engine of this process over the program's files (its settings kept apart).
  template <typename Body>
  void withEngine(Body body) {
    platform::SettingsStore::setStandardUserDefaults(platform::SettingsStore::inMemoryStore());
    QVEngineEnvironment::setResourceFolder(fs::path(QV_APPLICATION_EXECUTABLE).parent_path().parent_path() /
                                           "resources");
    {
      auto manager = QVDashboardModuleManager::make();
      ASSERT_EQ(fs::path(manager->saveURL()), supportFolder() / "Modules.plist");
      body(*manager);
    }
    QVEngineEnvironment::setResourceFolder(std::nullopt);
    platform::SettingsStore::setStandardUserDefaults(nullptr);
  }

  void installModules() {
    // Not the first start: the program shows the dashboard.
    auto settings = settingsFile();
    QVEngineSettings::setLoadedDefaults(*settings, true);
    settings->setBool(false, "firstLaunch");
    settings->synchronize();
    writePackage("Shared Texts", kTextsBundleID,
                 {{{"name", "first"}, {"type", "string"}},
                  {{"name", "second"}, {"type", "string"}},
                  {{"name", "left empty"}, {"type", "string"}, {"required", true}}});
    writePackage("Runs", "com.example.runs", nlohmann::json::array());
    withEngine([&](QVDashboardModuleManager& manager) {
      ASSERT_TRUE(manager.configure());
      manager.reloadUserModules();
      QVDashboardModule::Pointer texts, runs;
      for (const auto& module : manager.userModules())
        (module->bundleID() == kTextsBundleID ? texts : runs) = module;
      ASSERT_TRUE(texts && runs) << "the modules did not load";
      const auto group = manager.groups().front();
      group->addModule(runs);
      for (int i = 0; i < kModules; ++i) {
        group->addModule(texts);
        for (const auto& option : group->modules().back()->userOptions()) {
          if (option->name() != "left empty")
            option->value()->setStringValue(
                std::optional<std::string>(option->name() == "first" ? first : second));
        }
      }
      ASSERT_TRUE(manager.saveToFile());
    });
  }

  // How many modules of the groups archive as it is now hold both texts whole.
  int wholeModules() {
    int whole = -1;
    withEngine([&](QVDashboardModuleManager&) {
      platform::Error error;
      auto data = platform::files::readFile(supportFolder() / "Modules.plist", &error);
      ASSERT_TRUE(data) << error.description;
      auto groups = QVDashboardGroup::groupsWithArchiveData(*data, &error);
      ASSERT_TRUE(groups) << "the groups archive cannot be read: " << error.description;
      whole = 0;
      for (const auto& group : *groups) {
        for (const auto& module : group->modules()) {
          std::optional<std::string> a, b;
          for (const auto& option : module->userOptions()) {
            if (option->name() == "first") a = option->value()->stringValue();
            if (option->name() == "second") b = option->value()->stringValue();
          }
          if (a == first && b == second) ++whole;
        }
      }
    });
    return whole;
  }
};

TEST_F(SharedOptionTextsXvfbTest, ModulesSharingLongOptionTextsLoadWholeOverTwoStarts) {
  ASSERT_NO_FATAL_FAILURE(installModules());
  ASSERT_EQ(wholeModules(), kModules);
  for (int start = 1; start <= 2; ++start) {
    SCOPED_TRACE("start " + std::to_string(start));
    ASSERT_NO_FATAL_FAILURE(launchAndWaitForDashboard());
    screenshot("start-" + std::to_string(start));
    // The program saves the groups as it ends.
    const auto before = fs::last_write_time(supportFolder() / "Modules.plist");
    ASSERT_EQ(::kill(pid_t(pid()), SIGTERM), 0);
    const auto status = waitForExit(30);
    ASSERT_TRUE(status.has_value()) << "the program still runs";
    EXPECT_EQ(*status, 0);
    EXPECT_EQ(programOutput().find("Could not load actions"), std::string::npos) << programOutput();
    EXPECT_NE(fs::last_write_time(supportFolder() / "Modules.plist"), before) << "the groups were not saved";
    EXPECT_EQ(wholeModules(), kModules);
  }
}

}  // namespace
