// The module configuration's actions on modules whose secret is kept in the keyring, with a failed
// thread check stopping the program.
//
// A module whose access token is kept in the keyring is duplicated by each of the three gestures a
// user has: the module row's menu, Ctrl+D on the module row, and the group row's menu. The program
// goes on, the copy shows in the program's output and its first run sends the token; the copy keeps
// the token under an item of its own, so that after Quit and a new start both modules still send it.
//
// Then every action of the rows' menus, their shortcuts and the edit sheet is done once on a module
// with an option of every kind, and the program goes on through all of them; so do the entries of the
// dashboard's own menus, its module row's menu and its settings menu.
#include <fmt/format.h>

#include <QtCore/QStringList>
#include <QtGui/QWindow>
#include <QtNetwork/QTcpServer>
#include <QtNetwork/QTcpSocket>
#include <QtWidgets/QAbstractButton>
#include <QtWidgets/QLineEdit>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QTableView>
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "app/PMMainWindowController.h"
#include "app/tests/program/KeyringProgramTest.h"
#include "engine/QVDashboardGroup.h"
#include "engine/QVDashboardModuleManager.h"
#include "engine/QVEngineSettings.h"
#include "shell/ZKStoreHelper.h"
#include "windows/QVAddModuleWindowController.h"
#include "windows/QVConfigEditorViewController.h"
#include "windows/QVEditModuleWindowController.h"
#include "windows/QVEditorModuleViewController.h"
#include "windows/QVGroupDetailViewController.h"

// Named: the program tests are compiled as one unit, where unnamed namespaces meet.
namespace secretmoduleactionstest {

namespace fs = std::filesystem;
using qvprogram::KeyringProgramTest;

constexpr const char* kToken = "tok-duplicated";

// One way of duplicating: on the group's row or the module's, from its menu (the entry's underlined
// letter) or by a shortcut.
struct Gesture {
  const char* name;  // also the screenshots' name
  bool onGroupRow;
  bool fromMenu;
  const char* keys;
};

void PrintTo(const Gesture& gesture, std::ostream* out) { *out << gesture.name; }

// Where the first group's row and its first module's row sit inside the module configuration window.
struct Rows {
  QSize window;
  QPoint group;   // the first group's row
  QPoint module;  // the first module's row
  int groupRowHeight = 0;
  int moduleRowHeight = 0;
  QPoint editButton;  // the first module's "Edit"
};

// The module configuration of a program whose one group holds a module with a secret kept in the
// keyring, and the server that module's runs ask.
class SecretModuleProgramTest : public KeyringProgramTest {
 protected:
  void SetUp() override {
    KeyringProgramTest::SetUp();
    if (IsSkipped()) return;
    // Where the module sends its token: the Authorization headers it sent, one per run.
    ASSERT_TRUE(server_.listen(QHostAddress::LocalHost));
    QObject::connect(&server_, &QTcpServer::newConnection, [this] {
      while (auto* socket = server_.nextPendingConnection()) {
        QObject::connect(socket, &QTcpSocket::readyRead, socket, [socket, this] {
          const QByteArray request = socket->readAll();
          QString authorization = QStringLiteral("(none)");
          for (const auto& line : request.split('\n'))
            if (line.toLower().startsWith("authorization:"))
              authorization = QString::fromUtf8(line.trimmed());
          authorizations_ << authorization;
          socket->write("HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n");
          socket->disconnectFromHost();
        });
      }
    });
  }

  // Writes the program's one group, holding the Service Check asking this test's server (or the
  // module `seedGroup` makes and adds to the engine here), lays out the module configuration with
  // it, keeps the module's token in the keyring and starts the program.
  void startWithAKeptToken(const std::function<QVDashboardModule::Pointer()>& seedGroup = {}) {
    startEngineHere();
    const auto module =
        seedGroup ? seedGroup() : seed(fmt::format("http://127.0.0.1:{}/", server_.serverPort()));
    originalUid_ = module ? tokenUid(*module) : std::string();
    if (module) measure(module);
    stopEngineHere();
    ASSERT_FALSE(HasFailure()) << "the window could not be measured";
    ASSERT_FALSE(originalUid_.empty()) << "the module has no access token";
    auto settings = settingsFile();
    QVEngineSettings::setLoadedDefaults(*settings, true);
    settings->synchronize();
    ASSERT_TRUE(startKeyring()) << "no keyring: " << keyringOutput();
    ASSERT_TRUE(keepInKeyring(originalUid_, kToken)) << keyringOutput();

    launch();
    window_ = waitForWindow(QStringLiteral("Module Config"), 20);
    ASSERT_FALSE(window_.isEmpty()) << "the module configuration did not open";
    ASSERT_EQ(windowGeometry(window_).size(), rows_.window);
  }

