// The rows of the module configuration answer as a desktop user expects: a right click on a group or a
// module opens its menu (run now, duplicate, move up and down, ...), the menu's shortcuts work on the
// selected row, and a group row dragged onto another row takes that row's place. Each change is seen in
// what the program writes and kept after quitting.
#include <QtCore/QElapsedTimer>
#include <QtGui/QColor>
#include <QtGui/QGuiApplication>
#include <QtGui/QImage>
#include <QtGui/QPixmap>
#include <QtGui/QScreen>
#include <QtGui/QStyleHints>
#include <QtGui/QWindow>
#include <QtWidgets/QLineEdit>
#include <QtWidgets/QTableView>
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "app/PMMainWindowController.h"
#include "app/tests/program/ProgramTest.h"
#include "engine/QVDashboardGroup.h"
#include "engine/QVDashboardModuleManager.h"
#include "engine/QVDataManager.h"
#include "engine/QVEngineEnvironment.h"
#include "engine/QVEngineSettings.h"
#include "platform/SettingsStore.h"
#include "testing/TreePaths.h"
#include "windows/QVEditorModuleViewController.h"
#include "windows/QVGroupDetailViewController.h"

namespace rowactionstest {
namespace {

namespace fs = std::filesystem;
using qvprogram::ProgramTest;

// The groups the program starts with, by display name, with their modules' bundle identifiers.
struct StartGroup {
  const char* name;
  std::vector<const char*> bundleIDs;
};
const std::vector<StartGroup> kStartGroups = {{"Work", {"com.quorvane.uptime", "com.quorvane.memory"}},
                                              {"Home", {"com.quorvane.systemload"}},
                                              {"Play", {"com.quorvane.clock"}}};

// Where the rows sit inside the module configuration window, in its coordinates: measured on the same
// window laid out in the test process with the same groups.
struct RowLayout {
  QSize window;
  std::vector<QRect> groupRows;   // of the group list
  std::vector<QRect> moduleRows;  // of the shown group's module list
  int groupNameX = 0;             // a point over the group's name (not its emoji button)
  QRect groupName;                // the first group's name field
  int moduleNameX = 0;            // a point over the module's name (not its "Edit" button)
  QRect moduleName;               // the first module's name field
};

// One step of a user: on a row, a menu entry (its underlined letter), a shortcut or a drag onto
// another row, and the rows' names as the program then writes them.
struct Step {
  const char* what;
  int row;
  enum Way { Menu, Shortcut, DragUpperHalf, DragLowerHalf } way;
  const char* keys;  // the menu entry's letter or the shortcut
  int toRow;         // for a drag
  std::vector<std::string> expected;
};

class RowActionsXvfbTest : public ProgramTest {
 protected:
  void SetUp() override {
    ProgramTest::SetUp();
    if (IsSkipped()) return;
    // The program's built-in modules, read from where the program reads them.
    QVEngineEnvironment::setResourceFolder(fs::path(QV_APPLICATION_EXECUTABLE).parent_path().parent_path() /
                                           "resources");
    QVEngineEnvironment::setRunModuleHandler([](const std::shared_ptr<QVDashboardModule>&) {});
  }
  void TearDown() override {
    QVEngineEnvironment::setRunModuleHandler(nullptr);
    QVEngineEnvironment::setResourceFolder(std::nullopt);
    ProgramTest::TearDown();
  }

  // Writes the start groups as the program's groups archive (the default data is not loaded), lays
  // out the module configuration in this process with them, and starts the program on that window in
  // the theme (0 light, 1 dark). `beforeLaunch` gets the groups just before the start.
  void startWithGroups(
      int theme = 0, const std::vector<StartGroup>& start = kStartGroups,
      const std::function<void(const std::vector<QVDashboardGroup::Pointer>&)>& beforeLaunch = {}) {
    // The engine's folders of this process go elsewhere while the window is laid out here.
    const QByteArray dataHome = qgetenv("XDG_DATA_HOME");
    const QByteArray cacheHome = qgetenv("XDG_CACHE_HOME");
    qputenv("XDG_DATA_HOME", QByteArray::fromStdString((root() / "measure" / "data").string()));
    qputenv("XDG_CACHE_HOME", QByteArray::fromStdString((root() / "measure" / "cache").string()));
    platform::SettingsStore::setStandardUserDefaults(platform::SettingsStore::inMemoryStore());
    auto manager = QVDashboardModuleManager::make();
    manager->reloadBundledModules();
    std::vector<QVDashboardGroup::Pointer> groups;
    for (const auto& each : start) {
      auto group = QVDashboardGroup::groupWithName(std::string(each.name));
      for (const char* bundleID : each.bundleIDs)
        for (const auto& module : manager->bundledModules())
          if (module->bundleID() == bundleID) group->addModule(module);
      ASSERT_EQ(group->modules().size(), each.bundleIDs.size()) << "a built-in module is missing";
      for (const auto& module : group->modules()) uids_[module->moduleName().value_or("")] = module->uid();
      groups.push_back(group);
    }
    manager->updateGroups(groups);
    measure(manager);
    PMMainWindowController::setPaneFactory(PMMainWindowController::ModuleConfigRow, {});
    platform::SettingsStore::setStandardUserDefaults(nullptr);
    qputenv("XDG_DATA_HOME", dataHome);
    qputenv("XDG_CACHE_HOME", cacheHome);
    ASSERT_FALSE(HasFailure()) << "the window could not be measured";

    fs::create_directories(supportFolder());
    const auto archive = QVDashboardGroup::archivedDataWithGroups(groups);
    std::ofstream(supportFolder() / "Modules.plist", std::ios::binary)
        .write(reinterpret_cast<const char*>(archive.data()), static_cast<std::streamsize>(archive.size()));
    auto settings = settingsFile();
    QVEngineSettings::setLoadedDefaults(*settings, true);
    settings->setInteger(theme, "theme");
    settings->synchronize();
    if (beforeLaunch) {
      ASSERT_NO_FATAL_FAILURE(beforeLaunch(groups));
    }

    // A first start shows the module configuration.
    launch();
    window_ = waitForWindow(QStringLiteral("Module Config"), 20);
    ASSERT_FALSE(window_.isEmpty()) << "the module configuration did not open";
    ASSERT_EQ(windowGeometry(window_).size(), layout_.window);
  }

