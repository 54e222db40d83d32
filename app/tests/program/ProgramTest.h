#pragma once

// The assembled program as a user meets it: the real quorvane-dashboard executable started with a
// fresh home on a desktop of its own (scripts/xvfb-run-desktop: Xvfb, openbox, a tray and a private
// D-Bus session), driven with xdotool and read back through what a user sees or keeps: its windows
// and their X properties, its files, its exit status, its D-Bus calls and screenshots. The tests skip
// themselves outside such a desktop.
#include <gtest/gtest.h>

#include <QtCore/QPoint>
#include <QtCore/QProcess>
#include <QtCore/QRect>
#include <QtCore/QStringList>
#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "platform/SettingsStore.h"
#include "platform/desktop/testing/GuiTest.h"

class QWidget;

namespace qvprogram {

class ProgramTest : public qvtesting::GuiTest {
 protected:
  void SetUp() override;
  void TearDown() override;

  // ---- Waiting ----
  // Every wait of these tests (for a window, a process, a file) is bounded by what the machine can do
  // now: `timeoutSeconds` is what an idle machine needs, stretched by waitBound. A wait that is met
  // ends at once, however long it might have lasted.
  bool runUntil(const std::function<bool()>& predicate, double timeoutSeconds = 10.0);
  // The time a wait that takes `idleSeconds` on an idle machine may take now: stretched by the tasks
  // that want a core (the load of the last minute, or those runnable now when more) over the cores this
  // process may run on, up to 6 times.
  static double waitBound(double idleSeconds);
  // The same in milliseconds, for QProcess's waits.
  static int waitBoundMilliseconds(double idleSeconds) {
    return static_cast<int>(waitBound(idleSeconds) * 1000);
  }

  // ---- The program ----
  // Starts quorvane-dashboard with the arguments; its standard output and error go to a log file
  // (programOutput).
  void launch(const QStringList& arguments = {});
  // Starts the program and waits until its first start is through: the dashboard shown and a
  // module's result in output.json. Fails the test when either does not come.
  void launchAndWaitForDashboard();
  // Waits for the program to end; its exit status, or nothing when it still runs after the timeout.
  std::optional<int> waitForExit(double timeoutSeconds = 10.0);
  bool running() const { return program_.state() != QProcess::NotRunning; }
  qint64 pid() const { return program_.processId(); }
  // All the program has written to its standard output and error so far.
  std::string programOutput() const;
  // The file that collects the program's standard output and error (programOutput).
  std::filesystem::path programOutputFile() const { return logFile(); }
  // Runs a second start of the program with the arguments and waits for it to end; its exit status.
  std::optional<int> runSecondStart(const QStringList& arguments, double timeoutSeconds = 20.0);

  // ---- Its files ----
  std::filesystem::path supportFolder() const;
  std::optional<nlohmann::json> output() const;
  bool someModuleSucceeded() const;
  // Whether the first group is unfolded, as output.json says; nothing while it says nothing.
  std::optional<bool> firstGroupExpanded() const;
  // The program's settings file as it is now (read afresh each call). Set values and synchronize()
  // before a start to start the program with them.
  static std::shared_ptr<platform::SettingsStore> settingsFile();

  // ---- Its windows ----
  // The program's windows (X window ids, decimal), visible ones only unless `all`.
  QStringList windows(bool visibleOnly = true) const;
  // The program's visible window with exactly this title, or an empty string.
  QString windowNamed(const QString& title) const;
  // Waits for windowNamed(title) to be non-empty, then until the window holds still on the screen;
  // the window, or an empty string when none came. A window that came but went away or never held
  // still fails the test, saying which.
  QString waitForWindow(const QString& title, double timeoutSeconds = 10.0);
  // Waits until the window is shown with a size that holds still on the screen (laid out and placed:
  // a window may be moved or resized just after it maps); its geometry, or an empty rectangle when it
  // went away or never settled within the timeout.
  QRect waitUntilLaidOut(const QString& id, double timeoutSeconds = 10.0);
  // The dashboard window when shown, or an empty string.
  QString dashboardWindow() const;
  // A visible window of the program that is transient for another of its visible windows (an alert
  // or a sheet over that window), or an empty string; with `owner`, only one over that window.
  QString alertWindow(const QString& owner = {}) const;
  // Visible windows of the program larger than a tray icon.
  int visibleWindowCount() const;
  // The window's geometry on the screen (its inside, without the window manager's frame).
  QRect windowGeometry(const QString& id) const;
  // The window's X property as xprop prints it (the part after "=" or ":"), empty when not set.
  QString property(const QString& id, const QString& name) const;
  // The window that has the input focus (xdotool getwindowfocus), or an empty string.
  QString focusedWindow() const;
  // The tray icon's window geometry on the screen, or an empty rectangle.
  QRect trayIcon() const;
  // A popup of the program on the screen (a menu or a drop-down list: a visible override-redirect
  // window larger than the tray icon, not a tooltip) that is not among `before`, or an empty string.
  QString popupWindow(const QStringList& before = {}) const;
  // Waits for popupWindow(before), then until it holds still on the screen: keys sent to a menu before
  // it is mapped and laid out go elsewhere. The popup, or an empty string when none came; one that
  // came but went away or never held still fails the test, saying which.
  QString waitForPopup(const QStringList& before = {}, double timeoutSeconds = 10.0);

