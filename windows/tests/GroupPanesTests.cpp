// The group editor, the group detail pane, the add-module sheet and the custom modules pane over a
// sandboxed manager: groups and modules added, renamed, duplicated (run once), moved by actions and by
// drags between groups, deleted after confirmation; the rows' context menus and shortcuts; search and
// category filters; installs with their answer codes and alerts; and a whole session checked in
// "Modules.plist" after each step.
#include <QtCore/QMimeData>
#include <QtGui/QContextMenuEvent>
#include <QtGui/QDragMoveEvent>
#include <QtGui/QDropEvent>
#include <QtGui/QMouseEvent>
#include <QtTest/QTest>
#include <QtWidgets/QAbstractButton>
#include <QtWidgets/QAbstractItemView>
#include <QtWidgets/QApplication>
#include <QtWidgets/QComboBox>
#include <QtWidgets/QFrame>
#include <QtWidgets/QLabel>
#include <QtWidgets/QLineEdit>
#include <QtWidgets/QMenu>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QStyle>
#include <QtWidgets/QTableWidget>
#include <QtWidgets/QVBoxLayout>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>
#include <numeric>

#include "engine/QVDashboardGroup.h"
#include "engine/QVDashboardModuleManager.h"
#include "engine/QVEmojiSource.h"
#include "engine/QVModuleLog.h"
#include "platform/Paths.h"
#include "platform/desktop/QtText.h"
#include "testing/SpecialFiles.h"
#include "testing/TreePaths.h"
#include "uikit/NSTableView+Helpers.h"
#include "uikit/QVWindowTheme.h"
#include "uikit/ZKScriptedAlertPresenter.h"
#include "windows/QVAddModuleWindowController.h"
#include "windows/QVConfigEditorViewController.h"
#include "windows/QVEditModuleWindowController.h"
#include "windows/QVEditorModuleViewController.h"
#include "windows/QVGroupDetailViewController.h"
#include "windows/QVModulePackageDialog.h"
#include "windows/QVOptionCellViews.h"
#include "windows/QVRowMenu.h"
#include "windows/QVUserModuleEditorViewController.h"
#include "windows/tests/WindowsTestSupport.h"

namespace windowstest {
namespace {

using GroupPanesModules = QVDashboardGroup::Modules;

// Fixture shared by every test here. Each test gets a configured manager whose groups are emptied,
// bundled modules loaded, every alert answered from `presenter`'s script, and module runs recorded
// in `runs` instead of performed. The helpers build groups, place the group editor in `host`, read
// back what the manager saved, and send the mouse and drag events that the views would get from a
// user.
class GroupPanesTest : public WindowsTest {
 protected:
  // The base SetUp runs first so its sandbox exists before the shared emoji source, resource
  // folder, run handler and alert presenter are replaced. The manager is made only after the
  // presenter is shared, so any alert it raises goes to the script.
  void SetUp() override {
    WindowsTest::SetUp();
    // A catalogue with a single emoji makes a new group's icon predictable: the first group-editor
    // test expects exactly this emoji on the new row's button.
    QVEmojiSource::setShared(std::make_shared<QVEmojiCatalogueSource>(std::vector<std::string>{"🙂"}));
    QVEngineEnvironment::setResourceFolder(fs::path(QV_SOURCE_RESOURCES));
    // Every run request is appended to `runs` rather than executed, so tests can clear the vector
    // and count runs. For example, two entries after duplicating a group of two modules.
    QVEngineEnvironment::setRunModuleHandler(
        [this](const std::shared_ptr<QVDashboardModule>& module) { runs.push_back(module); });
    presenter = std::make_shared<ZKScriptedAlertPresenter>();
    ZKAlertPresenter::setShared(presenter);
    manager = QVDashboardModuleManager::make();
    // `configure` must succeed before groups can be set; a failed assert here ends SetUp, and the
    // test body is skipped.
    ASSERT_TRUE(manager->configure());
    // Empties the manager's groups, so each test builds exactly the groups it names through
    // `addGroup` and the saved plan lists only those.
    manager->updateGroups({});
    // Loads the bundled modules that the add-module sheet lists under its "Bundled Modules"
    // header.
    manager->reloadBundledModules();
    // `host` is the window every pane is shown in and parented to. It is a raw pointer deleted in
    // TearDown, which also destroys the child widgets placed in it.
    host = new QWidget;
    // A fixed size gives the rows a real layout, so `visualRect`, the drop points and the elision
    // checks work on nonzero geometry.
    host->resize(760, 480);
  }
  // Teardown runs in reverse of SetUp. The host and its panes go first, while the presenter and
  // manager they may still refer to are alive. Then the shared presenter is cleared, the manager
  // released, and the emoji source cleared before the base teardown.
  void TearDown() override {
    delete host;
    ZKAlertPresenter::setShared(nullptr);
    manager.reset();
    QVEmojiSource::setShared(nullptr);
    WindowsTest::TearDown();
  }

  // Builds a named group holding a fresh test module per name, in the order given, and registers
  // it with the manager. The same pointer is returned so tests can compare group identity later,
  // which names alone cannot do once duplicates or imports make equal names.
  QVDashboardGroup::Pointer addGroup(const std::string& name, const std::vector<std::string>& modules) {
    auto group = QVDashboardGroup::groupWithName(name);
    for (const auto& module : modules) group->addModule(makeModule(module), false);
    manager->addGroup(group);
    return group;
  }

  // Creates the group editor over the manager and lays its view into `host`. Setting the parent
  // window gives alerts and sheets a window to attach to. Showing the host lays the tables out,
  // which the row geometry used by `openMenuOnRow` and `dropOnRow` relies on.
  QVEditorModuleViewController* makeEditor() {
    auto* editor = QVEditorModuleViewController::controllerWithManager(manager, nullptr, host);
    auto* layout = new QVBoxLayout(host);
    layout->addWidget(editor->view());
    editor->setParentWindow(host);
    host->show();
    return editor;
  }