  void measure(const QVDashboardModule::Pointer& module) {
    auto manager = manager_;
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
    rows_.window = window->size();
    auto* editor = dynamic_cast<QVEditorModuleViewController*>(controller->currentModule());
    auto* detail = editor ? editor->currentViewController() : nullptr;
    auto* groupName = editor ? editor->nameFieldAtRow(0) : nullptr;
    auto* moduleName = detail ? detail->nameFieldAtRow(0) : nullptr;
    if (groupName && moduleName) {
      // Over the names: not the group's emoji button, not the module's "Edit" button.
      rows_.group = groupName->mapTo(window, groupName->rect().center());
      rows_.module = moduleName->mapTo(window, QPoint(20, moduleName->height() / 2));
      rows_.groupRowHeight = editor->tableView()->rowHeight(0);
      rows_.moduleRowHeight = detail->tableView()->rowHeight(0);
      auto* row = detail->tableView()->indexWidget(detail->model()->index(0, 0));
      auto* edit = row ? row->findChild<QPushButton*>() : nullptr;
      if (edit) rows_.editButton = edit->mapTo(window, edit->rect().center());
    } else {
      ADD_FAILURE() << "the module configuration shows no rows";
    }
    // The "+" under the group list (the left one) and the one under the module list.
    std::vector<QPoint> adds;
    for (auto* button : window->findChildren<QAbstractButton*>())
      if (button->isVisible() && button->text() == QStringLiteral("+"))
        adds.push_back(button->mapTo(window, button->rect().center()));
    std::sort(adds.begin(), adds.end(), [](QPoint a, QPoint b) { return a.x() < b.x(); });
    if (adds.size() == 2) {
      groupAddButton_ = adds.front();
      moduleAddButton_ = adds.back();
    } else {
      ADD_FAILURE() << "the module configuration has " << adds.size() << " \"+\" buttons";
    }
    // The Add Modules sheet: its first module's tick, "Add" and "Cancel".
    auto* adding = QVAddModuleWindowController::controllerWithManager(manager, controller);
    adding->beginSheetInWindow(window);
    runUntil(
        [&] { return adding->window()->windowHandle() && adding->window()->windowHandle()->isExposed(); }, 5);
    runFor(0.2);
    for (auto* button : adding->window()->findChildren<QAbstractButton*>()) {
      if (!button->isVisible()) continue;
      const QPoint centre = button->mapTo(adding->window(), button->rect().center());
      if (button->accessibleName().startsWith(QStringLiteral("Add ")) && !addSheetButtons_.count("tick"))
        addSheetButtons_["tick"] = centre;
      else if (!button->text().isEmpty())
        addSheetButtons_[button->text().toStdString()] = centre;
    }
    adding->window()->hide();

    // The module's edit sheet: its tab buttons and its "Done".
    auto* sheet = QVEditModuleWindowController::controllerWithModule(module, manager, nullptr, controller);
    sheet->beginSheetInWindow(window);
    runUntil([&] { return sheet->window()->windowHandle() && sheet->window()->windowHandle()->isExposed(); },
             5);
    runFor(0.2);
    for (auto* button : sheet->window()->findChildren<QAbstractButton*>())
      if (button->isVisible())
        sheetButtons_[button->text().toStdString()] = button->mapTo(sheet->window(), button->rect().center());
    // Its preferences' value fields: name, refresh interval, address on click, then the options.
    if (auto* options = qobject_cast<QVConfigEditorViewController*>(sheet->currentViewController())) {
      for (int row = 0;; ++row) {
        QWidget* cell = options->valueCellAtRow(row);
        if (!cell) break;
        // Near the left end of the field: inside a check box's box, clear of a spin box's arrows.
        sheetFields_.push_back(
            cell->mapTo(sheet->window(), QPoint(std::min(cell->width() / 2, 8), cell->height() / 2)));
      }
    }
    sheet->window()->hide();
    window->hide();
    controller->deleteLater();
    runFor(0.2);
    PMMainWindowController::setPaneFactory(PMMainWindowController::ModuleConfigRow, {});
  }