  void measure(const QVDashboardModuleManager::Pointer& manager) {
    PMMainWindowController::setPaneFactory(
        PMMainWindowController::ModuleConfigRow, [manager](QObject* parent) {
          return QVEditorModuleViewController::controllerWithManager(manager, nullptr, parent);
        });
    auto* controller = ZKWindowController::controller<PMMainWindowController>();
    controller->selectModuleAtRow(PMMainWindowController::ModuleConfigRow);
    controller->actuallyShowWindow();
    QWidget* window = controller->window();
    runUntil([&] { return window->windowHandle() && window->windowHandle()->isExposed(); }, 5);
    runFor(0.3);
    layout_.window = window->size();
    auto* editor = dynamic_cast<QVEditorModuleViewController*>(controller->currentModule());
    auto* detail = editor ? editor->currentViewController() : nullptr;
    if (!detail) {
      ADD_FAILURE() << "the module configuration shows no group";
    } else {
      auto rowsOf = [window](QTableView* table, std::vector<QRect>& rows) {
        for (int row = 0; row < 4; ++row) {
          // Rows past the end sit where they would be, one row height further down.
          const int count = table->model()->rowCount();
          QRect rect = table->visualRect(table->model()->index(std::min(row, count - 1), 0));
          rect.translate(0, std::max(0, row - (count - 1)) * rect.height());
          rows.emplace_back(table->viewport()->mapTo(window, rect.topLeft()), rect.size());
        }
      };
      rowsOf(editor->tableView(), layout_.groupRows);
      rowsOf(detail->tableView(), layout_.moduleRows);
      auto* groupName = editor->nameFieldAtRow(0);
      auto* moduleName = detail->nameFieldAtRow(0);
      if (groupName && moduleName) {
        layout_.groupNameX = groupName->mapTo(window, groupName->rect().center()).x();
        layout_.groupName = QRect(groupName->mapTo(window, QPoint(0, 0)), groupName->size());
        layout_.moduleNameX = moduleName->mapTo(window, QPoint(20, 0)).x();
        layout_.moduleName = QRect(moduleName->mapTo(window, QPoint(0, 0)), moduleName->size());
      } else {
        ADD_FAILURE() << "the rows have no names";
      }
    }
    // Hidden, not closed: a close asks first.
    window->hide();
    controller->deleteLater();
    runFor(0.2);
  }

  // A point of the row on the screen, `fraction` of its height down.
  QPoint groupRowPoint(int row, double fraction = 0.5) const {
    const QRect rect = layout_.groupRows.at(static_cast<std::size_t>(row));
    return windowGeometry(window_).topLeft() +
           QPoint(layout_.groupNameX, rect.top() + static_cast<int>(rect.height() * fraction));
  }
  QPoint moduleRowPoint(int row, double fraction = 0.5) const {
    const QRect rect = layout_.moduleRows.at(static_cast<std::size_t>(row));
    return windowGeometry(window_).topLeft() +
           QPoint(layout_.moduleNameX, rect.top() + static_cast<int>(rect.height() * fraction));
  }

  // Presses the mouse on `from`, moves it in small steps to `to` and lets go there.
  void drag(QPoint from, QPoint to) {
    xdotool({QStringLiteral("mousemove"), QString::number(from.x()), QString::number(from.y())});
    runFor(0.1);
    xdotool({QStringLiteral("mousedown"), QStringLiteral("1")});
    runFor(0.1);
    constexpr int kSteps = 12;
    for (int i = 1; i <= kSteps; ++i) {
      const QPoint at = from + (to - from) * i / kSteps;
      xdotool({QStringLiteral("mousemove"), QString::number(at.x()), QString::number(at.y())});
      runFor(0.05);
    }
    runFor(0.2);
    xdotool({QStringLiteral("mouseup"), QStringLiteral("1")});
  }

  // The group row the list shows selected, of its first `count`, or -1 when none stands out: each row
  // is read in its top left corner, clear of its texts and buttons, and the selected one is the one
  // row in a colour of its own (the selection's) among rows in the list's colour.
  int selectedGroupRow(int count) const {
    const QImage screen = QGuiApplication::primaryScreen()->grabWindow(0).toImage();
    const QPoint window = windowGeometry(window_).topLeft();
    std::vector<QColor> colours;
    for (int row = 0; row < count && row < static_cast<int>(layout_.groupRows.size()); ++row)
      colours.push_back(screen.pixelColor(
          window + layout_.groupRows.at(static_cast<std::size_t>(row)).topLeft() + QPoint(3, 2)));
    const auto differ = [](const QColor& a, const QColor& b) {
      return std::abs(a.red() - b.red()) + std::abs(a.green() - b.green()) + std::abs(a.blue() - b.blue()) >
             60;
    };
    int selected = -1;
    for (std::size_t row = 0; row < colours.size(); ++row) {
      const auto alike = std::count_if(colours.begin(), colours.end(),
                                       [&](const QColor& other) { return !differ(colours[row], other); });
      if (alike != 1) continue;
      if (selected != -1) return -1;
      selected = static_cast<int>(row);
    }
    return selected;
  }
  // Waits until the list shows the group row selected: a copied group is selected a moment after it
  // is saved, and a shortcut pressed before would act on the row selected until then.
  void waitUntilGroupRowSelected(int row, int count) {
    int shown = -1;
    ASSERT_TRUE(runUntil([&] { return (shown = selectedGroupRow(count)) == row; }, 10))
        << "the group row " << row << " is not shown selected; the one selected is " << shown;
  }

  // Whether a tooltip of the program is on the screen.
  bool anyToolTip() const {
    for (const auto& id : windows())
      if (property(id, QStringLiteral("_NET_WM_WINDOW_TYPE")).contains(QStringLiteral("TOOLTIP")))
        return true;
    return false;
  }

  // Waits until the window has the keyboard: keys pressed while the window manager still moves the
  // focus to it (after a click, on a loaded machine) would go elsewhere.
  void waitForKeyboard() {
    ASSERT_TRUE(runUntil([&] { return focusedWindow() == window_; }, 10))
        << "the module configuration does not get the focus; it is on " << focusedWindow().toStdString();
  }

  // Clicks a row to select it as a user does: a second click on a row within the double-click
  // interval of the last one would be a double click, which opens the module's editor, so it comes
  // once that interval has passed (a fast machine gets there sooner than a user's hand).
  void clickRow(QPoint row) {
    const qint64 interval = QGuiApplication::styleHints()->mouseDoubleClickInterval();
    if (lastRowClick_.isValid() && lastRowClick_.elapsed() <= interval)
      runFor(static_cast<double>(interval - lastRowClick_.elapsed() + 50) / 1000.0);
    clickAt(row);
    lastRowClick_.start();
  }

  // Renames a row in place as a user does: a click selects it, F2 opens its name, the name typed
  // replaces the old one and `finish` ("Return", "Escape"; none when empty) ends the edit. The program
  // takes the keys in the order they come, so each meets the state the one before it left.
  void renameRow(QPoint row, const QString& name, const QString& finish = QStringLiteral("Return")) {
    clickRow(row);
    ASSERT_NO_FATAL_FAILURE(waitForKeyboard());
    key(QStringLiteral("F2"));
    key(QStringLiteral("ctrl+a"));
    typeText(name);
    if (!finish.isEmpty()) key(finish);
  }

  // Does the step on the rows whose points `at` gives; `menu` names the screenshot of the open menu.
  template <typename RowPoint>
  void perform(const Step& step, RowPoint at, const std::string& menu = {}) {
    switch (step.way) {
      case Step::Menu: {
        const auto before = windows();
        clickAt(at(step.row, 0.5), 3);
        const QString opened = waitForPopup(before);
        ASSERT_FALSE(opened.isEmpty()) << "no menu opened";
        if (!menu.empty()) screenshot(menu);
        key(QString::fromLatin1(step.keys));
        // The next keys and clicks go to the window, not to the menu on its way out.
        ASSERT_TRUE(runUntil([&] { return !windows().contains(opened); }, 10)) << "the menu stayed open";
        break;
      }
      case Step::Shortcut:
        clickRow(at(step.row, 0.5));
        ASSERT_NO_FATAL_FAILURE(waitForKeyboard());
        key(QString::fromLatin1(step.keys));
        break;
      case Step::DragUpperHalf:
      case Step::DragLowerHalf:
        // Well inside the row, away from the lines between rows.
        drag(at(step.row, 0.5), at(step.toRow, step.way == Step::DragUpperHalf ? 0.3 : 0.7));
        break;
    }
  }

