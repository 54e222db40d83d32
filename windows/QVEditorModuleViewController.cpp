/*
 * The pane that lists the user's groups, one row each with an emoji button and a name field, and
 * shows a detail controller for the selected group beside them. Every reload rebuilds the row
 * widgets from the manager's list and keeps weak pointers to the groups shown. groupAtRow answers
 * only for groups still in the manager's list, so an action on a row that has gone stale does
 * nothing. Each change goes to the manager first, is saved, and is followed by a rebuild and a
 * reselection. The rows follow group changes from the bridge, edit-with-module notifications and
 * theme changes. Drops on the rows reorder groups or move modules between groups, and a popup
 * picker sets a group's emoji.
 */
#include "windows/QVEditorModuleViewController.h"

#include <QtCore/QTimer>
#include <QtGui/QCursor>
#include <QtWidgets/QApplication>
#include <QtWidgets/QFrame>
#include <QtWidgets/QHBoxLayout>
#include <QtWidgets/QHeaderView>
#include <QtWidgets/QLineEdit>
#include <QtWidgets/QToolButton>
#include <QtWidgets/QVBoxLayout>
#include <algorithm>

#include "engine/QVDashboardModuleManager.h"
#include "engine/desktop/EngineBridge.h"
#include "platform/ThreadChecks.h"
#include "platform/desktop/QtText.h"
#include "ui_QVEditorModuleViewController.h"
#include "uikit/NSTableView+Helpers.h"
#include "uikit/QVApplicationTheme.h"
#include "uikit/QVEmojiButtonCell.h"
#include "uikit/ZKAlert.h"
#include "uikit/ZKButton.h"
#include "uikit/ZKElidingLineEdit.h"
#include "uikit/ZKTheme.h"
#include "uikit/ZKThemeManager.h"
#include "windows/QVGroupDetailViewController.h"
#include "windows/QVRowMenu.h"

ZK_INTERFACE_FORM(QVEditorModuleViewController, QWidget);

namespace {

platform::NotificationCenter& center() { return platform::NotificationCenter::defaultCenter(); }

// The popup that holds the emoji picker; tells its owner when it closes, however it closes.
class QVEmojiPopover : public QFrame {
 public:
  // As a Qt::Popup, the frame closes when the user clicks outside it; that close reaches hideEvent
  // like any other.
  explicit QVEmojiPopover(QWidget* parent) : QFrame(parent, Qt::Popup) {
    setFrameShape(QFrame::StyledPanel);
    // The picker always shows in the light theme's colours, whatever the current theme.
    setPalette(
        QVApplicationTheme::paletteOfTheme(ZKTheme::sharedTheme(QStringLiteral("DDLightTheme")), palette()));
    setAutoFillBackground(true);
  }
  std::function<void()> didClose;

 protected:
  // didClose is taken out before it is called, so it runs at most once even if the popup is hidden
  // again.
  void hideEvent(QHideEvent* event) override {
    QFrame::hideEvent(event);
    if (auto close = std::exchange(didClose, nullptr)) close();
  }
};

}  // namespace

QVEditorModuleViewController::QVEditorModuleViewController(QObject* parent) : ZKModuleViewController(parent) {
  QV_ASSERT_MAIN_THREAD();
  setModuleTitle(QStringLiteral("Module Config"));
}

QVEditorModuleViewController::~QVEditorModuleViewController() {
  QV_ASSERT_MAIN_THREAD();
  observers_.clear();
  // Closing the popup here must not call back into the pane being destroyed.
  if (auto* popover = static_cast<QVEmojiPopover*>(popover_.data())) popover->didClose = nullptr;
  delete popover_;
}

// A null manager is replaced by the shared one when the view loads. The manager and bridge are set
// before the form is loaded.
QVEditorModuleViewController* QVEditorModuleViewController::controllerWithManager(
    std::shared_ptr<QVDashboardModuleManager> manager, EngineBridge* bridge, QObject* parent) {
  QV_ASSERT_MAIN_THREAD();
  auto* pane = new QVEditorModuleViewController(parent);
  pane->manager_ = std::move(manager);
  pane->bridge_ = bridge;
  pane->loadFromInterface();
  return pane;
}