  // Clicks the button of the sheet, one of `buttons` by its text.
  void clickIn(const QString& sheet, const std::map<std::string, QPoint>& buttons, const std::string& text) {
    const auto found = buttons.find(text);
    if (found == buttons.end()) {
      ADD_FAILURE() << "the sheet has no button " << text;
      return;
    }
    clickAt(windowGeometry(sheet).topLeft() + found->second);
  }
  void clickSheetButton(const QString& sheet, const std::string& text) {
    clickIn(sheet, sheetButtons_, text);
  }

  // The point of a row on the screen.
  QPoint rowPoint(bool groupRow, int row) const {
    return windowGeometry(window_).topLeft() + (groupRow ? rows_.group : rows_.module) +
           QPoint(0, row * (groupRow ? rows_.groupRowHeight : rows_.moduleRowHeight));
  }

  // On the row, opens its menu and picks the entry by its underlined letter, or presses the keys.
  void onRow(bool groupRow, int row, bool fromMenu, const char* keys, const std::string& menuShot = {}) {
    const QPoint at = rowPoint(groupRow, row);
    if (fromMenu) {
      const auto before = windows();
      clickAt(at, 3);
      const QString menu = waitForPopup(before);
      ASSERT_FALSE(menu.isEmpty()) << "no menu opened";
      if (!menuShot.empty()) screenshot(menuShot);
      key(QString::fromLatin1(keys));
      // The next keys and clicks go to the window, not to the menu on its way out.
      ASSERT_TRUE(runUntil([&] { return !windows().contains(menu); }, 10)) << "the menu stayed open";
    } else {
      clickAt(at);
      // Keys pressed while the window manager still moves the focus to the window would go elsewhere.
      ASSERT_TRUE(runUntil([&] { return focusedWindow() == window_; }, 10))
          << "the module configuration does not get the focus; it is on " << focusedWindow().toStdString();
      key(QString::fromLatin1(keys));
    }
  }

  // The modules of every group in the program's output, and how many of them have a result.
  int outputModules(bool withResultOnly = false) const {
    int count = 0;
    if (auto json = output(); json && json->is_array())
      for (const auto& group : *json)
        for (const auto& module : group.value("modules", nlohmann::json::array()))
          if (!withResultOnly || module.contains("result")) ++count;
    return count;
  }

  int sentToken() const {
    return static_cast<int>(authorizations_.count(QStringLiteral("Authorization: Bearer ") + kToken));
  }

