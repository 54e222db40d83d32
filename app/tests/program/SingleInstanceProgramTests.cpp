// One running program per data folder where it runs without a runtime folder and the shared folder for
// its socket in the temporary folder has been taken by someone else: a second start hands over to the
// running program instead of running beside it on the same files, and a program killed outright
// leaves nothing (its lock, its socket file) that keeps the next start from running. A second start
// from another kind of session (no runtime folder, a relative one) finds the running program through
// its lock, and another process that listens first at every name anyone can compute keeps no start
// from running or from being handed over.
#include <signal.h>
#include <unistd.h>

#include <QtCore/QCryptographicHash>
#include <QtCore/QProcess>
#include <QtCore/QProcessEnvironment>
#include <QtNetwork/QLocalSocket>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/QVSingleInstance.h"
#include "app/tests/program/ProgramTest.h"
#include "engine/QVEngineSettings.h"
#include "testing/ScopedEnvironment.h"
#include "testing/ScopedWorkingFolder.h"
#include "testing/SocketListenerProcess.h"

namespace {

namespace fs = std::filesystem;
using qvprogram::ProgramTest;

class SingleInstanceXvfbTest : public ProgramTest {
 protected:
  // Where the program keeps its socket when the shared folder is refused: the user's own cache folder,
  // under a name of its data set's. Empty until it is there.
  fs::path privateSocket() const {
    const fs::path folder = root() / "cache" / "com.quorvane.dashboard" / "Instance";
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(folder, ec)) {
      const std::string name = entry.path().filename().string();
      if (name.rfind("quorvane-dashboard-", 0) == 0 && entry.path().extension() == ".socket")
        return entry.path();
    }
    return {};
  }
  // Whether a running program listens on the socket.
  bool listening() const {
    QLocalSocket socket;
    socket.connectToServer(QString::fromStdString(privateSocket().string()));
    return socket.waitForConnected(200);
  }
};

TEST_F(SingleInstanceXvfbTest,
       WithTheSharedSocketFolderTakenASecondStartHandsOverAndAKilledOneLeavesNothing) {
  qunsetenv("XDG_RUNTIME_DIR");
  const fs::path elsewhere = root() / "elsewhere";
  fs::create_directories(elsewhere);
  fs::create_directory_symlink(elsewhere,
                               root() / "tmp" / ("quorvane-dashboard-" + std::to_string(::getuid())));

  ASSERT_NO_FATAL_FAILURE(launchAndWaitForDashboard());
  EXPECT_TRUE(runUntil([&] { return listening(); }, 10)) << "the program does not listen in its own folder";
  EXPECT_EQ(runSecondStart({}), 0) << "the second start did not hand over and end";
  EXPECT_TRUE(running());
  EXPECT_TRUE(fs::is_empty(elsewhere)) << "the program used the folder the shared one leads to";

  // Killed outright: its socket file stays behind, its lock goes with the process.
  ASSERT_EQ(::kill(static_cast<pid_t>(pid()), SIGKILL), 0);
  ASSERT_TRUE(waitForExit(10).has_value());
  ASSERT_TRUE(fs::is_socket(privateSocket()));
  ASSERT_NO_FATAL_FAILURE(launch());
  ASSERT_TRUE(runUntil([&] { return listening(); }, 20))
      << "the next start did not become the running program";
  // It is the one a second start hands over to: the dashboard it asks for is the running one's.
  EXPECT_EQ(runSecondStart({}), 0);
  EXPECT_TRUE(runUntil([&] { return !dashboardWindow().isEmpty(); }, 10)) << "the dashboard did not show";
  EXPECT_TRUE(running());
}

