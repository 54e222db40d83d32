// Windows that open over the preferences window, as the window manager shows them: a sheet hangs
// from its own window and stays on the screen wherever that window is, the dashboard takes its place
// among the other windows as the keep-above setting says, and the install chooser of the custom
// modules offers module packages (and only those can be chosen).
#include <QtCore/QProcess>
#include <QtCore/QRegularExpression>
#include <QtGui/QWindow>
#include <QtWidgets/QAbstractButton>
#include <QtWidgets/QLineEdit>
#include <QtWidgets/QListWidget>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QWidget>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>

#include "app/PMMainWindowController.h"
#include "app/tests/program/ProgramTest.h"
#include "engine/QVDashboardGroup.h"
#include "engine/QVDashboardModuleManager.h"
#include "engine/QVEngineEnvironment.h"
#include "platform/SettingsStore.h"
#include "testing/TreePaths.h"
#include "windows/QVAddModuleWindowController.h"
#include "windows/QVEditorModuleViewController.h"
#include "windows/QVGroupDetailViewController.h"
#include "windows/QVUserModuleEditorViewController.h"

namespace qvsheets {

namespace fs = std::filesystem;

// Where the controls the tests reach for sit, each in its own window's coordinates: measured on the
// same window classes laid out in the test process.
struct PreferencesPoints {
  QPoint moduleConfigRow;  // the sidebar's rows
  QPoint customModulesRow;
  QPoint preferencesRow;
  QPoint addModuleButton;     // the group detail pane's "+", in the Module Config window
  QPoint addSheetCancel;      // the add-module sheet's "Cancel"
  QPoint firstEditButton;     // the group detail pane's "Edit" of its first module
  QPoint firstModuleRow;      // the group detail pane's first module, over its name
  QPoint learnHowButton;      // the custom modules pane's "Learn How"
  QPoint installButton;       // the custom modules pane's "Install…"
  QPoint backgroundCheckbox;  // on the general pane
  QPoint keepAboveCheckbox;
  QPoint exportButton;
};

QPoint centreWithin(QWidget* window, QWidget* child) {
  if (!child) {
    ADD_FAILURE() << "a control was not found in the laid-out window";
    return {};
  }
  return child->mapTo(window, child->rect().center());
}

class PreferencesWindowTest : public qvprogram::ProgramTest {
 protected:
  // Lays the preferences window and the add-module sheet out in this process and measures them;
  // nothing of the program's files is touched.
  PreferencesPoints measure() {
    PreferencesPoints points;
    // The engine's folders of this process go elsewhere meanwhile: the program's stay untouched.
    useMeasuringFolders();
    auto manager = QVDashboardModuleManager::make();
    manager->reloadBundledModules();
    auto group = QVDashboardGroup::groupWithName("System");
    for (const auto& module : manager->bundledModules()) {
      if (group->modules().size() < 4) group->addModule(module);
    }
    manager->addGroup(group);
    PMMainWindowController::setPaneFactory(
        PMMainWindowController::ModuleConfigRow, [manager](QObject* parent) {
          return QVEditorModuleViewController::controllerWithManager(manager, nullptr, parent);
        });
    PMMainWindowController::setPaneFactory(
        PMMainWindowController::CustomModulesRow, [manager](QObject* parent) {
          return QVUserModuleEditorViewController::controllerWithManager(manager, parent);
        });

    auto* controller = ZKWindowController::controller<PMMainWindowController>();
    controller->selectModuleAtRow(PMMainWindowController::ModuleConfigRow);
    controller->actuallyShowWindow();
    QWidget* window = controller->window();
    runUntil([&] { return window->windowHandle() && window->windowHandle()->isExposed(); }, 5);
    runFor(0.3);
    auto* sidebar = controller->tableView();
    auto rowCentre = [&](int row) {
      return sidebar->viewport()->mapTo(window, sidebar->visualItemRect(sidebar->item(row)).center());
    };
    points.moduleConfigRow = rowCentre(PMMainWindowController::ModuleConfigRow);
    points.customModulesRow = rowCentre(PMMainWindowController::CustomModulesRow);
    points.preferencesRow = rowCentre(PMMainWindowController::PreferencesRow);
    auto* editor = dynamic_cast<QVEditorModuleViewController*>(controller->currentModule());
    auto* detail = editor ? editor->currentViewController() : nullptr;
    points.addModuleButton = centreWithin(window, detail ? detail->addButton() : nullptr);
    auto* firstRow = detail ? detail->tableView()->indexWidget(detail->model()->index(0, 0)) : nullptr;
    points.firstEditButton = centreWithin(window, firstRow ? firstRow->findChild<QPushButton*>() : nullptr);
    points.firstModuleRow = centreWithin(window, detail ? detail->nameFieldAtRow(0) : nullptr);

    auto* add = QVAddModuleWindowController::controllerWithManager(manager, controller);
    add->beginSheetInWindow(window);
    runUntil([&] { return add->window()->windowHandle() && add->window()->windowHandle()->isExposed(); }, 5);
    runFor(0.2);
    points.addSheetCancel = centreWithin(add->window(), add->cancelButton());
    add->window()->hide();

    controller->selectModuleAtRow(PMMainWindowController::CustomModulesRow);
    runFor(0.3);
    points.installButton = centreOf(window, "installButton");
    points.learnHowButton = centreOf(window, "learnHowButton");
    controller->selectModuleAtRow(PMMainWindowController::PreferencesRow);
    runFor(0.3);
    points.backgroundCheckbox = centreOf(window, "backgroundCheckbox");
    points.keepAboveCheckbox = centreOf(window, "keepAboveCheckbox");
    points.exportButton = centreOf(window, "exportButton");

    // Hidden, not closed: a close asks first.
    window->hide();
    controller->deleteLater();
    runFor(0.2);
    PMMainWindowController::setPaneFactory(PMMainWindowController::ModuleConfigRow, {});
    PMMainWindowController::setPaneFactory(PMMainWindowController::CustomModulesRow, {});
    leaveMeasuringFolders();
    return points;
  }