  // The groups as "Modules.plist" holds them once the manager's debounced save has written it.
  std::vector<std::string> savedPlan() {
    // Reads the save file whole, in binary, and decodes it with the same archive reader the
    // manager uses. Each group becomes one line: its name, a colon, then each module's display
    // name (its name, else its module name). For example, Work with Alpha and Beta gives "Work:
    // Alpha Beta", and an empty group gives "Work:".
    std::vector<std::string> plan;
    std::ifstream file(manager->saveURL(), std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    const auto groups = QVDashboardGroup::groupsWithArchiveData(platform::Data(bytes.begin(), bytes.end()));
    // When decoding gives nothing, the plan is a single "(unreadable)" line, which never equals an
    // expected plan, so `savedPlanIs` keeps waiting and then fails.
    if (!groups) return {"(unreadable)"};
    for (const auto& group : *groups) {
      std::string line = group->name().value_or("") + ":";
      for (const auto& module : group->modules())
        line += " " + module->name().value_or(module->moduleName().value_or(""));
      plan.push_back(line);
    }
    return plan;
  }
  bool savedPlanIs(const std::vector<std::string>& expected) {
    // The save is debounced, so the file can lag behind the manager. This polls the decoded file
    // with a 5.0 timeout until it matches, and returns false if it never does.
    return runUntil([&] { return savedPlan() == expected; }, 5.0);
  }

  // Uses the same display-name rule as `savedPlan` (name, else module name), so in-memory and
  // saved results compare directly.
  static std::vector<std::string> namesOf(const GroupPanesModules& modules) {
    std::vector<std::string> names;
    for (const auto& module : modules)
      names.push_back(module->name().value_or(module->moduleName().value_or("")));
    return names;
  }
  // Reads the manager's in-memory group order. Unlike `savedPlan`, this reflects a change at once,
  // without waiting for the save.
  std::vector<std::string> groupNames() const {
    std::vector<std::string> names;
    for (const auto& group : manager->groups()) names.push_back(group->name().value_or(""));
    return names;
  }
  // The next alert is answered with this.
  void answerAlerts(ZKModalResponse response) { presenter->script({{response}}); }

  // A right click on the row as the mouse gives it (the press, then the context menu); the entries of
  // the menu that opened, "title=shortcut" for enabled ones and "(title)" for disabled ones. The menu is
  // left open.
  static std::vector<std::string> openMenuOnRow(ZKDeleteTableView* table, QVRowMenu* rows, int row) {
    // Aims at the centre of the row's first cell, in viewport coordinates, because the events go
    // to the viewport as real mouse input would.
    const QPoint point = table->visualRect(table->model()->index(row, 0)).center();
    // The right-button press comes before the context-menu event so the view sees the click on the
    // row first, as it would from a mouse. The pane's menu can then know which row it was opened
    // on.
    QMouseEvent press(QEvent::MouseButtonPress, QPointF(point),
                      QPointF(table->viewport()->mapToGlobal(point)), Qt::RightButton, Qt::RightButton,
                      Qt::NoModifier);
    QApplication::sendEvent(table->viewport(), &press);
    QContextMenuEvent menu(QContextMenuEvent::Mouse, point, table->viewport()->mapToGlobal(point));
    QApplication::sendEvent(table->viewport(), &menu);
    std::vector<std::string> entries;
    // The pane's `QVRowMenu` owns the menu. If it did not become visible, the single "(no menu)"
    // entry makes any expected entry list fail.
    if (!rows->menu()->isVisible()) return {"(no menu)"};
    for (auto* action : rows->menu()->actions()) {
      if (action->isSeparator()) {
        entries.push_back("-");
        continue;
      }
      // Ampersands are stripped so titles compare without their mnemonic marks.
      const QString title = action->text().remove(QLatin1Char('&'));
      // A shortcut counts as shown when there is none, or when the action displays it in context
      // menus. Otherwise " (hidden)" is appended, so an expected list such as "Move Down=Alt+Down"
      // fails if the shortcut works but is not displayed. An action with no shortcut gives
      // "Edit…=".
      const bool shown = action->shortcut().isEmpty() || action->isShortcutVisibleInContextMenu();
      entries.push_back(
          action->isEnabled()
              ? (title + "=" + action->shortcut().toString() + (shown ? "" : " (hidden)")).toStdString()
              : "(" + title.toStdString() + ")");
    }
    return entries;
  }
  // Chooses the entry of the open menu with that title (without its mnemonic mark).
  static void choose(QVRowMenu* rows, const QString& title) {
    // Titles are compared with mnemonic marks removed, as in `openMenuOnRow`. The menu is hidden
    // before the action fires, matching the order of a real click, where the menu closes first. A
    // missing title records a failure but does not stop the test.
    for (auto* action : rows->menu()->actions())
      if (action->text().remove(QLatin1Char('&')) == title) {
        rows->menu()->hide();
        action->trigger();
        return;
      }
    ADD_FAILURE() << "no entry " << title.toStdString();
  }
  // A drag of `data` that ends at `fraction` of the row's height, as the view gets it; whether the
  // drop was taken.
  static bool dropOnRow(ZKDeleteTableView* table, const QMimeData* data, int row, double fraction) {
    // The drop point sits at `fraction` of the row's height from its top. For example, a row at
    // top 40 and height 20 with fraction 0.3 gives y = 40 + 6 = 46, in the upper half. A fraction
    // of 0.0 lands on the row's top edge, the line between it and the row above.
    const QRect rect = table->visualRect(table->model()->index(row, 0));
    const QPoint point(rect.center().x(), rect.top() + static_cast<int>(rect.height() * fraction));
    const auto actions = Qt::MoveAction | Qt::CopyAction;
    // The drag enters the list (which makes it the drag's target), moves to the point and ends there.
    QDragEnterEvent enter(point, actions, data, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(table->viewport(), &enter);
    // The move carries MoveAction, as an internal reorder drag would, so the model is asked about
    // a move rather than a copy.
    QDragMoveEvent move(point, actions, data, Qt::LeftButton, Qt::NoModifier);
    move.setDropAction(Qt::MoveAction);
    QApplication::sendEvent(table->viewport(), &move);
    // A rejected move is followed by a leave event so the view does not keep drop-indicator state
    // from an unfinished drag. The drop is then never sent, and false is returned.
    if (!move.isAccepted()) {
      QDragLeaveEvent leave;
      QApplication::sendEvent(table->viewport(), &leave);
      return false;
    }
    QDropEvent drop(QPointF(point), actions, data, Qt::LeftButton, Qt::NoModifier);
    drop.setDropAction(Qt::MoveAction);
    QApplication::sendEvent(table->viewport(), &drop);
    return drop.isAccepted();
  }

  // Shared as the global alert presenter in SetUp. `script` queues the answers for upcoming
  // alerts, and `presented` lists every alert shown, with its text.
  std::shared_ptr<ZKScriptedAlertPresenter> presenter;
  QVDashboardModuleManager::Pointer manager;
  // Modules that asked to be run, in order, filled by the run handler installed in SetUp.
  std::vector<std::shared_ptr<QVDashboardModule>> runs;
  QWidget* host = nullptr;
};

// ---- Group editor ----

TEST_F(GroupPanesTest, AddingAGroupEditsItsNameAndBlankNamesKeepTheOldOne) {
  // The first rename loop entry types only whitespace, and the expected name stays "New Group", so
  // a blank entry keeps the previous name. The second is trimmed to "Work" on both sides.
  addGroup("Home", {"Clocky"});
  auto* editor = makeEditor();
  EXPECT_EQ(editor->moduleTitle(), QStringLiteral("Module Config"));
  // A new group is appended, selected, shown in the detail pane, and its name field opens for
  // editing at once.
  editor->addNewGroup();
  ASSERT_EQ(groupNames(), (std::vector<std::string>{"Home", "New Group"}));
  EXPECT_EQ(zk_selectedRows(editor->tableView()), std::vector<int>{1});
  EXPECT_EQ(editor->currentViewController()->group(), manager->groups()[1]);
  auto* field = editor->nameFieldAtRow(1);
  ASSERT_TRUE(field);
  EXPECT_FALSE(field->isReadOnly());
  // The button shows the single emoji from the catalogue installed in SetUp.
  EXPECT_EQ(editor->emojiButtonAtRow(1)->text(), QStringLiteral("🙂"));
  EXPECT_EQ(editor->emojiButtonAtRow(1)->toolTip(),
            QStringLiteral("Click to change the icon for this group."));

  for (const auto& [typed, expected] : std::vector<std::pair<QString, std::string>>{
           {QStringLiteral("   \n"), "New Group"}, {QStringLiteral("  Work \n"), "Work"}}) {
    // Committing a name makes the field read-only again, so each pass has to reopen editing before
    // typing. The field is fetched again because the row's widget may be rebuilt.
    editor->editName();
    field = editor->nameFieldAtRow(1);
    field->setText(typed);
    editor->didChangeGroupName(1);
    EXPECT_EQ(manager->groups()[1]->name(), expected);
    EXPECT_EQ(field->text().toStdString(), expected);
    EXPECT_TRUE(field->isReadOnly());
  }
  // Home keeps Clocky, and only the final name "Work" reaches the file.
  EXPECT_TRUE(savedPlanIs({"Home: Clocky", "Work:"}));
}

TEST_F(GroupPanesTest, DeletingAGroupAsksFirstAndTheLastGroupStays) {
  // With one group, the remove button is off, and a remove request does nothing: no alert is
  // presented, even after the short wait below.
  addGroup("One", {});
  auto* editor = makeEditor();
  zk_selectRows(editor->tableView(), {0});
  EXPECT_FALSE(editor->removeButton()->isEnabled());
  editor->removeSelectedItem();  // the only group: a beep, no alert
  runFor(0.05);
  EXPECT_TRUE(presenter->presented().empty());

  addGroup("Two", {"Alpha"});
  addGroup("Three", {});
  // Groups added straight to the manager are pulled into the table. The selection-change call is
  // made directly so the remove button's state is recomputed for the new selection of row 2.
  editor->reloadData();
  zk_selectRows(editor->tableView(), {2});
  editor->tableViewSelectionDidChange();
  EXPECT_TRUE(editor->removeButton()->isEnabled());
  // The second button cancels the confirmation: the alert text names the group, and after the wait
  // all three groups remain.
  answerAlerts(ZKAlertSecondButtonReturn);
  editor->removeSelectedItem();
  ASSERT_TRUE(runUntil([&] { return presenter->presented().size() == 1; }));
  EXPECT_EQ(
      presenter->presented()[0]->alert->messageText,
      QStringLiteral("Are you sure you want to delete the group 'Three' and all its corresponding items?"));
  // The wait gives any deferred removal time to happen, so the unchanged list shows that the
  // cancel really kept the group.
  runFor(0.3);
  EXPECT_EQ(groupNames(), (std::vector<std::string>{"One", "Two", "Three"}));

  // The last row goes: the new last row is selected.
  answerAlerts(ZKAlertFirstButtonReturn);
  editor->removeSelectedItem();
  ASSERT_TRUE(runUntil([&] { return manager->groups().size() == 2; }));
  EXPECT_EQ(zk_selectedRows(editor->tableView()), std::vector<int>{1});
  // The first row goes: the new first row is selected, and one group is left, so remove is off.
  zk_selectRows(editor->tableView(), {0});
  answerAlerts(ZKAlertFirstButtonReturn);
  editor->removeSelectedItem();
  ASSERT_TRUE(runUntil([&] { return manager->groups().size() == 1; }));
  EXPECT_EQ(groupNames(), std::vector<std::string>{"Two"});
  EXPECT_EQ(zk_selectedRows(editor->tableView()), std::vector<int>{0});
  EXPECT_FALSE(editor->removeButton()->isEnabled());
  EXPECT_TRUE(savedPlanIs({"Two: Alpha"}));
}

TEST_F(GroupPanesTest, DuplicatingAGroupCopiesItsModulesAndRunsEachCopyOnce) {
  // The emoji and the collapsed state are set on the source, so the test can check both are copied
  // along with the modules.
  auto work = addGroup("Work", {"Alpha", "Beta"});
  work->setEmoji("🚀");
  work->setIsExpanded(false);
  addGroup("Home", {});
  auto* editor = makeEditor();
  // Runs recorded while the editor was being set up are dropped, so only the copies' runs are
  // counted below.
  runs.clear();
  zk_selectRows(editor->tableView(), {0});
  editor->duplicateGroup();
  // The copy is appended at the end of the list, not next to its source. It is a new group object
  // with the same name.
  ASSERT_EQ(groupNames(), (std::vector<std::string>{"Work", "Home", "Work"}));
  auto copy = manager->groups()[2];
  EXPECT_EQ(copy->emoji(), "🚀");
  EXPECT_FALSE(copy->isExpanded());
  EXPECT_EQ(namesOf(copy->modules()), (std::vector<std::string>{"Alpha", "Beta"}));
  // The copied modules are new objects, not shared with the source group; otherwise later edits to
  // one group would show in the other.
  EXPECT_NE(copy->modules()[0], work->modules()[0]);
  EXPECT_EQ(runs.size(), 2u) << "each copy runs once";
  // The copy is selected only after a delay, hence the polling wait instead of a direct check.
  ASSERT_TRUE(runUntil([&] { return zk_selectedRows(editor->tableView()) == std::vector<int>{2}; }));
  EXPECT_TRUE(savedPlanIs({"Work: Alpha Beta", "Home:", "Work: Alpha Beta"}));
}

TEST_F(GroupPanesTest, GroupsMoveByActionsAndByDroppedBlocks) {
  for (const char* name : {"A", "B", "C", "D"}) addGroup(name, {});
  auto* editor = makeEditor();
  zk_selectRows(editor->tableView(), {0});
  // Moving the first row up leaves the order unchanged.
  editor->moveUp();  // the first stays first, and is saved
  EXPECT_EQ(groupNames(), (std::vector<std::string>{"A", "B", "C", "D"}));
  editor->moveDown();
  // Moving down swaps A and B, and the selection follows A to row 1. The following move up
  // restores A B C D before the drag.
  EXPECT_EQ(groupNames(), (std::vector<std::string>{"B", "A", "C", "D"}));
  EXPECT_EQ(zk_selectedRows(editor->tableView()), std::vector<int>{1});
  editor->moveUp();

  // Rows 0 and 1 dropped before row 3.
  zk_selectRows(editor->tableView(), {0, 1});
  auto* model = editor->model();
  // The drag data is built by the editor's own model from the two selected rows, A and B.
  std::unique_ptr<QMimeData> data(model->mimeData({model->index(0, 0), model->index(1, 0)}));
  // Dropping between rows (row 3, no parent) is allowed. Dropping onto a group row (row -1 with a
  // parent index) is refused for group data.
  EXPECT_TRUE(model->canDropMimeData(data.get(), Qt::MoveAction, 3, 0, {}));
  EXPECT_FALSE(model->canDropMimeData(data.get(), Qt::MoveAction, -1, 0, model->index(2, 0)));
  // A and B leave rows 0 and 1 and are inserted before D, keeping their order: C A B D. The
  // selection follows them to rows 1 and 2.
  EXPECT_TRUE(model->dropMimeData(data.get(), Qt::MoveAction, 3, 0, {}));
  EXPECT_EQ(groupNames(), (std::vector<std::string>{"C", "A", "B", "D"}));
  EXPECT_EQ(zk_selectedRows(editor->tableView()), (std::vector<int>{1, 2}));

  // A drag made before two groups went away names rows that are no longer there: nothing moves.
  std::unique_ptr<QMimeData> stale(model->mimeData({model->index(3, 0)}));
  manager->removeGroup(manager->groups()[3]);
  manager->removeGroup(manager->groups()[2]);
  editor->reloadData();
  EXPECT_FALSE(model->dropMimeData(stale.get(), Qt::MoveAction, 0, 0, {}));
  EXPECT_EQ(groupNames(), (std::vector<std::string>{"C", "A"}));
  EXPECT_TRUE(savedPlanIs({"C:", "A:"}));
}

TEST_F(GroupPanesTest, AGroupDroppedOnARowTakesItsPlaceAndModulesDroppedOnAGroupMoveThere) {
  // The group list starts as A B C D for each drop of row 0.
  struct Case {
    const char* what;
    int row;
    double fraction;
    std::vector<std::string> expected;
  };
  // Each case starts from A B C D and drags A from row 0. For row 2 at 0.3, A lands before C,
  // giving B A C D. At 0.7 it lands after C, giving B C A D. Below the last row, it goes to the
  // end. A fraction of 0.0 on row 1 is the line just below A, so the order stays the same, yet the
  // drop still counts as taken.
  const Case cases[] = {
      {"over the upper half of a row: before it", 2, 0.3, {"B", "A", "C", "D"}},
      {"over the lower half of a row: after it", 2, 0.7, {"B", "C", "A", "D"}},
      {"over the lower half of the last row: at the end", 3, 0.7, {"B", "C", "D", "A"}},
      {"on the line between rows", 1, 0.0, {"A", "B", "C", "D"}},
  };
  auto home = addGroup("A", {"Alpha", "Beta"});
  for (const char* name : {"B", "C", "D"}) addGroup(name, {});
  auto* editor = makeEditor();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The starting order is rebuilt from the existing group objects, found by name, because each
    // case's drop reorders them. Using the same objects keeps `home` valid.
    std::vector<QVDashboardGroup::Pointer> start;
    for (const char* name : {"A", "B", "C", "D"})
      for (const auto& group : manager->groups())
        if (group->name() == name) start.push_back(group);
    // Setting the list back through the manager, then reloading, makes row 0 A again before the
    // drag data is taken from it.
    manager->updateGroups(start);
    editor->reloadData();
    zk_selectRows(editor->tableView(), {0});
    auto* model = editor->model();
    std::unique_ptr<QMimeData> data(model->mimeData({model->index(0, 0)}));
    EXPECT_TRUE(dropOnRow(editor->tableView(), data.get(), c.row, c.fraction));
    EXPECT_EQ(groupNames(), c.expected);
  }

  // Modules dropped on the middle of a group's row still go to that group.
  const auto order = manager->groups();
  // After the last case the order is A B C D again, so row 3 is D. The index of `home` is looked
  // up rather than assumed, because the case drops move A around.
  const int target = 3;
  zk_selectRows(editor->tableView(),
                {static_cast<int>(std::find(order.begin(), order.end(), home) - order.begin())});
  editor->tableViewSelectionDidChange();
  auto* detail = editor->currentViewController();
  ASSERT_EQ(detail->group(), home);
  // The drag carries module row 1 of A, which is Beta. Dropping it at the middle of D's row is a
  // drop onto the group, so Beta moves into D.
  std::unique_ptr<QMimeData> modules(detail->model()->mimeData({detail->model()->index(1, 0)}));
  EXPECT_TRUE(dropOnRow(editor->tableView(), modules.get(), target, 0.5));
  EXPECT_EQ(namesOf(home->modules()), std::vector<std::string>{"Alpha"});
  EXPECT_EQ(namesOf(manager->groups()[target]->modules()), std::vector<std::string>{"Beta"});

  // A module row dropped over the upper half of another module row goes before it.
  detail = editor->currentViewController();
  auto group = detail->group();
  group->addModule(makeModule("Gamma"), false);
  group->addModule(makeModule("Delta"), false);
  detail->reloadData();
  std::unique_ptr<QMimeData> last(detail->model()->mimeData({detail->model()->index(2, 0)}));
  EXPECT_TRUE(dropOnRow(detail->tableView(), last.get(), 0, 0.3));
  EXPECT_EQ(namesOf(group->modules()), (std::vector<std::string>{"Delta", "Beta", "Gamma"}));
}

TEST_F(GroupPanesTest, ModulesDraggedFromTheDetailPaneMoveToAnotherGroupWithTheirFiles) {
  auto work = addGroup("Work", {"Alpha", "Beta", "Gamma"});
  auto home = addGroup("Home", {"Delta"});
  auto* editor = makeEditor();
  zk_selectRows(editor->tableView(), {0});
  auto* detail = editor->currentViewController();
  ASSERT_TRUE(detail);
  const auto alpha = work->modules()[0];
  // The log file is written before the move so the test can check that a module keeps its files
  // when it changes group.
  const fs::path logFile = alpha->log()->path();
  write(logFile, "kept\n");

  auto* source = detail->model();
  // The rows are given out of order, 2 then 0 (Gamma, then Alpha). They arrive in Home in list
  // order, Alpha before Gamma, appended after Delta.
  std::unique_ptr<QMimeData> data(source->mimeData({source->index(2, 0), source->index(0, 0)}));
  auto* groups = editor->model();
  // Onto its own group: refused. Between group rows: not a module drop.
  EXPECT_FALSE(groups->dropMimeData(data.get(), Qt::MoveAction, -1, 0, groups->index(0, 0)));
  EXPECT_FALSE(groups->canDropMimeData(data.get(), Qt::MoveAction, 1, 0, {}));
  // Dropping onto Home (row -1 with Home's index as parent) moves both modules. Work keeps only
  // Beta, Alpha's group pointer is now Home, and the detail pane switches to Home.
  EXPECT_TRUE(groups->dropMimeData(data.get(), Qt::MoveAction, -1, 0, groups->index(1, 0)));
  EXPECT_EQ(namesOf(work->modules()), std::vector<std::string>{"Beta"});
  EXPECT_EQ(namesOf(home->modules()), (std::vector<std::string>{"Delta", "Alpha", "Gamma"}));
  EXPECT_EQ(alpha->group(), home);
  EXPECT_TRUE(fs::exists(logFile));
  EXPECT_EQ(editor->currentViewController()->group(), home);

  // The same drag again names rows Work no longer has: nothing moves.
  EXPECT_FALSE(groups->dropMimeData(data.get(), Qt::MoveAction, -1, 0, groups->index(1, 0)));
  // Row 0 still exists in Work (Beta), but row 2 does not. The whole drop is refused, so not even
  // Beta moves, and Home keeps three modules.
  EXPECT_EQ(namesOf(home->modules()).size(), 3u);
  EXPECT_TRUE(savedPlanIs({"Work: Beta", "Home: Delta Alpha Gamma"}));
}

TEST_F(GroupPanesTest, AnEditRequestSelectsTheGroupAndOpensTheModuleSheet) {
  addGroup("Work", {"Alpha"});
  auto home = addGroup("Home", {"Beta", "Gamma"});
  auto* editor = makeEditor();
  // The stray group is never added to the manager. An edit request for its module leaves the first
  // group selected and opens no sheet.
  auto stray = QVDashboardGroup::groupWithName("Elsewhere");
  stray->addModule(makeModule("Stray"), false);
  auto& center = platform::NotificationCenter::defaultCenter();
  center.postNotificationName(QVEditWithModuleNotification, nullptr, stray->modules()[0]);
  EXPECT_EQ(editor->currentViewController()->group(), manager->groups()[0]);
  EXPECT_FALSE(editor->currentViewController()->editWindowController());

  // For a module of a group the manager holds, the request selects that group, opens the edit
  // sheet on that exact module, and selects its row (1, Gamma) in the detail pane.
  center.postNotificationName(QVEditWithModuleNotification, nullptr, home->modules()[1]);
  auto* detail = editor->currentViewController();
  EXPECT_EQ(detail->group(), home);
  ASSERT_TRUE(detail->editWindowController());
  EXPECT_EQ(detail->editWindowController()->module(), home->modules()[1]);
  EXPECT_EQ(zk_selectedRows(detail->tableView()), std::vector<int>{1});
}

TEST_F(GroupPanesTest, ThePickedEmojiBecomesTheGroupsIconAndThePopoverCloses) {
  addGroup("Work", {});
  addGroup("Home", {});
  auto* editor = makeEditor();
  // Opening the picker for row 1 records that row as pending and shows a popover holding the
  // picker.
  editor->selectEmoji(1);
  EXPECT_EQ(editor->pendingRow(), 1);
  ASSERT_TRUE(editor->emojiPickerViewController() && editor->popover());
  EXPECT_TRUE(editor->popover()->isVisible());
  // Choosing an emoji sets the pending row's group icon and updates its button. Pending returns to
  // -1 and the picker is released.
  editor->emojiPickerDidSelectEmoji(editor->emojiPickerViewController(), "🍎");
  EXPECT_EQ(manager->groups()[1]->emoji(), "🍎");
  EXPECT_EQ(editor->emojiButtonAtRow(1)->text(), QStringLiteral("🍎"));
  EXPECT_EQ(editor->pendingRow(), -1);
  EXPECT_FALSE(editor->emojiPickerViewController());
  // The saved plan holds only names, so this checks that saving after the icon change still writes
  // both groups intact.
  EXPECT_TRUE(savedPlanIs({"Work:", "Home:"}));
}

// ---- Groups replaced by an import in place ----

class ImportedGroupsTest : public GroupPanesTest {
 protected:
  // What an import in place does to the groups: the groups archive it restored holds the same groups
  // in the order given (by name), and the manager reads it into new group and module objects.
  void importGroupsInOrder(const std::vector<std::string>& order) {
    // Groups are gathered by name, in the order asked for. The size assert fails the helper when a
    // name is missing, and callers wrap it in `ASSERT_NO_FATAL_FAILURE` so the test stops there
    // too.
    std::vector<QVDashboardGroup::Pointer> restored;
    for (const auto& name : order)
      for (const auto& group : manager->groups())
        if (group->name() == name) restored.push_back(group);
    ASSERT_EQ(restored.size(), order.size());
    const auto archive = QVDashboardGroup::archivedDataWithGroups(restored);
    // The archive overwrites the manager's save file, and `reloadAfterImport` must succeed. The
    // manager then holds new group and module objects, even when their names and order are
    // unchanged.
    write(manager->saveURL(), std::string(archive.begin(), archive.end()));
    ASSERT_TRUE(manager->reloadAfterImport());
  }
  // Reads what each group row displays in its name field, not the manager's list. A row without a
  // field reads "(none)", so a comparison can tell stale rows from followed ones.
  static std::vector<std::string> shownGroups(QVEditorModuleViewController* editor) {
    std::vector<std::string> names;
    for (int row = 0; row < editor->model()->rowCount(); ++row) {
      auto* field = editor->nameFieldAtRow(row);
      names.push_back(field ? field->text().toStdString() : "(none)");
    }
    return names;
  }
  static std::vector<std::string> shownModules(QVGroupDetailViewController* detail) {
    std::vector<std::string> names;
    // The loop checks `detail` first, so a missing pane yields an empty list rather than a crash.
    for (int row = 0; detail && row < detail->model()->rowCount(); ++row) {
      auto* field = detail->nameFieldAtRow(row);
      names.push_back(field ? field->text().toStdString() : "(none)");
    }
    return names;
  }
};

// Between the import and the moment the pane hears of it, its rows read the old groups: an action on
// such a row does nothing, whatever group now sits at that place of the manager's list. Then the rows
// follow the restored groups, and each action acts on the group its row reads.
TEST_F(ImportedGroupsTest, RowsFollowTheImportAndActOnlyOnTheGroupTheyRead) {
  addGroup("Io", {"Alpha"});
  addGroup("System", {"Beta", "Gamma"});
  addGroup("Home office", {"Delta"});
  auto* editor = makeEditor();
  zk_selectRows(editor->tableView(), {1});
  editor->tableViewSelectionDidChange();
  // Selecting System shows its modules before the import, so the test later checks that the
  // followed pane shows System's modules again.
  ASSERT_EQ(shownModules(editor->currentViewController()), (std::vector<std::string>{"Beta", "Gamma"}));
  // A rename typed into the row reading "Io" while the import comes.
  zk_selectRows(editor->tableView(), {0});
  editor->editName();
  ASSERT_TRUE(editor->nameFieldAtRow(0));
  ASSERT_FALSE(editor->nameFieldAtRow(0)->isReadOnly());
  // The text is typed but not committed. The commit happens after the import, against a row that
  // then reads a group the manager no longer holds.
  editor->nameFieldAtRow(0)->setText(QStringLiteral("Typed"));

  ASSERT_NO_FATAL_FAILURE(importGroupsInOrder({"System", "Home office", "Io"}));
  // Not yet followed: the rows read the old order, and their actions do nothing.
  ASSERT_EQ(shownGroups(editor), (std::vector<std::string>{"Typed", "System", "Home office"}));
  // Each action targets a row read before the import. Row 0 matches the manager's new first group
  // (System) by position, and row 1 matches Home office. The unchanged list below shows that none
  // of them acted: no rename, delete, move or duplicate.
  editor->didChangeGroupName(0);
  zk_selectRows(editor->tableView(), {1});
  answerAlerts(ZKAlertFirstButtonReturn);
  editor->removeSelectedItem();
  editor->moveDown();
  editor->duplicateGroup();
  runFor(0.3);
  // The first-button answer was scripted, so a delete request would have shown an alert. An empty
  // list shows that none was asked.
  EXPECT_TRUE(presenter->presented().empty()) << "a delete was asked for a row whose group is gone";
  EXPECT_EQ(groupNames(), (std::vector<std::string>{"System", "Home office", "Io"}));

  // Followed: the restored groups in their order, the first selected and shown.
  ASSERT_TRUE(runUntil([&] {
    return shownGroups(editor) == std::vector<std::string>{"System", "Home office", "Io"};
  })) << testing::PrintToString(shownGroups(editor));
  // Once followed, the first row is selected and its pane shows the restored System group's
  // modules.
  EXPECT_EQ(zk_selectedRows(editor->tableView()), std::vector<int>{0});
  EXPECT_EQ(editor->currentViewController()->group(), manager->groups()[0]);
  EXPECT_EQ(shownModules(editor->currentViewController()), (std::vector<std::string>{"Beta", "Gamma"}));

  // The row reading "Io" is deleted, the row reading "System" renamed: exactly those groups change.
  zk_selectRows(editor->tableView(), {2});
  answerAlerts(ZKAlertFirstButtonReturn);
  editor->removeSelectedItem();
  ASSERT_TRUE(runUntil([&] { return manager->groups().size() == 2; }));
  zk_selectRows(editor->tableView(), {0});
  editor->editName();
  editor->nameFieldAtRow(0)->setText(QStringLiteral("Renamed"));
  editor->didChangeGroupName(0);
  EXPECT_TRUE(savedPlanIs({"Renamed: Beta Gamma", "Home office: Delta"}));
}

// A row menu left open while an import replaces the groups closes with the change: none of its entries
// can then act on the group that took the row it was opened on (the first row is selected after the
// import). The detail pane's menu goes with the pane of the replaced group.
TEST_F(ImportedGroupsTest, ARowMenuOpenWhileAnImportReplacesTheGroupsClosesWithoutActing) {
  addGroup("Io", {"Alpha"});
  addGroup("System", {"Beta", "Gamma"});
  addGroup("Home office", {"Delta"});
  auto* editor = makeEditor();
  const std::vector<std::string> restored{"System", "Home office", "Io"};
  struct Case {
    const char* entry;
    const char* openedOn;
  };
  const Case cases[] = {
      {"Delete…", "Io"}, {"Rename", "Io"}, {"Duplicate", "Home office"}, {"Move Down", "Home office"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.entry);
    const auto before = shownGroups(editor);
    const auto at = std::find(before.begin(), before.end(), c.openedOn);
    ASSERT_NE(at, before.end());
    auto* menu = editor->rowMenu()->menu();
    openMenuOnRow(editor->tableView(), editor->rowMenu(), static_cast<int>(at - before.begin()));
    ASSERT_TRUE(menu->isVisible());
    // Each pass imports the same order again. From the second pass on, names and positions match
    // before and after, so only group identity shows that the rows have followed.
    ASSERT_NO_FATAL_FAILURE(importGroupsInOrder(restored));
    // The rows have followed once they are built for the restored group objects.
    ASSERT_TRUE(runUntil([&] {
      // Matching names alone would pass at once on later passes. Comparing row 0's group with the
      // manager's new first object waits until the rows are rebuilt for the restored objects.
      return shownGroups(editor) == restored && editor->groupAtRow(0) == manager->groups()[0];
    })) << testing::PrintToString(shownGroups(editor));
    EXPECT_FALSE(menu->isVisible()) << "the menu stayed open over the restored groups";
    // What a user could still choose from a menu left open: the entry, its question answered, a
    // name typed.
    if (menu->isVisible()) {
      answerAlerts(ZKAlertFirstButtonReturn);
      choose(editor->rowMenu(), QString::fromUtf8(c.entry));
      for (int row = 0; row < editor->model()->rowCount(); ++row)
        if (auto* field = editor->nameFieldAtRow(row); field && !field->isReadOnly()) {
          field->setText(QStringLiteral("Renamed"));
          editor->didChangeGroupName(row);
        }
    }
    runFor(0.3);
    EXPECT_EQ(groupNames(), restored) << "an entry of the menu acted on a group it was not opened for";
  }
  // Across all four cases no confirmation was ever presented, so the "Delete…" case never reached
  // its question.
  EXPECT_TRUE(presenter->presented().empty());

  // The modules' menu of the shown group, open while the groups are replaced once more.
  QPointer<QVGroupDetailViewController> detail = editor->currentViewController();
  ASSERT_TRUE(detail);
  ASSERT_EQ(shownModules(detail), (std::vector<std::string>{"Beta", "Gamma"}));
  QPointer<QMenu> modulesMenu = detail->rowMenu()->menu();
  openMenuOnRow(detail->tableView(), detail->rowMenu(), 1);
  ASSERT_TRUE(modulesMenu->isVisible());
  ASSERT_NO_FATAL_FAILURE(importGroupsInOrder(restored));
  EXPECT_TRUE(runUntil([&] { return !modulesMenu || !modulesMenu->isVisible(); }))
      << "the modules' menu of a replaced group stayed open";
}

// A group added elsewhere (the dashboard, another window) shows at once; the selected group stays
// selected and shown, and an edit sheet open on one of its modules stays open.
TEST_F(ImportedGroupsTest, AGroupAddedElsewhereShowsAndTheOpenSheetStays) {
  addGroup("Work", {"Alpha"});
  addGroup("Home", {"Beta"});
  auto* editor = makeEditor();
  zk_selectRows(editor->tableView(), {1});
  // The pane is held through a guarded pointer, so a rebuilt or destroyed pane is detected rather
  // than read after being freed.
  QPointer<QVGroupDetailViewController> detail = editor->currentViewController();
  ASSERT_EQ(shownModules(detail), std::vector<std::string>{"Beta"});
  detail->edit(0);
  ASSERT_TRUE(detail->editWindowController());
  // Unlike an import, this keeps the Work and Home objects and only puts a new group first. Home
  // moves from row 1 to row 2, and the selection should move with it.
  manager->updateGroups({QVDashboardGroup::groupWithName(std::string("Elsewhere")), manager->groups()[0],
                         manager->groups()[1]});
  ASSERT_TRUE(runUntil([&] {
    return shownGroups(editor) == std::vector<std::string>{"Elsewhere", "Work", "Home"};
  })) << testing::PrintToString(shownGroups(editor));
  // Extra time lets any delayed selection or pane rebuild happen before the checks.
  runFor(0.2);
  EXPECT_EQ(zk_selectedRows(editor->tableView()), std::vector<int>{2});
  EXPECT_EQ(editor->currentViewController(), detail.data()) << "the detail pane was made again";
  ASSERT_TRUE(detail);
  EXPECT_TRUE(detail->editWindowController()) << "the sheet open on Home's module closed";
}

// The detail pane and the edit-module sheet follow the import too: the pane of a replaced group acts on
// nothing, and the sheet of a replaced module closes, storing nothing into it.
TEST_F(ImportedGroupsTest, TheDetailPaneAndTheEditSheetOfAReplacedGroupActOnNothing) {
  auto work = addGroup("Work", {"Alpha", "Beta"});
  addGroup("Home", {"Gamma"});
  // The pane is made directly over `work`, without the group editor. It does not follow the group
  // list, so after the import it keeps the old objects.
  auto* detail = QVGroupDetailViewController::controllerWithGroup(work, manager, nullptr, host);
  detail->setParentWindow(host);
  zk_selectRows(detail->tableView(), {0});
  detail->editSelectedRow();
  ASSERT_TRUE(detail->editWindowController());
  const auto edited = detail->editWindowController()->module();
  const auto nameBefore = edited->name();
  // The sheet's current page is expected to be the options editor. Its row 0 value cell is a text
  // cell holding the module name, into which "Changed" is typed without committing.
  QPointer<QVConfigEditorViewController> options =
      qobject_cast<QVConfigEditorViewController*>(detail->editWindowController()->currentViewController());
  ASSERT_TRUE(options);
  auto* nameCell = qobject_cast<QVTextCellView*>(options->valueCellAtRow(0));
  ASSERT_TRUE(nameCell);
  nameCell->textField()->setText(QStringLiteral("Changed"));

  ASSERT_NO_FATAL_FAILURE(importGroupsInOrder({"Home", "Work"}));
  // At once, before the pane hears of it: its rows' modules are gone, and so is the sheet's.
  options->moduleNameDidChange();
  EXPECT_EQ(edited->name(), nameBefore) << "a name was stored into a module that is gone";
  // Every action below uses a selected row of the old group: run, confirmed delete, move up,
  // duplicate. Groups[1] is the restored Work, whose modules must be untouched.
  runs.clear();
  zk_selectRows(detail->tableView(), {1});
  detail->runModule();
  answerAlerts(ZKAlertFirstButtonReturn);
  detail->removeSelectedItem();
  detail->moveUp();
  detail->duplicate();
  runFor(0.3);
  EXPECT_TRUE(runs.empty()) << "a module of a replaced group was run";
  EXPECT_EQ(presenter->presented().size(), 0u) << "a delete was asked for a module that is gone";
  EXPECT_EQ(namesOf(manager->groups()[1]->modules()), (std::vector<std::string>{"Alpha", "Beta"}));
  // The sheet closes by itself; its name field stored nothing into the module it showed.
  EXPECT_TRUE(runUntil([&] { return !detail->editWindowController(); }))
      << "the sheet of a module that is gone stays open";
  EXPECT_EQ(edited->name(), nameBefore);
  EXPECT_TRUE(savedPlanIs({"Home: Gamma", "Work: Alpha Beta"}));
}

// The custom modules pane follows the packages an import restores: the rows list them, and an
// uninstall confirmed for a row listed before the import deletes nothing.
TEST_F(ImportedGroupsTest, CustomModulesFollowTheImportAndUninstallOnlyWhatTheyList) {
  // The package is moved into the user module folder before the pane is made, so the pane lists it
  // from the start.
  const auto userFolder = fs::path(manager->userModuleDirectoryPath());
  fs::create_directories(userFolder);
  fs::rename(writePackage("Before"), userFolder / "Before.quorvanemodule");
  addGroup("Work", {"Alpha"});
  auto* pane = QVUserModuleEditorViewController::controllerWithManager(manager, host);
  ASSERT_EQ(pane->modules().size(), 1u);
  // The uninstall of the listed package is asked for; the import comes while its alert is up.
  presenter->script({{ZKAlertFirstButtonReturn}});
  pane->uninstallButtonAtRow(0)->click();
  // The restored package is placed in the folder before the import reloads, so the followed list
  // holds both packages.
  fs::rename(writePackage("Restored"), userFolder / "Restored.quorvanemodule");
  ASSERT_NO_FATAL_FAILURE(importGroupsInOrder({"Work"}));
  auto listed = [&] {
    std::vector<std::string> names;
    for (const auto& module : pane->modules()) names.push_back(module->moduleName().value_or(""));
    return names;
  };
  // "Before" is still listed after the import, and its folder still exists after the wait. The
  // confirmation given earlier did not delete it.
  ASSERT_TRUE(runUntil([&] {
    return listed() == std::vector<std::string>{"Before", "Restored"};
  })) << testing::PrintToString(listed());
  EXPECT_EQ(pane->tableView()->rowCount(), 2);
  runFor(0.3);
  EXPECT_TRUE(fs::exists(userFolder / "Before.quorvanemodule"))
      << "a package confirmed before the import was deleted after it";
  EXPECT_EQ(presenter->presented().size(), 1u) << "an error was shown for a package no longer listed";
}

// ---- Group detail ----

TEST_F(GroupPanesTest, DetailPaneDuplicatesMovesAndDeletesModules) {
  auto group = addGroup("Work", {"Alpha", "Beta", "Gamma"});
  auto* detail = QVGroupDetailViewController::controllerWithGroup(group, manager, nullptr, host);
  detail->setParentWindow(host);
  runs.clear();
  zk_selectRows(detail->tableView(), {0, 2});
  // Duplicating rows 0 and 2 appends copies of Alpha and Gamma at the end, in row order. Each copy
  // runs once.
  detail->duplicate();
  EXPECT_EQ(namesOf(group->modules()),
            (std::vector<std::string>{"Alpha", "Beta", "Gamma", "Alpha", "Gamma"}));
  EXPECT_EQ(runs.size(), 2u) << "each copy runs once";

  zk_selectRows(detail->tableView(), {0});
  // Moving the first row up changes nothing. Moving down then swaps Alpha and Beta, and the
  // selection follows Alpha to row 1.
  detail->moveUp();
  EXPECT_EQ(namesOf(group->modules())[0], "Alpha");
  detail->moveDown();
  EXPECT_EQ(namesOf(group->modules()),
            (std::vector<std::string>{"Beta", "Alpha", "Gamma", "Alpha", "Gamma"}));
  EXPECT_EQ(zk_selectedRows(detail->tableView()), std::vector<int>{1});

  // Rows 3 and 4 dragged to the top of the list.
  auto* model = detail->model();
  // Rows 3 and 4 are the copies, Alpha and Gamma. Module data cannot be dropped onto a module row
  // (row -1 with a parent). Inserting at row 0 puts both first, giving Alpha Gamma Beta Alpha
  // Gamma.
  std::unique_ptr<QMimeData> data(model->mimeData({model->index(3, 0), model->index(4, 0)}));
  EXPECT_FALSE(model->canDropMimeData(data.get(), Qt::MoveAction, -1, 0, model->index(0, 0)));
  EXPECT_TRUE(model->dropMimeData(data.get(), Qt::MoveAction, 0, 0, {}));
  EXPECT_EQ(namesOf(group->modules()),
            (std::vector<std::string>{"Alpha", "Gamma", "Beta", "Alpha", "Gamma"}));

  // Three rows deleted after one confirmation, with their files; a cancel changes nothing.
  const auto doomed = group->modules();
  for (int i = 0; i < 3; ++i) write(doomed[static_cast<std::size_t>(i)]->log()->path(), "x\n");
  zk_selectRows(detail->tableView(), {0, 1, 2});
  // The cancelled request presents the first alert and leaves all five modules. The confirmed one
  // presents the second alert, whose text names the three modules in row order with their count,
  // and deletes their log files.
  answerAlerts(ZKAlertSecondButtonReturn);
  detail->removeSelectedItem();
  runFor(0.3);
  EXPECT_EQ(group->modules().size(), 5u);
  answerAlerts(ZKAlertFirstButtonReturn);
  detail->removeSelectedItem();
  ASSERT_TRUE(runUntil([&] { return group->modules().size() == 2; }));
  EXPECT_EQ(presenter->presented().size(), 2u);
  EXPECT_EQ(presenter->presented()[1]->alert->messageText,
            QStringLiteral("Are you sure you want to delete the 3 modules 'Alpha', 'Gamma' and 'Beta'?"));
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(fs::exists(doomed[static_cast<std::size_t>(i)]->log()->path()));
  // One row: the question names its module.
  zk_selectRows(detail->tableView(), {1});
  answerAlerts(ZKAlertSecondButtonReturn);
  detail->removeSelectedItem();
  ASSERT_TRUE(runUntil([&] { return presenter->presented().size() == 3u; }));
  EXPECT_EQ(presenter->presented()[2]->alert->messageText,
            QStringLiteral("Are you sure you want to delete the module 'Gamma'?"));
  runFor(0.3);
  EXPECT_TRUE(savedPlanIs({"Work: Alpha Gamma"}));
}

// A large selection asks a question that still fits on the screen: the first modules named, the rest
// counted. Cancelled, it deletes nothing.
TEST_F(GroupPanesTest, TheQuestionForManyModulesNamesTheFirstAndCountsTheRest) {
  // Twelve modules are all selected. The question names the first four and counts the remaining 12
  // - 4 = 8.
  auto group = addGroup("Many", {"A1", "A2", "A3", "A4", "A5", "A6", "A7", "A8", "A9", "A10", "A11", "A12"});
  auto* detail = QVGroupDetailViewController::controllerWithGroup(group, manager, nullptr, host);
  detail->setParentWindow(host);
  std::vector<int> all(12);
  std::iota(all.begin(), all.end(), 0);
  zk_selectRows(detail->tableView(), all);
  answerAlerts(ZKAlertSecondButtonReturn);
  detail->removeSelectedItem();
  ASSERT_TRUE(runUntil([&] { return presenter->presented().size() == 1u; }));
  EXPECT_EQ(
      presenter->presented()[0]->alert->messageText,
      QStringLiteral("Are you sure you want to delete the 12 modules 'A1', 'A2', 'A3', 'A4' and 8 others?"));
  runFor(0.3);
  EXPECT_EQ(group->modules().size(), 12u);
}

TEST_F(GroupPanesTest, DetailRowsShowIncompleteModulesAndRenameInPlace) {
  auto group = QVDashboardGroup::groupWithName("Work");
  group->addModule(makeModule("Plain"), false);
  // A required string option with no value makes "Needy" incomplete. Its row shows the
  // incomplete-module line and a caution image in place of the description.
  const nlohmann::json city = {{"name", "city"}, {"type", "string"}, {"required", true}};
  group->addModule(makeModule("Needy", {{"user_options", nlohmann::json::array({city})}}), false);
  manager->addGroup(group);
  auto* detail = QVGroupDetailViewController::controllerWithGroup(group, manager, nullptr, host);
  // The row's widget is looked up by index and its label by object name. Both must exist, or the
  // lambda dereferences null.
  auto detailText = [&](int row) {
    return detail->tableView()
        ->indexWidget(detail->model()->index(row, 0))
        ->findChild<QLabel*>("detailLabel")
        ->text();
  };
  EXPECT_EQ(detailText(0), QStringLiteral("A module of the tests"));
  EXPECT_EQ(detailText(1), QString::fromLatin1(QVGroupDetailViewController::kIncompleteModuleLine));
  EXPECT_TRUE(
      detail->tableView()->indexWidget(detail->model()->index(1, 0))->findChild<QLabel*>("cautionImage"));

  zk_selectRows(detail->tableView(), {0});
  detail->editName();
  // The name is trimmed when committed: "  Mine " becomes "Mine". A later blank entry is rejected,
  // and the field shows "Mine" again.
  detail->nameFieldAtRow(0)->setText(QStringLiteral("  Mine "));
  detail->didChangeModuleName(0);
  EXPECT_EQ(group->modules()[0]->name(), "Mine");
  detail->editName();
  detail->nameFieldAtRow(0)->setText(QStringLiteral(" "));
  detail->didChangeModuleName(0);
  EXPECT_EQ(group->modules()[0]->name(), "Mine");
  EXPECT_EQ(detail->nameFieldAtRow(0)->text(), QStringLiteral("Mine"));
}

// ---- Row menus and shortcuts ----

TEST_F(GroupPanesTest, TheRowMenusOfferTheirActionsWithTheSameShortcutsAndOnlyWhereTheyApply) {
  addGroup("Work", {"Alpha", "Beta", "Gamma"});
  addGroup("Home", {});
  addGroup("Play", {});
  auto* editor = makeEditor();
  auto* groups = editor->tableView();
  struct Case {
    const char* what;
    bool modules;
    int row;
    std::vector<std::string> entries;
  };
  // Group menus offer Rename, Duplicate, the moves and Delete, with Move Up off on the first row
  // and Move Down off on the last. Module menus add Run Now and Edit…, which has no shortcut. No
  // entry carries " (hidden)", so every shortcut is shown in the menu.
  const Case cases[] = {
      {"the first group",
       false,
       0,
       {"Rename=F2", "Duplicate=Ctrl+D", "-", "(Move Up)", "Move Down=Alt+Down", "-", "Delete…=Del"}},
      {"a middle group",
       false,
       1,
       {"Rename=F2", "Duplicate=Ctrl+D", "-", "Move Up=Alt+Up", "Move Down=Alt+Down", "-", "Delete…=Del"}},
      {"the last group",
       false,
       2,
       {"Rename=F2", "Duplicate=Ctrl+D", "-", "Move Up=Alt+Up", "(Move Down)", "-", "Delete…=Del"}},
      {"the first module",
       true,
       0,
       {"Run Now=Ctrl+R", "Edit…=", "Rename=F2", "Duplicate=Ctrl+D", "-", "(Move Up)", "Move Down=Alt+Down",
        "-", "Delete…=Del"}},
      {"the last module",
       true,
       2,
       {"Run Now=Ctrl+R", "Edit…=", "Rename=F2", "Duplicate=Ctrl+D", "-", "Move Up=Alt+Up", "(Move Down)",
        "-", "Delete…=Del"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The module rows are those of the first group, laid out.
    zk_selectRows(groups, {0});
    runFor(0.05);
    auto* detail = editor->currentViewController();
    auto* table = c.modules ? detail->tableView() : groups;
    auto* rows = c.modules ? detail->rowMenu() : editor->rowMenu();
    EXPECT_EQ(openMenuOnRow(table, rows, c.row), c.entries);
    rows->menu()->hide();
    // Closed, every entry answers its shortcut again; the row clicked is forgotten a moment later.
    for (auto* action : rows->menu()->actions()) EXPECT_TRUE(action->isEnabled());
    runFor(0.05);
  }

  // The menu acts on the row it was opened on, which becomes the selection.
  runs.clear();
  zk_selectRows(groups, {0});
  runFor(0.05);
  auto* detail = editor->currentViewController();
  // The selection is rows 0 and 2, but the menu is opened on row 1. Run Now runs only Beta, the
  // clicked row, not the selection.
  zk_selectRows(detail->tableView(), {0, 2});
  openMenuOnRow(detail->tableView(), detail->rowMenu(), 1);
  choose(detail->rowMenu(), QStringLiteral("Run Now"));
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(namesOf({runs[0]}), std::vector<std::string>{"Beta"});
  openMenuOnRow(groups, editor->rowMenu(), 2);
  // Duplicating from the menu opened on group row 2 copies Play, and the copy is appended.
  choose(editor->rowMenu(), QStringLiteral("Duplicate"));
  EXPECT_EQ(groupNames(), (std::vector<std::string>{"Work", "Home", "Play", "Play"}));

  // With one group left, it cannot be deleted.
  for (int i = 0; i < 3; ++i) manager->removeGroup(manager->groups().back());
  editor->reloadData();
  EXPECT_EQ(openMenuOnRow(groups, editor->rowMenu(), 0),
            (std::vector<std::string>{"Rename=F2", "Duplicate=Ctrl+D", "-", "(Move Up)", "(Move Down)", "-",
                                      "(Delete…)"}));
  editor->rowMenu()->menu()->hide();
}

TEST_F(GroupPanesTest, TheRowShortcutsActOnTheSelectedRowWhileItsListHasTheFocus) {
  addGroup("Work", {"Alpha", "Beta"});
  addGroup("Home", {});
  auto* editor = makeEditor();
  // The window must be active for shortcuts to reach the focused list, so the test waits for
  // activation.
  host->activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(host));
  auto* groups = editor->tableView();
  runs.clear();
  struct Case {
    const char* what;
    bool inModules;
    int row;
    QKeyCombination keys;
    std::vector<std::string> groups;       // afterwards
    std::vector<std::string> workModules;  // afterwards
  };
  // The cases run in order on one shared state. Work at row 0 moves down, then back up from row 1.
  // Home at row 1 is duplicated: Work Home Home. Work's module 0 moves down (Beta Alpha) and back
  // up. Module row 1 (Beta) is then duplicated. That duplicate is the one run counted before
  // Ctrl+R.
  const Case cases[] = {
      {"a group moves down", false, 0, Qt::ALT | Qt::Key_Down, {"Home", "Work"}, {"Alpha", "Beta"}},
      {"a group moves up", false, 1, Qt::ALT | Qt::Key_Up, {"Work", "Home"}, {"Alpha", "Beta"}},
      {"a group is duplicated", false, 1, Qt::CTRL | Qt::Key_D, {"Work", "Home", "Home"}, {"Alpha", "Beta"}},
      {"a module moves down", true, 0, Qt::ALT | Qt::Key_Down, {"Work", "Home", "Home"}, {"Beta", "Alpha"}},
      {"a module moves up", true, 1, Qt::ALT | Qt::Key_Up, {"Work", "Home", "Home"}, {"Alpha", "Beta"}},
      {"a module is duplicated",
       true,
       1,
       Qt::CTRL | Qt::Key_D,
       {"Work", "Home", "Home"},
       {"Alpha", "Beta", "Beta"}},
  };
  // Work is tracked by object, and its row is looked up each pass, since the group cases move it.
  auto work = manager->groups()[0];
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto list = manager->groups();
    // Selecting Work in the groups list keeps its modules in the detail pane for the module cases.
    zk_selectRows(groups, {static_cast<int>(std::find(list.begin(), list.end(), work) - list.begin())});
    auto* table = c.inModules ? editor->currentViewController()->tableView() : groups;
    zk_selectRows(table, {c.row});
    table->setFocus();
    QTest::keyClick(table, c.keys.key(), c.keys.keyboardModifiers());
    // A duplicated group is selected a moment later.
    runFor(0.25);
    EXPECT_EQ(groupNames(), c.groups);
    EXPECT_EQ(namesOf(work->modules()), c.workModules);
  }

  // Run now, then the delete key asks first.
  auto* detail = editor->currentViewController();
  zk_selectRows(detail->tableView(), {2});
  detail->tableView()->setFocus();
  QTest::keyClick(detail->tableView(), Qt::Key_R, Qt::ControlModifier);
  ASSERT_EQ(runs.size(), 2u) << "the duplicated module ran, then the one run now";
  EXPECT_EQ(runs[1], work->modules()[2]);
  // The cancel answer is scripted, so the delete key's question shows without removing the module.
  answerAlerts(ZKAlertSecondButtonReturn);
  QTest::keyClick(detail->tableView(), Qt::Key_Delete);
  EXPECT_TRUE(runUntil([&] { return presenter->presented().size() == 1; }, 1));

  // F2 renames; while the name is edited the keys are the field's, not the list's.
  zk_selectRows(detail->tableView(), {0});
  detail->tableView()->setFocus();
  // F2 opens the name in place and focuses the field. Alt+Down then goes to the field, and the
  // module order stays Alpha Beta Beta.
  QTest::keyClick(detail->tableView(), Qt::Key_F2);
  auto* field = detail->nameFieldAtRow(0);
  ASSERT_TRUE(field);
  EXPECT_FALSE(field->isReadOnly());
  EXPECT_TRUE(field->hasFocus());
  QTest::keyClick(field, Qt::Key_Down, Qt::AltModifier);
  EXPECT_EQ(namesOf(work->modules()), (std::vector<std::string>{"Alpha", "Beta", "Beta"}));

  // Rename from the menu edits the name in place too, once the menu has closed.
  openMenuOnRow(groups, editor->rowMenu(), 1);
  choose(editor->rowMenu(), QStringLiteral("Rename"));
  auto* groupField = editor->nameFieldAtRow(1);
  ASSERT_TRUE(groupField);
  EXPECT_FALSE(groupField->isReadOnly());
  EXPECT_TRUE(groupField->hasFocus());
}

TEST_F(GroupPanesTest, DescriptionsTooLongForTheirRowEndInAnEllipsisAndShowWholeInTheirTooltip) {
  const std::string longText =
      "Whether a web address or service answers, how fast it answers, and what it said the last time it "
      "was asked";
  auto group = QVDashboardGroup::groupWithName("Work");
  group->addModule(makeModule("Short"), false);
  group->addModule(makeModule("Wordy", {{"description", longText}}), false);
  manager->addGroup(group);
  // Modules of the user's own carry the same descriptions into the add-module sheet.
  const auto userFolder = fs::path(manager->userModuleDirectoryPath());
  fs::create_directories(userFolder);
  fs::rename(writePackage("Short"), userFolder / "Short.quorvanemodule");
  fs::rename(writePackage("Wordy", {{"description", longText}}), userFolder / "Wordy.quorvanemodule");

  auto* editor = makeEditor();
  auto* detail = editor->currentViewController();
  ASSERT_TRUE(detail);
  // Both waits let the pane lay out at its real width before label widths are read.
  ASSERT_TRUE(runUntil([&] { return host->isVisible(); }));
  runFor(0.1);
  auto detailLabel = [&](int row) {
    return detail->tableView()
        ->indexWidget(detail->model()->index(row, 0))
        ->findChild<QLabel*>("detailLabel");
  };

  auto* sheet = QVAddModuleWindowController::controllerWithManager(manager, host);
  // The sheet gets a fixed size, so its description column is narrow enough for the long text to
  // be elided.
  sheet->window()->resize(480, 460);
  sheet->window()->show();
  ASSERT_TRUE(runUntil([&] { return sheet->window()->isVisible(); }));
  runFor(0.1);
  // Walks the sheet's rows, skipping headers, to the module with that name whose path starts with
  // the user folder. The label is taken from the widget in column 1. Null is returned when no row
  // matches, and the assert below catches it.
  auto sheetLabel = [&](const std::string& name) -> QLabel* {
    for (int row = 0; row < static_cast<int>(sheet->modulesArray().size()); ++row) {
      const auto* module =
          std::get_if<QVDashboardModule::Pointer>(&sheet->modulesArray()[static_cast<std::size_t>(row)]);
      if (module && (*module)->moduleName() == name && (*module)->path().find(userFolder.string()) == 0)
        return sheet->tableView()->cellWidget(row, 1)->findChild<QLabel*>("detailLabel");
    }
    return nullptr;
  };

  struct Shown {
    const char* where;
    QLabel* shortOne;
    QLabel* longOne;
  };
  for (const Shown& shown : {Shown{"group detail pane", detailLabel(0), detailLabel(1)},
                             Shown{"add-module sheet", sheetLabel("Short"), sheetLabel("Wordy")}}) {
    SCOPED_TRACE(shown.where);
    ASSERT_TRUE(shown.shortOne && shown.longOne);
    EXPECT_EQ(shown.shortOne->text(), QStringLiteral("A module of the tests"));
    EXPECT_TRUE(shown.shortOne->toolTip().isEmpty());
    const QString whole = QString::fromStdString(longText);
    // The long label ends in "…", the text before the ellipsis is a prefix of the full
    // description, the drawn width fits the label, and the tooltip holds the full text. The short
    // label has no tooltip.
    EXPECT_TRUE(shown.longOne->text().endsWith(QStringLiteral("…"))) << shown.longOne->text().toStdString();
    EXPECT_TRUE(whole.startsWith(shown.longOne->text().chopped(1)));
    EXPECT_LE(shown.longOne->fontMetrics().horizontalAdvance(shown.longOne->text()), shown.longOne->width());
    EXPECT_EQ(shown.longOne->toolTip(), whole);
  }
  qvtesting::saveGrab(host, "group-panes", "elided-descriptions-pane");
  qvtesting::saveGrab(sheet->window(), "group-panes", "elided-descriptions-sheet");
  delete sheet;
}

// ---- Add-module sheet ----

TEST_F(GroupPanesTest, TheAddSheetFiltersByFoldedSearchAndCategoryAndKeepsTicks) {
  // Flattens the sheet's rows: a header becomes "# " plus its name, and a module becomes its
  // module name.
  auto rows = [](QVAddModuleWindowController* sheet) {
    std::vector<std::string> names;
    for (const auto& row : sheet->modulesArray()) {
      if (const auto* header = std::get_if<QVAddModuleWindowController::Header>(&row))
        names.push_back("# " + header->name);
      else
        names.push_back(std::get<QVDashboardModule::Pointer>(row)->moduleName().value_or(""));
    }
    return names;
  };
  auto* sheet = QVAddModuleWindowController::controllerWithManager(manager, host);
  const auto all = rows(sheet);
  ASSERT_GE(all.size(), 2u);
  // With no user modules the first row is the bundled header, whose name starts with "Bundled
  // Modules (". No Custom header is shown, and Next stays off with nothing ticked.
  EXPECT_EQ(all[0].rfind("# Bundled Modules (", 0), 0u);
  EXPECT_EQ(std::count_if(all.begin(), all.end(),
                          [](const std::string& row) { return row.rfind("# Custom", 0) == 0; }),
            0);
  // The "find more" button sits on row 0, the header row.
  EXPECT_TRUE(sheet->findMoreButtonAtRow(0));
  EXPECT_FALSE(sheet->nextButton()->isEnabled());
  delete sheet;

  // User modules: one with accents in its description, one in the "Weather" category.
  const auto userFolder = fs::path(manager->userModuleDirectoryPath());
  fs::create_directories(userFolder);
  fs::rename(writePackage("Meteo", {{"description", "Prévisions météo"}, {"category", "Weather"}}),
             userFolder / "Meteo.quorvanemodule");
  fs::rename(writePackage("Tally", {{"description", "Counts things"}}), userFolder / "Tally.quorvanemodule");
  // A new sheet is made so it reads the two user packages installed after the first sheet was
  // deleted.
  sheet = QVAddModuleWindowController::controllerWithManager(manager, host);
  std::optional<std::vector<QVDashboardModule::Pointer>> result;
  int calls = 0;
  sheet->completionBlock = [&](std::optional<std::vector<QVDashboardModule::Pointer>> chosen) {
    result = std::move(chosen);
    ++calls;
  };
  struct Case {
    QString search;
    std::vector<std::string> custom;
  };
  // Whitespace alone filters nothing, giving both custom modules. "METEO" matches regardless of
  // case. "previsions" matches the accented "Prévisions", so accents are folded. "zzz" leaves the
  // Custom header with a count of 0.
  for (const auto& c : std::vector<Case>{{QStringLiteral("   "), {"# Custom Modules (2)", "Meteo", "Tally"}},
                                         {QStringLiteral("METEO"), {"# Custom Modules (1)", "Meteo"}},
                                         {QStringLiteral("previsions"), {"# Custom Modules (1)", "Meteo"}},
                                         {QStringLiteral("zzz"), {"# Custom Modules (0)"}}}) {
    sheet->searchField()->setText(c.search);
    const auto shown = rows(sheet);
    // Only the rows from the Custom header to the end are compared, since bundled matches depend
    // on the bundled modules shipped.
    const auto custom = std::find_if(shown.begin(), shown.end(),
                                     [](const std::string& row) { return row.rfind("# Custom", 0) == 0; });
    EXPECT_EQ(std::vector<std::string>(custom, shown.end()), c.custom) << c.search.toStdString();
  }
  // Ticks are kept by module across filters, in ticking order.
  sheet->searchField()->setText(QString());
  // Returns the row index of that module name. When the name is filtered out, it returns the row
  // count, one past the end.
  auto rowOf = [&](const std::string& name) {
    const auto shown = rows(sheet);
    return static_cast<int>(std::find(shown.begin(), shown.end(), name) - shown.begin());
  };
  sheet->tickBoxAtRow(rowOf("Tally"))->click();
  sheet->tickBoxAtRow(rowOf("Meteo"))->click();
  EXPECT_TRUE(sheet->nextButton()->isEnabled());
  // The Weather filter hides Tally (its lookup gives the row count), yet its tick is kept.
  // Unticking and reticking Meteo puts it after Tally in ticking order, giving "Tally, Meteo".
  sheet->categoryDropdown()->setCurrentIndex(sheet->categoryDropdown()->findText(QStringLiteral("Weather")));
  EXPECT_EQ(rowOf("Tally"), static_cast<int>(rows(sheet).size()));
  sheet->tickBoxAtRow(rowOf("Meteo"))->click();
  sheet->tickBoxAtRow(rowOf("Meteo"))->click();
  sheet->nextButton()->click();
  // The completion ran exactly once, on Next. The cancel afterwards did not call it again.
  sheet->cancel();
  ASSERT_EQ(calls, 1);
  ASSERT_TRUE(result);
  std::vector<std::string> chosen;
  for (const auto& module : *result) chosen.push_back(module->moduleName().value_or(""));
  EXPECT_EQ(chosen, (std::vector<std::string>{"Tally", "Meteo"}));
}

// ---- Custom modules ----

TEST_F(GroupPanesTest, InstallAnswersShowTheirAlertsAndTheOthersStillInstall) {
  auto* pane = QVUserModuleEditorViewController::controllerWithManager(manager, host);
  pane->view()->setParent(host);
  EXPECT_EQ(pane->moduleTitle(), QStringLiteral("Custom Modules"));
  // Four empty answers are queued for the alerts this install may show. Three are expected.
  presenter->script({{}, {}, {}, {}});
  const auto first = writePackage("First");
  const auto already = writePackage("Second");
  const auto third = writePackage("Third");
  // A folder not named as a package and a package whose manifest is not JSON both fail as invalid
  // modules.
  const fs::path notAPackage = root() / "packages" / "loose-folder";
  fs::create_directories(notAPackage);
  const fs::path badManifest = root() / "packages" / "Broken.quorvanemodule";
  write(badManifest / "package.json", "{ not json");
  std::vector<std::string> closing;
  auto& center = platform::NotificationCenter::defaultCenter();
  // The observer tokens are kept for the whole test, so the disable/enable notifications are
  // recorded in order in `closing`.
  auto disable =
      center.addObserverForName("Notification.disableWindowClosing", nullptr,
                                [&](const platform::Notification&) { closing.push_back("disable"); });
  auto enable =
      center.addObserverForName("Notification.enableWindowClosing", nullptr,
                                [&](const platform::Notification&) { closing.push_back("enable"); });
  // "Second" is installed already (same bundle identifier).
  const auto userFolder = fs::path(manager->userModuleDirectoryPath());
  fs::create_directories(userFolder);
  // A copy of Second's package under another folder name means the install of Second meets a
  // module with the same bundle identifier and is refused as already installed.
  fs::copy(already, userFolder / "Other.quorvanemodule", fs::copy_options::recursive);
  // The open panel is replaced so `install` gets these five paths without a dialog. The alerts
  // below follow the same order.
  pane->openPanel = [&](QWidget*) {
    return QStringList{platform::toQString(first.string()), platform::toQString(already.string()),
                       platform::toQString(third.string()), platform::toQString(notAPackage.string()),
                       platform::toQString(badManifest.string())};
  };
  pane->install();
  // Installing ends once the three failures have been presented. The other two packages still
  // install.
  ASSERT_TRUE(runUntil([&] { return !pane->isInstalling() && presenter->presented().size() == 3; }));
  runFor(0.1);
  std::vector<std::pair<QString, QString>> alerts;
  for (const auto& shown : presenter->presented())
    alerts.emplace_back(shown->alert->messageText, shown->alert->informativeText);
  EXPECT_EQ(alerts,
            (std::vector<std::pair<QString, QString>>{
                {"Could not install 'Second.quorvanemodule'",
                 "A module with this name or bundle ID already exists."},
                {"Could not install 'loose-folder'", "The module is not a valid Quorvane Dashboard module."},
                {"Could not install 'Broken.quorvanemodule'",
                 "The module is not a valid Quorvane Dashboard module."}}));
  // The notifications come as three disable/enable pairs in sequence, never two disables in a row.
  EXPECT_EQ(closing,
            (std::vector<std::string>{"disable", "enable", "disable", "enable", "disable", "enable"}));
  std::vector<std::string> listed;
  for (const auto& module : pane->modules()) listed.push_back(module->moduleName().value_or(""));
  // Second is listed through the copy placed earlier, and First and Third were installed. The
  // broken package left nothing in the user folder.
  EXPECT_EQ(listed, (std::vector<std::string>{"First", "Second", "Third"}));
  EXPECT_FALSE(fs::exists(userFolder / "Broken.quorvanemodule"));
  using Result = QVDashboardModuleManager::InstallResult;
  // Each install result code maps to its own text. A code outside the named cases, here 7, gets
  // the generic message.
  for (const auto& [code, text] : std::vector<std::pair<Result, const char*>>{
           {Result::invalidModule, "The module is not a valid Quorvane Dashboard module."},
           {Result::alreadyInstalled, "A module with this name or bundle ID already exists."},
           {Result::couldNotInstall, "Could not move the module."},
           {static_cast<Result>(7), "An error occurred while installing this module."}})
    EXPECT_EQ(QVUserModuleEditorViewController::installFailureText(code), QString::fromUtf8(text))
        << static_cast<std::int64_t>(code);
}

// A package whose manifest is a pipe, a device, too large or a folder is told to be no valid module,
// at once: a pipe used to hold the install for ever, and the user saw nothing after "Install".
TEST_F(GroupPanesTest, APackageWhoseManifestIsNotASmallFileIsToldToBeNoModule) {
  auto* pane = QVUserModuleEditorViewController::controllerWithManager(manager, host);
  QStringList chosen;
  std::vector<fs::path> pipes;
  std::vector<std::pair<QString, QString>> expected;
  // One package per special-file kind, each with a valid `main.js` and a manifest of that kind.
  // Kinds this machine cannot make are skipped with a printed note, so the expected alerts cover
  // only the packages made.
  for (const auto kind : qvtesting::kSpecialFiles) {
    const QString name = QString::fromUtf8(qvtesting::nameOf(kind));
    const fs::path package = root() / "odd" / (platform::toStdString(name) + ".quorvanemodule");
    write(package / "main.js", "\n");
    // The manifest bound is 4 MiB.
    if (!qvtesting::makeSpecialFile(package / "package.json", kind, (4u << 20) + 1)) {
      std::cout << "skipped on this machine: " << platform::toStdString(name) << "\n";
      continue;
    }
    // Pipe paths are kept so a hung install can be released below.
    if (kind == qvtesting::SpecialFile::pipe) pipes.push_back(package / "package.json");
    chosen << platform::toQString(package.string());
    expected.emplace_back(QStringLiteral("Could not install '%1.quorvanemodule'").arg(name),
                          QStringLiteral("The module is not a valid Quorvane Dashboard module."));
  }
  // One empty answer is queued per expected alert, in the same order as `expected`.
  presenter->script(std::vector<ZKScriptedAlertPresenter::Choice>(expected.size()));
  pane->installModules(chosen);
  const bool answered =
      runUntil([&] { return !pane->isInstalling() && presenter->presented().size() == expected.size(); });
  if (!answered) {
    // Let an install that waits on the pipe go, so that the test ends.
    for (const auto& pipe : pipes) qvtesting::releasePipeReader(pipe);
    runUntil([&] { return !pane->isInstalling(); });
  }
  // The assert comes after the cleanup above, so a failed wait still releases the pipes and lets
  // the install finish before the test fails.
  ASSERT_TRUE(answered) << "the install waited";
  std::vector<std::pair<QString, QString>> alerts;
  for (const auto& shown : presenter->presented())
    alerts.emplace_back(shown->alert->messageText, shown->alert->informativeText);
  EXPECT_EQ(alerts, expected);
  EXPECT_TRUE(pane->modules().empty());
}

// The install chooser lists folders and packages only; typed or opened, a package is chosen, a plain
// folder is gone into, and a plain file (or a file merely named like a package) is refused.
TEST_F(GroupPanesTest, TheInstallChooserOffersPackagesAndChoosesOnlyThem) {
  const fs::path folder = root() / "packages";
  // The packages are written into the `packages` folder under the test root, which the dialog
  // lists. A plain folder, a text file, and a file named like a package are added beside them.
  writePackage("One");
  writePackage("Two");
  fs::create_directories(folder / "Plain");
  write(folder / "notes.txt", "not a module\n");
  write(folder / "Fake.quorvanemodule", "a file, not a package\n");
  QVModulePackageDialog dialog(host);
  dialog.setDirectory(platform::toQString(folder.string()));
  dialog.open();
  auto* view = dialog.findChild<QAbstractItemView*>(QStringLiteral("treeView"));
  ASSERT_TRUE(view);
  const auto listed = [&] {
    QStringList names;
    for (int row = 0; row < view->model()->rowCount(view->rootIndex()); ++row)
      names << view->model()->index(row, 0, view->rootIndex()).data().toString();
    return names;
  };
  // Sorted by name once the folder is read.
  ASSERT_TRUE(runUntil([&] {
    return listed() == QStringList{"One.quorvanemodule", "Plain", "Two.quorvanemodule"};
  })) << listed().join(", ").toStdString();
  EXPECT_EQ(view->model()->index(0, 2, view->rootIndex()).data().toString(), QStringLiteral("Module"));
  EXPECT_EQ(view->model()->index(1, 2, view->rootIndex()).data().toString(), QStringLiteral("Folder"));

  // What the user types into the name field.
  auto* nameField = dialog.findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
  ASSERT_TRUE(nameField);
  struct Case {
    const char* typed;
    const char* directoryAfter;  // below `folder`; empty: `folder` itself
  };
  // In each case the dialog stays open with nothing chosen. The three file names leave the
  // directory unchanged, while typing the plain folder's name opens that folder.
  for (const Case& c : {Case{"notes.txt", ""}, Case{"Fake.quorvanemodule", ""},
                        Case{"Missing.quorvanemodule", ""}, Case{"Plain", "Plain"}}) {
    SCOPED_TRACE(c.typed);
    dialog.setDirectory(platform::toQString(folder.string()));
    nameField->setText(QString::fromUtf8(c.typed));
    dialog.accept();
    EXPECT_TRUE(dialog.isVisible()) << "it was chosen";
    EXPECT_EQ(fs::path(dialog.directory().absolutePath().toStdString()),
              *c.directoryAfter ? folder / c.directoryAfter : folder);
    EXPECT_TRUE(dialog.chosenPackages().isEmpty());
  }

  // Opening a package in the list chooses it.
  dialog.setDirectory(platform::toQString(folder.string()));
  ASSERT_TRUE(runUntil([&] { return listed().size() == 3; }));
  const QModelIndex two =
      view->model()->index(static_cast<int>(listed().indexOf("Two.quorvanemodule")), 0, view->rootIndex());
  // Activating a package row chooses it: the dialog closes as accepted, and the chosen list holds
  // that one path.
  view->setCurrentIndex(two);
  Q_EMIT view->activated(two);
  EXPECT_FALSE(dialog.isVisible());
  EXPECT_EQ(dialog.result(), QDialog::Accepted);
  EXPECT_EQ(dialog.chosenPackages().join(QLatin1Char('|')).toStdString(),
            (folder / "Two.quorvanemodule").string());

  // Several picked in the list at once.
  dialog.open();
  dialog.setDirectory(platform::toQString(folder.string()));
  ASSERT_TRUE(runUntil([&] { return listed().size() == 3; }));
  view->selectionModel()->clearSelection();
  // Two rows are selected and accepted. The chosen packages come back in list order, joined here
  // with '|'.
  for (const char* name : {"One.quorvanemodule", "Two.quorvanemodule"})
    view->selectionModel()->select(
        view->model()->index(static_cast<int>(listed().indexOf(QString::fromLatin1(name))), 0,
                             view->rootIndex()),
        QItemSelectionModel::Select | QItemSelectionModel::Rows);
  dialog.accept();
  EXPECT_FALSE(dialog.isVisible());
  EXPECT_EQ(dialog.chosenPackages().join(QLatin1Char('|')).toStdString(),
            (folder / "One.quorvanemodule").string() + "|" + (folder / "Two.quorvanemodule").string());
}

TEST_F(GroupPanesTest, AZippedPackageInstallsAndAZipWithoutOneIsRefused) {
  auto* pane = QVUserModuleEditorViewController::controllerWithManager(manager, host);
  presenter->script({{}, {}});
  const fs::path packages = root() / "packages";
  writePackage("Zipped");
  write(packages / "notes.txt", "no package here\n");
  // The archives are made with the system's `zip` tool from the packages folder. One holds a
  // package folder, and the other holds only a text file. The assert fails the test when the
  // command fails.
  const std::string zip = "cd '" + packages.string() +
                          "' && zip -qr Zipped.zip Zipped.quorvanemodule && zip -q Notes.zip notes.txt";
  ASSERT_EQ(std::system(zip.c_str()), 0);
  pane->installModules({platform::toQString((packages / "Zipped.zip").string()),
                        platform::toQString((packages / "Notes.zip").string())});
  // Only the archive without a package raises an alert, as an invalid module. The other installs
  // as "Zipped", with its manifest in the user folder.
  ASSERT_TRUE(runUntil([&] { return !pane->isInstalling() && presenter->presented().size() == 1; }));
  EXPECT_EQ(presenter->presented()[0]->alert->messageText, QStringLiteral("Could not install 'Notes.zip'"));
  EXPECT_EQ(presenter->presented()[0]->alert->informativeText,
            QStringLiteral("The module is not a valid Quorvane Dashboard module."));
  ASSERT_EQ(pane->modules().size(), 1u);
  EXPECT_EQ(pane->modules()[0]->moduleName(), "Zipped");
  EXPECT_TRUE(
      fs::exists(fs::path(manager->userModuleDirectoryPath()) / "Zipped.quorvanemodule" / "package.json"));
  // Nothing unpacked is left behind.
  for (const auto& entry : fs::directory_iterator(platform::paths::temporaryDirectory()))
    EXPECT_EQ(entry.path().filename().string().rfind("module-install-", 0), std::string::npos)
        << entry.path();
}

TEST_F(GroupPanesTest, UninstallingAModuleInUseTakesItOutOfItsGroupsFirst) {
  const auto userFolder = fs::path(manager->userModuleDirectoryPath());
  fs::create_directories(userFolder);
  fs::rename(writePackage("Used"), userFolder / "Used.quorvanemodule");
  auto* pane = QVUserModuleEditorViewController::controllerWithManager(manager, host);
  ASSERT_EQ(pane->modules().size(), 1u);
  auto group = QVDashboardGroup::groupWithName("Work");
  // The group holds the very module object the pane lists, so uninstalling it has to reach that
  // group too.
  group->addModule(pane->modules()[0]);
  group->addModule(makeModule("Other"), false);
  manager->addGroup(group);

  // With no selection, nothing is revealed. With row 0 selected, the package path is revealed
  // once.
  pane->showInFinder();  // nothing selected: a beep
  EXPECT_TRUE(desktop->revealedFiles.empty());
  zk_selectRows(pane->tableView(), {0});
  pane->showInFinder();
  ASSERT_EQ(desktop->revealedFiles.size(), 1u);
  EXPECT_EQ(desktop->revealedFiles[0].toStdString(), (userFolder / "Used.quorvanemodule").string());

  // The cancel answer shows the question (naming the module, with its warning) and keeps the
  // package folder. Answering with the first button then deletes it, lists nothing, removes the
  // module from its group, and leaves Other saved.
  presenter->script({{ZKAlertSecondButtonReturn}});
  pane->uninstallButtonAtRow(0)->click();
  ASSERT_TRUE(runUntil([&] { return presenter->presented().size() == 1u; }));
  EXPECT_EQ(presenter->presented()[0]->alert->messageText,
            QStringLiteral("Are you sure you want to delete the user module 'Used'?"));
  EXPECT_EQ(presenter->presented()[0]->alert->informativeText,
            QStringLiteral("This action cannot be undone."));
  runFor(0.3);
  EXPECT_TRUE(fs::exists(userFolder / "Used.quorvanemodule"));
  presenter->script({{ZKAlertFirstButtonReturn}});
  pane->uninstallButtonAtRow(0)->click();
  ASSERT_TRUE(runUntil([&] { return pane->modules().empty(); }));
  EXPECT_FALSE(fs::exists(userFolder / "Used.quorvanemodule"));
  EXPECT_EQ(namesOf(group->modules()), std::vector<std::string>{"Other"});
  EXPECT_TRUE(savedPlanIs({"Work: Other"}));
}

// The custom modules pane as laid out: each row's "Uninstall" is as tall as the buttons under the list
// and keeps the style's spacing from the list's right edge.
TEST_F(GroupPanesTest, UninstallButtonsMatchThePanesButtonsAndKeepClearOfTheListsEdge) {
  const auto userFolder = fs::path(manager->userModuleDirectoryPath());
  fs::create_directories(userFolder);
  for (const char* name : {"First", "Second"})
    fs::rename(writePackage(name), userFolder / (std::string(name) + ".quorvanemodule"));
  auto* pane = QVUserModuleEditorViewController::controllerWithManager(manager, host);
  auto* layout = new QVBoxLayout(host);
  layout->addWidget(pane->view());
  host->show();
  ASSERT_TRUE(runUntil([&] { return pane->view()->isVisible() && pane->modules().size() == 2u; }));
  runFor(0.2);
  qvtesting::saveGrab(host, "group-panes", "custom-modules-pane");
  auto* install = pane->view()->findChild<QPushButton*>(QStringLiteral("installButton"));
  ASSERT_TRUE(install);
  auto* table = pane->tableView();
  // The style's horizontal layout spacing is the required gap. It must be positive, or the gap
  // check below would pass on any layout.
  const int spacing = table->style()->pixelMetric(QStyle::PM_LayoutHorizontalSpacing);
  ASSERT_GT(spacing, 0);
  for (int row = 0; row < 2; ++row) {
    SCOPED_TRACE("row " + std::to_string(row));
    auto* button = pane->uninstallButtonAtRow(row);
    ASSERT_TRUE(button);
    EXPECT_EQ(button->height(), install->height()) << "the Uninstall button is not as tall as Install…";
    // The button's box is mapped into viewport coordinates so it can be compared with the row's
    // rectangle in column 1.
    const QRect box(button->mapTo(table->viewport(), QPoint(0, 0)), button->size());
    const QRect rowBox = table->visualRect(table->model()->index(row, 1));
    // The gap is the viewport's last pixel column minus the button's right edge. For example, a
    // width of 400 and a right edge at 385 gives 399 - 385 = 14 px.
    EXPECT_GE(table->viewport()->width() - 1 - box.right(), spacing)
        << "the Uninstall button comes within " << table->viewport()->width() - 1 - box.right()
        << " px of the list's right edge";
    EXPECT_TRUE(rowBox.contains(box)) << "the Uninstall button leaves its row";
    EXPECT_NEAR(box.center().y(), rowBox.center().y(), 1) << "the Uninstall button is not centred in its row";
  }
}

// ---- A whole session ----

TEST_F(GroupPanesTest, AWholeSessionArrangesTheDashboardThroughThePanes) {
  addGroup("Home", {});
  auto* editor = makeEditor();
  // Add a group and name it.
  editor->addNewGroup();
  // The new group is at row 1, and its field is already open for editing. The commit names it
  // "Work".
  editor->nameFieldAtRow(1)->setText(QStringLiteral("Work"));
  editor->didChangeGroupName(1);
  ASSERT_TRUE(savedPlanIs({"Home:", "Work:"}));

  // Add two built-in modules through the add sheet.
  auto* detail = editor->currentViewController();
  ASSERT_EQ(detail->group(), manager->groups()[1]);
  detail->showAddModule();
  auto* sheet = detail->addWindowController();
  ASSERT_TRUE(sheet);
  runFor(0.1);
  // After each search the first row is the bundled header, so row 1 is the first match. The names
  // actually added are read back afterwards, since which modules match depends on the bundled set.
  sheet->searchField()->setText(QStringLiteral("clock"));
  sheet->tickBoxAtRow(1)->click();
  sheet->searchField()->setText(QStringLiteral("memory"));
  sheet->tickBoxAtRow(1)->click();
  sheet->nextButton()->click();
  ASSERT_TRUE(runUntil([&] { return manager->groups()[1]->modules().size() == 2; }));
  const auto added = namesOf(manager->groups()[1]->modules());
  ASSERT_TRUE(savedPlanIs({"Home:", "Work: " + added[0] + " " + added[1]}));

  // Move the second module to "Home" by dragging it onto that group.
  auto* modules = detail->model();
  std::unique_ptr<QMimeData> data(modules->mimeData({modules->index(1, 0)}));
  // The module at row 1 is dropped onto Home (row 0 as parent) and moves there. Work keeps the
  // first module.
  ASSERT_TRUE(editor->model()->dropMimeData(data.get(), Qt::MoveAction, -1, 0, editor->model()->index(0, 0)));
  ASSERT_TRUE(savedPlanIs({"Home: " + added[1], "Work: " + added[0]}));

  // Duplicate it in "Home".
  detail = editor->currentViewController();
  ASSERT_EQ(detail->group(), manager->groups()[0]);
  zk_selectRows(detail->tableView(), {0});
  detail->duplicate();
  ASSERT_TRUE(savedPlanIs({"Home: " + added[1] + " " + added[1], "Work: " + added[0]}));

  // Delete "Work".
  zk_selectRows(editor->tableView(), {1});
  // The delete of Work is confirmed, leaving Home with its two copies in the saved plan.
  answerAlerts(ZKAlertFirstButtonReturn);
  editor->removeSelectedItem();
  ASSERT_TRUE(savedPlanIs({"Home: " + added[1] + " " + added[1]}));
  // The preferences window themes its window; the panes follow it.
  QVWindowTheme::follow(host);
  runFor(0.05);
  qvtesting::saveGrab(host, "group-panes", "session-light");
  useTheme("DDDarkTheme");
  runFor(0.05);
  qvtesting::saveGrab(host, "group-panes", "session-dark");
}

}  // namespace
}  // namespace windowstest
