/*
 * Drives the assembled program as a separate process on an X server. It launches the program with
 * its output appended to one log file, and reads the program's results from output.json. It finds,
 * measures and drives the program's windows by running xdotool, xwininfo and xprop. Every wait
 * goes through runUntil, which stretches its timeout by the machine's load through
 * boundByTheMachine. Window lookups answer empty while the program is not running. Optional
 * helpers record the session bus with dbus-monitor, walk the program's AT-SPI tree, and swap the
 * engine's folders and settings for in-process measuring; useMeasuringFolders must be followed by
 * leaveMeasuringFolders.
 */
#include "app/tests/program/ProgramTest.h"

#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <QtCore/QElapsedTimer>
#include <QtCore/QRegularExpression>
#include <QtDBus/QDBusArgument>
#include <QtDBus/QDBusConnection>
#include <QtDBus/QDBusMessage>
#include <QtDBus/QDBusMetaType>
#include <QtDBus/QDBusObjectPath>
#include <QtDBus/QDBusVariant>
#include <QtGui/QGuiApplication>
#include <QtWidgets/QSystemTrayIcon>
#include <QtWidgets/QWidget>
#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>

#include "engine/QVDashboardModule.h"
#include "engine/QVEngineEnvironment.h"
#include "platform/ThreadChecks.h"
#include "platform/desktop/testing/GuiTest.h"
#include "testing/TreePaths.h"
#include "uikit/ZKApplicationFont.h"

