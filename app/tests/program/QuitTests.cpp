// "Quit" ends the program every time, saving what it keeps, whatever is on the screen.

#include <signal.h>
#include <sys/ptrace.h>
#include <sys/syscall.h>
#include <sys/wait.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <utility>
#include <vector>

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

// The process ids listed in the file, a whole line each (a line still being written is not yet one).
std::vector<pid_t> runsListed(const fs::path& file) {
  std::ifstream in(file);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<pid_t> pids;
  std::size_t start = 0;
  for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
    pids.push_back(static_cast<pid_t>(std::stol(text.substr(start, end - start))));
  return pids;
}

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
  // says so, and says why: a main thread that waits for the held one makes no progress and is cut
  // then, long before the saving limit. `endsByItself` tells whether the program must end without it.
  // How long the end takes depends on how busy the machine is; how it ends, not.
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
      const std::string output = programOutput().substr(said);
      const bool cut = output.find("it ends now without waiting") != std::string::npos;
      if (endsByItself) {
        EXPECT_FALSE(cut) << "the end waited for the held thread until the exit deadline cut it";
      } else {
        EXPECT_TRUE(cut) << "the held thread did not hold the end: the test holds nothing";
        // Cut once it made no progress, not let run to the 13 s saving limit.
        EXPECT_NE(output.find("makes no progress: it ends now"), std::string::npos)
            << "the main thread waiting for the held one was not cut at the limit";
      }
    }
  }
  // Chooses "Quit", the last entry of the tray icon's menu.
  void quitFromTrayMenu() {
    ASSERT_FALSE(openTrayMenu().isEmpty());
    screenshot("tray-menu");
    key(QStringLiteral("Up"));
    key(QStringLiteral("Return"));
  }

  // The program's groups before its start: one group holding a module whose run takes a minute after
  // adding its process id as a line to `pidFile`. The run ignores TERM (it adds its process id as a line
  // to `pidFile`.term when one comes): only the KILL after it ends the run. Written with the engine's own
  // archive code in this process, into the program's folder; the settings say the defaults were loaded, so
  // nothing replaces it.
  void seedALongRunningModule(const fs::path& pidFile) {
    const fs::path package = root() / "packages" / "Slow.quorvanemodule";
    fs::create_directories(package);
    std::ofstream(package / "package.json") << R"({"name": "Slow", "description": "Takes its time.",
      "author": "Tests", "bundleID": "com.example.slow", "version": "1.0.0", "category": "Utilities",
      "refreshInterval": 30, "user_options": []})";
    std::ofstream(package / "main.js")
        << "const fs = require('fs');\n"
        << "process.on('SIGTERM', () => fs.appendFileSync("
        << nlohmann::json(termFile(pidFile).string()).dump() << ", process.pid + '\\n'));\n"
        << "fs.appendFileSync(" << nlohmann::json(pidFile.string()).dump() << ", process.pid + '\\n');\n"
        << "setTimeout(() => {}, 60000);\n";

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
  static fs::path termFile(const fs::path& pidFile) { return fs::path(pidFile.string() + ".term"); }

  // Starts the program with the long-running module seeded, and waits until the module's run is under
  // way; its process id.
  pid_t launchWithTheModuleRunning(const fs::path& pidFile) {
    std::error_code ignored;
    fs::remove(pidFile, ignored);
    fs::remove(termFile(pidFile), ignored);
    seedALongRunningModule(pidFile);
    if (HasFatalFailure()) return 0;
    launch();
    if (!runUntil([&] { return !runsListed(pidFile).empty(); }, 20)) {
      ADD_FAILURE() << "the module did not start its run";
      return 0;
    }
    return runsListed(pidFile).front();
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

// The id of the program's thread with this name, or 0.
pid_t threadNamed(pid_t pid, const std::string& name) {
  std::error_code error;
  for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", error)) {
    std::string comm;
    std::getline(std::ifstream(entry.path() / "comm"), comm);
    if (comm == name) return static_cast<pid_t>(std::stol(entry.path().filename().string()));
  }
  return 0;
}