  // The access tokens' uids of the modules the program keeps in its groups archive.
  std::vector<std::string> savedTokenUids() const {
    std::ifstream file(supportFolder() / "Modules.plist", std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    const auto groups = QVDashboardGroup::groupsWithArchiveData(platform::Data(bytes.begin(), bytes.end()));
    std::vector<std::string> uids;
    if (groups)
      for (const auto& group : *groups)
        for (const auto& module : group->modules()) uids.push_back(tokenUid(*module));
    return uids;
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

  QTcpServer server_;
  QStringList authorizations_;
  std::string originalUid_;
  Rows rows_;
  std::map<std::string, QPoint> sheetButtons_;
  std::map<std::string, QPoint> addSheetButtons_;
  QPoint groupAddButton_;
  QPoint moduleAddButton_;
  std::vector<QPoint> sheetFields_;
  QString window_;
};

class DuplicateSecretXvfbTest : public SecretModuleProgramTest, public testing::WithParamInterface<Gesture> {
 protected:
  void duplicate(const Gesture& gesture) {
    onRow(gesture.onGroupRow, 0, gesture.fromMenu, gesture.keys,
          gesture.fromMenu ? std::string(gesture.name) + "-menu" : std::string());
  }
};

TEST_P(DuplicateSecretXvfbTest, TheCopyRunsWithTheTokenAndKeepsItAfterARestart) {
  ASSERT_NO_FATAL_FAILURE(startWithAKeptToken());
  // The module's first run reads its token from the keyring and sends it.
  ASSERT_TRUE(runUntil([&] { return sentToken() == 1; }, 20))
      << "the module's first run did not send its token: " << authorizations_.join(", ").toStdString();
  ASSERT_TRUE(runUntil([&] { return outputModules(true) == 1; }, 10)) << "the module's result is not out";

  ASSERT_NO_FATAL_FAILURE(duplicate(GetParam()));
  // The program goes on; the copy is in its output, with its first run's result, and that run sent
  // the token.
  EXPECT_TRUE(runUntil([&] { return outputModules(true) == 2 || !running(); }, 15))
      << "the copy's result did not come out";
  ASSERT_TRUE(running()) << "the program ended at the duplicate: " << programOutput();
  EXPECT_TRUE(runUntil([&] { return sentToken() == 2; }, 10))
      << "the copy's first run did not send the token: " << authorizations_.join(", ").toStdString();
  EXPECT_EQ(authorizations_.size(), 2) << authorizations_.join(", ").toStdString();
  screenshot(std::string(GetParam().name) + "-after");

  // After Quit, the copy's token is kept in an item of its own.
  ASSERT_NO_FATAL_FAILURE(quit());
  const auto uids = savedTokenUids();
  ASSERT_EQ(uids.size(), 2u) << "the copy was not saved";
  const std::string copyUid = uids[0] == originalUid_ ? uids[1] : uids[0];
  EXPECT_NE(copyUid, originalUid_);
  EXPECT_EQ(keptInKeyring(copyUid), std::optional<std::string>(kToken)) << keyringOutput();
  EXPECT_EQ(keptInKeyring(originalUid_), std::optional<std::string>(kToken)) << keyringOutput();

  // A new start: both modules' first runs send the token.
  launch();
  EXPECT_TRUE(runUntil([&] { return sentToken() == 4 || !running(); }, 20))
      << "after a new start, not both modules sent the token: " << authorizations_.join(", ").toStdString();
  EXPECT_TRUE(running()) << programOutput();
  EXPECT_EQ(authorizations_.size(), 4) << authorizations_.join(", ").toStdString();
  ASSERT_NO_FATAL_FAILURE(quit());
}

// ---- Every action of the module configuration, once, with the thread checks stopping the program ----

// A module with an option of every kind: text, choice list, secret, sound, yes/no, number and date.
// Its run says whether it got its secret.
constexpr const char* kEveryOptionManifest = R"({
  "name": "Every Option", "description": "Has an option of every kind.", "author": "Tests",
  "bundleID": "org.example.everyoption", "version": "1.0.0", "category": "Utilities",
  "refreshInterval": 3600,
  "user_options": [
    {"name": "text", "title": "Text", "type": "string", "default": "words"},
    {"name": "choice", "title": "Choice", "type": "string", "default": "calm", "options": ["calm", "loud"]},
    {"name": "token", "title": "Secret", "type": "string", "options": {"secure": true}},
    {"name": "sound", "title": "Sound", "type": "string", "options": {"specialType": "dyn.SOUND_NAMES"}},
    {"name": "flag", "title": "Flag", "type": "boolean", "default": true},
    {"name": "count", "title": "Count", "type": "number", "default": 3, "options": {"min": 1, "max": 10}},
    {"name": "when", "title": "When", "type": "date", "default": "2027-01-01 09:30"}
  ]
})";
constexpr const char* kEveryOptionScript = R"(const fs = require('fs');
const at = process.argv.indexOf('--arguments');
const options = at > 0 ? JSON.parse(fs.readFileSync(process.argv[at + 1], 'utf8')) : {};
const result = options.token ? 'secret ' + options.token : 'no secret';
console.log(JSON.stringify({type: 'finished', options: {result, success: true}}));
)";

// A module row in the dashboard (the first group's first module), inside the dashboard window.
const QPoint kDashboardModuleRow(60, 46 + 40);

class ActionWalkXvfbTest : public SecretModuleProgramTest {
 protected:
  QVDashboardModule::Pointer seedEveryOption() {
    const fs::path package = root() / "packages" / "Every Option.quorvanemodule";
    fs::create_directories(package);
    std::ofstream(package / "package.json") << kEveryOptionManifest;
    std::ofstream(package / "main.js") << kEveryOptionScript;
    auto module = QVDashboardModule::moduleWithPath(package);
    if (!module) {
      ADD_FAILURE() << "the module with every option kind could not be read";
      return nullptr;
    }
    auto group = QVDashboardGroup::groupWithName("Walk");
    group->addModule(module, false);
    manager_->addGroup(group);
    const auto archive = QVDashboardGroup::archivedDataWithGroups({group});
    fs::create_directories(supportFolder());
    std::ofstream(supportFolder() / "Modules.plist", std::ios::binary)
        .write(reinterpret_cast<const char*>(archive.data()), static_cast<std::streamsize>(archive.size()));
    return module;
  }