// A second start from a shell with nothing of the desktop's (su -, ssh, cron: no display, no runtime
// folder, no session bus, no Qt platform chosen) hands its package to the running program and ends
// with 0, without the display it never needs.
TEST_F(SingleInstanceXvfbTest, ASecondStartWithoutADisplayHandsItsPackageOver) {
  {
    auto settings = settingsFile();
    QVEngineSettings::setLoadedDefaults(*settings, true);
    settings->synchronize();
  }
  launch();
  ASSERT_FALSE(waitForWindow(QStringLiteral("Module Config"), 20).isEmpty())
      << "the program did not start: " << programOutput();

  // As `env -i` leaves it, but for where the user's own folders are (kept in the sandbox).
  QProcessEnvironment bare;
  for (const char* kept : {"HOME", "XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME", "TMPDIR"}) {
    if (qEnvironmentVariableIsSet(kept)) bare.insert(QLatin1String(kept), qEnvironmentVariable(kept));
  }
  ASSERT_TRUE(bare.contains(QStringLiteral("XDG_DATA_HOME")));
  QProcess second;
  second.setProcessEnvironment(bare);
  second.setProcessChannelMode(QProcess::MergedChannels);
  const fs::path package = root() / "Handed.quorvanemodule";
  second.start(QString::fromUtf8(QV_APPLICATION_EXECUTABLE), {QString::fromStdString(package.string())});
  ASSERT_TRUE(second.waitForStarted(waitBoundMilliseconds(5)));
  ASSERT_TRUE(runUntil([&] { return second.state() == QProcess::NotRunning; }, 60))
      << "the second start did not end";
  const QByteArray said = second.readAll();
  EXPECT_EQ(second.exitStatus(), QProcess::NormalExit) << said.toStdString();
  EXPECT_EQ(second.exitCode(), 0) << said.toStdString();
  // The package reached the running program: it asks whether to install it.
  const QString question = waitForWindow(QStringLiteral("Quorvane Dashboard"));
  ASSERT_FALSE(question.isEmpty()) << "the running program was not handed the package";
  EXPECT_TRUE(running());
  activate(question);
  key(QStringLiteral("Escape"));
  EXPECT_TRUE(runUntil([&] { return windowNamed(QStringLiteral("Quorvane Dashboard")).isEmpty(); }, 10));
}

// Without a display and with no program running, a start says so in one line and ends with a status
// of its own, not an abort.
TEST_F(SingleInstanceXvfbTest, AStartWithoutADisplayWhereNoneRunsSaysSo) {
  QProcessEnvironment bare;
  for (const char* kept : {"HOME", "XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME", "TMPDIR"}) {
    if (qEnvironmentVariableIsSet(kept)) bare.insert(QLatin1String(kept), qEnvironmentVariable(kept));
  }
  for (const bool named : {false, true}) {
    SCOPED_TRACE(named ? "a display that cannot be opened" : "no display");
    if (named) bare.insert(QStringLiteral("DISPLAY"), QStringLiteral(":3917"));
    QProcess start;
    start.setProcessEnvironment(bare);
    start.setProcessChannelMode(QProcess::MergedChannels);
    start.start(QString::fromUtf8(QV_APPLICATION_EXECUTABLE), {});
    ASSERT_TRUE(start.waitForStarted(waitBoundMilliseconds(5)));
    ASSERT_TRUE(runUntil([&] { return start.state() == QProcess::NotRunning; }, 60));
    const QString said = QString::fromLocal8Bit(start.readAll());
    EXPECT_EQ(start.exitStatus(), QProcess::NormalExit) << said.toStdString();
    EXPECT_EQ(start.exitCode(), 1) << said.toStdString();
    // One line, nothing else.
    const auto lines = said.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    ASSERT_EQ(lines.size(), 1) << said.toStdString();
    EXPECT_TRUE(lines[0].contains(named ? QStringLiteral("cannot open the X display :3917")
                                        : QStringLiteral("no X display is set")))
        << lines[0].toStdString();
  }
  // Nothing was left that keeps the next start from running.
  ASSERT_NO_FATAL_FAILURE(launchAndWaitForDashboard());
}

// ---- Second starts from elsewhere ----

struct StartCase {
  const char* name;
  // The first start's environment, and the second start's (applied over it).
  std::function<void(const fs::path& root, qvtesting::ScopedEnvironment::Values& first,
                     qvtesting::ScopedEnvironment::Values& second)>
      prepare;
  // Before the first start, another process (of another user where the test may make one) listens at
  // every name in the abstract namespace that anyone can compute for the user and the data folder.
  bool squatter = false;
  // Both starts run in the sandbox's folder (the home folder), as from a shell there.
  bool fromTheHomeFolder = false;
};

void PrintTo(const StartCase& c, std::ostream* out) { *out << c.name; }