// Without a manager this is empty, and every row lookup then fails.
std::vector<QVDashboardGroup::Pointer> QVEditorModuleViewController::groups() const {
  QV_ASSERT_MAIN_THREAD();
  return manager_ ? manager_->groups() : std::vector<QVDashboardGroup::Pointer>{};
}

ZKDeleteTableView* QVEditorModuleViewController::tableView() const {
  QV_ASSERT_MAIN_THREAD();
  return ui<Ui::QVEditorModuleViewController>()->tableView;
}
QWidget* QVEditorModuleViewController::moduleContentView() const {
  QV_ASSERT_MAIN_THREAD();
  return ui<Ui::QVEditorModuleViewController>()->moduleContentView;
}
QAbstractButton* QVEditorModuleViewController::addButton() const {
  QV_ASSERT_MAIN_THREAD();
  return ui<Ui::QVEditorModuleViewController>()->addButton;
}
QAbstractButton* QVEditorModuleViewController::removeButton() const {
  QV_ASSERT_MAIN_THREAD();
  return ui<Ui::QVEditorModuleViewController>()->removeButton;
}

// The first line edit inside the row's cell widget. It is null for a row that has no cell, such as
// a row out of range or one not yet built by reloadData.
QLineEdit* QVEditorModuleViewController::nameFieldAtRow(int row) const {
  QV_ASSERT_MAIN_THREAD();
  auto* cell = tableView()->indexWidget(model_->index(row, 0));
  return cell ? cell->findChild<QLineEdit*>() : nullptr;
}

QAbstractButton* QVEditorModuleViewController::emojiButtonAtRow(int row) const {
  QV_ASSERT_MAIN_THREAD();
  auto* cell = tableView()->indexWidget(model_->index(row, 0));
  return cell ? cell->findChild<ZKButton*>() : nullptr;
}

void QVEditorModuleViewController::zk_viewDidLoad() {
  QV_ASSERT_MAIN_THREAD();
  if (!manager_) manager_ = QVDashboardModuleManager::sharedInstance();
  // -1 means no emoji choice is pending.
  pendingRow_ = -1;
  model_ = new QVRowListModel(QString::fromLatin1(ZKGroupDraggingType), this);
  // The rows are those built last; they follow the manager's list when it tells of a change.
  model_->count = [this] { return static_cast<int>(shownGroups_.size()); };
  model_->sourceIdentity = [] { return std::string(); };
  model_->accessibleText = [this](int row) {
    const auto group = groupAtRow(row);
    return group ? platform::toQString(group->name().value_or("")) : QString();
  };
  model_->acceptedTypes = {QString::fromLatin1(ZKModuleDraggingType),
                           QString::fromLatin1(ZKGroupDraggingType)};
  // The drop rules are checked first; an accepted module drag goes to acceptModuleDrop, and any
  // other accepted type is treated as a group reorder.
  model_->validateDrop = [this](const QVRowListModel::Drop& drop) { return validateDrop(drop); };
  model_->acceptDrop = [this](const QVRowListModel::Drop& drop) {
    return drop.type == QString::fromLatin1(ZKModuleDraggingType) ? acceptModuleDrop(drop)
                                                                  : acceptGroupDrop(drop);
  };
  auto* table = tableView();
  table->setModel(model_);
  table->setDeleteDelegate(this);
  connect(table, &QAbstractItemView::doubleClicked, this, [this] { editName(); });
  // Selected names are recoloured to the highlighted text colour first, then the detail pane
  // follows the new selection.
  connect(table->selectionModel(), &QItemSelectionModel::selectionChanged, this, [this] {
    updateCellColors();
    tableViewSelectionDidChange();
  });
  // Moving focus to the table first takes it from a name field being edited, and the
  // editingFinished this emits stores the typed name before the action runs.
  connect(addButton(), &QAbstractButton::clicked, this, [this] {
    tableView()->setFocus();
    addNewGroup();
  });
  connect(removeButton(), &QAbstractButton::clicked, this, [this] {
    tableView()->setFocus();
    removeSelectedItem();
  });
  setUpRowMenu();
  // The rows follow the groups whoever changes them: an import that replaced them all, the dashboard.
  if (!bridge_) bridge_ = new EngineBridge(nullptr, center(), this);
  connect(bridge_, &EngineBridge::groupsDidChange, this, &QVEditorModuleViewController::groupsDidChange);
  moduleContentView()->setLayout(new QVBoxLayout);
  moduleContentView()->layout()->setContentsMargins(0, 0, 0, 0);
  // The rows are built first. With nothing selected yet, the selection handler then shows the
  // first group's detail.
  reloadData();
  validateAddRemoveButton();
  tableViewSelectionDidChange();
  // The callbacks hold only a guarded pointer and do nothing once the pane is gone.
  QPointer<QVEditorModuleViewController> self(this);
  observers_.push_back(center().addObserverForName(
      QVEditWithModuleNotification, nullptr, [self](const platform::Notification& note) {
        if (self) self->editFromNotification(note.objectAs<QVDashboardModule>());
      }));
  observers_.push_back(center().addObserverForName(ZKThemeManagerNotificationThemeDidUpdate, nullptr,
                                                   [self](const platform::Notification&) {
                                                     // After the window has taken the new theme.
                                                     QTimer::singleShot(0, self, [self] {
                                                       if (self) self->updateCellColors();
                                                     });
                                                   }));
}