  // The results of the modules in the program's output, group by group.
  std::vector<std::string> results() const {
    std::vector<std::string> all;
    if (auto json = output(); json && json->is_array())
      for (const auto& group : *json)
        for (const auto& module : group.value("modules", nlohmann::json::array()))
          all.push_back(module.contains("result") && module["result"].is_string()
                            ? module["result"].get<std::string>()
                            : std::string("(none)"));
    return all;
  }

  // Waits for a window of the program other than the module configuration (a sheet or an alert) to
  // show, and answers it.
  QString waitForOtherWindow(double timeoutSeconds = 5) {
    QString found;
    runUntil(
        [&] {
          for (const auto& id : windows())
            if (id != window_ && windowGeometry(id).width() > 100) found = id;
          return !found.isEmpty();
        },
        timeoutSeconds);
    // Its buttons are clicked where they lie once it holds still.
    if (!found.isEmpty() && waitUntilLaidOut(found).isEmpty()) {
      ADD_FAILURE() << "the sheet or alert " << found.toStdString() << " went away or did not hold still";
      return {};
    }
    return found;
  }
  bool otherWindowGone(double timeoutSeconds = 5) {
    return runUntil(
        [&] {
          for (const auto& id : windows())
            if (id != window_ && windowGeometry(id).width() > 100) return false;
          return true;
        },
        timeoutSeconds);
  }

  // In the open edit sheet: every tab, then every field of the preferences changed from the keyboard
  // (a text gets a letter, a list the next entry, a number one less, the flag flips), then Done.
  void editEveryOption(const QString& sheet) {
    for (const char* tab : {"Log", "Files", "Preferences"}) {
      clickSheetButton(sheet, tab);
      runFor(0.4);
      ASSERT_TRUE(running()) << "the program ended at the tab " << tab << ": " << programOutput();
    }
    screenshot("sheet-tabs");
    // The name field, the refresh interval, the address on click and the module's seven options: each
    // is clicked (a list opens, the check box flips), then moved on from the keyboard.
    EXPECT_EQ(sheetFields_.size(), 10u) << "the sheet does not show every option";
    for (const QPoint& field : sheetFields_) {
      clickAt(windowGeometry(sheet).topLeft() + field);
      runFor(0.2);
      key(QStringLiteral("Down"));
      typeText(QStringLiteral("z"));
      key(QStringLiteral("Return"));
      runFor(0.2);
    }
    runFor(0.5);
    screenshot("sheet-edited");
    ASSERT_TRUE(running()) << "the program ended while its options were changed: " << programOutput();
    clickSheetButton(sheet, "Done");
  }

  // ---- The dashboard's own menus ----

  // Has the program's web pages land in a file instead of a browser: an `xdg-open` first on the PATH
  // that notes the address it is given. Before the program starts.
  void recordOpenedPages() {
    const fs::path bin = root() / "bin";
    fs::create_directories(bin);
    std::ofstream(bin / "xdg-open") << "#!/bin/sh\necho \"$1\" >> '" << openedPagesFile().string() << "'\n";
    fs::permissions(bin / "xdg-open", fs::perms::owner_all);
    qputenv("PATH", QByteArray::fromStdString(bin.string()) + ':' + qgetenv("PATH"));
  }
  fs::path openedPagesFile() const { return root() / "opened-pages"; }
  int openedPages() const {
    std::ifstream file(openedPagesFile());
    return static_cast<int>(
        std::count(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>(), '\n'));
  }