  // The groups, or the modules of the group `group`, as the program's output names them now.
  // Whether the dashboard's output comes to hold the start groups, in their order.
  bool startedWithTheGroups() {
    return runUntil([&] { return outputGroups() == std::vector<std::string>{"Work", "Home", "Play"}; }, 10);
  }

  std::vector<std::string> outputGroups() const {
    std::vector<std::string> names;
    if (auto json = output(); json && json->is_array())
      for (const auto& group : *json) names.push_back(group.value("name", ""));
    return names;
  }
  std::vector<std::string> outputModules(const std::string& group) const {
    std::vector<std::string> names;
    if (auto json = output(); json && json->is_array())
      for (const auto& entry : *json)
        if (entry.value("name", "") == group)
          for (const auto& module : entry.value("modules", nlohmann::json::array()))
            names.push_back(module.value("name", ""));
    return names;
  }

  // The groups as the program keeps them in its groups archive: "Name: Module Module".
  std::vector<std::string> savedGroups() const {
    std::ifstream file(supportFolder() / "Modules.plist", std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    const auto groups = QVDashboardGroup::groupsWithArchiveData(platform::Data(bytes.begin(), bytes.end()));
    if (!groups) return {"(unreadable)"};
    std::vector<std::string> lines;
    for (const auto& group : *groups) {
      std::string line = group->name().value_or("") + ":";
      for (const auto& module : group->modules())
        line += " " + module->name().value_or(module->moduleName().value_or(""));
      lines.push_back(line);
    }
    return lines;
  }

  // How many runs of the module have finished, as its log file keeps them.
  int finishedRuns(const std::string& moduleName, const char* bundleID) const {
    std::ifstream file(supportFolder() / "Logs" /
                       (std::string(bundleID) + "_" + uids_.at(moduleName) + ".log"));
    int runs = 0;
    for (std::string line; std::getline(file, line);) {
      const auto json = nlohmann::json::parse(line, nullptr, false);
      if (json.is_object() && json.value("type", -1) == 4) ++runs;
    }
    return runs;
  }

  // The modules the group detail pane shows, sorted: its rows as assistive technologies read them.
  std::vector<std::string> shownModules() const {
    std::vector<std::string> shown;
    for (const QString& name : accessibleNames())
      if (uids_.count(name.toStdString())) shown.push_back(name.toStdString());
    std::sort(shown.begin(), shown.end());
    return shown;
  }

  // "Quit", the last entry of the tray icon's menu.
  void quit() {
    ASSERT_FALSE(openTrayMenu().isEmpty());
    key(QStringLiteral("Up"));
    key(QStringLiteral("Return"));
    const auto status = waitForExit(15);
    ASSERT_TRUE(status.has_value()) << "the program still runs after Quit";
    EXPECT_EQ(*status, 0);
  }

  RowLayout layout_;
  QString window_;
  QElapsedTimer lastRowClick_;
  std::map<std::string, std::string> uids_;
};

TEST_F(RowActionsXvfbTest, GroupRowsAreDuplicatedAndMovedByMenuShortcutAndDrag) {
  ASSERT_NO_FATAL_FAILURE(startWithGroups());
  ASSERT_TRUE(startedWithTheGroups()) << "the program did not start with the groups";

  const Step steps[] = {
      {"Duplicate from the menu", 1, Step::Menu, "d", 0, {"Work", "Home", "Play", "Home"}},
      {"Move Down by its shortcut", 0, Step::Shortcut, "alt+Down", 0, {"Home", "Work", "Play", "Home"}},
      {"Move Up from the menu", 2, Step::Menu, "u", 0, {"Home", "Play", "Work", "Home"}},
      {"dragged onto the upper half of the first row",
       2,
       Step::DragUpperHalf,
       "",
       0,
       {"Work", "Home", "Play", "Home"}},
      {"dragged onto the lower half of the row below",
       0,
       Step::DragLowerHalf,
       "",
       1,
       {"Home", "Work", "Play", "Home"}},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.what);
    ASSERT_NO_FATAL_FAILURE(perform(
        step, [this](int row, double fraction) { return groupRowPoint(row, fraction); },
        &step == &steps[0] ? "group-menu" : ""));
    EXPECT_TRUE(runUntil([&] { return outputGroups() == step.expected; }, 5))
        << "the groups are now: " << testing::PrintToString(outputGroups());
    // A duplicated group is selected a moment after it is saved; the next step starts after that.
    if (std::string(step.keys) == "d") {
      ASSERT_NO_FATAL_FAILURE(waitUntilGroupRowSelected(static_cast<int>(step.expected.size()) - 1,
                                                        static_cast<int>(step.expected.size())));
    }
  }
  // Rename from the menu edits the name in place.
  ASSERT_NO_FATAL_FAILURE(perform({"Rename from the menu", 2, Step::Menu, "n", 0, {}},
                                  [this](int row, double fraction) { return groupRowPoint(row, fraction); }));
  // The menu's entry opened the name for editing before the program took the next key.
  key(QStringLiteral("ctrl+a"));
  typeText(QStringLiteral("Games"));
  key(QStringLiteral("Return"));
  EXPECT_TRUE(runUntil(
      [&] {
        return outputGroups() == std::vector<std::string>{"Home", "Work", "Games", "Home"};
      },
      5))
      << "the groups are now: " << testing::PrintToString(outputGroups());
  screenshot("groups-after");

  ASSERT_NO_FATAL_FAILURE(quit());
  EXPECT_EQ(savedGroups(), (std::vector<std::string>{"Home: System Load", "Work: Uptime Memory",
                                                     "Games: Clock", "Home: System Load"}));
}

TEST_F(RowActionsXvfbTest, ModuleRowsRunNowAreDuplicatedAndMovedByMenuAndShortcut) {
  ASSERT_NO_FATAL_FAILURE(startWithGroups());
  // The first group's modules are shown; each has run once at start.
  ASSERT_TRUE(runUntil([&] { return finishedRuns("Uptime", "com.quorvane.uptime") == 1; }, 15))
      << "Uptime did not run at start";
  ASSERT_TRUE(runUntil([&] { return finishedRuns("Memory", "com.quorvane.memory") == 1; }, 15))
      << "Memory did not run at start";

  const auto modulePoint = [this](int row, double fraction) { return moduleRowPoint(row, fraction); };
  // Run Now, from the menu and by its shortcut: one more run each, nothing else runs again.
  ASSERT_NO_FATAL_FAILURE(
      perform({"Run Now from the menu", 0, Step::Menu, "r", 0, {}}, modulePoint, "module-menu"));
  EXPECT_TRUE(runUntil([&] { return finishedRuns("Uptime", "com.quorvane.uptime") == 2; }, 10))
      << "Run Now from the menu did not run Uptime";
  ASSERT_NO_FATAL_FAILURE(
      perform({"Run Now by its shortcut", 1, Step::Shortcut, "ctrl+r", 0, {}}, modulePoint));
  EXPECT_TRUE(runUntil([&] { return finishedRuns("Memory", "com.quorvane.memory") == 2; }, 10))
      << "Run Now by its shortcut did not run Memory";
  EXPECT_EQ(finishedRuns("Uptime", "com.quorvane.uptime"), 2);

  const Step steps[] = {
      {"Duplicate by its shortcut", 1, Step::Shortcut, "ctrl+d", 0, {"Uptime", "Memory", "Memory"}},
      {"Move Up from the menu", 1, Step::Menu, "u", 0, {"Memory", "Uptime", "Memory"}},
      {"Move Down by its shortcut", 0, Step::Shortcut, "alt+Down", 0, {"Uptime", "Memory", "Memory"}},
      {"Duplicate from the menu", 0, Step::Menu, "d", 0, {"Uptime", "Memory", "Memory", "Uptime"}},
      {"Move Up by its shortcut", 3, Step::Shortcut, "alt+Up", 0, {"Uptime", "Memory", "Uptime", "Memory"}},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.what);
    ASSERT_NO_FATAL_FAILURE(perform(step, modulePoint));
    EXPECT_TRUE(runUntil([&] { return outputModules("Work") == step.expected; }, 5))
        << "the modules are now: " << testing::PrintToString(outputModules("Work"));
  }
  screenshot("modules-after");