// Each item has an action and an enabled check, and both see the selected-or-clicked rows and the
// number of rows shown.
void QVEditorModuleViewController::setUpRowMenu() {
  rowMenu_ = new QVRowMenu(tableView());
  auto count = [this] { return static_cast<int>(shownGroups_.size()); };
  auto hasRow = [count](const std::vector<int>& rows) { return QVRowMenu::hasRow(rows, count()); };
  rowMenu_->addItem(
      QStringLiteral("Re&name"), QVRowMenu::renameShortcut(), [this] { editName(); }, hasRow);
  rowMenu_->addItem(
      QStringLiteral("&Duplicate"), QVRowMenu::duplicateShortcut(), [this] { duplicateGroup(); }, hasRow);
  rowMenu_->addSeparator();
  rowMenu_->addItem(
      QStringLiteral("Move &Up"), QVRowMenu::moveUpShortcut(), [this] { moveUp(); },
      [count](const std::vector<int>& rows) { return QVRowMenu::canMoveUp(rows, count()); });
  rowMenu_->addItem(
      QStringLiteral("Move Do&wn"), QVRowMenu::moveDownShortcut(), [this] { moveDown(); },
      [count](const std::vector<int>& rows) { return QVRowMenu::canMoveDown(rows, count()); });
  rowMenu_->addSeparator();
  // The last group cannot be deleted.
  rowMenu_->addItem(
      QStringLiteral("De&lete…"), QVRowMenu::deleteShortcut(), [this] { removeSelectedItem(); },
      [this, count](const std::vector<int>& rows) {
        return QVRowMenu::hasRow(rows, count()) && groups().size() > 1;
      });
}

// The size is the child's minimum size, or its current view size when the minimum is empty, plus
// the room the pane uses outside the content area. A 400×300 view, with the content area at x 200
// and 460 tall inside a pane 500 tall, gives 600×340.
QSize QVEditorModuleViewController::windowSizeWithController(ZKViewController* controller) const {
  QV_ASSERT_MAIN_THREAD();
  QSizeF size = controller->viewMinSize();
  if (size.isEmpty()) size = controller->view()->size();
  auto* content = const_cast<QVEditorModuleViewController*>(this)->view();
  const QRect frame(moduleContentView()->mapTo(content, QPoint(0, 0)), moduleContentView()->size());
  return QSize(static_cast<int>(size.width()) + frame.x(),
               static_cast<int>(size.height()) + (content->height() - frame.height()));
}