// Holds one thread of a child of this process still, from outside, while the rest of its process
// goes on: a main thread that a busy machine or a call gives back late. A thread held is stopped by
// the kernel (ptrace) wherever it is; let go, it goes on from there. This process must be the one that
// started the program (its parent may trace it).
class HeldThread {
 public:
  // Holds the thread at once; error() says why it could not be held.
  explicit HeldThread(pid_t tid) : tid_(tid) {
    if (::ptrace(PTRACE_SEIZE, tid_, nullptr, PTRACE_O_TRACESYSGOOD) != 0) {
      error_ = std::strerror(errno);
      tid_ = 0;
      return;
    }
    ::ptrace(PTRACE_INTERRUPT, tid_, nullptr, nullptr);
    if (!waitForStop()) error_ = "the thread did not stop";
  }
  ~HeldThread() { letGo(); }
  HeldThread(const HeldThread&) = delete;
  HeldThread& operator=(const HeldThread&) = delete;

  bool held() const { return tid_ != 0 && error_.empty(); }
  const std::string& error() const { return error_; }

  // Lets the thread go on until it is about to make its first system call after the end of its next
  // sleep (clock_nanosleep), and holds it there. For the exit deadline's thread, which sleeps out the
  // limit once termination began: held there, it has looked past the limit for a save and has yet to
  // judge the main thread. False when the thread ended first (its process ended).
  bool holdAfterNextSleep() {
    if (!held()) return false;
    bool inSleep = false;
    bool slept = false;
    int signal = 0;
    for (;;) {
      if (::ptrace(PTRACE_SYSCALL, tid_, nullptr, signal) != 0) return false;
      signal = 0;
      int status = 0;
      if (::waitpid(tid_, &status, __WALL) != tid_ || !WIFSTOPPED(status)) {
        tid_ = 0;
        return false;
      }
      if (WSTOPSIG(status) != (SIGTRAP | 0x80)) {
        // A signal for the thread goes on to it; the event stop of the seizing, nothing.
        if (status >> 16 == 0) signal = WSTOPSIG(status);
        continue;
      }
      __ptrace_syscall_info info{};
      if (::ptrace(PTRACE_GET_SYSCALL_INFO, tid_, sizeof info, &info) <= 0) return false;
      if (info.op == PTRACE_SYSCALL_INFO_ENTRY) {
        if (slept) return true;
        inSleep = info.entry.nr == SYS_clock_nanosleep || info.entry.nr == SYS_nanosleep;
      } else if (info.op == PTRACE_SYSCALL_INFO_EXIT && inSleep) {
        slept = true;
      }
    }
  }

  // Lets the thread go on from where it is held.
  void letGo() {
    if (tid_ != 0) ::ptrace(PTRACE_DETACH, tid_, nullptr, nullptr);
    tid_ = 0;
  }

 private:
  bool waitForStop() {
    int status = 0;
    return ::waitpid(tid_, &status, __WALL) == tid_ && WIFSTOPPED(status);
  }

  pid_t tid_;
  std::string error_;
};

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
  ASSERT_FALSE(waitUntilLaidOut(dashboard).isEmpty()) << "the dashboard went away";
  const QStringList before = windows();
  clickInWindow(dashboard, QPoint(60, 94), 3);
  ASSERT_FALSE(waitForPopup(before).isEmpty()) << "the row's menu did not open";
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

// The module's run ignores TERM: the KILL after it ends the run before the program ends.
TEST_F(QuitXvfbTest, QuitDuringAModuleRunStopsTheRunAndSaves) {
  const fs::path pidFile = root() / "slow.pid";
  ASSERT_GT(launchWithTheModuleRunning(pidFile), 0);
  // Not a first start: the dashboard is dropped down from the tray icon. Its showing starts the runs
  // of its short intervals anew (the run under way is cancelled, and a new one starts): the run to quit
  // during is the last one listed, once every earlier one has ended.
  clickTrayIcon();
  ASSERT_TRUE(runUntil([&] { return !dashboardWindow().isEmpty(); }, 5)) << "the dashboard did not appear";
  ASSERT_FALSE(waitUntilLaidOut(dashboardWindow()).isEmpty()) << "the dashboard went away";
  pid_t run = 0;
  ASSERT_TRUE(runUntil(
      [&] {
        const auto runs = runsListed(pidFile);
        if (runs.empty()) return false;
        run = runs.back();
        const auto asked = runsListed(termFile(pidFile));
        return processRuns(run) && std::find(asked.begin(), asked.end(), run) == asked.end() &&
               std::none_of(runs.begin(), runs.end() - 1, processRuns);
      },
      30))
      << "no run of the module goes on alone once the dashboard is shown";
  screenshot("module-running");
  forgetSavedFiles();
  quitFromTrayMenu();
  expectQuitAndSaved();
  const auto asked = runsListed(termFile(pidFile));
  EXPECT_NE(std::find(asked.begin(), asked.end(), run), asked.end()) << "the run was not asked to end first";
  EXPECT_FALSE(processRuns(run)) << "the module's run outlived the program";
}