  ASSERT_NO_FATAL_FAILURE(quit());
  EXPECT_EQ(savedGroups(), (std::vector<std::string>{"Work: Uptime Memory Uptime Memory", "Home: System Load",
                                                     "Play: Clock"}));
}

// After a rename (F2, the new name, Return) the row's shortcuts work at once, without a click: the
// list has the keyboard again.
TEST_F(RowActionsXvfbTest, AfterARenameTheRowsShortcutsWork) {
  ASSERT_NO_FATAL_FAILURE(startWithGroups());
  ASSERT_TRUE(startedWithTheGroups()) << "the program did not start with the groups";
  // A group.
  ASSERT_NO_FATAL_FAILURE(renameRow(groupRowPoint(1), QStringLiteral("House")));
  EXPECT_TRUE(runUntil(
      [&] {
        return outputGroups() == std::vector<std::string>{"Work", "House", "Play"};
      },
      5))
      << "the rename did not take: " << testing::PrintToString(outputGroups());
  key(QStringLiteral("alt+Up"));
  EXPECT_TRUE(runUntil(
      [&] {
        return outputGroups() == std::vector<std::string>{"House", "Work", "Play"};
      },
      5))
      << "Alt+Up did not move the renamed group: " << testing::PrintToString(outputGroups());
  key(QStringLiteral("ctrl+d"));
  EXPECT_TRUE(runUntil(
      [&] {
        return outputGroups() == std::vector<std::string>{"House", "Work", "Play", "House"};
      },
      5))
      << "Ctrl+D made no copy: " << testing::PrintToString(outputGroups());
  ASSERT_NO_FATAL_FAILURE(waitUntilGroupRowSelected(3, 4));
  key(QStringLiteral("Delete"));
  EXPECT_TRUE(runUntil([&] { return !alertWindow(window_).isEmpty(); }, 5)) << "Delete opened no alert";
  key(QStringLiteral("Escape"));
  EXPECT_TRUE(runUntil([&] { return alertWindow(window_).isEmpty(); }, 5));

  // A module of the group shown (the copy of Home, with System Load).
  ASSERT_NO_FATAL_FAILURE(renameRow(moduleRowPoint(0), QStringLiteral("Load")));
  key(QStringLiteral("ctrl+d"));
  EXPECT_TRUE(runUntil(
      [&] {
        const auto modules = outputModules("House");
        return modules.size() == 3 && modules.at(1) == "Load" && modules.at(2) == "Load";
      },
      5))
      << "Ctrl+D made no copy of the renamed module: " << testing::PrintToString(outputModules("House"));
}

// A group name too long for its row shows its beginning, cut at the end, as the dashboard shows it:
// the row starts as a row of the name's first words alone does.
TEST_F(RowActionsXvfbTest, ALongGroupNameShowsItsBeginning) {
  ASSERT_NO_FATAL_FAILURE(startWithGroups(1));
  ASSERT_TRUE(startedWithTheGroups()) << "the program did not start with the groups";
  const std::string start = "Wide start";
  const std::string longName = start + " of a group name that keeps going on and on past the end of its row";
  ASSERT_NO_FATAL_FAILURE(renameRow(groupRowPoint(0), QString::fromStdString(longName)));
  ASSERT_NO_FATAL_FAILURE(renameRow(groupRowPoint(1), QString::fromStdString(start)));
  ASSERT_TRUE(runUntil(
      [&] {
        return outputGroups() == std::vector<std::string>{longName, start, "Play"};
      },
      5))
      << "the groups are now: " << testing::PrintToString(outputGroups());
  // Neither row selected: both in the same colours.
  clickAt(groupRowPoint(2));

  const QPoint window = windowGeometry(window_).topLeft();
  const int rowHeight = layout_.groupRows.at(1).top() - layout_.groupRows.at(0).top();
  // The first 60 pixels of each name: "Wide st".
  const QRect first =
      QRect(layout_.groupName.topLeft(), QSize(60, layout_.groupName.height())).translated(window);
  const QRect second = first.translated(0, rowHeight);
  // Read as the rows are drawn once the click has deselected them, or as they stay.
  const auto [differing, inked] = readUntil(
      [&] {
        const QImage screen = QGuiApplication::primaryScreen()->grabWindow(0).toImage();
        int differing = 0, inked = 0;
        const QColor background = screen.pixelColor(first.right() + 1, second.top());
        for (int y = 0; y < first.height(); ++y) {
          for (int x = 0; x < first.width(); ++x) {
            const QColor a = screen.pixelColor(first.topLeft() + QPoint(x, y));
            const QColor b = screen.pixelColor(second.topLeft() + QPoint(x, y));
            if (std::abs(a.lightness() - b.lightness()) > 40) ++differing;
            if (std::abs(b.lightness() - background.lightness()) > 40) ++inked;
          }
        }
        return std::make_pair(differing, inked);
      },
      [](const std::pair<int, int>& counts) {
        return counts.second > 50 && counts.first < counts.second / 10;
      },
      5);
  screenshot("long-group-name");
  EXPECT_GT(inked, 50) << "no name was found where the rows' names are";
  EXPECT_LT(differing, inked / 10) << "the long name does not start as \"" << start
                                   << "\" does: " << differing << " of " << inked << " pixels differ";
}

// A group moved from its row menu stays the one highlighted and shown: the detail pane lists its
// modules, not those of the group that took its old row. In both themes.
class GroupMoveXvfbTest : public RowActionsXvfbTest, public ::testing::WithParamInterface<int> {};

TEST_P(GroupMoveXvfbTest, AGroupMovedFromItsMenuIsTheOneShown) {
  const std::string theme = GetParam() == 1 ? "dark" : "light";
  ASSERT_TRUE(enableAccessibility()) << "no accessibility bus";
  ASSERT_NO_FATAL_FAILURE(startWithGroups(GetParam()));
  ASSERT_TRUE(startedWithTheGroups()) << "the program did not start with the groups";
  // Each group's modules, sorted.
  const std::vector<std::string> work{"Memory", "Uptime"}, home{"System Load"}, play{"Clock"};
  ASSERT_TRUE(runUntil([&] { return shownModules() == work; }, 10))
      << "the first group is not shown: " << testing::PrintToString(shownModules());

  struct Move {
    const char* what;
    int row;           // the row right-clicked
    const char* keys;  // the menu entry's letter
    std::vector<std::string> groups;
    std::vector<std::string> shown;
  };
  const Move moves[] = {
      {"Home moved up", 1, "u", {"Home", "Work", "Play"}, home},
      {"Home moved down", 0, "w", {"Work", "Home", "Play"}, home},
      {"Play moved up", 2, "u", {"Work", "Play", "Home"}, play},
      {"Work moved down", 0, "w", {"Play", "Work", "Home"}, work},
  };
  for (const auto& move : moves) {
    SCOPED_TRACE(move.what);
    ASSERT_NO_FATAL_FAILURE(
        perform({move.what, move.row, Step::Menu, move.keys, 0, {}},
                [this](int row, double fraction) { return groupRowPoint(row, fraction); }));
    EXPECT_TRUE(runUntil([&] { return outputGroups() == move.groups; }, 5))
        << "the groups are now: " << testing::PrintToString(outputGroups());
    EXPECT_TRUE(runUntil([&] { return shownModules() == move.shown; }, 5))
        << "the detail pane shows " << testing::PrintToString(shownModules());
    if (&move == &moves[0]) screenshot(theme + "-moved-group");
  }
}

INSTANTIATE_TEST_SUITE_P(Themes, GroupMoveXvfbTest, ::testing::Values(0, 1),
                         [](const ::testing::TestParamInfo<int>& info) {
                           return std::string(info.param == 1 ? "dark" : "light");
                         });

// A module row dragged onto another group's row shows, while it is dragged, the row as it looks in the
// list (its name and description), not a blank block; dropped there, the module moves to that group.
// In both themes.
class DragImageXvfbTest : public RowActionsXvfbTest, public ::testing::WithParamInterface<int> {};

TEST_P(DragImageXvfbTest, AModuleDraggedToAnotherGroupShowsItsRow) {
  const std::string theme = GetParam() == 1 ? "dark" : "light";
  ASSERT_NO_FATAL_FAILURE(startWithGroups(GetParam()));
  ASSERT_TRUE(runUntil(
      [&] {
        return outputModules("Work") == std::vector<std::string>{"Uptime", "Memory"};
      },
      10))
      << "the program did not start with the modules";
  const auto before = windows();
  // Pressed on Uptime's row, then moved in small steps over Home's row and held there.
  const QPoint from = moduleRowPoint(0), to = groupRowPoint(1);
  xdotool({QStringLiteral("mousemove"), QString::number(from.x()), QString::number(from.y())});
  runFor(0.1);
  xdotool({QStringLiteral("mousedown"), QStringLiteral("1")});
  runFor(0.1);
  constexpr int kSteps = 12;
  for (int i = 1; i <= kSteps; ++i) {
    const QPoint at = from + (to - from) * i / kSteps;
    xdotool({QStringLiteral("mousemove"), QString::number(at.x()), QString::number(at.y())});
    runFor(0.05);
  }
  // The drag's image is a window of the program's that follows the pointer.
  QString image;
  runUntil(
      [&] {
        for (const auto& id : windows())
          if (!before.contains(id) && windowGeometry(id).height() >= 20) return !(image = id).isEmpty();
        return false;
      },
      10);
  // Its surface and, on it, ink: the row's texts.
  int inked = 0;
  QRect box;
  if (!image.isEmpty()) {
    runUntil(
        [&] {
          box = windowGeometry(image);
          const QImage shown = QGuiApplication::primaryScreen()->grabWindow(0).toImage().copy(box);
          QHash<QRgb, int> counts;
          for (int y = 0; y < shown.height(); ++y)
            for (int x = 0; x < shown.width(); ++x) ++counts[shown.pixel(x, y) & 0xFFFFFF];
          QRgb background = 0;
          int most = 0;
          for (auto it = counts.cbegin(); it != counts.cend(); ++it)
            if (it.value() > most) most = it.value(), background = it.key();
          inked = 0;
          for (int y = 0; y < shown.height(); ++y)
            for (int x = 0; x < shown.width(); ++x)
              if (std::abs(QColor(shown.pixel(x, y)).lightness() - QColor(background).lightness()) > 60)
                ++inked;
          return inked > 100;
        },
        5);
  }
  screenshot(theme + "-module-dragged");
  xdotool({QStringLiteral("mouseup"), QStringLiteral("1")});
  ASSERT_FALSE(image.isEmpty()) << "no drag image came up";
  EXPECT_GT(inked, 100) << "the drag image, " << box.width() << "x" << box.height()
                        << " px, is a blank block: only " << inked
                        << " of its pixels stand out from its surface";
  EXPECT_LE(box.height(), layout_.moduleRows.at(0).height() + 2) << "the drag image is taller than the row";
  EXPECT_TRUE(runUntil(
      [&] {
        return outputModules("Home") == std::vector<std::string>{"System Load", "Uptime"};
      },
      10))
      << "the drop did not move the module: Home holds " << testing::PrintToString(outputModules("Home"));
}

INSTANTIATE_TEST_SUITE_P(Themes, DragImageXvfbTest, ::testing::Values(0, 1),
                         [](const ::testing::TestParamInfo<int>& info) {
                           return std::string(info.param == 1 ? "dark" : "light");
                         });

// A module moved from its row menu stays the one highlighted: the row's shortcuts then act on it.
TEST_F(RowActionsXvfbTest, AModuleMovedFromItsMenuIsTheOneTheShortcutsActOn) {
  ASSERT_NO_FATAL_FAILURE(startWithGroups(1));
  ASSERT_TRUE(runUntil(
      [&] {
        return outputModules("Work") == std::vector<std::string>{"Uptime", "Memory"};
      },
      10))
      << "the program did not start with the modules";
  const auto modulePoint = [this](int row, double fraction) { return moduleRowPoint(row, fraction); };
  const Step steps[] = {
      {"Memory moved up from the menu", 1, Step::Menu, "u", 0, {"Memory", "Uptime"}},
      {"then duplicated by its shortcut", 0, Step::Shortcut, "ctrl+d", 0, {"Memory", "Uptime", "Memory"}},
      {"Uptime moved down from the menu", 1, Step::Menu, "w", 0, {"Memory", "Memory", "Uptime"}},
      {"then moved up by its shortcut", 2, Step::Shortcut, "alt+Up", 0, {"Memory", "Uptime", "Memory"}},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.what);
    if (step.way == Step::Shortcut) {
      // No click: the shortcut goes to the row the move left highlighted.
      key(QString::fromLatin1(step.keys));
    } else {
      ASSERT_NO_FATAL_FAILURE(perform(step, modulePoint));
    }
    EXPECT_TRUE(runUntil([&] { return outputModules("Work") == step.expected; }, 5))
        << "the modules are now: " << testing::PrintToString(outputModules("Work"));
    if (&step == &steps[0]) screenshot("dark-moved-module");
  }
}