// Returns false, leaving the window as it is, when there is no parent window or the size comes out
// empty.
bool QVEditorModuleViewController::resizeWindowIfNeededForViewController(ZKViewController* controller) {
  QV_ASSERT_MAIN_THREAD();
  const QSize size = windowSizeWithController(controller);
  auto* window = parentWindow();
  if (!window || size.isEmpty()) return false;
  window->resize(size);
  return true;
}

// The new controller must not be null. The old one gets its disappear calls and is deleted later;
// the new one gets the parent window and is shown in the content area's layout.
void QVEditorModuleViewController::setCurrentViewController(QVGroupDetailViewController* controller) {
  QV_ASSERT_MAIN_THREAD();
  if (controller == currentViewController_) return;
  auto* old = currentViewController_.data();
  if (old) old->zk_viewWillDisappear();
  controller->zk_viewWillAppear();
  if (old) {
    old->view()->hide();
    moduleContentView()->layout()->removeWidget(old->view());
    old->zk_viewDidDisappear();
    old->deleteLater();
  }
  currentViewController_ = controller;
  controller->setParentWindow(parentWindow());
  moduleContentView()->layout()->addWidget(controller->view());
  controller->view()->show();
  controller->zk_viewDidAppear();
}

// shownGroups_ is replaced before the model reloads, because the model's row count reads it. Each
// cell's button and field capture their row number, so the cells are rebuilt whenever the order
// changes.
void QVEditorModuleViewController::reloadData() {
  QV_ASSERT_MAIN_THREAD();
  const auto list = groups();
  shownGroups_.assign(list.begin(), list.end());
  model_->reload();
  auto* table = tableView();
  for (int row = 0; row < static_cast<int>(list.size()); ++row) {
    const auto& group = list[static_cast<std::size_t>(row)];
    auto* cell = new QWidget;
    auto* layout = new QHBoxLayout(cell);
    layout->setContentsMargins(4, 0, 4, 0);
    auto* emoji = new ZKButton;
    emoji->setCell(std::make_unique<QVEmojiButtonCell>());
    emoji->setFlat(true);
    emoji->setFixedSize(26, 26);
    emoji->setText(platform::toQString(group->emoji().value_or("")));
    emoji->setToolTip(QString::fromLatin1(kEmojiToolTip));
    emoji->setAccessibleName(QStringLiteral("Group icon"));
    connect(emoji, &QPushButton::clicked, this, [this, row] { selectEmoji(row); });
    layout->addWidget(emoji);
    auto* name = new ZKElidingLineEdit(platform::toQString(group->name().value_or("")));
    name->setFrame(false);
    name->setAccessibleName(QStringLiteral("Group name"));
    // Read-only until a rename; clicks go on to the row, the pointer still finds its tooltip.
    zk_prepareFieldEdit(name);
    name->setStyleSheet(QStringLiteral("background: transparent"));
    // Finishing an edit stores the name for the row this cell was built for.
    connect(name, &QLineEdit::editingFinished, this, [this, row] { didChangeGroupName(row); });
    layout->addWidget(name, 1);
    table->setIndexWidget(model_->index(row, 0), cell);
  }
  updateCellColors();
}

void QVEditorModuleViewController::updateCellColors() {
  QV_ASSERT_MAIN_THREAD();
  // The cells sit in a table with a style sheet, which neither hands them its palette nor keeps one
  // given to them: the names' colour goes into their own style sheets.
  const QPalette theme = QVApplicationTheme::currentThemePalette(QApplication::palette());
  const auto selected = zk_selectedRows(tableView());
  const int count = model_ ? model_->rowCount() : 0;
  for (int row = 0; row < count; ++row) {
    auto* name = nameFieldAtRow(row);
    if (!name) continue;
    const bool on = std::find(selected.begin(), selected.end(), row) != selected.end();
    // The colour is written as #AARRGGBB so the alpha survives in the style sheet.
    const QString color = theme.color(on ? QPalette::HighlightedText : QPalette::Text).name(QColor::HexArgb);
    name->setStyleSheet(QStringLiteral("background: transparent; color: %1").arg(color));
  }
}

void QVEditorModuleViewController::reloadSelectingRow(int row) {
  reloadData();
  zk_selectRows(tableView(), {row});
  tableViewSelectionDidChange();
}