// A busy machine (or a call that returns late) holds the main thread back while a termination signal
// comes, until after the exit deadline's 1.5 s limit: the deadline lets the save that then begins
// finish (the groups written), and the module's run, deaf to TERM, is ended with the program. A main
// thread that never comes back is cut once it makes no progress past the limit, long before the 13 s
// saving limit: the groups are not written then, and the run ends with the program all the same.
//
// The order is forced from outside: the main thread is held from before the signal, and the
// deadline's thread is held once its limit has passed, before it first judges the main thread, while
// the main thread is let go and begins its save.
TEST_F(QuitXvfbTest, AMainThreadHeldPastTheExitLimitStillSavesAndNoModuleRunOutlivesTheProgram) {
  const struct Case {
    const char* name;
    std::optional<double> letGoAfter;  // seconds after the signal; none: never
  } cases[] = {
      {"let go 1.6 s after the signal", 1.6},
      {"let go 1.7 s after the signal", 1.7},
      {"never let go", std::nullopt},
  };
  const fs::path pidFile = root() / "slow.pid";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const pid_t run = launchWithTheModuleRunning(pidFile);
    ASSERT_GT(run, 0);
    const pid_t program = static_cast<pid_t>(pid());
    const pid_t deadlineThread = threadNamed(program, "qv-exit");
    ASSERT_NE(deadlineThread, 0) << "the program has no exit deadline";
    forgetSavedFiles();
    const std::size_t said = programOutput().size();

    HeldThread mainThread(program);
    if (!mainThread.held() && mainThread.error() == std::strerror(EPERM))
      GTEST_SKIP() << "this machine lets no process hold another's thread (ptrace)";
    ASSERT_TRUE(mainThread.held()) << mainThread.error();
    std::optional<HeldThread> deadline;
    if (c.letGoAfter) {
      deadline.emplace(deadlineThread);
      ASSERT_TRUE(deadline->held()) << deadline->error();
    }
    ASSERT_EQ(::kill(program, SIGTERM), 0);
    const auto signalled = std::chrono::steady_clock::now();
    if (c.letGoAfter) {
      ASSERT_TRUE(deadline->holdAfterNextSleep()) << "the program ended before its exit limit";
      const auto letGoAt = signalled + std::chrono::duration<double>(*c.letGoAfter);
      runFor(
          std::max(0.0, std::chrono::duration<double>(letGoAt - std::chrono::steady_clock::now()).count()));
      mainThread.letGo();
      // The run is asked to end by the save, under way from then on.
      ASSERT_TRUE(runUntil([&] { return fs::exists(termFile(pidFile)); }, 30)) << "the save did not begin";
      deadline->letGo();
    }
    const auto status = waitForExit(60);
    ASSERT_TRUE(status.has_value()) << "the program still runs a minute after the signal";
    EXPECT_EQ(*status, 0);
    const std::string output = programOutput().substr(said);
    if (c.letGoAfter) {
      EXPECT_TRUE(fs::exists(supportFolder() / "Modules.plist")) << "the groups were not saved";
      EXPECT_EQ(output.find("it ends now without waiting"), std::string::npos) << "the deadline cut the save";
    } else {
      EXPECT_NE(output.find("makes no progress: it ends now"), std::string::npos)
          << "the stuck main thread was not cut at the limit";
    }
    EXPECT_TRUE(runUntil([&] { return !processRuns(run); }, 10)) << "the module's run outlived the program";
  }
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