// Escape during an in-place rename (F2, a new name typed) cancels it: the row shows its old name, the
// program keeps it, and the list has the keyboard again, so that Ctrl+D copies the row at once; a
// click elsewhere afterwards saves nothing. For a group row and a module row, in both themes.
struct CancelledRename {
  const char* rowKind;  // "group" or "module"
  int theme;            // 0 light, 1 dark
};
// As the test's name gives it, not as raw bytes that hold an address.
void PrintTo(const CancelledRename& row, std::ostream* out) {
  *out << row.rowKind << " row, " << (row.theme == 1 ? "dark" : "light");
}

class CancelledRenameXvfbTest : public RowActionsXvfbTest,
                                public ::testing::WithParamInterface<CancelledRename> {};

TEST_P(CancelledRenameXvfbTest, TheRenameCancelledWithEscapeKeepsTheNameAndHandsBackTheKeyboard) {
  const auto& param = GetParam();
  const bool group = std::string(param.rowKind) == "group";
  const std::string shot = std::string(param.theme == 1 ? "dark" : "light") + "-" + param.rowKind;
  ASSERT_NO_FATAL_FAILURE(startWithGroups(param.theme));
  ASSERT_TRUE(startedWithTheGroups()) << "the program did not start with the groups";
  ASSERT_TRUE(runUntil(
      [&] {
        return outputModules("Work") == std::vector<std::string>{"Uptime", "Memory"};
      },
      10))
      << "the program did not start with the modules";
  // The names the program has, and those it should have after the row's copy.
  const auto names = [&] { return group ? outputGroups() : outputModules("Work"); };
  const std::vector<std::string> before =
      group ? std::vector<std::string>{"Work", "Home", "Play"} : std::vector<std::string>{"Uptime", "Memory"};
  const std::vector<std::string> copied = group ? std::vector<std::string>{"Work", "Home", "Play", "Home"}
                                                : std::vector<std::string>{"Uptime", "Memory", "Uptime"};
  const QPoint row = group ? groupRowPoint(1) : moduleRowPoint(0);

  ASSERT_NO_FATAL_FAILURE(renameRow(row, QStringLiteral("Oops"), {}));
  screenshot(shot + "-renaming");
  key(QStringLiteral("Escape"));
  screenshot(shot + "-after-escape");
  // A name saved late by the Escape would show in the copy made next and in the groups kept at the
  // end, both checked below.
  EXPECT_EQ(names(), before) << "Escape saved the typed name";

  // The list has the keyboard: Ctrl+D copies the row, under its old name.
  key(QStringLiteral("ctrl+d"));
  EXPECT_TRUE(runUntil([&] { return names() == copied; }, 5))
      << "Ctrl+D after Escape made no copy of the row: " << testing::PrintToString(names());

  // A click elsewhere saves nothing either: a save it made would be in the groups kept after the Quit
  // below, which takes the program's events after the click.
  clickAt(group ? groupRowPoint(0) : moduleRowPoint(1));
  EXPECT_EQ(names(), copied) << "a click after Escape saved the typed name";
  ASSERT_NO_FATAL_FAILURE(quit());
  for (const auto& line : savedGroups())
    EXPECT_EQ(line.find("Oops"), std::string::npos) << "the program kept the cancelled name: " << line;
}