// The selected rows, or the clicked row when a context menu was opened outside the selection.
std::vector<int> QVEditorModuleViewController::rows() const {
  return zk_selectedOrClickedIndexes(tableView());
}

// The result is null for a row out of range, for a group that no longer exists, or for a group
// that the manager no longer lists.
QVDashboardGroup::Pointer QVEditorModuleViewController::groupAtRow(int row) const {
  QV_ASSERT_MAIN_THREAD();
  if (row < 0 || row >= static_cast<int>(shownGroups_.size())) return nullptr;
  auto group = shownGroups_[static_cast<std::size_t>(row)].lock();
  if (!group) return nullptr;
  const auto list = groups();
  return std::find(list.begin(), list.end(), group) != list.end() ? group : nullptr;
}

// Returns -1 for null or for a group not among the rows shown.
int QVEditorModuleViewController::rowOfGroup(const QVDashboardGroup::Pointer& group) const {
  if (!group) return -1;
  for (std::size_t row = 0; row < shownGroups_.size(); ++row)
    if (shownGroups_[row].lock() == group) return static_cast<int>(row);
  return -1;
}

// True only when the manager lists exactly the groups shown, in the same order.
bool QVEditorModuleViewController::showsCurrentGroups() const {
  const auto list = groups();
  if (list.size() != shownGroups_.size()) return false;
  for (std::size_t row = 0; row < list.size(); ++row)
    if (shownGroups_[row].lock() != list[row]) return false;
  return true;
}

void QVEditorModuleViewController::groupsDidChange() {
  QV_ASSERT_MAIN_THREAD();
  if (!model_) return;
  if (showsCurrentGroups()) {
    // The same groups: a name or an icon may have changed. A name being edited keeps what is typed.
    for (int row = 0; row < static_cast<int>(shownGroups_.size()); ++row) {
      auto group = shownGroups_[static_cast<std::size_t>(row)].lock();
      if (!group) continue;
      if (auto* name = nameFieldAtRow(row); name && name->isReadOnly())
        name->setText(platform::toQString(group->name().value_or("")));
      if (auto* emoji = emojiButtonAtRow(row))
        emoji->setText(platform::toQString(group->emoji().value_or("")));
    }
    return;
  }
  // The selection is kept by group, not by row. If the group at row 2 is selected and the group at
  // row 0 is removed, the rebuilt rows select it again at row 1.
  std::vector<QVDashboardGroup::Pointer> selected;
  for (const int row : zk_selectedRows(tableView()))
    if (row >= 0 && row < static_cast<int>(shownGroups_.size()))
      if (auto group = shownGroups_[static_cast<std::size_t>(row)].lock()) selected.push_back(group);
  // A choice of emoji for a group that is gone has nothing left to change.
  if (popover_ && !groupAtRow(rowOfGroup(pendingGroup_.lock()))) popover_->hide();
  reloadData();
  std::vector<int> rows;
  for (const auto& group : selected)
    if (const int row = rowOfGroup(group); row >= 0) rows.push_back(row);
  // None of them is left (an import replaces every group): the first group, as when the pane opens.
  if (rows.empty() && !shownGroups_.empty()) rows.push_back(0);
  zk_selectRows(tableView(), rows);
  tableViewSelectionDidChange();
}

void QVEditorModuleViewController::beep() { QApplication::beep(); }

void QVEditorModuleViewController::save() {
  if (manager_) manager_->save();
}

// The first selected row is used, or row 0 when nothing is selected, cut down to the last row.
// When the detail already shows that group, its controller is kept rather than rebuilt.
void QVEditorModuleViewController::tableViewSelectionDidChange() {
  QV_ASSERT_MAIN_THREAD();
  validateAddRemoveButton();
  if (shownGroups_.empty()) return;
  const auto selected = rows();
  int row = selected.empty() ? 0 : selected.front();
  row = std::min(row, static_cast<int>(shownGroups_.size()) - 1);
  // A row whose group is gone shows nothing new; the rows are about to follow the change.
  const auto group = groupAtRow(row);
  if (!group) return;
  if (currentViewController_ && currentViewController_->group() == group) return;
  setCurrentViewController(QVGroupDetailViewController::controllerWithGroup(group, manager_, bridge_, this));
}