  // Reads a measurement (a window's brightness, the tray icon's light, its stacking) until it holds
  // or the time runs out; the last reading, which the test then checks, so that one that never held
  // says what it was. A reading that throws is "not yet".
  template <typename Read, typename Holds>
  auto readUntil(Read&& read, Holds&& holds, double timeoutSeconds = 10.0) {
    decltype(read()) value{};
    runUntil(
        [&] {
          value = read();
          return static_cast<bool>(holds(value));
        },
        timeoutSeconds);
    return value;
  }

  // ---- Driving it ----
  // Clicks the tray icon with the button (1 left, 3 right), holding the modifier keys ("ctrl").
  void clickTrayIcon(int button = 1, const QStringList& modifiers = {});
  // Opens the tray icon's menu with a right click and waits until it is shown and holds still (see
  // waitForPopup); the menu, or an empty string, having failed the test, when it did not open.
  QString openTrayMenu();
  void clickAt(QPoint point, int button = 1);
  // Clicks the point given relative to the window's inside.
  void clickInWindow(const QString& id, QPoint offset, int button = 1);
  // Sends keys (xdotool key names such as "Return", "ctrl+q") to the focused window.
  void key(const QString& keys);
  void typeText(const QString& text);
  // Activates the window (raises and focuses it through the window manager).
  void activate(const QString& id);
  // Activates the window and waits until it holds the focus, so that keys sent next reach it; false,
  // having failed the test with where the focus is, when it does not take it.
  bool focus(const QString& id);
  // Closes the window as a user does: Alt+F4, which the window manager turns into a close request,
  // then waits until the close was acted on: `actedOn` holds (without one, until the window is no
  // longer shown). The keys wait until the window holds the focus: pressed while the focus is still on
  // its way (a loaded machine), they would close nothing. A close that nothing acted on is asked again
  // while the window is still shown, as a user presses the keys again. True once acted on.
  bool closeWithWindowManager(const QString& id, const std::function<bool()>& actedOn = {},
                              double timeoutSeconds = 10.0);
  // Rests the pointer on the point of the screen, as a user does to read a cut text whole, and waits for
  // the tooltip that comes: its window, or an empty string when none came within the limit. Move the
  // pointer elsewhere first when an earlier tooltip may still be up.
  QString toolTipOver(QPoint point, double timeoutSeconds = 30.0);
  // Runs xdotool with the arguments; its output.
  static QString xdotool(const QStringList& arguments);

  // Where a child widget (found by its object name) sits inside its window: the centre of the widget
  // with that object name, in the window's coordinates. The window is one the test laid out itself in
  // its own process, from the same classes, on the same screen and style as the program's.
  static QPoint centreOf(QWidget* window, const char* objectName);

  // ---- What it tells assistive technologies ----
  // Has the program (started after this) publish its windows' accessible objects on the desktop's
  // accessibility bus (AT-SPI), as for a screen reader; the bus is started now, with its files in
  // the sandbox. False when the bus cannot be had.
  bool enableAccessibility();
  // The names and descriptions of every accessible object of the program (window titles, labels'
  // texts, buttons, fields' names, table cells), as a screen reader reads them; empty when it does
  // not answer within the timeout.
  QStringList accessibleNames(double timeoutSeconds = 5.0) const;
  // Waits until a screen reader would read every one of `texts`; whether it came. `read` gets the names
  // last read, for a failure's message.
  bool waitUntilRead(const QStringList& texts, QStringList* read, double timeoutSeconds = 10.0);

  // ---- What it says on the session bus ----
  // Starts recording the session bus's messages matching the rules (dbus-monitor's syntax).
  void startBusMonitor(const QStringList& rules);
  std::string busLog() const;

  // ---- Laying windows out in this process ----
  // Points this process's engine at folders of its own below root() (the program's files stay
  // untouched), an in-memory settings store, the program's resources and a run handler that runs
  // nothing; leaveMeasuringFolders() puts everything back.
  void useMeasuringFolders();
  void leaveMeasuringFolders();

  // Keeps the whole screen as <build>/test-artefacts/program/<suite>-<name>.png.
  void screenshot(const std::string& name);

 private:
  std::filesystem::path logFile() const { return root() / "program.log"; }
  // Waits until the window, `what` for the failure, holds still (waitUntilLaidOut); false, having
  // failed the test with what became of the window, when it went away or kept moving.
  bool settles(const QString& id, const std::string& what, double timeoutSeconds);
  QProcess program_;
  QProcess busMonitor_;
  QByteArray measuredDataHome_;
  QByteArray measuredCacheHome_;
  QString accessibilityBus_;
};

}  // namespace qvprogram
