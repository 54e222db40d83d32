// "Quit" ends the program every time, saving what it keeps, whatever is on the screen.

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <utility>

#include "app/tests/program/ProgramTest.h"
#include "engine/QVDashboardGroup.h"
#include "engine/QVDashboardModule.h"
#include "engine/QVDashboardModuleManager.h"
#include "engine/QVEngineEnvironment.h"
#include "engine/QVEngineSettings.h"
#include "platform/SettingsStore.h"
#include "testing/TreePaths.h"

namespace {

namespace fs = std::filesystem;
using qvprogram::ProgramTest;

class QuitXvfbTest : public ProgramTest {
 protected:
  // Removes the files quitting writes, so that their presence afterwards shows it saved.
  void forgetSavedFiles() {
    std::error_code ignored;
    fs::remove(supportFolder() / "Modules.plist", ignored);
    fs::remove(supportFolder() / "output.json", ignored);
  }
  void expectQuitAndSaved() {
    const auto status = waitForExit(15);
    ASSERT_TRUE(status.has_value()) << "the program still runs after Quit";
    EXPECT_EQ(*status, 0);
    EXPECT_TRUE(fs::exists(supportFolder() / "Modules.plist")) << "the groups were not saved";
    EXPECT_TRUE(output().has_value()) << "output.json was not written";
  }
  // Chooses "Quit", the last entry of the tray icon's menu.
  void quitFromTrayMenu() {
    clickTrayIcon(3);
    runFor(0.6);
    screenshot("tray-menu");
    key(QStringLiteral("Up"));
    key(QStringLiteral("Return"));
  }

  // The program's groups before its start: one group holding a module whose run takes a minute after
  // writing its process id to `pidFile`. Written with the engine's own archive code in this process,
  // into the program's folder; the settings say the defaults were loaded, so nothing replaces it.
  void seedALongRunningModule(const fs::path& pidFile) {
    const fs::path package = root() / "packages" / "Slow.quorvanemodule";
    fs::create_directories(package);
    std::ofstream(package / "package.json") << R"({"name": "Slow", "description": "Takes its time.",
      "author": "Tests", "bundleID": "com.example.slow", "version": "1.0.0", "category": "Utilities",
      "refreshInterval": 30, "user_options": []})";
    std::ofstream(package / "main.js")
        << "require('fs').writeFileSync(" << nlohmann::json(pidFile.string()).dump()
        << ", String(process.pid));\nsetTimeout(() => {}, 60000);\n";

    auto settings = settingsFile();
    settings->setBool(true, QVEngineSettings::kLoadedDefaultsKey);
    settings->synchronize();
    platform::SettingsStore::setStandardUserDefaults(platform::SettingsStore::inMemoryStore());
    QVEngineEnvironment::setResourceFolder(fs::path(QV_APPLICATION_EXECUTABLE).parent_path().parent_path() /
                                           "resources");
    {
      auto manager = QVDashboardModuleManager::make();
      ASSERT_TRUE(manager->configure());
      auto module = QVDashboardModule::moduleWithPath(package.string());
      ASSERT_TRUE(module) << "the test module does not load";
      auto group = QVDashboardGroup::groupWithName("Work");
      group->addModule(module);
      manager->updateGroups({group});
      ASSERT_TRUE(manager->saveToFile());
    }
    QVEngineEnvironment::setResourceFolder(std::nullopt);
    platform::SettingsStore::setStandardUserDefaults(nullptr);
  }
};

// Whether the process runs (a zombie has ended: only its entry is left for its parent to read).
bool processRuns(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string field;
  for (int i = 0; i < 3 && stat >> field; ++i) {
  }
  return stat.good() && field != "Z" && field != "X";
}

TEST_F(QuitXvfbTest, QuitFromTheTrayMenuEndsTheProgramWithTheDashboardShownOrHidden) {
  launchAndWaitForDashboard();
  forgetSavedFiles();
  quitFromTrayMenu();
  expectQuitAndSaved();

  // Hidden: a click on the tray icon hides the dashboard first.
  launchAndWaitForDashboard();
  clickTrayIcon();
  ASSERT_TRUE(runUntil([&] { return dashboardWindow().isEmpty(); }, 5));
  runFor(0.5);
  forgetSavedFiles();
  quitFromTrayMenu();
  expectQuitAndSaved();
}