  // Opens the preferences window from the tray icon's menu: "Manage Modules…" is its third entry,
  // "Preferences…" its fifth. The window, once it is shown with that title.
  QString openFromTrayMenu(int downs, const QString& title) {
    if (openTrayMenu().isEmpty()) return {};
    for (int i = 0; i < downs; ++i) key(QStringLiteral("Down"));
    key(QStringLiteral("Return"));
    const auto window = waitForWindow(title);
    if (window.isEmpty()) ADD_FAILURE() << "the window \"" << title.toStdString() << "\" did not open";
    return window;
  }

  QPoint on(const QString& window, QPoint offset) const { return windowGeometry(window).topLeft() + offset; }

  // The window's frame on the screen: its inside with the window manager's decorations around it.
  QRect frameOf(const QString& window) const {
    const QRect inside = windowGeometry(window);
    const auto extents = property(window, QStringLiteral("_NET_FRAME_EXTENTS")).split(',');
    if (extents.size() != 4) return inside;
    return inside.adjusted(-extents[0].trimmed().toInt(), -extents[2].trimmed().toInt(),
                           extents[1].trimmed().toInt(), extents[3].trimmed().toInt());
  }

  // The root window's X property as xprop prints it (the part after "=" or ":").
  static QString rootProperty(const QString& name) {
    QProcess xprop;
    xprop.start(QStringLiteral("xprop"), {QStringLiteral("-root"), name});
    xprop.waitForFinished(waitBoundMilliseconds(5));
    const QString text = QString::fromUtf8(xprop.readAllStandardOutput());
    const auto at = text.indexOf(QRegularExpression(QStringLiteral("[=:]")));
    return at < 0 ? QString() : text.mid(at + 1).trimmed();
  }

  // The part of the screen that windows may take (without the tray's strip).
  static QRect workArea() {
    const auto values = rootProperty(QStringLiteral("_NET_WORKAREA")).split(',');
    if (values.size() < 4) return {};
    return QRect(values[0].trimmed().toInt(), values[1].trimmed().toInt(), values[2].trimmed().toInt(),
                 values[3].trimmed().toInt());
  }

  // The managed windows from the bottom of the stack to its top (decimal ids).
  static QStringList stacking() {
    QStringList ids;
    static const QRegularExpression hex(QStringLiteral("0x[0-9a-fA-F]+"));
    auto matches = hex.globalMatch(rootProperty(QStringLiteral("_NET_CLIENT_LIST_STACKING")));
    while (matches.hasNext()) ids << QString::number(matches.next().captured(0).toULongLong(nullptr, 16));
    return ids;
  }
  static bool isAbove(const QString& upper, const QString& lower) {
    const auto order = stacking();
    return order.contains(upper) && order.contains(lower) && order.indexOf(upper) > order.indexOf(lower);
  }

  // The window that `window` is transient for (decimal), or an empty string.
  QString ownerOf(const QString& window) const {
    static const QRegularExpression hex(QStringLiteral("0x[0-9a-fA-F]+"));
    const auto match = hex.match(property(window, QStringLiteral("WM_TRANSIENT_FOR")));
    return match.hasMatch() ? QString::number(match.captured(0).toULongLong(nullptr, 16)) : QString();
  }

  void moveWindow(const QString& window, QPoint to) {
    xdotool({QStringLiteral("windowmove"), QStringLiteral("--sync"), window, QString::number(to.x()),
             QString::number(to.y())});
    waitUntilLaidOut(window);
  }