namespace qvprogram {

namespace fs = std::filesystem;

namespace {

// See ProgramTest::waitBound.
constexpr double kMostStretch = 6.0;

// Stretches an idle-machine timeout by how busy the machine is. /proc/loadavg reads as "load1
// load5 load15 running/all …": the first field goes to load, and the third read of runnable leaves
// it holding "running/all". atof then keeps the running count. The factor is the larger of the two
// divided by the usable cores, clamped to 1…6. For example, load 12 on 4 cores turns 10 s into 30
// s. An unreadable file leaves both at 0, so the factor is 1.
double boundByTheMachine(double idleSeconds) {
  double load = 0;
  std::string runnable;  // "running/all"
  std::ifstream("/proc/loadavg") >> load >> runnable >> runnable >> runnable;
  const double runningNow = std::atof(runnable.c_str());
  cpu_set_t cores;
  CPU_ZERO(&cores);
  // The affinity mask counts only the cores this process may use, which can be fewer than are
  // online. Without it, the online count is used, and never less than 1.
  const int usable = ::sched_getaffinity(0, sizeof cores, &cores) == 0 ? CPU_COUNT(&cores) : 0;
  const double available = usable > 0 ? usable : std::max(1L, ::sysconf(_SC_NPROCESSORS_ONLN));
  return idleSeconds * std::clamp(std::max(load, runningNow) / available, 1.0, kMostStretch);
}

// Runs a helper tool and answers its trimmed standard output. The timeout is stretched like every
// other wait, and whatever the tool printed is returned even if it did not finish.
QString run(const QString& program, const QStringList& arguments, double timeoutSeconds = 10.0) {
  QProcess process;
  process.start(program, arguments);
  process.waitForFinished(static_cast<int>(boundByTheMachine(timeoutSeconds) * 1000));
  return QString::fromUtf8(process.readAllStandardOutput()).trimmed();
}

// A missing file gives an empty string.
std::string readWhole(const fs::path& path) {
  std::ifstream file(path, std::ios::binary);
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

}  // namespace

// Every wait in the program tests passes through here, so its deadline follows the machine's load.
bool ProgramTest::runUntil(const std::function<bool()>& predicate, double timeoutSeconds) {
  return GuiTest::runUntil(predicate, waitBound(timeoutSeconds));
}

double ProgramTest::waitBound(double idleSeconds) { return boundByTheMachine(idleSeconds); }

void ProgramTest::SetUp() {
  if (QGuiApplication::platformName() != QStringLiteral("xcb") || qEnvironmentVariableIsEmpty("DISPLAY")) {
    GTEST_SKIP() << "needs a real X desktop: run under scripts/xvfb-run-desktop";
  }
  GuiTest::SetUp();
  // The windows the tests lay out here to measure them draw in the program's font.
  zk_useThemeTextFontForApplication();
  // The sandbox gives the program a fresh home of its own.
  qputenv("HOME", QByteArray::fromStdString(root().string()));
  // A thread rule the program breaks stops it, and the test sees it end, instead of a logged line.
  qputenv(platform::kThreadChecksVariable, "abort");
  ASSERT_TRUE(runUntil([] { return QSystemTrayIcon::isSystemTrayAvailable(); }, 10)) << "no system tray";
}

void ProgramTest::TearDown() {
  // The program and the bus monitor are both ended. The program's log is printed only for a failed
  // test, and only if the program ever wrote one.
  for (auto* process : {&program_, &busMonitor_}) {
    if (process->state() != QProcess::NotRunning) {
      process->kill();
      process->waitForFinished(5000);
    }
  }
  if (HasFailure() && fs::exists(logFile())) {
    std::cerr << "---- the program's output ----\n" << programOutput() << "---- end ----\n";
  }
  GuiTest::TearDown();
}

void ProgramTest::launch(const QStringList& arguments) {
  ASSERT_FALSE(running()) << "the program already runs";
  program_.setProcessChannelMode(QProcess::MergedChannels);
  // Appending lets every launch and second start of a test share one log, which programOutput
  // reads whole.
  program_.setStandardOutputFile(QString::fromStdString(logFile().string()), QIODevice::Append);
  program_.start(QString::fromUtf8(QV_APPLICATION_EXECUTABLE), arguments);
  ASSERT_TRUE(program_.waitForStarted(waitBoundMilliseconds(5))) << "the program did not start";
}

void ProgramTest::launchAndWaitForDashboard() {
  launch();
  ASSERT_TRUE(runUntil([&] { return !dashboardWindow().isEmpty(); }, 20)) << "the dashboard did not appear";
  // The dashboard showing is not enough: the test also waits for a module's result to reach
  // output.json.
  ASSERT_TRUE(runUntil([&] { return someModuleSucceeded(); }, 20)) << "no module's result came";
}

std::optional<int> ProgramTest::waitForExit(double timeoutSeconds) {
  if (!runUntil([&] { return !running(); }, timeoutSeconds)) return std::nullopt;
  // An abnormal exit, whatever ended it, is reported as 128 + SIGKILL, the shell's code for a
  // killed process.
  if (program_.exitStatus() != QProcess::NormalExit) return 128 + SIGKILL;
  return program_.exitCode();
}

std::string ProgramTest::programOutput() const { return readWhole(logFile()); }

// Answers nullopt when the second start does not start, or does not end in time; in that case it
// is killed first. It logs into the same file as the first start.
std::optional<int> ProgramTest::runSecondStart(const QStringList& arguments, double timeoutSeconds) {
  QProcess second;
  second.setProcessChannelMode(QProcess::MergedChannels);
  second.setStandardOutputFile(QString::fromStdString(logFile().string()), QIODevice::Append);
  second.start(QString::fromUtf8(QV_APPLICATION_EXECUTABLE), arguments);
  if (!second.waitForStarted(waitBoundMilliseconds(5))) return std::nullopt;
  if (!runUntil([&] { return second.state() == QProcess::NotRunning; }, timeoutSeconds)) {
    second.kill();
    second.waitForFinished(5000);
    return std::nullopt;
  }
  return second.exitStatus() == QProcess::NormalExit ? second.exitCode() : 128 + SIGKILL;
}

fs::path ProgramTest::supportFolder() const { return root() / "data" / "com.quorvane.dashboard"; }

std::optional<nlohmann::json> ProgramTest::output() const {
  std::ifstream file(supportFolder() / "output.json");
  if (!file) return std::nullopt;
  // Parsing with exceptions off: a file being rewritten or not valid JSON gives nullopt rather
  // than throwing.
  auto json = nlohmann::json::parse(file, nullptr, false);
  if (json.is_discarded()) return std::nullopt;
  return json;
}

// nullopt unless output.json is an array whose first group is an object with a boolean
// "isExpanded".
std::optional<bool> ProgramTest::firstGroupExpanded() const {
  const auto json = output();
  if (!json || !json->is_array() || json->empty() || !(*json)[0].is_object()) return std::nullopt;
  const auto found = (*json)[0].find("isExpanded");
  if (found == (*json)[0].end() || !found->is_boolean()) return std::nullopt;
  return found->get<bool>();
}

// True once any module of any group has "success" true and a "result" key.
bool ProgramTest::someModuleSucceeded() const {
  auto json = output();
  if (!json || !json->is_array()) return false;
  for (const auto& group : *json) {
    for (const auto& module : group.value("modules", nlohmann::json::array())) {
      if (module.value("success", false) && module.contains("result")) return true;
    }
  }
  return false;
}

std::shared_ptr<platform::SettingsStore> ProgramTest::settingsFile() {
  return platform::SettingsStore::storeWithPath(platform::SettingsStore::standardPath());
}

QString ProgramTest::xdotool(const QStringList& arguments) {
  return run(QStringLiteral("xdotool"), arguments);
}

QStringList ProgramTest::windows(bool visibleOnly) const {
  if (!running()) return {};
  QStringList arguments{QStringLiteral("search")};
  if (visibleOnly) arguments << QStringLiteral("--onlyvisible");
  arguments << QStringLiteral("--pid") << QString::number(pid());
  // xdotool prints window ids in decimal. This is why the hexadecimal WM_TRANSIENT_FOR ids are
  // turned into decimal before they are compared with these.
  return xdotool(arguments).split('\n', Qt::SkipEmptyParts);
}

QString ProgramTest::windowNamed(const QString& title) const {
  if (!running()) return {};
  // The title is escaped and anchored, so only an exact match counts; the first match wins, or the
  // answer is empty.
  return xdotool({QStringLiteral("search"), QStringLiteral("--all"), QStringLiteral("--onlyvisible"),
                  QStringLiteral("--pid"), QString::number(pid()), QStringLiteral("--name"),
                  QStringLiteral("^%1$").arg(QRegularExpression::escape(title))})
      .split('\n', Qt::SkipEmptyParts)
      .value(0);
}

namespace {

// The time left of a wait that began at `clock`, but never less than `least`: a window found late in
// its wait is still given the time to settle.
double timeLeft(const QElapsedTimer& clock, double timeoutSeconds, double least) {
  // For example, a 30 s wait whose window came after 29 s still leaves 3 s, not 1 s, for the
  // window to settle.
  return std::max(least, timeoutSeconds - double(clock.elapsed()) / 1000.0);
}

}  // namespace

bool ProgramTest::settles(const QString& id, const std::string& what, double timeoutSeconds) {
  // A window may still be moved just after it shows (a sheet is placed again once its frame is
  // known, a menu is placed once its size is): clicks aimed from its geometry, keys meant for it and
  // measurements of it wait until it holds still.
  if (!waitUntilLaidOut(id, timeoutSeconds).isEmpty()) return true;
  // The two failures tell a window that vanished apart from one that kept moving.
  if (!windows().contains(id))
    ADD_FAILURE() << what << " (window " << id.toStdString() << ") showed and went away again";
  else
    ADD_FAILURE() << what << " (window " << id.toStdString() << ") did not hold still within "
                  << timeoutSeconds << " s; it is at " << ::testing::PrintToString(windowGeometry(id));
  return false;
}

QString ProgramTest::waitForWindow(const QString& title, double timeoutSeconds) {
  QElapsedTimer clock;
  clock.start();
  QString id;
  // On timeout id is still empty, which is the answer.
  if (!runUntil([&] { return !(id = windowNamed(title)).isEmpty(); }, timeoutSeconds)) return id;
  if (!settles(id, "the window \"" + title.toStdString() + "\"", timeLeft(clock, timeoutSeconds, 3)))
    return {};
  return id;
}

// Menus are override-redirect windows that bypass the window manager. A new window counts only if
// it was not in `before`, is larger than the tray icon's 64×64, and is not a tooltip.
QString ProgramTest::popupWindow(const QStringList& before) const {
  for (const auto& id : windows()) {
    if (before.contains(id)) continue;
    const QSize size = windowGeometry(id).size();
    if (size.width() <= 64 && size.height() <= 64) continue;
    // A tooltip (the tray icon's, under the pointer that clicked it) bypasses the window manager too.
    if (property(id, QStringLiteral("_NET_WM_WINDOW_TYPE")).contains(QStringLiteral("TOOLTIP"))) continue;
    if (run(QStringLiteral("xwininfo"), {QStringLiteral("-id"), id})
            .contains(QStringLiteral("Override Redirect State: yes")))
      return id;
  }
  return {};
}

QString ProgramTest::waitForPopup(const QStringList& before, double timeoutSeconds) {
  QElapsedTimer clock;
  clock.start();
  QString id;
  if (!runUntil([&] { return !(id = popupWindow(before)).isEmpty(); }, timeoutSeconds)) return id;
  if (!settles(id, "the popup", timeLeft(clock, timeoutSeconds, 3))) return {};
  return id;
}

// A window is laid out once two readings 0.15 s apart are equal and not empty. A window that goes
// away reads as an empty rectangle, which starts the count again. On timeout settled stays empty,
// and callers read that as failure.
QRect ProgramTest::waitUntilLaidOut(const QString& id, double timeoutSeconds) {
  QRect last;
  QRect settled;
  runUntil(
      [&] {
        const QRect now = windows().contains(id) ? windowGeometry(id) : QRect();
        const bool still = !now.isEmpty() && now == last;
        last = now;
        if (still)
          settled = now;
        else
          runFor(0.15);
        return still;
      },
      timeoutSeconds);
  return settled;
}

QString ProgramTest::dashboardWindow() const {
  // The dashboard's title is the application's name. Alerts carry it too, but they are transient for
  // one of the program's visible windows, while the dashboard is transient for Qt's hidden leader
  // window at most.
  if (!running()) return {};
  const auto visible = windows();
  const auto ids = xdotool({QStringLiteral("search"), QStringLiteral("--all"),
                            QStringLiteral("--onlyvisible"), QStringLiteral("--pid"), QString::number(pid()),
                            QStringLiteral("--name"), QStringLiteral("^Quorvane Dashboard$")})
                       .split('\n', Qt::SkipEmptyParts);
  // The first title match with no owner, or whose owner is not one of the program's visible
  // windows, is the dashboard.
  for (const auto& id : ids) {
    static const QRegularExpression owner(QStringLiteral("0x[0-9a-fA-F]+"));
    const auto match = owner.match(property(id, QStringLiteral("WM_TRANSIENT_FOR")));
    if (!match.hasMatch() || !visible.contains(QString::number(match.captured(0).toULongLong(nullptr, 16))))
      return id;
  }
  return {};
}

// Answers the first visible window transient for another visible window of the program, or for
// `owner` when one is given. A window that names itself as owner is skipped.
QString ProgramTest::alertWindow(const QString& owner) const {
  const auto visible = windows();
  static const QRegularExpression transientFor(QStringLiteral("0x[0-9a-fA-F]+"));
  for (const auto& id : visible) {
    const auto match = transientFor.match(property(id, QStringLiteral("WM_TRANSIENT_FOR")));
    if (!match.hasMatch()) continue;
    const QString over = QString::number(match.captured(0).toULongLong(nullptr, 16));
    if (over != id && visible.contains(over) && (owner.isEmpty() || over == owner)) return id;
  }
  return {};
}

int ProgramTest::visibleWindowCount() const {
  int count = 0;
  for (const auto& id : windows()) {
    const auto size = windowGeometry(id).size();
    // Windows no larger than 100×60, such as the tray icon, are not counted.
    if (size.width() > 100 && size.height() > 60) ++count;
  }
  return count;
}

// A field that xwininfo did not print, for example for a window that went away, reads as 0.
QRect ProgramTest::windowGeometry(const QString& id) const {
  const auto text = run(QStringLiteral("xwininfo"), {QStringLiteral("-id"), id});
  auto number = [&](const char* label) {
    const QRegularExpression expression(QStringLiteral("%1:\\s+(-?\\d+)").arg(QString::fromLatin1(label)));
    return expression.match(text).captured(1).toInt();
  };
  return QRect(number("Absolute upper-left X"), number("Absolute upper-left Y"), number("Width"),
               number("Height"));
}

// Answers the text after the first '=' or ':'. For example, "WM_TRANSIENT_FOR(WINDOW): window id #
// 0x1a00003" gives "window id # 0x1a00003". A property that is not set gives an empty string.
QString ProgramTest::property(const QString& id, const QString& name) const {
  const auto text = run(QStringLiteral("xprop"), {QStringLiteral("-id"), id, name});
  if (text.contains(QStringLiteral("not found")) || text.contains(QStringLiteral("no such atom"))) return {};
  const auto at = text.indexOf(QRegularExpression(QStringLiteral("[=:]")));
  return at < 0 ? QString() : text.mid(at + 1).trimmed();
}

QString ProgramTest::focusedWindow() const { return xdotool({QStringLiteral("getwindowfocus")}); }

// The program's first window with a positive width and at most 64×64 in size is taken for the tray
// icon.
QRect ProgramTest::trayIcon() const {
  for (const auto& id : windows()) {
    const auto geometry = windowGeometry(id);
    if (geometry.width() > 0 && geometry.width() <= 64 && geometry.height() <= 64) return geometry;
  }
  return {};
}

void ProgramTest::clickTrayIcon(int button, const QStringList& modifiers) {
  // The icon is clicked once it holds still: the tray takes it in, and moves it, after it shows.
  QRect icon;
  QRect last;
  if (!runUntil(
          [&] {
            last = icon;
            icon = trayIcon();
            // Two equal, non-empty readings 0.1 s apart mean the icon is still.
            const bool still = !icon.isEmpty() && icon == last;
            if (!still) runFor(0.1);
            return still;
          },
          10)) {
    ADD_FAILURE() << "the tray icon was not found, or it never held still";
    return;
  }
  const QPoint centre = icon.center();
  // The pointer is moved first and given a moment, so the icon sees it arrive before the click.
  // Modifiers are held only around the click.
  xdotool({QStringLiteral("mousemove"), QString::number(centre.x()), QString::number(centre.y())});
  runFor(0.1);
  for (const auto& modifier : modifiers) xdotool({QStringLiteral("keydown"), modifier});
  xdotool({QStringLiteral("click"), QString::number(button)});
  for (const auto& modifier : modifiers) xdotool({QStringLiteral("keyup"), modifier});
}

QString ProgramTest::openTrayMenu() {
  const QStringList before = windows();
  // A click that opened nothing at all (on a loaded desktop one can be lost on its way to the tray) is
  // made again, as a user would; a menu that came but never held still fails at once.
  const auto* result = ::testing::UnitTest::GetInstance()->current_test_info()->result();
  const int partsBefore = result->total_part_count();
  // A retry happens only while this test has added no new failure. If a menu came but never held
  // still, settles has already failed, so the loop ends after at most 3 right-clicks.
  for (int attempt = 0; attempt < 3 && result->total_part_count() == partsBefore; ++attempt) {
    clickTrayIcon(3);
    const QString menu = waitForPopup(before, 5);
    if (!menu.isEmpty()) return menu;
  }
  ADD_FAILURE() << "the tray icon's menu did not open and hold still";
  return {};
}

// The pause between the move and the click lets the widget under the pointer see it arrive.
void ProgramTest::clickAt(QPoint point, int button) {
  xdotool({QStringLiteral("mousemove"), QString::number(point.x()), QString::number(point.y())});
  runFor(0.1);
  xdotool({QStringLiteral("click"), QString::number(button)});
}

void ProgramTest::clickInWindow(const QString& id, QPoint offset, int button) {
  clickAt(windowGeometry(id).topLeft() + offset, button);
}

void ProgramTest::key(const QString& keys) {
  // --clearmodifiers keeps modifiers that are still held from combining with these keys.
  xdotool({QStringLiteral("key"), QStringLiteral("--clearmodifiers"), keys});
}

void ProgramTest::typeText(const QString& text) {
  xdotool({QStringLiteral("type"), QStringLiteral("--delay"), QStringLiteral("15"), text});
}

void ProgramTest::activate(const QString& id) {
  // --sync returns only once the window manager has made the window active.
  xdotool({QStringLiteral("windowactivate"), QStringLiteral("--sync"), id});
}

QString ProgramTest::toolTipOver(QPoint point, double timeoutSeconds) {
  const auto before = windows();
  // A small move onto the point: the pointer arrives as a user's does, so the widget under it sees it
  // enter and rest.
  xdotool({QStringLiteral("mousemove"), QString::number(point.x() - 3), QString::number(point.y())});
  runFor(0.1);
  xdotool({QStringLiteral("mousemove"), QString::number(point.x()), QString::number(point.y())});
  QString tip;
  runUntil(
      [&] {
        for (const auto& id : windows())
          if (!before.contains(id) &&
              property(id, QStringLiteral("_NET_WM_WINDOW_TYPE")).contains(QStringLiteral("TOOLTIP")))
            return !(tip = id).isEmpty();
        return false;
      },
      timeoutSeconds);
  return tip;
}

bool ProgramTest::focus(const QString& id) {
  // On a loaded machine an activation can be overtaken by a focus change still on its way (the
  // window manager's answer to an earlier one); it is asked for again, as a user clicks again.
  bool focused = false;
  // Up to 5 activations, each given 3 s (stretched) for the focus to arrive.
  for (int attempt = 0; attempt < 5 && !focused; ++attempt) {
    activate(id);
    focused = runUntil([&] { return focusedWindow() == id; }, 3);
  }
  if (!focused) {
    const QString holder = focusedWindow();
    ADD_FAILURE() << "the window " << id.toStdString() << " did not take the focus; it is on "
                  << holder.toStdString() << " (" << property(holder, QStringLiteral("WM_NAME")).toStdString()
                  << "), the active window is " << xdotool({QStringLiteral("getactivewindow")}).toStdString();
  }
  return focused;
}

bool ProgramTest::closeWithWindowManager(const QString& id, const std::function<bool()>& actedOn,
                                         double timeoutSeconds) {
  // "Closed" means the caller's actedOn when one is given, and otherwise the window no longer
  // being shown.
  const auto closed = [&] { return actedOn ? actedOn() : !windows().contains(id); };
  if (!focus(id)) return false;
  key(QStringLiteral("alt+F4"));
  // The close is given a few seconds (as long as the machine needs) each time; while nothing acts on
  // it and the window is still shown, the keys go to the window once more.
  const double deadline = waitBound(timeoutSeconds);
  QElapsedTimer clock;
  clock.start();
  for (;;) {
    const double left = deadline - clock.elapsed() / 1000.0;
    // GuiTest::runUntil is called directly because deadline and waitBound(3) are already
    // stretched; ProgramTest::runUntil would stretch them twice. Each round waits the smaller of
    // the time left and about 3 s.
    if (GuiTest::runUntil(closed, std::min(left, waitBound(3)))) return true;
    // Past the deadline, or with the window gone, no further alt+F4 is sent, and the result is
    // whatever closed says now.
    if (clock.elapsed() / 1000.0 >= deadline || !windows().contains(id)) return closed();
    activate(id);
    // The keys are sent again only when the window holds the focus and nothing has acted yet, so a
    // close already under way is not repeated.
    if (GuiTest::runUntil([&] { return focusedWindow() == id; }, waitBound(3)) && !closed())
      key(QStringLiteral("alt+F4"));
  }
}

// The centre of the named child in the window's own coordinates; with no such child, a failure and
// (0, 0).
QPoint ProgramTest::centreOf(QWidget* window, const char* objectName) {
  auto* child = window->findChild<QWidget*>(QString::fromLatin1(objectName));
  if (!child) {
    ADD_FAILURE() << "no widget named " << objectName;
    return {};
  }
  return child->mapTo(window, child->rect().center());
}

void ProgramTest::startBusMonitor(const QStringList& rules) {
  busMonitor_.setProcessChannelMode(QProcess::MergedChannels);
  // Without Append, each startBusMonitor starts bus.log anew; busLog reads it whole. The rules
  // follow --session as match expressions.
  busMonitor_.setStandardOutputFile(QString::fromStdString((root() / "bus.log").string()));
  busMonitor_.start(QStringLiteral("dbus-monitor"), QStringList{QStringLiteral("--session")} + rules);
  ASSERT_TRUE(busMonitor_.waitForStarted(5000)) << "dbus-monitor did not start";
  // It prints its own NameAcquired signal once it listens.
  ASSERT_TRUE(
      runUntil([&] { return fs::exists(root() / "bus.log") && fs::file_size(root() / "bus.log") > 0; }, 5));
}

std::string ProgramTest::busLog() const { return readWhole(root() / "bus.log"); }

// Must run before launch: the program inherits QT_LINUX_ACCESSIBILITY_ALWAYS_ON from this
// process's environment. The address it finds is kept for accessibleNames.
bool ProgramTest::enableAccessibility() {
  qDBusRegisterMetaType<QMap<QString, QString>>();
  auto session = QDBusConnection::sessionBus();
  // The bus's launcher is started by the session bus: its socket goes to the sandbox's runtime
  // folder, not to the user's.
  auto update = QDBusMessage::createMethodCall(
      QStringLiteral("org.freedesktop.DBus"), QStringLiteral("/org/freedesktop/DBus"),
      QStringLiteral("org.freedesktop.DBus"), QStringLiteral("UpdateActivationEnvironment"));
  QMap<QString, QString> environment{
      {QStringLiteral("HOME"), QString::fromStdString(root().string())},
      {QStringLiteral("XDG_RUNTIME_DIR"), qEnvironmentVariable("XDG_RUNTIME_DIR")}};
  update << QVariant::fromValue(environment);
  session.call(update);
  auto address = session.call(
      QDBusMessage::createMethodCall(QStringLiteral("org.a11y.Bus"), QStringLiteral("/org/a11y/bus"),
                                     QStringLiteral("org.a11y.Bus"), QStringLiteral("GetAddress")),
      QDBus::Block, 10000);
  // No reply within 10 s, or an empty one, leaves the accessibility bus unknown, and
  // accessibleNames then answers nothing.
  if (address.type() != QDBusMessage::ReplyMessage || address.arguments().isEmpty()) return false;
  accessibilityBus_ = address.arguments().at(0).toString();
  qputenv("QT_LINUX_ACCESSIBILITY_ALWAYS_ON", "1");
  return !accessibilityBus_.isEmpty();
}

bool ProgramTest::waitUntilRead(const QStringList& texts, QStringList* read, double timeoutSeconds) {
  return runUntil(
      [&] {
        *read = accessibleNames();
        return std::all_of(texts.begin(), texts.end(),
                           [&](const QString& text) { return read->contains(text); });
      },
      timeoutSeconds);
}

// Collects every non-empty Name and Description in the program's accessibility tree. The program's
// tree is told apart from other applications by matching the process id of each application's bus
// connection.
QStringList ProgramTest::accessibleNames(double timeoutSeconds) const {
  QStringList names;
  if (accessibilityBus_.isEmpty() || !running()) return names;
  auto bus = QDBusConnection::connectToBus(accessibilityBus_, QStringLiteral("qv-accessibility"));
  const QString accessible = QStringLiteral("org.a11y.atspi.Accessible");
  // One deadline for the whole walk: a program that does not answer gives nothing, soon.
  QElapsedTimer clock;
  clock.start();
  bool unanswered = false;
  auto call = [&](const QString& service, const QString& path, const QString& interface,
                  const QString& method, const QVariantList& arguments = {}) {
    auto message = QDBusMessage::createMethodCall(service, path, interface, method);
    message.setArguments(arguments);
    // The whole walk shares one deadline. Once any call finds none left, or gets NoReply or
    // Timeout, every later call is skipped and the result is empty, so a half-read tree is never
    // answered.
    const qint64 left = static_cast<qint64>(timeoutSeconds * 1000) - clock.elapsed();
    if (unanswered || left <= 0) {
      unanswered = true;
      return QDBusMessage();
    }
    auto reply = bus.call(message, QDBus::Block, static_cast<int>(left));
    if (reply.type() == QDBusMessage::ErrorMessage &&
        (reply.errorName() == QStringLiteral("org.freedesktop.DBus.Error.NoReply") ||
         reply.errorName() == QStringLiteral("org.freedesktop.DBus.Error.Timeout")))
      unanswered = true;
    return reply;
  };
  // Walks an application's tree; the program's is the one named after it.
  std::function<void(const QString&, const QString&, int)> walk = [&](const QString& service,
                                                                      const QString& path, int depth) {
    for (const auto& property : {QStringLiteral("Name"), QStringLiteral("Description")}) {
      auto text = call(service, path, QStringLiteral("org.freedesktop.DBus.Properties"),
                       QStringLiteral("Get"), {accessible, property});
      if (text.type() != QDBusMessage::ReplyMessage || text.arguments().isEmpty()) continue;
      const QString said = text.arguments().at(0).value<QDBusVariant>().variant().toString();
      if (!said.isEmpty()) names << said;
    }
    auto children = call(service, path, accessible, QStringLiteral("GetChildren"));
    // Names are read before the depth check, so nodes at depth 41 still add their names; only
    // their children are left out.
    if (depth > 40 || children.type() != QDBusMessage::ReplyMessage || children.arguments().isEmpty()) return;
    const auto list = children.arguments().at(0).value<QDBusArgument>();
    std::vector<std::pair<QString, QString>> found;
    list.beginArray();
    while (!list.atEnd()) {
      QString childService;
      QDBusObjectPath childPath;
      list.beginStructure();
      list >> childService >> childPath;
      list.endStructure();
      found.emplace_back(childService, childPath.path());
    }
    list.endArray();
    // The whole child array is read before any recursion starts, so the nested calls never
    // interleave with reading `list`.
    for (const auto& [childService, childPath] : found) walk(childService, childPath, depth + 1);
  };
  // The desktop's children are the applications.
  const QString registry = QStringLiteral("org.a11y.atspi.Registry");
  auto applications = call(registry, QStringLiteral("/org/a11y/atspi/accessible/root"), accessible,
                           QStringLiteral("GetChildren"));
  if (applications.type() == QDBusMessage::ReplyMessage && !applications.arguments().isEmpty()) {
    const auto list = applications.arguments().at(0).value<QDBusArgument>();
    std::vector<std::pair<QString, QString>> found;
    list.beginArray();
    while (!list.atEnd()) {
      QString service;
      QDBusObjectPath path;
      list.beginStructure();
      list >> service >> path;
      list.endStructure();
      found.emplace_back(service, path.path());
    }
    list.endArray();
    for (const auto& [service, path] : found) {
      auto pid = call(QStringLiteral("org.freedesktop.DBus"), QStringLiteral("/org/freedesktop/DBus"),
                      QStringLiteral("org.freedesktop.DBus"), QStringLiteral("GetConnectionUnixProcessID"),
                      {service});
      if (pid.type() == QDBusMessage::ReplyMessage && !pid.arguments().isEmpty() &&
          pid.arguments().at(0).toLongLong() == this->pid())
        walk(service, path, 0);
    }
  }
  // The named connection is dropped, so the next walk connects afresh.
  QDBusConnection::disconnectFromBus(QStringLiteral("qv-accessibility"));
  return unanswered ? QStringList() : names;
}

void ProgramTest::screenshot(const std::string& name) {
  // The pause lets pending drawing reach the screen before the capture.
  runFor(0.4);
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  // A parameterised suite's name holds a '/' ("Gestures/Suite"), which would name a folder.
  std::string suite = info ? info->test_suite_name() : "test";
  std::replace(suite.begin(), suite.end(), '/', '-');
  qvtesting::saveScreenshot("program", suite + "-" + name);
}

void ProgramTest::useMeasuringFolders() {
  // The current XDG values are saved so that leaveMeasuringFolders can put them back. The new ones
  // point inside the sandbox, under measure/.
  measuredDataHome_ = qgetenv("XDG_DATA_HOME");
  measuredCacheHome_ = qgetenv("XDG_CACHE_HOME");
  qputenv("XDG_DATA_HOME", QByteArray::fromStdString((root() / "measure" / "data").string()));
  qputenv("XDG_CACHE_HOME", QByteArray::fromStdString((root() / "measure" / "cache").string()));
  platform::SettingsStore::setStandardUserDefaults(platform::SettingsStore::inMemoryStore());
  // The resources folder sits beside the executable's folder, one level up from it.
  QVEngineEnvironment::setResourceFolder(fs::path(QV_APPLICATION_EXECUTABLE).parent_path().parent_path() /
                                         "resources");
  // A run handler that does nothing: modules loaded in this process are never run.
  QVEngineEnvironment::setRunModuleHandler([](const std::shared_ptr<QVDashboardModule>&) {});
}

void ProgramTest::leaveMeasuringFolders() {
  // Undoes useMeasuringFolders in reverse order.
  QVEngineEnvironment::setRunModuleHandler(nullptr);
  QVEngineEnvironment::setResourceFolder(std::nullopt);
  platform::SettingsStore::setStandardUserDefaults(nullptr);
  qputenv("XDG_DATA_HOME", measuredDataHome_);
  qputenv("XDG_CACHE_HOME", measuredCacheHome_);
}

}  // namespace qvprogram