// Remove is enabled only when a row is selected and more than one group exists, the same rule the
// delete item and removeSelectedItem keep.
void QVEditorModuleViewController::validateAddRemoveButton() {
  QV_ASSERT_MAIN_THREAD();
  removeButton()->setEnabled(!rows().empty() && groups().size() > 1);
}

// Beeps when the row has no name field to edit.
void QVEditorModuleViewController::startNameEdit(int row) {
  auto* field = nameFieldAtRow(row);
  if (!field) return beep();
  zk_beginFieldEdit(field);
}

// The new group's row is looked up where the manager put it, rather than assumed to be last. It is
// then selected and its name opened for editing.
void QVEditorModuleViewController::addNewGroup() {
  QV_ASSERT_MAIN_THREAD();
  auto group = QVDashboardGroup::groupWithName(std::string(kNewGroupName));
  manager_->addGroup(group);
  const auto list = groups();
  const auto found = std::find(list.begin(), list.end(), group);
  const int row = static_cast<int>(found - list.begin());
  reloadSelectingRow(row);
  startNameEdit(row);
}

// The copy takes the original's name, emoji, expanded state and a copy with user options of each
// module, and is then added and saved.
void QVEditorModuleViewController::duplicateGroup() {
  QV_ASSERT_MAIN_THREAD();
  const auto selected = rows();
  if (selected.empty()) return beep();
  const auto original = groupAtRow(selected.front());
  if (!original) return;
  auto copy = QVDashboardGroup::groupWithName(original->name());
  copy->setEmoji(original->emoji());
  copy->setIsExpanded(original->isExpanded());
  // Adding a copy runs it when its required options are filled.
  for (const auto& module : original->modules()) copy->addModule(module->copyWithUserOptions(), false);
  manager_->addGroup(copy);
  save();
  QPointer<QVEditorModuleViewController> self(this);
  // The rows are rebuilt 200 ms later with the last group selected, only if the pane still exists.
  QTimer::singleShot(200, qApp, [self] {
    if (self) self->reloadSelectingRow(static_cast<int>(self->groups().size()) - 1);
  });
}

void QVEditorModuleViewController::editName() {
  QV_ASSERT_MAIN_THREAD();
  const auto selected = rows();
  if (selected.empty()) return beep();
  startNameEdit(selected.front());
}

// A read-only field is not being edited, so its editingFinished is ignored. A name that is empty
// after trimming beeps and puts the group's name back. Otherwise the trimmed text is stored and
// saved, so "  Work  " becomes "Work".
void QVEditorModuleViewController::didChangeGroupName(int row) {
  QV_ASSERT_MAIN_THREAD();
  auto* field = nameFieldAtRow(row);
  if (!field || field->isReadOnly()) return;
  const auto group = groupAtRow(row);
  if (!group) {
    // The group of this row is gone: the typed name goes with it.
    zk_endFieldEdit(field);
    return;
  }
  const QString trimmed = field->text().trimmed();
  if (trimmed.isEmpty()) {
    beep();
    field->setText(platform::toQString(group->name().value_or("")));
  } else {
    group->setName(platform::toStdString(trimmed));
    field->setText(trimmed);
    save();
  }
  zk_endFieldEdit(field);
}

// The group is taken out of its place and inserted at the row QVMovedRow gives for the direction
// and the number of groups. The manager takes the new order, it is saved, and the moved group is
// reselected.
void QVEditorModuleViewController::move(bool up) {
  auto list = groups();
  const auto selected = rows();
  if (selected.empty()) return beep();
  auto group = groupAtRow(selected.front());
  if (!group) return;
  const auto from = std::find(list.begin(), list.end(), group) - list.begin();
  const auto to = QVMovedRow(from, static_cast<std::int64_t>(list.size()), up);
  list.erase(list.begin() + from);
  list.insert(list.begin() + to, group);
  manager_->updateGroups(list);
  save();
  reloadSelectingRow(static_cast<int>(to));
}