  // The dashboard, dropped down from the tray icon when it is away, and the active window (undocked,
  // it can be behind the module configuration).
  // Starts the program with one group holding the module of every option kind, its token kept in the
  // keyring, and waits for its first run to get the secret; web pages the program opens are counted.
  void startWithEveryOptionAndItsSecret() {
    recordOpenedPages();
    ASSERT_NO_FATAL_FAILURE(startWithAKeptToken([this] { return seedEveryOption(); }));
    const std::string withSecret = std::string("secret ") + kToken;
    ASSERT_TRUE(runUntil([&] { return results() == std::vector<std::string>{withSecret}; }, 60))
        << "the module's first run did not get its secret: " << testing::PrintToString(results());
  }
  QString showDashboard() {
    if (dashboardWindow().isEmpty()) clickTrayIcon();
    if (!runUntil([&] { return !dashboardWindow().isEmpty(); }, 15)) return {};
    const QString dashboard = dashboardWindow();
    activate(dashboard);
    if (!runUntil([&] { return focusedWindow() == dashboard; }, 15)) return {};
    // Clicks are aimed from where it holds still.
    if (waitUntilLaidOut(dashboard).isEmpty()) return {};
    return dashboard;
  }

  // Opens a menu of the dashboard by a click at the point (in its coordinates) and picks its entry
  // `entry` (1 the first) from the keyboard; the menu must close.
  void pickFromDashboardMenu(QPoint at, int button, int entry, const std::string& shotName) {
    const QString dashboard = showDashboard();
    ASSERT_FALSE(dashboard.isEmpty()) << "the dashboard did not come";
    const auto before = windows();
    clickInWindow(dashboard, at, button);
    const QString menu = waitForPopup(before, 15);
    ASSERT_FALSE(menu.isEmpty()) << "the menu did not open";
    screenshot(shotName);
    for (int i = 0; i < entry; ++i) key(QStringLiteral("Down"));
    key(QStringLiteral("Return"));
    EXPECT_TRUE(runUntil([&] { return !windows().contains(menu); }, 15)) << "the menu stayed";
  }
};

TEST_F(ActionWalkXvfbTest, EveryRowMenuShortcutAndSheetActionLeavesTheProgramRunning) {
  ASSERT_NO_FATAL_FAILURE(startWithEveryOptionAndItsSecret());

  // One step: what is done, on which row, and what the program's output then holds.
  struct Step {
    const char* what;
    bool groupRow;
    int row;
    bool fromMenu;
    const char* keys;
    // What follows: type a name and press Return; answer the sheet or alert that opens with these keys
    // ("edit" changes every option in the edit sheet, looks at each of its tabs and ends with Done).
    const char* typed = nullptr;
    const char* answer = nullptr;
  };
  const Step steps[] = {
      {"module: Run Now from the menu", false, 0, true, "r"},
      {"module: Run Now by its shortcut", false, 0, false, "ctrl+r"},
      {"module: Edit from the menu, every option changed, then Done", false, 0, true, "e", nullptr, "edit"},
      {"module: its Edit button, then Done", false, 0, false, "edit-button", nullptr, "done"},
      {"module: Rename from the menu", false, 0, true, "n", "Walked"},
      {"module: Rename by its shortcut", false, 0, false, "F2", "Walker"},
      {"module: Duplicate from the menu", false, 0, true, "d"},
      {"module: Duplicate by its shortcut", false, 1, false, "ctrl+d"},
      {"module: Move Up from the menu", false, 1, true, "u"},
      {"module: Move Down from the menu", false, 0, true, "w"},
      {"module: Move Up by its shortcut", false, 2, false, "alt+Up"},
      {"module: Move Down by its shortcut", false, 0, false, "alt+Down"},
      {"module: Delete from the menu, cancelled", false, 2, true, "l", nullptr, "Escape"},
      {"module: Delete by its shortcut, confirmed", false, 2, false, "Delete", nullptr, "Return"},
      {"module: \"+\", a module ticked, Add", false, 0, false, "module-add", nullptr, "add"},
      {"module: \"+\", then Cancel", false, 0, false, "module-add", nullptr, "cancel"},
      {"group: \"+\"", true, 0, false, "group-add"},
      {"group: Rename from the menu", true, 0, true, "n", "Walkers"},
      {"group: Rename by its shortcut", true, 0, false, "F2", "Walk"},
      {"group: Duplicate from the menu", true, 0, true, "d"},
      {"group: Duplicate by its shortcut", true, 1, false, "ctrl+d"},
      {"group: Move Up from the menu", true, 1, true, "u"},
      {"group: Move Down from the menu", true, 0, true, "w"},
      {"group: Move Up by its shortcut", true, 2, false, "alt+Up"},
      {"group: Move Down by its shortcut", true, 0, false, "alt+Down"},
      {"group: Delete from the menu, cancelled", true, 2, true, "l", nullptr, "Escape"},
      {"group: Delete by its shortcut, confirmed", true, 2, false, "Delete", nullptr, "Return"},
  };
  int shot = 0;
  for (const auto& step : steps) {
    SCOPED_TRACE(step.what);
    if (std::string(step.keys) == "edit-button") {
      clickAt(windowGeometry(window_).topLeft() + rows_.editButton);
    } else if (std::string(step.keys) == "module-add") {
      clickAt(windowGeometry(window_).topLeft() + moduleAddButton_);
    } else if (std::string(step.keys) == "group-add") {
      clickAt(windowGeometry(window_).topLeft() + groupAddButton_);
    } else {
      ASSERT_NO_FATAL_FAILURE(onRow(step.groupRow, step.row, step.fromMenu, step.keys));
    }
    if (step.typed) {
      // The name is open for editing once the program has taken the keys or click before; these keys
      // come after them.
      key(QStringLiteral("ctrl+a"));
      typeText(QString::fromLatin1(step.typed));
      key(QStringLiteral("Return"));
    }
    if (step.answer) {
      const QString other = waitForOtherWindow();
      EXPECT_FALSE(other.isEmpty()) << "no sheet or alert opened";
      screenshot(fmt::format("{:02}", ++shot));
      if (std::string(step.answer) == "edit") {
        ASSERT_NO_FATAL_FAILURE(editEveryOption(other));
      } else if (std::string(step.answer) == "done") {
        clickSheetButton(other, "Done");
      } else if (std::string(step.answer) == "add") {
        clickIn(other, addSheetButtons_, "tick");
        clickIn(other, addSheetButtons_, "Add");
      } else if (std::string(step.answer) == "cancel") {
        clickIn(other, addSheetButtons_, "Cancel");
      } else {
        // As a user would, with the sheet or alert the active window.
        focus(other);
        key(QString::fromLatin1(step.answer));
      }
      EXPECT_TRUE(otherWindowGone()) << "the sheet or alert stayed";
    }
    runFor(0.5);
    ASSERT_TRUE(running()) << "the program ended: " << programOutput();
  }
  // Every copy of the module left ran with its secret: two groups of two (a module and a group were
  // deleted), besides the module added from the sheet, in each, and the new group's none.
  EXPECT_TRUE(runUntil(
      [&] {
        const auto now = results();
        return std::count_if(now.begin(), now.end(),
                             [](const std::string& result) { return result.rfind("secret ", 0) == 0; }) ==
                   4 &&
               std::count(now.begin(), now.end(), "no secret") == 0;
      },
      20))
      << testing::PrintToString(results());
  screenshot("end");
}