INSTANTIATE_TEST_SUITE_P(RowKindsAndThemes, CancelledRenameXvfbTest,
                         ::testing::Values(CancelledRename{"group", 0}, CancelledRename{"module", 0},
                                           CancelledRename{"group", 1}, CancelledRename{"module", 1}),
                         [](const ::testing::TestParamInfo<CancelledRename>& info) {
                           return std::string(info.param.theme == 1 ? "dark_" : "light_") +
                                  info.param.rowKind;
                         });

// A group or module name too long for its row, cut with "…", can be read whole by resting the pointer
// on it: its tooltip comes up with the whole name. In both themes.
class LongNameToolTipXvfbTest : public RowActionsXvfbTest, public ::testing::WithParamInterface<int> {};

TEST_P(LongNameToolTipXvfbTest, ALongNameShowsWholeInItsToolTip) {
  const std::string theme = GetParam() == 1 ? "dark" : "light";
  ASSERT_NO_FATAL_FAILURE(startWithGroups(GetParam()));
  ASSERT_TRUE(startedWithTheGroups()) << "the program did not start with the groups";
  const std::string longGroup = "A group whose name goes on and on well past the end of its row";
  const std::string longModule =
      "A module whose name goes on and on well past the end of its row in the list";
  ASSERT_NO_FATAL_FAILURE(renameRow(moduleRowPoint(0), QString::fromStdString(longModule)));
  ASSERT_NO_FATAL_FAILURE(renameRow(groupRowPoint(0), QString::fromStdString(longGroup)));
  ASSERT_TRUE(runUntil(
      [&] {
        const auto groups = outputGroups();
        return !groups.empty() && groups.front() == longGroup;
      },
      5))
      << "the groups are now: " << testing::PrintToString(outputGroups());
  ASSERT_TRUE(runUntil(
      [&] {
        const auto modules = outputModules(longGroup);
        return !modules.empty() && modules.front() == longModule;
      },
      5))
      << "the modules are now: " << testing::PrintToString(outputModules(longGroup));
  // Another group's row selected, then the long one again (its modules shown): the long rows show
  // their cut names. The pointer's moves below come to the program after these clicks.
  clickAt(groupRowPoint(2));
  clickAt(groupRowPoint(0));

  struct Hover {
    const char* what;
    QRect field;  // in the window
  };
  const Hover hovers[] = {{"group", layout_.groupName}, {"module", layout_.moduleName}};
  for (const auto& hover : hovers) {
    SCOPED_TRACE(hover.what);
    // The pointer away first, and the tooltip of an earlier name gone, so that the tooltip that comes
    // is this name's.
    xdotool({QStringLiteral("mousemove"), QStringLiteral("5"), QStringLiteral("5")});
    ASSERT_TRUE(runUntil([&] { return !anyToolTip(); }, 10)) << "an earlier tooltip stays";
    const QString tip = toolTipOver(windowGeometry(window_).topLeft() + hover.field.center());
    EXPECT_FALSE(tip.isEmpty()) << "no tooltip came over the long " << hover.what << " name";
    if (tip.isEmpty()) continue;
    ASSERT_FALSE(waitUntilLaidOut(tip).isEmpty()) << "the tooltip went away";
    screenshot(theme + "-" + hover.what + "-name-tooltip");
    // The tooltip holds the whole name: it is wider than the field that shows it cut.
    EXPECT_GT(windowGeometry(tip).width(), hover.field.width())
        << "the tooltip is no wider than the cut name";
  }
}

INSTANTIATE_TEST_SUITE_P(Themes, LongNameToolTipXvfbTest, ::testing::Values(0, 1),
                         [](const ::testing::TestParamInfo<int>& info) {
                           return std::string(info.param == 1 ? "dark" : "light");
                         });

// ---- Groups replaced by a backup opened while the module configuration is open ----

// Names whose widths on the screen differ well, so that the row reading each is told by the extent of
// its ink alone, in the program's own drawing and in either theme.
const std::vector<StartGroup> kImportStartGroups = {
    {"Io", {"com.quorvane.clock"}},
    {"System", {"com.quorvane.uptime", "com.quorvane.memory"}},
    {"Home office", {"com.quorvane.systemload"}}};

class ImportedGroupsXvfbTest : public RowActionsXvfbTest, public ::testing::WithParamInterface<int> {
 protected:
  void writeGroupsArchive(const std::vector<QVDashboardGroup::Pointer>& groups) const {
    const auto archive = QVDashboardGroup::archivedDataWithGroups(groups);
    std::ofstream(supportFolder() / "Modules.plist", std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(archive.data()), static_cast<std::streamsize>(archive.size()));
  }