void QVEditorModuleViewController::removeSelectedItem() {
  QV_ASSERT_MAIN_THREAD();
  const auto selected = rows();
  if (selected.empty() || groups().size() <= 1) return beep();
  const int row = selected.front();
  const auto group = groupAtRow(row);
  if (!group) return;
  // The alert holds only a weak pointer, so it does not keep the group alive.
  std::weak_ptr<QVDashboardGroup> doomed = group;
  tableView()->setFocus();
  auto alert = ZKAlert::alert();
  // The question names the group it deletes; one without a name is "this group".
  const QString name = platform::toQString(group->name().value_or("")).trimmed();
  alert->messageText =
      QStringLiteral("Are you sure you want to delete %1 and all its corresponding items?")
          .arg(name.isEmpty() ? QStringLiteral("this group") : QStringLiteral("the group '%1'").arg(name));
  alert->informativeText = QStringLiteral("This action cannot be undone.");
  alert->addButtonWithTitle(QStringLiteral("Delete"));
  alert->addButtonWithTitle(QStringLiteral("Cancel"));
  QPointer<QVEditorModuleViewController> self(this);
  zk_beginSheetModalForWindow(alert, parentWindow(), [self, doomed](ZKModalResponse response) {
    if (response != ZKAlertFirstButtonReturn) return;
    // The deletion runs 200 ms after Delete is chosen, and only if both the pane and the group
    // still exist.
    QTimer::singleShot(200, qApp, [self, doomed] {
      auto group = doomed.lock();
      if (!self || !group) return;
      // A group that left the list while the alert was up (an import replaced the groups) is not
      // deleted: it is no longer the user's.
      const auto list = self->groups();
      const auto found = std::find(list.begin(), list.end(), group);
      if (found == list.end()) return;
      // The last group stays, whatever happened while the alert was up.
      if (list.size() <= 1) return self->beep();
      const auto at = static_cast<std::int64_t>(found - list.begin());
      self->manager_->removeGroup(group);
      self->save();
      // QVRowAfterDeletion picks the row to select from the deleted group's place and the new
      // number of groups.
      self->reloadSelectingRow(
          static_cast<int>(QVRowAfterDeletion(at, static_cast<std::int64_t>(self->groups().size()))));
    });
  });
}

// The row and the group are both remembered. A pick is applied only while the same group is still
// listed, however the rows change meanwhile.
void QVEditorModuleViewController::selectEmoji(int row) {
  QV_ASSERT_MAIN_THREAD();
  const auto group = groupAtRow(row);
  if (!group) return;
  pendingRow_ = row;
  pendingGroup_ = group;
  auto* popover = new QVEmojiPopover(view());
  popover_ = popover;
  auto* picker = QVEmojiPickerViewController::controllerWithManager(nullptr, popover);
  emojiPickerViewController_ = picker;
  picker->delegate = this;
  auto* layout = new QVBoxLayout(popover);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->addWidget(picker->view());
  popover->resize(300, 340);
  QPointer<QVEditorModuleViewController> self(this);
  popover->didClose = [self] {
    if (self) self->popoverDidClose();
  };
  auto* button = emojiButtonAtRow(row);
  // The popup opens under the emoji button's bottom-left corner, or at the pointer when the row
  // has no button.
  const QPoint anchor = button ? button->mapToGlobal(QPoint(0, button->height())) : QCursor::pos();
  popover->move(anchor);
  popover->show();
  // Typing at once searches: the picker's search field has the keyboard.
  popover->activateWindow();
  picker->view()->setFocus(Qt::PopupFocusReason);
}

void QVEditorModuleViewController::emojiPickerDidSelectEmoji(QVEmojiPickerViewController*,
                                                             const std::string& emoji) {
  QV_ASSERT_MAIN_THREAD();
  // The group the picker was opened for, while it is still one of the groups.
  const auto group = pendingRow_ >= 0 ? pendingGroup_.lock() : nullptr;
  const auto list = groups();
  if (group && std::find(list.begin(), list.end(), group) != list.end()) {
    group->setEmoji(emoji);
    // The selection taken before the rebuild is put back after it.
    const auto selected = zk_selectedRows(tableView());
    reloadData();
    zk_selectRows(tableView(), selected);
    save();
  }
  if (popover_) popover_->hide();
}

