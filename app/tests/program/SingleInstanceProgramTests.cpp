// One running program per data folder where it runs without a runtime folder and the shared folder for
// its socket in the temporary folder has been taken by someone else: a second start hands over to the
// running program instead of running beside it on the same files, and a program killed outright
// leaves nothing (its lock, its socket file) that keeps the next start from running. A second start
// from another kind of session (no runtime folder, a relative one) finds the running program through
// its lock, and another process that listens first at every name anyone can compute keeps no start
// from running or from being handed over. A start without a display, or on another user's files,
// says so in one line and ends; with a display the program runs on X11 whatever Qt platform the
// session names.
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <QtCore/QCryptographicHash>
#include <QtCore/QFile>
#include <QtCore/QProcess>
#include <QtCore/QProcessEnvironment>
#include <cstddef>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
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
  // Where the running program says in its lock that it listens: a path, or "@name" in the abstract
  // namespace; empty until it has said so.
  QString publishedSocket() const {
    std::ifstream lock(supportFolder() / "Instance.lock");
    const auto text = nlohmann::json::parse(lock, nullptr, false);
    return text.is_object() && text.value("socket", nlohmann::json()).is_string()
               ? QString::fromStdString(text["socket"].get<std::string>())
               : QString();
  }
  // The folder the program keeps its socket in when the shared one is refused: the user's own cache
  // folder.
  fs::path privateSocketFolder() const { return root() / "cache" / "com.quorvane.dashboard" / "Instance"; }
  // Whether a socket in the private folder has a path short enough for a socket address (a long
  // temporary folder makes the sandbox's paths long): else the program listens in the abstract
  // namespace.
  bool privateSocketFits() const {
    // "quorvane-dashboard-<12 hex digits>.socket"; Qt takes a path of at most 106 bytes.
    return privateSocketFolder().string().size() + 1 + 38 <= 106;
  }
  // Whether a process listens at the path or "@name".
  static bool listensAt(const QString& at) {
    if (at.isEmpty()) return false;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const bool abstract = at.startsWith(QLatin1Char('@'));
    const QByteArray name = QFile::encodeName(abstract ? at.mid(1) : at);
    if (static_cast<std::size_t>(name.size()) + 1 > sizeof address.sun_path) return false;
    std::memcpy(address.sun_path + (abstract ? 1 : 0), name.constData(),
                static_cast<std::size_t>(name.size()));
    const auto length =
        static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size() + (abstract ? 1 : 0));
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const bool connected = fd >= 0 && ::connect(fd, reinterpret_cast<const sockaddr*>(&address), length) == 0;
    if (fd >= 0) ::close(fd);
    return connected;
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
  EXPECT_TRUE(runUntil([&] { return listensAt(publishedSocket()); }, 10))
      << "the program does not listen where its lock says: " << publishedSocket().toStdString();
  const QString first = publishedSocket();
  if (privateSocketFits()) {
    EXPECT_EQ(fs::path(first.toStdString()).parent_path(), privateSocketFolder())
        << "the program does not listen in its own folder";
  } else {
    EXPECT_TRUE(first.startsWith(QLatin1Char('@'))) << first.toStdString();
  }
  EXPECT_EQ(runSecondStart({}), 0) << "the second start did not hand over and end";
  EXPECT_TRUE(running());
  EXPECT_TRUE(fs::is_empty(elsewhere)) << "the program used the folder the shared one leads to";

  // Killed outright: its socket file (where it has one) stays behind, its lock goes with the process.
  ASSERT_EQ(::kill(static_cast<pid_t>(pid()), SIGKILL), 0);
  ASSERT_TRUE(waitForExit(10).has_value());
  if (!first.startsWith(QLatin1Char('@'))) {
    ASSERT_TRUE(fs::is_socket(first.toStdString()));
  }
  ASSERT_NO_FATAL_FAILURE(launch());
  ASSERT_TRUE(runUntil([&] { return listensAt(publishedSocket()); }, 20))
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
// of its own, not an abort: whatever Qt platform the session names (a Wayland session's), the program
// needs X11.
TEST_F(SingleInstanceXvfbTest, AStartWithoutADisplayWhereNoneRunsSaysSo) {
  struct Case {
    const char* name;
    const char* display;
    const char* platform;
    const char* said;
  };
  const Case cases[] = {
      {"no display", nullptr, nullptr, "no X display is set"},
      {"a display that cannot be opened", ":3917", nullptr, "cannot open the X display :3917"},
      {"no display, Wayland's platform", nullptr, "wayland", "no X display is set"},
      {"a display that cannot be opened, Wayland's platform", ":3917", "wayland-egl",
       "cannot open the X display :3917"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    QProcessEnvironment bare;
    for (const char* kept : {"HOME", "XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME", "TMPDIR"}) {
      if (qEnvironmentVariableIsSet(kept)) bare.insert(QLatin1String(kept), qEnvironmentVariable(kept));
    }
    if (c.display) bare.insert(QStringLiteral("DISPLAY"), QLatin1String(c.display));
    if (c.platform) bare.insert(QStringLiteral("QT_QPA_PLATFORM"), QLatin1String(c.platform));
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
    EXPECT_TRUE(lines[0].contains(QLatin1String(c.said))) << lines[0].toStdString();
  }
  // Nothing was left that keeps the next start from running.
  ASSERT_NO_FATAL_FAILURE(launchAndWaitForDashboard());
}

// With a display, the program runs on it whatever Qt platform the session names: Wayland's (a
// Wayland session's setting, XWayland giving the display), or one that shows nothing.
TEST_F(SingleInstanceXvfbTest, ItStartsOnTheDisplayWhateverQtPlatformTheSessionNames) {
  {
    auto settings = settingsFile();
    QVEngineSettings::setLoadedDefaults(*settings, true);
    settings->synchronize();
  }
  for (const char* platform : {"wayland", "wayland-egl", "offscreen"}) {
    SCOPED_TRACE(platform);
    qvtesting::ScopedEnvironment environment;
    environment.set(qvtesting::ScopedEnvironment::Values{{"QT_QPA_PLATFORM", platform}});
    ASSERT_NO_FATAL_FAILURE(launch());
    EXPECT_FALSE(waitForWindow(QStringLiteral("Module Config"), 30).isEmpty())
        << "the program did not show itself on the display: " << programOutput();
    if (running()) {
      ASSERT_EQ(::kill(static_cast<pid_t>(pid()), SIGTERM), 0);
    }
    const auto status = waitForExit(20);
    ASSERT_TRUE(status.has_value()) << "the program did not end";
    EXPECT_EQ(*status, 0) << programOutput();
  }
}

// Files of another user (root started with the user's environment, sudo -E, beside or without the
// user's running program): a start says so in one line and ends with 1, with --confirmed too, and
// leaves nothing of its own there.
TEST_F(SingleInstanceXvfbTest, AStartOnAnotherUsersDataFolderSaysSoAndLeavesNothing) {
  if (::geteuid() != 0) GTEST_SKIP() << "files of another user need root to make";
  const fs::path folder = supportFolder();
  fs::create_directories(folder);
  ASSERT_EQ(::chown(folder.c_str(), 65534, 65534), 0) << std::strerror(errno);
  const fs::path package = root() / "Handed.quorvanemodule";
  for (const QStringList& arguments :
       {QStringList{},
        QStringList{QStringLiteral("--confirmed"), QString::fromStdString(package.string())}}) {
    SCOPED_TRACE(arguments.join(QLatin1Char(' ')).toStdString());
    QProcess start;
    start.setProcessChannelMode(QProcess::MergedChannels);
    start.start(QString::fromUtf8(QV_APPLICATION_EXECUTABLE), arguments);
    ASSERT_TRUE(start.waitForStarted(5000));
    ASSERT_TRUE(runUntil([&] { return start.state() == QProcess::NotRunning; }, 60));
    const QString said = QString::fromLocal8Bit(start.readAll());
    EXPECT_EQ(start.exitStatus(), QProcess::NormalExit) << said.toStdString();
    EXPECT_EQ(start.exitCode(), 1) << said.toStdString();
    const auto lines = said.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    ASSERT_EQ(lines.size(), 1) << said.toStdString();
    EXPECT_TRUE(lines[0].contains(QString::fromStdString(folder.string()))) << lines[0].toStdString();
    EXPECT_TRUE(fs::is_empty(folder)) << "the start made files in the other user's folder";
  }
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