  // The width in pixels of the ink of the name the group row shows (-1 for none): the columns of its
  // name field holding a pixel that stands out from the row's surface, taken at the field's right end,
  // which no name of these tests reaches.
  int nameInkWidth(const QImage& screen, int row) const {
    const int rowHeight = layout_.groupRows.at(1).top() - layout_.groupRows.at(0).top();
    const QRect field =
        layout_.groupName.translated(windowGeometry(window_).topLeft()).translated(0, rowHeight * row);
    const int surface = screen.pixelColor(field.right() - 2, field.center().y()).lightness();
    int left = -1, right = -1;
    for (int x = field.left(); x <= field.right() - 4; ++x)
      for (int y = field.top(); y <= field.bottom(); ++y)
        if (std::abs(screen.pixelColor(x, y).lightness() - surface) > 50) {
          if (left < 0) left = x;
          right = x;
          break;
        }
    return left < 0 ? -1 : right - left + 1;
  }
  std::vector<int> rowInkWidths() {
    // The pointer away from the rows, so that no hover marks them.
    xdotool({QStringLiteral("mousemove"), QStringLiteral("5"), QStringLiteral("5")});
    runFor(0.5);
    const QImage screen = QGuiApplication::primaryScreen()->grabWindow(0).toImage();
    std::vector<int> widths;
    for (int row = 0; row < static_cast<int>(kImportStartGroups.size()); ++row)
      widths.push_back(nameInkWidth(screen, row));
    return widths;
  }
  // The row that reads the name, told by the widths its name had on the rows at start; -1 when no
  // row, or more than one, reads it.
  int rowReading(const std::string& name) {
    const int wanted = startWidths_.at(name);
    const auto now = rowInkWidths();
    int found = -1;
    for (int row = 0; row < static_cast<int>(now.size()); ++row) {
      if (std::abs(now[static_cast<std::size_t>(row)] - wanted) > 3) continue;
      if (found >= 0) return -1;
      found = row;
    }
    return found;
  }
  // The question over the module configuration once it is laid out; empty, having failed the test,
  // when none came.
  QString waitForQuestion() {
    QString alert;
    if (!runUntil([&] { return !(alert = alertWindow(window_)).isEmpty(); }, 10) ||
        waitUntilLaidOut(alert).isEmpty()) {
      ADD_FAILURE() << "no question came over the module configuration";
      return {};
    }
    return alert;
  }
  // The backup startWithReorderedBackup writes: the start groups as System, Home office, Io.
  fs::path reorderedBackup() const { return root() / "backups" / "Reordered.dashboardexport"; }
  // Starts the program in the theme on the groups Io, System and Home office, with their backup in
  // another order at reorderedBackup(), and measures the width each name has on its row.
  void startWithReorderedBackup(int theme) {
    ASSERT_NO_FATAL_FAILURE(
        startWithGroups(theme, kImportStartGroups, [&](const std::vector<QVDashboardGroup::Pointer>& groups) {
          writeGroupsArchive({groups[1], groups[2], groups[0]});
          fs::create_directories(reorderedBackup().parent_path());
          ASSERT_TRUE(QVDataManager::make()->actuallyExportToPath(reorderedBackup().string()));
          writeGroupsArchive(groups);
        }));
    ASSERT_TRUE(runUntil(
        [&] {
          return outputGroups() == std::vector<std::string>{"Io", "System", "Home office"};
        },
        10))
        << "the program did not start with the groups: " << testing::PrintToString(outputGroups());
    // The rows are measured once they are drawn with the names told apart.
    const auto start =
        readUntil([&] { return rowInkWidths(); },
                  [](const std::vector<int>& widths) {
                    return widths[0] > 0 && widths[1] - widths[0] > 8 && widths[2] - widths[1] > 8;
                  });
    startWidths_ = {{"Io", start[0]}, {"System", start[1]}, {"Home office", start[2]}};
    ASSERT_GT(start[0], 0);
    ASSERT_GT(start[1] - start[0], 8) << "the names cannot be told apart on the screen";
    ASSERT_GT(start[2] - start[1], 8) << "the names cannot be told apart on the screen";
  }
  fs::path logOf(const char* moduleName, const char* bundleID) const {
    return supportFolder() / "Logs" / (std::string(bundleID) + "_" + uids_.at(moduleName) + ".log");
  }

  std::map<std::string, int> startWidths_;
};

// A backup holding the same groups in another order is opened while the module configuration is
// open: the rows then read the restored groups, and the row reading one group renamed and the row
// reading another deleted change exactly those groups, in what the program shows, saves and keeps
// of their modules' logs. In both themes.
TEST_P(ImportedGroupsXvfbTest, TheRowsReadingAGroupActOnThatGroupAfterAnImport) {
  const std::string theme = GetParam() == 1 ? "dark" : "light";
  const fs::path backup = reorderedBackup();
  ASSERT_NO_FATAL_FAILURE(startWithReorderedBackup(GetParam()));

  // The backup handed to the running program, and its question answered.
  const QStringList before = windows();
  ASSERT_EQ(runSecondStart({QString::fromStdString(backup.string())}), 0);
  QString question;
  ASSERT_TRUE(runUntil(
      [&] {
        for (const auto& id : windows())
          if (!before.contains(id)) question = id;
        return !question.isEmpty();
      },
      20))
      << "the import question did not come";
  ASSERT_FALSE(waitUntilLaidOut(question).isEmpty());
  ASSERT_TRUE(focus(question));
  key(QStringLiteral("Return"));
  ASSERT_TRUE(runUntil(
      [&] {
        return outputGroups() == std::vector<std::string>{"System", "Home office", "Io"};
      },
      30))
      << "the program did not go on with the restored groups: " << testing::PrintToString(outputGroups());
  // Every module has run again and has its log.
  const std::vector<std::pair<const char*, const char*>> modules = {
      {"Clock", "com.quorvane.clock"},
      {"Uptime", "com.quorvane.uptime"},
      {"Memory", "com.quorvane.memory"},
      {"System Load", "com.quorvane.systemload"}};
  ASSERT_TRUE(runUntil(
      [&] {
        return std::all_of(modules.begin(), modules.end(), [&](const auto& module) {
          return fs::exists(logOf(module.first, module.second));
        });
      },
      60))
      << "the modules did not run again after the import";
  // The pane has drawn the restored groups once every row reads one of them where it now stands.
  int system = -1;
  ASSERT_TRUE(runUntil(
      [&] {
        system = rowReading("System");
        return system == 0 && rowReading("Home office") == 1 && rowReading("Io") == 2;
      },
      10))
      << "the rows do not read the restored groups: " << testing::PrintToString(rowInkWidths());
  screenshot(theme + "-after-import");

  // The row reading "System" renamed.
  ASSERT_NO_FATAL_FAILURE(renameRow(groupRowPoint(system), QStringLiteral("Renamed")));
  EXPECT_TRUE(runUntil(
      [&] {
        return outputGroups() == std::vector<std::string>{"Renamed", "Home office", "Io"};
      },
      5))
      << "renaming the row reading System renamed another group: " << testing::PrintToString(outputGroups());

  // The row reading "Io" deleted.
  int io = -1;
  ASSERT_TRUE(runUntil([&] { return (io = rowReading("Io")) >= 0; }, 10))
      << "no single row reads Io: " << testing::PrintToString(rowInkWidths());
  clickAt(groupRowPoint(io));
  ASSERT_NO_FATAL_FAILURE(waitForKeyboard());
  key(QStringLiteral("Delete"));
  const QString alert = waitForQuestion();
  ASSERT_FALSE(alert.isEmpty());
  ASSERT_TRUE(focus(alert));
  key(QStringLiteral("Return"));
  EXPECT_TRUE(runUntil(
      [&] {
        return outputGroups() == std::vector<std::string>{"Renamed", "Home office"};
      },
      10))
      << "deleting the row reading Io deleted another group: " << testing::PrintToString(outputGroups());
  ASSERT_TRUE(runUntil([&] { return rowReading("Io") < 0; }, 10)) << "a row still reads the deleted group";
  screenshot(theme + "-after-rename-and-delete");

  ASSERT_NO_FATAL_FAILURE(quit());
  EXPECT_EQ(savedGroups(), (std::vector<std::string>{"Renamed: Uptime Memory", "Home office: System Load"}));
  // Only the deleted group's module lost its log.
  EXPECT_FALSE(fs::exists(logOf("Clock", "com.quorvane.clock")));
  for (const auto& [name, bundleID] : modules)
    if (std::string(name) != "Clock") {
      EXPECT_TRUE(fs::exists(logOf(name, bundleID))) << name << "'s log is gone";
    }
}

