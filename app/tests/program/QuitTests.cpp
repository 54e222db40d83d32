// "Quit" ends the program every time, saving what it keeps, whatever is on the screen.

#include <signal.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <utility>

#include "app/tests/program/KeyringProgramTest.h"
#include "engine/QVDashboardGroup.h"
#include "engine/QVDashboardModule.h"
#include "engine/QVDashboardModuleManager.h"
#include "engine/QVEngineEnvironment.h"
#include "engine/QVEngineSettings.h"
#include "platform/SettingsStore.h"
#include "testing/StalledFileSystem.h"
#include "testing/TreePaths.h"

namespace {

namespace fs = std::filesystem;
using qvprogram::KeyringProgramTest;

class QuitXvfbTest : public KeyringProgramTest {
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
  // Starts the program with one of its worker threads held by `makeStuck(round)` (round 1, 2, ...)
  // and ends it by a termination signal, then by Quit: each time it must end, with status 0, having
  // saved its groups. An end that waits for the held thread is ended by the exit deadline (1.5 s
  // after the request, or once the groups are saved when a busy machine makes that slower), which
  // says so: `endsByItself` tells whether the program must end without it. How long the end takes
  // depends on how busy the machine is; how it ends, not.
  void expectEachEndingEndsTheProgram(const std::function<void(int round)>& makeStuck, bool endsByItself) {
    const std::pair<const char*, std::function<void()>> endings[] = {
        {"termination signal", [&] { ASSERT_EQ(::kill(static_cast<pid_t>(pid()), SIGTERM), 0); }},
        {"Quit", [&] { quitFromTrayMenu(); }},
    };
    int round = 0;
    for (const auto& [ending, end] : endings) {
      SCOPED_TRACE(ending);
      ASSERT_NO_FATAL_FAILURE(makeStuck(++round));
      runFor(0.3);
      forgetSavedFiles();
      const std::size_t said = programOutput().size();
      ASSERT_NO_FATAL_FAILURE(end());
      const auto status = waitForExit(60);
      ASSERT_TRUE(status.has_value()) << "the program still runs a minute after the " << ending;
      EXPECT_EQ(*status, 0);
      EXPECT_TRUE(fs::exists(supportFolder() / "Modules.plist")) << "the groups were not saved";
      const bool cut = programOutput().find("it ends now without waiting", said) != std::string::npos;
      if (endsByItself) {
        EXPECT_FALSE(cut) << "the end waited for the held thread until the exit deadline cut it";
      } else {
        EXPECT_TRUE(cut) << "the held thread did not hold the end: the test holds nothing";
      }
    }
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

// A module package on a network share that has stopped answering: installing it reads its
// package.json, which holds the installing thread for as long as the share does not answer, and
// the end of the program waits for that thread. The program still ends after a termination signal
// or a Quit, by its exit deadline, having saved its groups.
TEST_F(QuitXvfbTest, QuitAndTerminationEndTheProgramWhileAReadNeverEnds) {
  const fs::path package = root() / "share" / "Stalled.quorvanemodule";
  qvtesting::StalledFileSystem share(
      package,
      {{"package.json", R"({"name": "Stalled", "bundleID": "com.example.stalled"})"},
       {"main.js", "console.log(JSON.stringify({result: 'never'}));\n"}},
      "package.json");
  if (!share.mounted() && share.unavailableHere()) GTEST_SKIP() << share.error();
  ASSERT_TRUE(share.mounted()) << share.error();
  {
    // No group to start with: start-up shows the module configuration, and nothing else answers to
    // the application's name but the install question.
    auto settings = settingsFile();
    QVEngineSettings::setLoadedDefaults(*settings, true);
    settings->synchronize();
  }
  expectEachEndingEndsTheProgram(
      [&](int) {
        launch();
        ASSERT_FALSE(waitForWindow(QStringLiteral("Module Config"), 20).isEmpty())
            << "the program did not start";
        ASSERT_EQ(runSecondStart({QString::fromStdString(package.string())}), 0);
        const QString question = waitForWindow(QStringLiteral("Quorvane Dashboard"));
        ASSERT_FALSE(question.isEmpty()) << "the install question did not come";
        activate(question);
        key(QStringLiteral("Return"));
        ASSERT_TRUE(runUntil([&] { return share.readsHeld() > 0; }, 10))
            << "the install did not read the package";
      },
      false);
}

// A module restored at start keeps its token in a keyring that is locked: reading it asks the
// keyring, which shows its unlock prompt and answers only once the user has answered it. The user
// quits instead, or the session ends the program, while the thread reading the token still waits
// in its call to the keyring: the program ends at once, and neither its end nor the saving of its
// groups waits for that call (a save that did would be cut short by the exit deadline).
TEST_F(QuitXvfbTest, QuitAndTerminationEndTheProgramWhileAKeyringCallWaits) {
  // An address that answers at once: the module's run only waits for its token.
  ASSERT_NO_FATAL_FAILURE(seedWithATokenInALockedKeyring("http://127.0.0.1:9/", "tok-waiting"));
  expectEachEndingEndsTheProgram(
      [&](int round) {
        launch();
        // Each start asks afresh; the prompts of the earlier starts stay open.
        ASSERT_TRUE(runUntil([&] { return keyringSaidCount("Prompt /") >= round; }, 60))
            << "the keyring was not asked to unlock: " << keyringOutput();
      },
      true);
  EXPECT_FALSE(keyringSaid("Accepted ")) << "the keyring was unlocked: no call was left waiting";
}

}  // namespace