  // Exports from the preferences window into `folder`, as a user does: the export button, the folder
  // typed into the chooser, Return. The alert the export then puts over the window, or an empty string
  // (with a failure) when none comes.
  QString exportInto(const QString& preferences, const PreferencesPoints& points, const fs::path& folder) {
    activate(preferences);
    clickAt(on(preferences, points.exportButton));
    const QString chooser = waitForWindow(QStringLiteral("Select the directory you want to export to."));
    EXPECT_FALSE(chooser.isEmpty()) << "the export folder chooser did not open";
    if (chooser.isEmpty()) return {};
    // Typed before the chooser has the focus, the folder would go elsewhere.
    EXPECT_TRUE(runUntil([&] { return focusedWindow() == chooser; }, 10))
        << "the chooser does not get the focus; it is on " << focusedWindow().toStdString();
    const auto before = windows();
    key(QStringLiteral("ctrl+a"));
    typeText(QString::fromStdString(folder.string()));
    key(QStringLiteral("Return"));
    QString alert;
    EXPECT_TRUE(runUntil(
        [&] {
          for (const auto& window : windows())
            if (!before.contains(window) && ownerOf(window) == preferences) alert = window;
          return !alert.isEmpty();
        },
        60))
        << "no alert told how the export went";
    return alert;
  }
};

// ---- Sheets hang from their window and stay on the screen ----

class SheetPlacementXvfbTest : public PreferencesWindowTest {};

TEST_F(SheetPlacementXvfbTest, TheAddModuleSheetHangsFromItsWindowAndStaysOnTheScreen) {
  const PreferencesPoints points = measure();
  ASSERT_FALSE(HasFailure()) << "the windows could not be measured";
  ASSERT_NO_FATAL_FAILURE(launchAndWaitForDashboard());
  const QString preferences = openFromTrayMenu(3, QStringLiteral("Module Config"));
  ASSERT_FALSE(preferences.isEmpty());
  const QRect screen = workArea();
  ASSERT_FALSE(screen.isEmpty()) << "the desktop tells no work area";

  // The first sheet of the run with its window in the middle of the screen, then with the window
  // pushed up to the top edge (its own title bar beyond it).
  struct Case {
    const char* name;
    QPoint windowAt;
  };
  for (const Case& place : {Case{"middle", {120, 220}}, Case{"top", {150, 0}}}) {
    SCOPED_TRACE(place.name);
    moveWindow(preferences, place.windowAt);
    activate(preferences);
    clickAt(on(preferences, points.addModuleButton));
    const QString sheet = waitForWindow(QStringLiteral("Add Modules"));
    ASSERT_FALSE(sheet.isEmpty()) << "the add-module sheet did not open";

    EXPECT_EQ(ownerOf(sheet).toStdString(), preferences.toStdString())
        << "the sheet does not belong to the preferences window";
    const QRect parent = windowGeometry(preferences);
    // Placed again once its frame is known: read until it is where it belongs, or as it stays.
    const QRect frame =
        readUntil([&] { return frameOf(sheet); },
                  [&](const QRect& at) {
                    return screen.contains(at) && at.top() == std::max(parent.top(), screen.top());
                  });
    screenshot(std::string("add-sheet-") + place.name);
    EXPECT_TRUE(screen.contains(frame))
        << "the sheet's frame (" << frame.x() << ", " << frame.y() << ", " << frame.width() << " x "
        << frame.height() << ") is not wholly inside the work area";
    EXPECT_NEAR(windowGeometry(sheet).center().x(), parent.center().x(), 2)
        << "the sheet is not centred on its window";
    // It hangs from the top of the window's inside, unless that would take it off the screen.
    EXPECT_EQ(frame.top(), std::max(parent.top(), screen.top())) << "the sheet does not hang from its window";

    clickAt(on(sheet, points.addSheetCancel));
    ASSERT_TRUE(runUntil([&] { return windowNamed(QStringLiteral("Add Modules")).isEmpty(); }, 5))
        << "the sheet did not close";
  }
}

// ---- A window that grows stays on its screen ----

class GrowingWindowXvfbTest : public PreferencesWindowTest {};

// The preferences window grows about its centre when a larger pane is chosen; pushed against a side
// of the screen first, it grows away from that side instead of past it.
TEST_F(GrowingWindowXvfbTest, APreferencesWindowThatGrowsStaysOnTheScreen) {
  const PreferencesPoints points = measure();
  ASSERT_FALSE(HasFailure()) << "the windows could not be measured";
  ASSERT_NO_FATAL_FAILURE(launchAndWaitForDashboard());
  const QString preferences = openFromTrayMenu(5, QStringLiteral("Preferences"));
  ASSERT_FALSE(preferences.isEmpty());
  const QRect screen = workArea();
  ASSERT_FALSE(screen.isEmpty()) << "the desktop tells no work area";

  for (const bool left : {true, false}) {
    const std::string side = left ? "left" : "right";
    SCOPED_TRACE(side + " edge");
    activate(preferences);
    clickAt(on(preferences, points.preferencesRow));
    ASSERT_FALSE(waitForWindow(QStringLiteral("Preferences")).isEmpty()) << "the general pane did not open";
    // The frame against the side, as a drag to that edge leaves it.
    const QRect small = frameOf(preferences);
    const QPoint inset = windowGeometry(preferences).topLeft() - small.topLeft();
    moveWindow(preferences,
               QPoint(left ? screen.left() : screen.right() + 1 - small.width(), screen.top() + 150) + inset);
    ASSERT_EQ(left ? frameOf(preferences).left() : frameOf(preferences).right(),
              left ? screen.left() : screen.right())
        << "the window could not be put against the edge";
    clickAt(on(preferences, points.moduleConfigRow));
    ASSERT_FALSE(waitForWindow(QStringLiteral("Module Config")).isEmpty())
        << "the module configuration did not open";
    const QRect grown =
        readUntil([&] { return frameOf(preferences); },
                  [&](const QRect& at) { return at.width() > small.width() && screen.contains(at); });
    screenshot("grown-at-" + side + "-edge");
    EXPECT_GT(grown.width(), small.width()) << "the window did not grow";
    EXPECT_TRUE(screen.contains(grown))
        << "the grown window's frame (" << grown.x() << ", " << grown.y() << ", " << grown.width() << " x "
        << grown.height() << ") is not wholly on the screen";
  }
}

// The floating dashboard near the bottom of the screen grows while it is hidden (modules duplicated in
// the module configuration): shown again, and after a new start, it is within the work area.
TEST_F(GrowingWindowXvfbTest, TheFloatingDashboardStaysWithinTheWorkAreaWhenItGrows) {
  const PreferencesPoints points = measure();
  ASSERT_FALSE(HasFailure()) << "the windows could not be measured";
  ASSERT_NO_FATAL_FAILURE(launchAndWaitForDashboard());
  const QRect screen = workArea();
  ASSERT_FALSE(screen.isEmpty()) << "the desktop tells no work area";
  QString dashboard = dashboardWindow();
  ASSERT_FALSE(dashboard.isEmpty());
  const QRect start = waitUntilLaidOut(dashboard);
  ASSERT_FALSE(start.isEmpty()) << "the dashboard went away";
  // Its bottom a little above the bottom of the work area.
  moveWindow(dashboard, QPoint(start.left(), screen.bottom() - 10 - start.height()));
  ASSERT_TRUE(runUntil([&] { return windowGeometry(dashboard).bottom() == screen.bottom() - 11; }, 3))
      << "the dashboard could not be moved down";

  // The tray icon puts the dashboard away.
  activate(dashboard);
  clickTrayIcon();
  ASSERT_TRUE(runUntil([&] { return dashboardWindow().isEmpty(); }, 5)) << "the dashboard stayed up";
  const QString preferences = openFromTrayMenu(3, QStringLiteral("Module Config"));
  ASSERT_FALSE(preferences.isEmpty());
  ASSERT_TRUE(dashboardWindow().isEmpty()) << "the dashboard came back with the module configuration";
  activate(preferences);
  clickAt(on(preferences, points.firstModuleRow));
  ASSERT_TRUE(runUntil([&] { return focusedWindow() == preferences; }, 10))
      << "the module configuration does not get the focus";
  // Each copy is made of the row selected when its key comes, the copies too: 4 rows and 3 copies.
  for (int copy = 0; copy < 3; ++copy) key(QStringLiteral("ctrl+d"));
  ASSERT_TRUE(runUntil(
      [&] {
        const auto json = output();
        return json && json->is_array() && !json->empty() &&
               (*json)[0].value("modules", nlohmann::json()).size() == 7;
      },
      5))
      << "the copies were not made";

  QRect frame;
  const auto expectWithin = [&](const std::string& when) {
    QString shown;
    ASSERT_TRUE(runUntil([&] { return !(shown = dashboardWindow()).isEmpty(); }, 10))
        << "no dashboard " << when;
    const bool grown = runUntil([&] { return (frame = windowGeometry(shown)).height() > start.height(); }, 5);
    // Where it holds still, not where it passes on its way.
    ASSERT_FALSE((frame = waitUntilLaidOut(shown)).isEmpty()) << "the dashboard went away " << when;
    screenshot("floating-dashboard-" + when);
    EXPECT_TRUE(grown) << "the dashboard did not grow " << when;
    EXPECT_TRUE(screen.contains(frame))
        << "the dashboard " << when << " (" << frame.x() << ", " << frame.y() << ", " << frame.width()
        << " x " << frame.height() << ") is not wholly within the work area";
  };
  // Shown again from the tray icon.
  clickTrayIcon();
  ASSERT_NO_FATAL_FAILURE(expectWithin("shown-again"));
  const QRect shownAgain = frame;

  // After a new start.
  ASSERT_TRUE(::kill(static_cast<pid_t>(pid()), SIGTERM) == 0);
  ASSERT_TRUE(waitForExit(15).has_value()) << "the program did not end";
  ASSERT_NO_FATAL_FAILURE(launch());
  ASSERT_NO_FATAL_FAILURE(expectWithin("after-a-new-start"));
  EXPECT_EQ(frame.topLeft(), shownAgain.topLeft()) << "the dashboard came back elsewhere";
}

// ---- Escape cancels a sheet ----

class SheetEscapeXvfbTest : public PreferencesWindowTest {};

// Every sheet of the preferences window, opened as a user opens it, goes on Escape and leaves its
// window up.
TEST_F(SheetEscapeXvfbTest, EscapeCancelsEverySheet) {
  const PreferencesPoints points = measure();
  ASSERT_FALSE(HasFailure()) << "the windows could not be measured";
  ASSERT_NO_FATAL_FAILURE(launchAndWaitForDashboard());
  const QString preferences = openFromTrayMenu(3, QStringLiteral("Module Config"));
  ASSERT_FALSE(preferences.isEmpty());

  struct Case {
    const char* name;
    QPoint paneRow;  // the sidebar row of the pane the sheet opens from
    QString paneTitle;
    QPoint button;  // the button in that pane that opens the sheet
  };
  const Case cases[] = {
      {"add-module", points.moduleConfigRow, QStringLiteral("Module Config"), points.addModuleButton},
      {"edit-module", points.moduleConfigRow, QStringLiteral("Module Config"), points.firstEditButton},
      {"writing-modules-help", points.customModulesRow, QStringLiteral("Custom Modules"),
       points.learnHowButton},
  };
  for (const Case& sheetCase : cases) {
    SCOPED_TRACE(sheetCase.name);
    activate(preferences);
    clickAt(on(preferences, sheetCase.paneRow));
    ASSERT_FALSE(waitForWindow(sheetCase.paneTitle).isEmpty()) << "the pane did not open";
    const auto before = windows();
    clickAt(on(preferences, sheetCase.button));
    QString sheet;
    ASSERT_TRUE(runUntil(
        [&] {
          for (const auto& window : windows())
            if (!before.contains(window) && ownerOf(window) == preferences) sheet = window;
          return !sheet.isEmpty();
        },
        10))
        << "the sheet did not open";
    ASSERT_FALSE(waitUntilLaidOut(sheet).isEmpty()) << "the sheet went away";
    screenshot(std::string("escape-") + sheetCase.name);
    activate(sheet);
    key(QStringLiteral("Escape"));
    // A window search that meets a window going away can come back empty: the preferences window is in
    // every answer counted.
    const auto shown = [&] {
      const auto now = windows();
      return now.contains(preferences) ? std::optional<QStringList>(now) : std::nullopt;
    };
    const bool gone = runUntil(
        [&] {
          const auto now = shown();
          return now && !now->contains(sheet);
        },
        15);
    if (!gone) screenshot(std::string("escape-stayed-") + sheetCase.name);
    EXPECT_TRUE(gone) << "Escape left the sheet up";
    if (!gone) {
      // Put away as its buttons do, for the next case.
      key(QStringLiteral("Return"));
      runUntil([&] { return !windows().contains(sheet); }, 5);
    }
    EXPECT_TRUE(runUntil([&] { return shown().has_value(); }, 2))
        << "the preferences window went with the sheet";
  }
}

// The alert that tells an export is done has no "Cancel": Escape is its "Close".
TEST_F(SheetEscapeXvfbTest, EscapeClosesTheExportCompleteAlert) {
  const PreferencesPoints points = measure();
  ASSERT_FALSE(HasFailure()) << "the windows could not be measured";
  ASSERT_NO_FATAL_FAILURE(launchAndWaitForDashboard());
  const QString preferences = openFromTrayMenu(5, QStringLiteral("Preferences"));
  ASSERT_FALSE(preferences.isEmpty());
  const fs::path exports = root() / "Exports";
  fs::create_directories(exports);
  const QString alert = exportInto(preferences, points, exports);
  ASSERT_FALSE(alert.isEmpty());
  EXPECT_FALSE(fs::is_empty(exports)) << "nothing was exported";
  ASSERT_FALSE(waitUntilLaidOut(alert).isEmpty()) << "the alert went away";
  screenshot("export-complete");
  activate(alert);
  key(QStringLiteral("Escape"));
  EXPECT_TRUE(runUntil([&] { return !windows().contains(alert); }, 5)) << "Escape left the alert up";
  EXPECT_TRUE(windows().contains(preferences)) << "the preferences window went with the alert";
}

// An export that fails says what failed and why beneath the alert's own text, as a screen reader reads
// it, in both themes: here the chosen folder cannot hold the archive (it leads to a folder of the
// kernel's that holds no new files, even for root).
class FailedExportXvfbTest : public PreferencesWindowTest, public ::testing::WithParamInterface<int> {};

TEST_P(FailedExportXvfbTest, AFailedExportSaysWhatFailed) {
  const std::string theme = GetParam() == 1 ? "dark" : "light";
  {
    auto settings = settingsFile();
    settings->setInteger(GetParam(), "theme");
    settings->synchronize();
  }
  ASSERT_TRUE(enableAccessibility()) << "no accessibility bus";
  const fs::path noRoom = root() / "NoRoom";
  fs::create_directory_symlink("/proc/self", noRoom);
  const PreferencesPoints points = measure();
  ASSERT_FALSE(HasFailure()) << "the windows could not be measured";
  ASSERT_NO_FATAL_FAILURE(launchAndWaitForDashboard());
  const QString preferences = openFromTrayMenu(5, QStringLiteral("Preferences"));
  ASSERT_FALSE(preferences.isEmpty());
  const QString alert = exportInto(preferences, points, noRoom);
  ASSERT_FALSE(alert.isEmpty());
  // The folder named, and why it could not take the archive.
  QStringList said;
  const bool named = runUntil(
      [&] {
        said = accessibleNames();
        for (const QString& text : said) {
          if (text.contains(QStringLiteral("Please Try Again")) &&
              text.contains(QString::fromStdString("The folder " + noRoom.string() + " cannot hold files: ")))
            return true;
        }
        return false;
      },
      10);
  screenshot("export-failed-" + theme);
  EXPECT_TRUE(named) << "the alert does not say what failed: "
                     << said.join(QStringLiteral(" | ")).toStdString();
  activate(alert);
  key(QStringLiteral("Return"));
  EXPECT_TRUE(runUntil([&] { return !windows().contains(alert); }, 5)) << "the alert stayed up";
}

INSTANTIATE_TEST_SUITE_P(Themes, FailedExportXvfbTest, ::testing::Values(0, 1),
                         [](const ::testing::TestParamInfo<int>& info) {
                           return std::string(info.param == 1 ? "Dark" : "Light");
                         });

// ---- The dashboard among the other windows ----

class DashboardStackingXvfbTest : public PreferencesWindowTest {
 protected:
  // The program started with its dashboard up, and the module configuration opened from the tray.
  void openModuleConfigWithTheDashboardUp() {
    points = measure();
    ASSERT_FALSE(HasFailure()) << "the windows could not be measured";
    ASSERT_NO_FATAL_FAILURE(launchAndWaitForDashboard());
    dashboard = dashboardWindow();
    preferences = openFromTrayMenu(3, QStringLiteral("Module Config"));
    ASSERT_FALSE(preferences.isEmpty());
  }