INSTANTIATE_TEST_SUITE_P(Themes, ImportedGroupsXvfbTest, ::testing::Values(0, 1),
                         [](const ::testing::TestParamInfo<int>& info) {
                           return std::string(info.param == 1 ? "dark" : "light");
                         });

// A row's menu left open while a backup handed with --confirmed (as scripts and the README hand one)
// replaces the groups closes with the change: none of its entries can then act on the group that took
// the row it was opened on (the first row, selected after the import). A group's Delete…, Rename and
// Duplicate and a module's Delete…, each across an import of its own; then a Delete… asked from a
// row names its group. In both themes.
class MenuAcrossImportXvfbTest : public ImportedGroupsXvfbTest {};

TEST_P(MenuAcrossImportXvfbTest, ARowMenuLeftOpenAcrossAnImportActsOnNoOtherGroup) {
  const std::string theme = GetParam() == 1 ? "dark" : "light";
  ASSERT_TRUE(enableAccessibility()) << "no accessibility bus";
  const fs::path backup = reorderedBackup();
  ASSERT_NO_FATAL_FAILURE(startWithReorderedBackup(GetParam()));
  const std::vector<std::string> restored{"System", "Home office", "Io"};

  struct Choice {
    const char* what;
    const char* openedOn;  // the group whose row is right-clicked, or none for a module's row
    const char* letter;    // the entry's underlined letter
    const char* typed;     // a name typed once the entry has acted, or none
    bool confirmed;        // the entry asks a question, answered with Delete
  };
  const Choice choices[] = {
      {"Delete… from Io's menu", "Io", "l", nullptr, true},
      {"Rename from Io's menu", "Io", "n", "Renamed", false},
      {"Duplicate from Home office's menu", "Home office", "d", nullptr, false},
      // The second module of the group shown (System's Memory).
      {"Delete… from Memory's menu", nullptr, "l", nullptr, true},
  };
  for (const auto& choice : choices) {
    SCOPED_TRACE(choice.what);
    QPoint point = moduleRowPoint(1);
    if (choice.openedOn) {
      int row = -1;
      ASSERT_TRUE(runUntil([&] { return (row = rowReading(choice.openedOn)) >= 0; }, 10))
          << "no single row reads " << choice.openedOn << ": " << testing::PrintToString(rowInkWidths());
      point = groupRowPoint(row);
    }
    const auto before = windows();
    clickAt(point, 3);
    const QString menu = waitForPopup(before);
    ASSERT_FALSE(menu.isEmpty()) << "no menu opened";
    if (&choice == &choices[0]) screenshot(theme + "-menu-before-import");
    // The backup handed to the running program while the menu is open; the start that hands it ends
    // once the import is through.
    ASSERT_EQ(runSecondStart({QStringLiteral("--confirmed"), QString::fromStdString(backup.string())}), 0);
    ASSERT_TRUE(runUntil([&] { return outputGroups() == restored; }, 30))
        << "the program did not go on with the restored groups: " << testing::PrintToString(outputGroups());
    const bool closed = runUntil([&] { return !windows().contains(menu); }, 10);
    EXPECT_TRUE(closed) << "the menu stayed open over the restored groups";
    if (!closed) {
      // What a user does with the menu still open: chooses the entry, answers its question, types.
      screenshot(theme + "-menu-after-import");
      key(QString::fromLatin1(choice.letter));
      ASSERT_TRUE(runUntil([&] { return !windows().contains(menu); }, 10)) << "the menu stayed open";
      if (choice.typed) {
        key(QStringLiteral("ctrl+a"));
        typeText(QString::fromLatin1(choice.typed));
        key(QStringLiteral("Return"));
      }
      if (choice.confirmed) {
        const QString alert = waitForQuestion();
        ASSERT_FALSE(alert.isEmpty());
        ASSERT_TRUE(focus(alert));
        key(QStringLiteral("Return"));
      }
      runUntil([&] { return outputGroups() != restored; }, 5);
    }
    EXPECT_EQ(outputGroups(), restored) << "the menu's entry acted on a group it was not opened for";
    EXPECT_EQ(outputModules("System"), (std::vector<std::string>{"Uptime", "Memory"}))
        << "the menu's entry acted on a module it was not opened for";
  }
  screenshot(theme + "-after-imports");

  // Delete… from the row reading Io, without an import: the question names Io; cancelled.
  int io = -1;
  ASSERT_TRUE(runUntil([&] { return (io = rowReading("Io")) >= 0; }, 10))
      << "no single row reads Io: " << testing::PrintToString(rowInkWidths());
  ASSERT_NO_FATAL_FAILURE(perform({"Delete… from Io's menu", io, Step::Menu, "l", 0, {}},
                                  [this](int at, double fraction) { return groupRowPoint(at, fraction); }));
  const QString alert = waitForQuestion();
  ASSERT_FALSE(alert.isEmpty());
  // As a screen reader reads the question out.
  const QStringList question{
      QStringLiteral("Are you sure you want to delete the group 'Io' and all its corresponding items?"),
      QStringLiteral("This action cannot be undone.")};
  QStringList read;
  EXPECT_TRUE(waitUntilRead(question, &read))
      << "the question does not name the group: " << read.join(QStringLiteral(" | ")).toStdString();
  screenshot(theme + "-delete-question");
  ASSERT_TRUE(focus(alert));
  key(QStringLiteral("Escape"));
  ASSERT_TRUE(runUntil([&] { return !windows().contains(alert); }, 10)) << "the question stayed open";

  ASSERT_NO_FATAL_FAILURE(quit());
  EXPECT_EQ(savedGroups(),
            (std::vector<std::string>{"System: Uptime Memory", "Home office: System Load", "Io: Clock"}));
}

INSTANTIATE_TEST_SUITE_P(Themes, MenuAcrossImportXvfbTest, ::testing::Values(0, 1),
                         [](const ::testing::TestParamInfo<int>& info) {
                           return std::string(info.param == 1 ? "dark" : "light");
                         });

}  // namespace
}  // namespace rowactionstest