// Clears the pending target and detaches the picker from this pane. The popup is deleted later,
// since this runs from inside its own hide event.
void QVEditorModuleViewController::popoverDidClose() {
  QV_ASSERT_MAIN_THREAD();
  pendingRow_ = -1;
  pendingGroup_.reset();
  if (emojiPickerViewController_) emojiPickerViewController_->delegate = nullptr;
  emojiPickerViewController_ = nullptr;
  if (popover_) popover_->deleteLater();
  popover_ = nullptr;
}

// Selects the module's group and shows its detail, then posts QVOpenEditWithModuleNotification
// with the module from this pane. A module in no group, or whose group is not shown, is ignored.
void QVEditorModuleViewController::editFromNotification(const QVDashboardModule::Pointer& module) {
  QV_ASSERT_MAIN_THREAD();
  if (!module) return;
  auto group = module->group();
  if (!group) return;
  // The rows first follow a change not yet shown, so that the row found is the group's.
  groupsDidChange();
  const int row = rowOfGroup(group);
  if (row < 0 || !groupAtRow(row)) return;
  zk_selectRows(tableView(), {row});
  tableViewSelectionDidChange();
  center().postNotificationName(QVOpenEditWithModuleNotification, this, module);
}

// A group drag may land only between rows, and a module drag only onto a row.
bool QVEditorModuleViewController::validateDrop(const QVRowListModel::Drop& drop) const {
  if (drop.type == QString::fromLatin1(ZKGroupDraggingType)) return !drop.onRow;
  return drop.onRow;
}

bool QVEditorModuleViewController::acceptGroupDrop(const QVRowListModel::Drop& drop) {
  // The dragged rows name groups by their place in the rows shown: a list changed since means nothing.
  if (!showsCurrentGroups()) {
    groupsDidChange();
    return false;
  }
  auto list = groups();
  // QVDropRows gives the new order and the block the moved rows now fill. Without a result, the
  // rows are rebuilt and the drop is refused.
  const auto result = QVDropRows(static_cast<std::int64_t>(list.size()), drop.rows.rows, drop.row);
  if (!result) {
    reloadData();
    return false;
  }
  std::vector<QVDashboardGroup::Pointer> reordered;
  for (const auto row : result->order) reordered.push_back(list[static_cast<std::size_t>(row)]);
  manager_->updateGroups(reordered);
  save();
  reloadData();
  std::vector<int> block;
  // The moved groups stay selected as one block in their new rows.
  for (std::int64_t i = 0; i < result->rowCount; ++i) block.push_back(static_cast<int>(result->firstRow + i));
  zk_selectRows(tableView(), block);
  tableViewSelectionDidChange();
  return true;
}

// The dragged modules are moved from their source group into the group dropped on, and that
// group's row is then selected and saved. A drop onto the source group itself is refused.
bool QVEditorModuleViewController::acceptModuleDrop(const QVRowListModel::Drop& drop) {
  QV_ASSERT_MAIN_THREAD();
  const auto list = groups();
  const auto target = groupAtRow(drop.row);
  if (!target) return false;
  // The source is the group named in the drag data, which must still be one of the groups.
  QVDashboardGroup::Pointer source;
  for (const auto& group : list)
    if (QVGroupDetailViewController::identityOfGroup(group) == drop.rows.source) source = group;
  if (!source || source == target) return false;
  // Every dragged module is resolved before any is moved; a stale index moves nothing.
  const auto moving = QVItemsAtRows(source->modules(), drop.rows.rows);
  if (!moving) return false;
  for (const auto& module : *moving) {
    source->removeModule(module, false);
    target->addModule(module, false);
  }
  zk_selectRows(tableView(), {drop.row});
  tableViewSelectionDidChange();
  save();
  return true;
}