  PreferencesPoints points;
  QString dashboard;
  QString preferences;
};

TEST_F(DashboardStackingXvfbTest, TheDashboardStaysAboveOnlyWhenTheSettingSaysSo) {
  ASSERT_NO_FATAL_FAILURE(openModuleConfigWithTheDashboardUp());
  ASSERT_FALSE(dashboardWindow().isEmpty()) << "the dashboard went with the preferences window up";
  // The two overlap, as they do when the preferences window opens over the dashboard.
  const QRect dashboardFrame = windowGeometry(dashboard);
  moveWindow(preferences, dashboardFrame.topLeft() - QPoint(80, 60));
  ASSERT_TRUE(windowGeometry(preferences).intersects(dashboardFrame));
  const auto aboveState = [&] {
    return property(dashboard, QStringLiteral("_NET_WM_STATE"))
        .contains(QStringLiteral("_NET_WM_STATE_ABOVE"));
  };

  // Off (the default): working in the preferences window and its sheet puts both over the dashboard.
  activate(preferences);
  clickAt(on(preferences, points.addModuleButton));
  const QString sheet = waitForWindow(QStringLiteral("Add Modules"));
  ASSERT_FALSE(sheet.isEmpty()) << "the add-module sheet did not open";
  activate(sheet);
  // The window manager restacks after the activation: the order is read until it is the one asked for.
  EXPECT_TRUE(runUntil([&] { return isAbove(preferences, dashboard) && isAbove(sheet, dashboard); }, 5))
      << "the dashboard is above the preferences window or the sheet; stacking: "
      << stacking().join(' ').toStdString();
  screenshot("keep-above-off-sheet");
  EXPECT_FALSE(aboveState());
  clickAt(on(sheet, points.addSheetCancel));
  ASSERT_TRUE(runUntil([&] { return windowNamed(QStringLiteral("Add Modules")).isEmpty(); }, 5));
  activate(dashboard);
  activate(preferences);
  EXPECT_TRUE(runUntil([&] { return isAbove(preferences, dashboard); }, 5))
      << "the activated preferences window stays below the dashboard";

  // Another program's window over the dashboard: activated, it comes above the dashboard exactly while
  // the setting is off. The setting goes on and off again on the general pane, whose window moves out
  // of the way (the dashboard floats over it while the setting is on).
  moveWindow(preferences, workArea().topLeft());
  QWidget other;
  other.setWindowTitle(QStringLiteral("Another Program"));
  other.setGeometry(dashboardFrame.translated(60, 40));
  other.show();
  ASSERT_TRUE(runUntil([&] { return other.windowHandle() && other.windowHandle()->isExposed(); }, 5));
  const QString otherWindow = QString::number(other.winId());
  clickAt(on(preferences, points.preferencesRow));
  ASSERT_FALSE(waitForWindow(QStringLiteral("Preferences")).isEmpty()) << "the general pane did not open";
  clickAt(on(preferences, points.backgroundCheckbox));
  for (const bool keepAbove : {false, true, false}) {
    SCOPED_TRACE(keepAbove ? "keep above on" : "keep above off");
    if (keepAbove != settingsFile()->boolForKey("shouldKeepAbove")) {
      activate(preferences);
      clickAt(on(preferences, points.keepAboveCheckbox));
      ASSERT_TRUE(runUntil([&] { return settingsFile()->boolForKey("shouldKeepAbove") == keepAbove; }, 5))
          << "the keep-above setting was not stored";
      // The dashboard takes the setting: its window state changes.
      EXPECT_TRUE(runUntil([&] { return aboveState() == keepAbove; }, 5))
          << "the dashboard's keep-above state does not follow the setting";
    }
    activate(otherWindow);
    // The other window comes above the dashboard when activated, or the dashboard stays over it: either
    // way the stack changes from what it was, and is read until it has.
    EXPECT_EQ(readUntil([&] { return isAbove(dashboard, otherWindow); },
                        [&](bool above) { return above == keepAbove; }, 5),
              keepAbove)
        << "stacking: " << stacking().join(' ').toStdString();
    EXPECT_EQ(aboveState(), keepAbove);
    screenshot(keepAbove ? "keep-above-on" : "keep-above-off");
    ASSERT_FALSE(dashboardWindow().isEmpty()) << "the dashboard went away";
  }
}

// A sheet opened where the floating dashboard lies under it, clicked as a user clicks: on its title
// bar, and on its "Cancel" after another program's window came and went over it (the focus falls
// back to the sheet). Each click raises the sheet (and its window) over the dashboard, and the click
// on "Cancel" closes the sheet rather than landing on a dashboard raised into its way.
TEST_F(DashboardStackingXvfbTest, AClickedSheetStaysAboveTheDashboardUnderIt) {
  ASSERT_NO_FATAL_FAILURE(openModuleConfigWithTheDashboardUp());
  const QRect dashboardFrame = windowGeometry(dashboard);
  const QRect screen = workArea();

  const auto openSheet = [&] {
    activate(preferences);
    clickAt(on(preferences, points.addModuleButton));
    return waitForWindow(QStringLiteral("Add Modules"));
  };
  const auto closeWithCancel = [&](const QString& sheet) {
    clickAt(on(sheet, points.addSheetCancel));
    return runUntil([&] { return windowNamed(QStringLiteral("Add Modules")).isEmpty(); }, 3);
  };
  // The window moves so that the sheet's "Cancel" lies over the middle of the dashboard.
  {
    const QString sheet = openSheet();
    ASSERT_FALSE(sheet.isEmpty()) << "the add-module sheet did not open";
    const QPoint windowAt =
        windowGeometry(preferences).topLeft() + (dashboardFrame.center() - on(sheet, points.addSheetCancel));
    ASSERT_TRUE(closeWithCancel(sheet)) << "the sheet did not close on a click of its Cancel";
    moveWindow(preferences,
               QPoint(std::max(windowAt.x(), screen.left()), std::max(windowAt.y(), screen.top())));
  }

  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    // The dashboard clicked first, as a user goes back and forth.
    activate(dashboard);
    ASSERT_TRUE(runUntil([&] { return focusedWindow() == dashboard; }, 5))
        << "the dashboard did not take the focus";
    const QString sheet = openSheet();
    ASSERT_FALSE(sheet.isEmpty()) << "the add-module sheet did not open";
    ASSERT_TRUE(frameOf(dashboard).contains(on(sheet, points.addSheetCancel)))
        << "the sheet's Cancel does not lie over the dashboard";

    // Its title bar, clicked: the sheet comes to the top.
    const QRect frame = frameOf(sheet);
    clickAt(QPoint(frame.center().x(), frame.top() + (windowGeometry(sheet).top() - frame.top()) / 2));
    EXPECT_TRUE(runUntil([&] { return isAbove(sheet, dashboard); }, 5))
        << "the sheet clicked on its title bar is below the dashboard; "
        << "stacking: " << stacking().join(' ').toStdString();

    // Another program's window over the sheet, gone again: the focus falls back to the sheet, and
    // the user clicks its Cancel.
    {
      QWidget other;
      other.setWindowTitle(QStringLiteral("Another Program"));
      other.setGeometry(frame.adjusted(40, 40, -40, -40));
      other.show();
      ASSERT_TRUE(runUntil([&] { return other.windowHandle() && other.windowHandle()->isExposed(); }, 5));
      activate(QString::number(other.winId()));
    }
    // The window manager hands the focus back to the sheet; a dashboard raised into its way would come
    // by then, and the click on Cancel below finds it.
    runUntil([&] { return focusedWindow() == sheet; }, 5);
    if (round == 0) screenshot("sheet-over-dashboard");
    EXPECT_TRUE(isAbove(sheet, dashboard))
        << "the dashboard came above the sheet; stacking: " << stacking().join(' ').toStdString();
    const bool closed = closeWithCancel(sheet);
    if (!closed) screenshot("sheet-click-missed");
    ASSERT_TRUE(closed) << "the click on the sheet's Cancel did not reach it; stacking: "
                        << stacking().join(' ').toStdString();
  }
}