class SingleInstanceStartXvfbTest : public SingleInstanceXvfbTest,
                                    public ::testing::WithParamInterface<StartCase> {
 protected:
  void TearDown() override {
    SingleInstanceXvfbTest::TearDown();
    workingFolder_.reset();
    environment_.restore();
  }
  qvtesting::ScopedEnvironment environment_;
  std::optional<qvtesting::ScopedWorkingFolder> workingFolder_;
};

// The names in the abstract namespace that anyone can compute for this user and data folder: after the
// lock's device and inode, and after the text of the lock's path.
std::vector<std::string> computableAbstractNames() {
  const std::string uid = std::to_string(::getuid());
  const QByteArray pathHash =
      QCryptographicHash::hash(QVSingleInstance::lockPath().toUtf8(), QCryptographicHash::Sha256)
          .toHex()
          .left(12);
  return {"@" + QVSingleInstance::socketFileName().chopped(7).toStdString() + "-" + uid,
          "@quorvane-dashboard-" + pathHash.toStdString() + "-" + uid};
}

TEST_P(SingleInstanceStartXvfbTest, TheSecondStartHandsItsPackageToTheRunningProgram) {
  const auto& c = GetParam();
  qvtesting::ScopedEnvironment::Values first, second;
  c.prepare(root(), first, second);
  environment_.set(first);
  if (c.fromTheHomeFolder) workingFolder_.emplace(root());
  std::vector<std::unique_ptr<qvtesting::SocketListenerProcess>> squatters;
  if (c.squatter) {
    for (const auto& name : computableAbstractNames()) {
      squatters.push_back(
          std::make_unique<qvtesting::SocketListenerProcess>(qvtesting::SocketListenerProcess::Options{
              name, std::nullopt, ::geteuid() == 0 ? std::optional<uid_t>(65534) : std::nullopt}));
      ASSERT_TRUE(squatters.back()->listening()) << name;
    }
  }
  {
    // No group to start with: start-up shows the module configuration, and nothing else answers to
    // the application's name but the install question.
    auto settings = settingsFile();
    QVEngineSettings::setLoadedDefaults(*settings, true);
    settings->synchronize();
  }
  launch();
  ASSERT_FALSE(waitForWindow(QStringLiteral("Module Config"), 20).isEmpty())
      << "the program did not start: " << programOutput();

  environment_.set(second);
  const fs::path package = root() / "Handed.quorvanemodule";
  EXPECT_EQ(runSecondStart({QString::fromStdString(package.string())}), 0)
      << "the second start did not hand over and end";
  // The package reached the running program: it asks whether to install it.
  const QString question = waitForWindow(QStringLiteral("Quorvane Dashboard"));
  ASSERT_FALSE(question.isEmpty()) << "the running program was not handed the package";
  EXPECT_TRUE(running());
  for (const auto& squatter : squatters) EXPECT_EQ(squatter->heard(), "") << "the squatter heard a start";
  activate(question);
  key(QStringLiteral("Escape"));
  EXPECT_TRUE(runUntil([&] { return windowNamed(QStringLiteral("Quorvane Dashboard")).isEmpty(); }, 10));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SingleInstanceStartXvfbTest,
    ::testing::Values(
        // An su or ssh shell, a cron job.
        StartCase{"WithoutARuntimeFolder",
                  [](const fs::path&, auto&, auto& second) { second["XDG_RUNTIME_DIR"] = std::nullopt; }},
        // Relative to the home folder, where both start, it names the sandbox's runtime folder.
        StartCase{"WithARelativeRuntimeFolder",
                  [](const fs::path&, auto&, auto& second) { second["XDG_RUNTIME_DIR"] = "runtime"; }, false,
                  true},
        StartCase{"BothWithARelativeRuntimeFolder",
                  [](const fs::path&, auto& first, auto&) { first["XDG_RUNTIME_DIR"] = "runtime"; }, false,
                  true},
        // A runtime folder too long a path for a socket: the socket has no folder.
        StartCase{"BesideASquatter",
                  [](const fs::path& root, auto& first, auto&) {
                    const fs::path runtime = root / std::string(90 - root.string().size() - 1, 'r');
                    fs::create_directories(runtime);
                    fs::permissions(runtime, fs::perms::owner_all, fs::perm_options::replace);
                    first["XDG_RUNTIME_DIR"] = runtime.string();
                  },
                  true}),
    [](const ::testing::TestParamInfo<StartCase>& info) { return std::string(info.param.name); });

}  // namespace