// The dashboard's own menus: the module row's menu, on the module with every option kind (the first
// group's first module), and the settings menu from the gear at the header's right end. Each entry
// once; what it opens is closed again as a user would, the delete is cancelled. Then the tray icon's
// menu, and Quit.
TEST_F(ActionWalkXvfbTest, EveryDashboardAndTrayMenuEntryLeavesTheProgramRunning) {
  ASSERT_NO_FATAL_FAILURE(startWithEveryOptionAndItsSecret());
  const auto modulesBefore = results().size();
  const bool updateChecks = ZKStoreHelper::updateChecksAreAvailable();
  enum class Then { Nothing, EditSheet, DeleteAlert, ModuleConfig, Page, Preferences };
  struct MenuStep {
    const char* what;
    bool settingsMenu;
    int entry;  // 1 the first, from the keyboard
    Then then;
  };
  const MenuStep menuSteps[] = {
      {"row menu: Refresh", false, 1, Then::Nothing},
      {"row menu: Edit Module…, then Escape", false, 2, Then::EditSheet},
      {"row menu: Delete Module…, cancelled", false, 3, Then::DeleteAlert},
      {"row menu: Manage Modules…", false, 4, Then::ModuleConfig},
      {"row menu: Find More Modules…", false, 5, Then::Page},
      // The program starts with the dashboard undocked; the first entry docks it, then undocks it.
      {"settings menu: Dock Window", true, 1, Then::Nothing},
      {"settings menu: Undock Window", true, 1, Then::Nothing},
      {"settings menu: Reset Window Position", true, 2, Then::Nothing},
      {"settings menu: Manage Modules…", true, 3, Then::ModuleConfig},
      {"settings menu: Find More Modules…", true, 4, Then::Page},
      {"settings menu: Customer Support…", true, updateChecks ? 7 : 6, Then::Page},
      {"settings menu: More Apps…", true, updateChecks ? 8 : 7, Then::Page},
      {"settings menu: Preferences…, then closed", true, 5, Then::Preferences},
  };
  int menuShot = 0;
  for (const auto& step : menuSteps) {
    SCOPED_TRACE(step.what);
    const QString dashboard = showDashboard();
    ASSERT_FALSE(dashboard.isEmpty()) << "the dashboard did not come";
    const int width = windowGeometry(dashboard).width();
    const int pages = openedPages();
    ASSERT_NO_FATAL_FAILURE(pickFromDashboardMenu(
        step.settingsMenu ? QPoint(width - 24, 23) : kDashboardModuleRow, step.settingsMenu ? 1 : 3,
        step.entry, fmt::format("dashboard-menu-{:02}", ++menuShot)));
    switch (step.then) {
      case Then::Nothing:
        break;
      case Then::EditSheet:
      case Then::DeleteAlert: {
        // The edit sheet over the module configuration, or the alert over the dashboard.
        QString sheet;
        EXPECT_TRUE(runUntil([&] { return !(sheet = alertWindow()).isEmpty(); }, 15)) << "nothing opened";
        if (sheet.isEmpty()) break;
        EXPECT_FALSE(waitUntilLaidOut(sheet).isEmpty()) << "it went away";
        screenshot(fmt::format("dashboard-menu-{:02}-opened", menuShot));
        focus(sheet);
        key(QStringLiteral("Escape"));
        EXPECT_TRUE(runUntil([&] { return !windows().contains(sheet); }, 15)) << "Escape left it open";
        break;
      }
      case Then::ModuleConfig:
        EXPECT_FALSE(waitForWindow(QStringLiteral("Module Config"), 15).isEmpty())
            << "the module configuration did not come";
        break;
      case Then::Page:
        EXPECT_TRUE(runUntil([&] { return openedPages() == pages + 1; }, 15)) << "no web page was opened";
        break;
      case Then::Preferences: {
        // The preferences window, closed from the window manager; the alert that the program goes on
        // in the background is answered.
        const QString preferences = waitForWindow(QStringLiteral("Preferences"), 15);
        ASSERT_FALSE(preferences.isEmpty()) << "the preferences did not open";
        screenshot(fmt::format("dashboard-menu-{:02}-opened", menuShot));
        QString alert;
        EXPECT_TRUE(closeWithWindowManager(
            preferences,
            [&] { return !(alert = alertWindow(preferences)).isEmpty() || !windows().contains(preferences); },
            15));
        if (!alert.isEmpty()) {
          focus(alert);
          key(QStringLiteral("Return"));
        }
        EXPECT_TRUE(runUntil([&] { return !windows().contains(preferences); }, 15)) << "the window stayed";
        break;
      }
    }
    runFor(0.5);
    ASSERT_TRUE(running()) << "the program ended: " << programOutput();
  }
  EXPECT_EQ(results().size(), modulesBefore) << "a module went away";
  screenshot("dashboard-menus-end");

  // The tray icon's menu opens and closes; Quit ends the program as it should.
  const QString trayMenu = openTrayMenu();
  key(QStringLiteral("Escape"));
  EXPECT_TRUE(runUntil([&] { return !windows().contains(trayMenu); }, 5)) << "Escape left the tray menu open";
  // A right click at once after the menu closed is not taken by the tray under Xvfb (the menu's
  // pointer grab is let go after it is unmapped); a person's next click comes later than that.
  runFor(1.0);
  ASSERT_NO_FATAL_FAILURE(quit());
}

INSTANTIATE_TEST_SUITE_P(Gestures, DuplicateSecretXvfbTest,
                         testing::Values(Gesture{"module-row-menu", false, true, "d"},
                                         Gesture{"module-row-ctrl-d", false, false, "ctrl+d"},
                                         Gesture{"group-row-menu", true, true, "d"}),
                         [](const testing::TestParamInfo<Gesture>& info) {
                           std::string name = info.param.name;
                           std::erase(name, '-');
                           return name;
                         });

}  // namespace secretmoduleactionstest