// ---- The install chooser of the custom modules ----

class InstallChooserXvfbTest : public PreferencesWindowTest {};

TEST_F(InstallChooserXvfbTest, OffersModulePackagesAndInstallsTheChosenOne) {
  const PreferencesPoints points = measure();
  ASSERT_FALSE(HasFailure()) << "the windows could not be measured";
  // A folder with a package, a plain folder and a plain file: the folder sorts before the package,
  // the file after it.
  const fs::path folder = root() / "Downloads";
  fs::create_directories(folder / "b-Plain Folder");
  fs::copy(fs::path(QV_ENGINE_FIXTURES) / "packages" / "Minimal.quorvanemodule",
           folder / "y-Example.quorvanemodule", fs::copy_options::recursive);
  std::ofstream(folder / "z-notes.txt") << "not a module\n";
  const fs::path installed = supportFolder() / "Modules" / "y-Example.quorvanemodule";

  ASSERT_NO_FATAL_FAILURE(launchAndWaitForDashboard());
  const QString preferences = openFromTrayMenu(5, QStringLiteral("Preferences"));
  ASSERT_FALSE(preferences.isEmpty());
  clickAt(on(preferences, points.customModulesRow));
  ASSERT_FALSE(waitForWindow(QStringLiteral("Custom Modules")).isEmpty())
      << "the custom modules did not open";
  const QString chooserTitle = QStringLiteral("Select the module you want to install");
  clickAt(on(preferences, points.installButton));
  const QString chooser = waitForWindow(chooserTitle);
  ASSERT_FALSE(chooser.isEmpty()) << "the install chooser did not open";
  ASSERT_TRUE(runUntil([&] { return focusedWindow() == chooser; }, 10))
      << "the chooser does not get the focus; it is on " << focusedWindow().toStdString();
  // An alert over the preferences window (the chooser is the one window there while it is up).
  const auto alertShown = [&] {
    for (const auto& window : windows())
      if (window != chooser && ownerOf(window) == preferences) return true;
    return false;
  };
  // Types into the chooser's name field in place of what it holds.
  const auto typeName = [&](const QString& text) {
    key(QStringLiteral("ctrl+a"));
    typeText(text);
    key(QStringLiteral("Return"));
  };
  const auto chooserStays = [&] {
    runFor(0.8);
    return windows().contains(chooser) && !alertShown() && !fs::exists(installed);
  };

  // Typed folders open in the chooser; they are not chosen.
  typeName(QString::fromStdString(folder.string()));
  const bool stayed = chooserStays();
  screenshot("chooser-folder");
  ASSERT_TRUE(stayed) << "typing a folder chose it";
  typeName(QStringLiteral("b-Plain Folder"));
  ASSERT_TRUE(chooserStays()) << "typing a plain folder chose it";

  // A plain file cannot be chosen.
  typeName(QString::fromStdString((folder / "z-notes.txt").string()));
  ASSERT_TRUE(chooserStays()) << "a plain file was chosen";
  EXPECT_TRUE(fs::exists(folder / "z-notes.txt"));

  // Back in the folder, the listing's last entry is the package (the file is not offered); taking it
  // from the list installs it.
  typeName(QString::fromStdString(folder.string()));
  ASSERT_TRUE(chooserStays()) << "typing the folder again chose it";
  key(QStringLiteral("shift+Tab"));
  key(QStringLiteral("End"));
  screenshot("chooser-package-selected");
  key(QStringLiteral("Return"));
  ASSERT_TRUE(runUntil([&] { return fs::exists(installed / "package.json"); }, 10))
      << "the package taken from the listing was not installed";
  EXPECT_TRUE(runUntil([&] { return !windows().contains(chooser); }, 5)) << "the chooser stayed";
  EXPECT_FALSE(fs::exists(folder / "y-Example.quorvanemodule"));
  runFor(0.5);
  EXPECT_FALSE(alertShown()) << "installing the package was refused";
  screenshot("installed");
}

}  // namespace qvsheets