TEST_F(QuitXvfbTest, QuitEndsTheProgramWithAnAlertOpen) {
  launchAndWaitForDashboard();
  // The dashboard's first module row ("Clock", under the group's row) asks before it deletes.
  const QString dashboard = dashboardWindow();
  clickInWindow(dashboard, QPoint(60, 94), 3);
  runFor(0.5);
  key(QStringLiteral("Down"));
  key(QStringLiteral("Down"));
  key(QStringLiteral("Down"));
  key(QStringLiteral("Return"));
  ASSERT_TRUE(runUntil([&] { return visibleWindowCount() > 1; }, 5)) << "no alert opened";
  screenshot("alert-open");
  forgetSavedFiles();
  quitFromTrayMenu();
  expectQuitAndSaved();
}

// A session or service manager ending the program (SIGTERM) gets the same saves as "Quit", the
// files written in the background included.
TEST_F(QuitXvfbTest, TerminationBySignalSavesAsQuitDoes) {
  launchAndWaitForDashboard();
  forgetSavedFiles();
  ASSERT_EQ(::kill(pid_t(pid()), SIGTERM), 0);
  expectQuitAndSaved();
}

TEST_F(QuitXvfbTest, QuitDuringAModuleRunStopsTheRunAndSaves) {
  const fs::path pidFile = root() / "slow.pid";
  ASSERT_NO_FATAL_FAILURE(seedALongRunningModule(pidFile));
  launch();
  ASSERT_TRUE(runUntil([&] { return fs::exists(pidFile) && fs::file_size(pidFile) > 0; }, 20))
      << "the module did not start its run";
  // Not a first start: the dashboard is dropped down from the tray icon, showing the run under way.
  clickTrayIcon();
  ASSERT_TRUE(runUntil([&] { return !dashboardWindow().isEmpty(); }, 5)) << "the dashboard did not appear";
  runFor(0.5);
  screenshot("module-running");
  pid_t run = 0;
  std::ifstream(pidFile) >> run;
  ASSERT_GT(run, 0);
  ASSERT_TRUE(processRuns(run)) << "the module's run ended by itself";
  forgetSavedFiles();
  quitFromTrayMenu();
  expectQuitAndSaved();
  EXPECT_FALSE(processRuns(run)) << "the module's run outlived the program";
}

// A package whose package.json is a FIFO: installing it reads the FIFO, which holds the reading
// thread until a writer comes and then for as long as the writer sends nothing. The program still
// ends within two seconds of a termination signal or a Quit, having saved its groups.
TEST_F(QuitXvfbTest, QuitAndTerminationEndTheProgramWhileAReadNeverEnds) {
  const fs::path package = root() / "Stuck.quorvanemodule";
  fs::create_directories(package);
  const fs::path fifo = package / "package.json";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0) << std::strerror(errno);
  std::ofstream(package / "main.js") << "console.log(JSON.stringify({result: 'never'}));\n";
  {
    // An empty group to start with: start-up shows the module configuration, and nothing else
    // answers to the application's name but the install question.
    auto settings = settingsFile();
    QVEngineSettings::setLoadedDefaults(*settings, true);
    settings->synchronize();
  }

  const std::pair<const char*, std::function<void()>> endings[] = {
      {"termination signal", [&] { ASSERT_EQ(::kill(static_cast<pid_t>(pid()), SIGTERM), 0); }},
      {"Quit", [&] { quitFromTrayMenu(); }},
  };
  for (const auto& [ending, end] : endings) {
    SCOPED_TRACE(ending);
    launch();
    ASSERT_FALSE(waitForWindow(QStringLiteral("Module Config"), 20).isEmpty()) << "the program did not start";
    ASSERT_EQ(runSecondStart({QString::fromStdString(package.string())}), 0);
    const QString question = waitForWindow(QStringLiteral("Quorvane Dashboard"));
    ASSERT_FALSE(question.isEmpty()) << "the install question did not come";
    activate(question);
    key(QStringLiteral("Return"));
    // A writer opens the FIFO once the install has it open for reading, and then sends nothing.
    int writer = -1;
    const bool reading = runUntil(
        [&] {
          writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
          return writer >= 0;
        },
        10);
    if (!reading) {
      ASSERT_FALSE(waitForWindow(QStringLiteral("Quorvane Dashboard"), 5).isEmpty())
          << "the install neither read the package nor refused it";
      GTEST_SKIP() << "the install refuses a package.json that is no plain file: no read is left waiting";
    }
    runFor(0.3);
    forgetSavedFiles();
    end();
    const auto status = waitForExit(2.0);
    ::close(writer);
    ASSERT_TRUE(status.has_value()) << "the program still runs two seconds after the " << ending;
    EXPECT_EQ(*status, 0);
    EXPECT_TRUE(fs::exists(supportFolder() / "Modules.plist")) << "the groups were not saved";
  }
}

}  // namespace
