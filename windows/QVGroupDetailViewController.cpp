/*
 * Shows and edits the modules of one dashboard group in a one-column table. reloadData gives each
 * row an index widget holding an icon, an editable name, an elided description and an Edit button.
 * shownModules_ keeps weak pointers to the modules the rows were built for. moduleAtRow resolves a
 * row through them and refuses modules that left the group or groups that left the manager, so
 * run, edit, rename, duplicate, move, delete and drop act only on the module shown. Outside
 * changes arrive as EngineBridge signals and notification-centre observers that call
 * modelDidChange or reloadData, and changes made here are written to the group and saved through
 * the manager. Sheets and the delete alert finish through delayed single-shot timers that check a
 * QPointer to the pane first.
 */
#include "windows/QVGroupDetailViewController.h"

#include <QtCore/QTimer>
#include <QtWidgets/QApplication>
#include <QtWidgets/QHBoxLayout>
#include <QtWidgets/QHeaderView>
#include <QtWidgets/QLabel>
#include <QtWidgets/QLineEdit>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QStyle>
#include <QtWidgets/QToolButton>
#include <algorithm>
#include <cstdio>

#include "engine/QVDashboardModuleManager.h"
#include "engine/QVEngineEnvironment.h"
#include "engine/desktop/EngineBridge.h"
#include "platform/ThreadChecks.h"
#include "platform/desktop/QtText.h"
#include "ui_QVGroupDetailViewController.h"
#include "uikit/NSTableView+Helpers.h"
#include "uikit/QVApplicationTheme.h"
#include "uikit/ZKAlert.h"
#include "uikit/ZKElidedLabel.h"
#include "uikit/ZKElidingLineEdit.h"
#include "uikit/ZKThemeManager.h"
#include "windows/QVAddModuleWindowController.h"
#include "windows/QVDashboardNotifications.h"
#include "windows/QVEditModuleWindowController.h"
#include "windows/QVRowMenu.h"

ZK_INTERFACE_FORM(QVGroupDetailViewController, QWidget);

namespace {

platform::NotificationCenter& center() { return platform::NotificationCenter::defaultCenter(); }

// Falls back from the user's name to moduleName, then to an empty string.
QString displayName(const QVDashboardModule::Pointer& module) {
  return platform::toQString(module->name().value_or(module->moduleName().value_or("")));
}

// The question before deleting modules names them: "the module 'Clock'", "the 3 modules 'Clock',
// 'Uptime' and 'Memory'"; past a few, the rest are counted ("… and 7 others"), so that a large selection
// still gives a question that fits on the screen. A module without a name is "this module".
QString deletionQuestion(const QVDashboardGroup::Modules& modules) {
  // Example: 8 modules are cut to the first 4 names, and the last slot becomes "4 others" (8 − 4),
  // giving "the 8 modules 'A', 'B', 'C', 'D' and 4 others". Exactly 5 modules are all named, the
  // fifth after "and". Callers pass a non-empty list.
  constexpr qsizetype kNamed = 5;
  QStringList names;
  for (const auto& module : modules) {
    const QString name = displayName(module).trimmed();
    names << (name.isEmpty() ? QStringLiteral("an unnamed module") : QStringLiteral("'%1'").arg(name));
  }
  if (names.size() == 1) {
    // The single-module test uses the trimmed name again rather than names, which already holds
    // "an unnamed module" for a blank name.
    return displayName(modules.front()).trimmed().isEmpty()
               ? QStringLiteral("Are you sure you want to delete this module?")
               : QStringLiteral("Are you sure you want to delete the module %1?").arg(names.front());
  }
  const qsizetype count = names.size();
  QString last;
  if (count > kNamed) {
    names = names.mid(0, kNamed - 1);
    last = QStringLiteral("%1 others").arg(count - names.size());
  } else {
    last = names.takeLast();
  }
  return QStringLiteral("Are you sure you want to delete the %1 modules %2 and %3?")
      .arg(QString::number(count), names.join(QStringLiteral(", ")), last);
}

}  // namespace

QVGroupDetailViewController::~QVGroupDetailViewController() {
  QV_ASSERT_MAIN_THREAD();
  // The observer tokens are released in the body, on the main thread, before any member is
  // destroyed.
  observers_.clear();
}

QVGroupDetailViewController* QVGroupDetailViewController::controllerWithGroup(
    const QVDashboardGroup::Pointer& group, std::shared_ptr<QVDashboardModuleManager> manager,
    EngineBridge* bridge, QObject* parent) {
  QV_ASSERT_MAIN_THREAD();
  auto* pane = new QVGroupDetailViewController(parent);
  pane->group_ = group;
  // A null manager means the shared instance. zk_viewDidLoad repeats this fallback for panes that
  // were not built here.
  pane->manager_ = manager ? std::move(manager) : QVDashboardModuleManager::sharedInstance();
  pane->bridge_ = bridge;
  pane->loadFromInterface();
  return pane;
}

std::string QVGroupDetailViewController::identityOfGroup(const QVDashboardGroup::Pointer& group) {
  QV_ASSERT_MAIN_THREAD();
  char identity[32];
  // The identity comes from the group's address, so it is equal only for the same group object
  // while that object lives. snprintf truncates rather than overruns if the text is longer than
  // the buffer. acceptDrop compares this identity with the drag's source.
  std::snprintf(identity, sizeof identity, "group-%p", static_cast<const void*>(group.get()));
  return identity;
}

QVDashboardGroup::Modules QVGroupDetailViewController::modules() const {
  QV_ASSERT_MAIN_THREAD();
  auto group = group_.lock();
  // A group that is gone gives an empty list.
  return group ? group->modules() : QVDashboardGroup::Modules{};
}

ZKDeleteTableView* QVGroupDetailViewController::tableView() const {
  QV_ASSERT_MAIN_THREAD();
  return ui<Ui::QVGroupDetailViewController>()->tableView;
}
QAbstractButton* QVGroupDetailViewController::addButton() const {
  QV_ASSERT_MAIN_THREAD();
  return ui<Ui::QVGroupDetailViewController>()->addButton;
}
QAbstractButton* QVGroupDetailViewController::removeButton() const {
  QV_ASSERT_MAIN_THREAD();
  return ui<Ui::QVGroupDetailViewController>()->removeButton;
}

QLineEdit* QVGroupDetailViewController::nameFieldAtRow(int row) const {
  QV_ASSERT_MAIN_THREAD();
  // The field lives inside the row's index widget; a row without a widget gives null.
  auto* cell = tableView()->indexWidget(model_->index(row, 0));
  return cell ? cell->findChild<QLineEdit*>() : nullptr;
}

void QVGroupDetailViewController::zk_viewDidLoad() {
  QV_ASSERT_MAIN_THREAD();
  if (!manager_) manager_ = QVDashboardModuleManager::sharedInstance();
  model_ = new QVRowListModel(QString::fromLatin1(ZKModuleDraggingType), this);
  // The rows are those built last; they follow the group when it tells of a change.
  model_->count = [this] { return static_cast<int>(shownModules_.size()); };
  model_->sourceIdentity = [this] { return identityOfGroup(group_.lock()); };
  model_->accessibleText = [this](int row) {
    const auto module = moduleAtRow(row);
    return module ? displayName(module) : QString();
  };
  model_->acceptedTypes = {QString::fromLatin1(ZKModuleDraggingType)};
  // Drops fall only between rows; a drop onto a row is refused.
  model_->validateDrop = [](const QVRowListModel::Drop& drop) { return !drop.onRow; };
  model_->acceptDrop = [this](const QVRowListModel::Drop& drop) { return acceptDrop(drop); };
  auto* table = tableView();
  table->setModel(model_);
  table->setDeleteDelegate(this);
  table->horizontalHeader()->setStretchLastSection(true);
  connect(table, &QAbstractItemView::doubleClicked, this,
          &QVGroupDetailViewController::didDoubleClickTableView);
  connect(table->selectionModel(), &QItemSelectionModel::selectionChanged, this, [this] {
    validateAddRemoveButton();
    updateCellColors();
  });
  connect(addButton(), &QAbstractButton::clicked, this, [this] { showAddModule(); });
  connect(removeButton(), &QAbstractButton::clicked, this, [this] { removeSelectedItem(); });
  setUpRowMenu();
  // The rows follow the group and its modules whoever changes them.
  if (!bridge_) bridge_ = new EngineBridge(nullptr, center(), this);
  connect(bridge_, &EngineBridge::groupsDidChange, this, &QVGroupDetailViewController::modelDidChange);
  connect(bridge_, &EngineBridge::moduleDidChange, this, [this](const QVModuleSnapshot& changed) {
    // A module change reloads only when the module is one of the shown rows, matched by uid;
    // changes to other modules are ignored.
    for (const auto& shown : shownModules_)
      if (auto module = shown.lock(); module && module->uid() == changed.uid) return modelDidChange();
  });
  reloadData();
  validateAddRemoveButton();
  // Observers and timers can outlive the pane, so each checks self before use.
  QPointer<QVGroupDetailViewController> self(this);
  observers_.push_back(center().addObserverForName(
      QVOpenEditWithModuleNotification, nullptr, [self](const platform::Notification& note) {
        if (self) self->editFromNotification(note.objectAs<QVDashboardModule>());
      }));
  observers_.push_back(center().addObserverForName(ZKThemeManagerNotificationThemeDidUpdate, nullptr,
                                                   [self](const platform::Notification&) {
                                                     // After the window has taken the new theme.
                                                     QTimer::singleShot(0, self, [self] {
                                                       if (self) self->updateCellColors();
                                                     });
                                                   }));
  observers_.push_back(center().addObserverForName(
      QVReloadDataForGroupNotification, nullptr, [self](const platform::Notification& note) {
        // Only a reload for this pane's own group is followed.
        if (self && note.objectAs<QVDashboardGroup>() == self->group()) self->reloadData();
      }));
}

void QVGroupDetailViewController::setUpRowMenu() {
  rowMenu_ = new QVRowMenu(tableView());
  // count reads shownModules_ each time the menu asks, so the enabled states follow the latest
  // reload.
  auto count = [this] { return static_cast<int>(shownModules_.size()); };
  auto hasRow = [count](const std::vector<int>& rows) { return QVRowMenu::hasRow(rows, count()); };
  rowMenu_->addItem(
      QStringLiteral("&Run Now"), QVRowMenu::runNowShortcut(), [this] { runModule(); }, hasRow);
  rowMenu_->addItem(
      QStringLiteral("&Edit…"), {}, [this] { editSelectedRow(); }, hasRow);
  rowMenu_->addItem(
      QStringLiteral("Re&name"), QVRowMenu::renameShortcut(), [this] { editName(); }, hasRow);
  rowMenu_->addItem(
      QStringLiteral("&Duplicate"), QVRowMenu::duplicateShortcut(), [this] { duplicate(); }, hasRow);
  rowMenu_->addSeparator();
  rowMenu_->addItem(
      QStringLiteral("Move &Up"), QVRowMenu::moveUpShortcut(), [this] { moveUp(); },
      [count](const std::vector<int>& rows) { return QVRowMenu::canMoveUp(rows, count()); });
  rowMenu_->addItem(
      QStringLiteral("Move Do&wn"), QVRowMenu::moveDownShortcut(), [this] { moveDown(); },
      [count](const std::vector<int>& rows) { return QVRowMenu::canMoveDown(rows, count()); });
  rowMenu_->addSeparator();
  rowMenu_->addItem(
      QStringLiteral("De&lete…"), QVRowMenu::deleteShortcut(), [this] { removeSelectedItem(); }, hasRow);
}

void QVGroupDetailViewController::reloadData() {
  QV_ASSERT_MAIN_THREAD();
  // The selection stays with its modules.
  QVDashboardGroup::Modules selectedModules;
  // The selected rows are turned into modules before shownModules_ is replaced, while the row
  // numbers still refer to the old rows.
  for (const int row : zk_selectedRows(tableView()))
    if (row >= 0 && row < static_cast<int>(shownModules_.size()))
      if (auto module = shownModules_[static_cast<std::size_t>(row)].lock())
        selectedModules.push_back(module);
  const auto list = modules();
  shownModules_.assign(list.begin(), list.end());
  std::vector<int> selected;
  // Each previously selected module is found again in the new list. Example: if module M was
  // selected at row 2 and has moved to position 0, row 0 is selected. Modules no longer in the
  // group drop out of the selection.
  for (const auto& module : selectedModules)
    if (auto found = std::find(list.begin(), list.end(), module); found != list.end())
      selected.push_back(static_cast<int>(found - list.begin()));
  // The model is reloaded before the index widgets are set, so the widgets attach to the new
  // indexes.
  model_->reload();
  auto* table = tableView();
  for (int row = 0; row < static_cast<int>(list.size()); ++row) {
    const auto& module = list[static_cast<std::size_t>(row)];
    auto* cell = new QWidget;
    auto* layout = new QHBoxLayout(cell);
    layout->setContentsMargins(6, 2, 6, 2);
    auto* image = new QLabel;
    // A module without all its required fields gets a warning icon and the fixed "missing required
    // fields" line instead of its description.
    const bool complete = module->hasAllRequiredFields();
    image->setObjectName(complete ? QStringLiteral("pluginImage") : QStringLiteral("cautionImage"));
    image->setPixmap(QApplication::style()
                         ->standardIcon(complete ? QStyle::SP_FileIcon : QStyle::SP_MessageBoxWarning)
                         .pixmap(24, 24));
    image->setAttribute(Qt::WA_TransparentForMouseEvents);
    layout->addWidget(image);
    auto* texts = new QVBoxLayout;
    texts->setSpacing(0);
    auto* name = new ZKElidingLineEdit(displayName(module));
    name->setFrame(false);
    name->setAccessibleName(QStringLiteral("Module name"));
    // Read-only until a rename; clicks go on to the row, the pointer still finds its tooltip.
    zk_prepareFieldEdit(name);
    // The lambdas capture the row number, not the module. Each handler resolves it again through
    // moduleAtRow and gets nothing if the row has gone stale.
    connect(name, &QLineEdit::editingFinished, this, [this, row] { didChangeModuleName(row); });
    // A description longer than the row ends in "…" and shows whole in its tooltip.
    auto* detail = new ZKElidedLabel(complete ? platform::toQString(module->moduleDescription().value_or(""))
                                              : QString::fromLatin1(kIncompleteModuleLine));
    // A label takes no clicks (they go on to the row) but shows its tooltip.
    detail->setObjectName(QStringLiteral("detailLabel"));
    texts->addWidget(name);
    texts->addWidget(detail);
    layout->addLayout(texts, 1);
    auto* edit = new QPushButton(QStringLiteral("Edit"));
    edit->setAccessibleName(QStringLiteral("Edit ") + displayName(module));
    connect(edit, &QPushButton::clicked, this, [this, row] { this->edit(row); });
    layout->addWidget(edit);
    table->setIndexWidget(model_->index(row, 0), cell);
  }
  // The selection is restored after the widgets exist, and the colours are set after that so they
  // match it.
  zk_selectRows(table, selected);
  updateCellColors();
}

void QVGroupDetailViewController::updateCellColors() {
  QV_ASSERT_MAIN_THREAD();
  // The cells sit in a table with a style sheet, which neither hands them its palette nor keeps one
  // given to them: their text colour goes into their own style sheets.
  const QPalette theme = QVApplicationTheme::currentThemePalette(QApplication::palette());
  const auto selected = zk_selectedRows(tableView());
  // Before zk_viewDidLoad has made the model there are no rows to colour.
  const int count = model_ ? model_->rowCount() : 0;
  for (int row = 0; row < count; ++row) {
    auto* cell = tableView()->indexWidget(model_->index(row, 0));
    if (!cell) continue;
    const bool on = std::find(selected.begin(), selected.end(), row) != selected.end();
    // HexArgb keeps the colour's alpha in the style sheet.
    const QString color = theme.color(on ? QPalette::HighlightedText : QPalette::Text).name(QColor::HexArgb);
    if (auto* name = cell->findChild<QLineEdit*>())
      name->setStyleSheet(QStringLiteral("background: transparent; font-weight: bold; color: %1").arg(color));
    // The description label is found by object name because the icon is also a QLabel and could be
    // found first.
    if (auto* detail = cell->findChild<QLabel*>(QStringLiteral("detailLabel")))
      detail->setStyleSheet(QStringLiteral("color: %1").arg(color));
  }
}

void QVGroupDetailViewController::validateAddRemoveButton() {
  QV_ASSERT_MAIN_THREAD();
  // This uses the same selected-or-clicked rows as the row actions.
  removeButton()->setEnabled(!rows().empty());
}

std::vector<int> QVGroupDetailViewController::rows() const {
  return zk_selectedOrClickedIndexes(tableView());
}

QVDashboardModule::Pointer QVGroupDetailViewController::moduleAtRow(int row) const {
  QV_ASSERT_MAIN_THREAD();
  // Example: if the row was built for module M and M has since moved to another group,
  // module->group() differs and the result is nullptr. The same happens if M's weak pointer has
  // expired or the group has left the manager.
  if (row < 0 || row >= static_cast<int>(shownModules_.size())) return nullptr;
  auto module = shownModules_[static_cast<std::size_t>(row)].lock();
  auto group = group_.lock();
  if (!module || !group || module->group() != group) return nullptr;
  const auto list = group->modules();
  if (std::find(list.begin(), list.end(), module) == list.end()) return nullptr;
  // A group that left the manager's list (an import replaced it) is no longer the user's.
  if (manager_) {
    const auto groups = manager_->groups();
    if (std::find(groups.begin(), groups.end(), group) == groups.end()) return nullptr;
  }
  return module;
}

std::optional<QVDashboardGroup::Modules> QVGroupDetailViewController::modulesAtRows(
    const std::vector<int>& rows) const {
  // The result is all or nothing: an empty selection or one stale row makes the whole action do
  // nothing.
  if (rows.empty()) return std::nullopt;
  QVDashboardGroup::Modules picked;
  for (const int row : rows) {
    auto module = moduleAtRow(row);
    if (!module) return std::nullopt;
    picked.push_back(module);
  }
  return picked;
}

bool QVGroupDetailViewController::showsCurrentModules() const {
  const auto list = modules();
  // Modules are compared by pointer, position by position, so a reorder alone makes the rows out
  // of date.
  if (list.size() != shownModules_.size()) return false;
  for (std::size_t row = 0; row < list.size(); ++row)
    if (shownModules_[row].lock() != list[row]) return false;
  return true;
}

bool QVGroupDetailViewController::isEditingName() const {
  for (int row = 0; row < static_cast<int>(shownModules_.size()); ++row)
    if (auto* field = nameFieldAtRow(row); field && !field->isReadOnly()) return true;
  return false;
}

void QVGroupDetailViewController::modelDidChange() {
  QV_ASSERT_MAIN_THREAD();
  if (!model_) return;
  // A name being typed is not thrown away for a change of another row; its group still holds it.
  if (showsCurrentModules() && isEditingName()) return;
  reloadData();
  validateAddRemoveButton();
}

void QVGroupDetailViewController::beep() { QApplication::beep(); }

void QVGroupDetailViewController::save() {
  // Without a manager, nothing is written.
  if (manager_) manager_->save();
}

void QVGroupDetailViewController::showAddModule() {
  QV_ASSERT_MAIN_THREAD();
  // Only one add sheet can be open at a time.
  if (addWindowController_) return;
  auto* sheet = QVAddModuleWindowController::controllerWithManager(manager_, this);
  addWindowController_ = sheet;
  QPointer<QVGroupDetailViewController> self(this);
  sheet->completionBlock = [self](std::optional<std::vector<QVDashboardModule::Pointer>> chosen) {
    // A cancel arrives as nullopt and becomes an empty list, so handleAddCompletion still runs and
    // clears the sheet. The timer is on qApp, so self must be checked.
    auto modules = chosen.value_or(std::vector<QVDashboardModule::Pointer>{});
    QTimer::singleShot(100, qApp, [self, modules] {
      if (self) self->handleAddCompletion(modules);
    });
  };
  sheet->beginSheetInWindow(parentWindow());
}

void QVGroupDetailViewController::handleAddCompletion(
    const std::vector<QVDashboardModule::Pointer>& modules) {
  QV_ASSERT_MAIN_THREAD();
  // The sheet is released even when nothing was chosen, so showAddModule can open another.
  if (addWindowController_) addWindowController_->deleteLater();
  addWindowController_ = nullptr;
  auto group = group_.lock();
  if (modules.empty() || !group) return;
  // A group that left the manager's list while the sheet was up (an import replaced it) takes nothing.
  const auto groups = manager_->groups();
  if (std::find(groups.begin(), groups.end(), group) == groups.end()) return;
  for (const auto& module : modules) group->addModule(module);
  reloadData();
  save();
}

void QVGroupDetailViewController::edit(int row) {
  QV_ASSERT_MAIN_THREAD();
  // The row is selected first so that editSelectedRow's rows() picks it.
  zk_selectRows(tableView(), {row});
  editSelectedRow();
}

void QVGroupDetailViewController::editSelectedRow() {
  QV_ASSERT_MAIN_THREAD();
  const auto selected = rows();
  if (selected.empty()) return beep();
  // Only the first selected row is edited.
  const auto module = moduleAtRow(selected.front());
  if (!module) return;
  auto* sheet = QVEditModuleWindowController::controllerWithModule(module, manager_, bridge_, this);
  editWindowController_ = sheet;
  QPointer<QVGroupDetailViewController> self(this);
  // The sheet may have changed the module, so the rows are rebuilt once it has been released.
  sheet->completionBlock = [self] {
    QTimer::singleShot(100, qApp, [self] {
      if (!self) return;
      if (self->editWindowController_) self->editWindowController_->deleteLater();
      self->editWindowController_ = nullptr;
      self->reloadData();
    });
  };
  sheet->beginSheetInWindow(parentWindow());
}

void QVGroupDetailViewController::startNameEdit(int row) {
  auto* field = nameFieldAtRow(row);
  if (!field) return beep();
  zk_beginFieldEdit(field);
}

void QVGroupDetailViewController::editName() {
  QV_ASSERT_MAIN_THREAD();
  const auto selected = rows();
  if (selected.empty()) return beep();
  startNameEdit(selected.front());
}

void QVGroupDetailViewController::didChangeModuleName(int row) {
  QV_ASSERT_MAIN_THREAD();
  auto* field = nameFieldAtRow(row);
  // editingFinished also fires for a read-only field, for example when focus leaves it; such a
  // field has no rename running and is skipped.
  if (!field || field->isReadOnly()) return;
  const auto module = moduleAtRow(row);
  if (!module) {
    // The module of this row is gone: the typed name goes with it.
    zk_endFieldEdit(field);
    return;
  }
  const QString trimmed = field->text().trimmed();
  // A name that is blank after trimming restores the old name and saves nothing. Example: "  Clock
  // " is stored and shown as "Clock".
  if (trimmed.isEmpty()) {
    field->setText(displayName(module));
  } else {
    module->setName(platform::toStdString(trimmed));
    field->setText(trimmed);
    save();
  }
  // The field is editable only while an edit runs.
  zk_endFieldEdit(field);
}

void QVGroupDetailViewController::runModule() {
  QV_ASSERT_MAIN_THREAD();
  const auto selected = rows();
  if (selected.empty()) return beep();
  // Only the first selected row runs, and a stale row is ignored without a beep.
  if (const auto module = moduleAtRow(selected.front())) QVEngineEnvironment::runModule(module);
}

void QVGroupDetailViewController::duplicate() {
  QV_ASSERT_MAIN_THREAD();
  auto group = group_.lock();
  const auto selected = rows();
  if (!group || selected.empty()) return beep();
  const auto picked = modulesAtRows(selected);
  if (!picked) return;
  // Adding a copy runs it when it has its required options; it is not run a second time.
  for (const auto& module : *picked) group->addModule(module->copyWithUserOptions(), false);
  // The copies are saved like any other change and then shown.
  reloadData();
  save();
}

void QVGroupDetailViewController::move(bool up) {
  auto group = group_.lock();
  auto list = modules();
  const auto selected = rows();
  if (!group || selected.empty()) return beep();
  // Only the first selected module moves.
  auto module = moduleAtRow(selected.front());
  if (!module) return;
  // moduleAtRow has confirmed the module is in the group, so find does not return end.
  const auto from = std::find(list.begin(), list.end(), module) - list.begin();
  // QVMovedRow gives the new position from the old position, the list size and the direction. The
  // module is then removed and inserted at that position.
  const auto to = QVMovedRow(from, static_cast<std::int64_t>(list.size()), up);
  list.erase(list.begin() + from);
  list.insert(list.begin() + to, module);
  group->updateModules(list);
  save();
  reloadData();
  // The moved module stays selected at its new row.
  zk_selectRows(tableView(), {static_cast<int>(to)});
}

void QVGroupDetailViewController::removeSelectedItem() {
  QV_ASSERT_MAIN_THREAD();
  const auto selected = rows();
  if (selected.empty()) return beep();
  const auto picked = modulesAtRows(selected);
  if (!picked) return;
  auto alert = ZKAlert::alert();
  alert->messageText = deletionQuestion(*picked);
  alert->informativeText = QStringLiteral("This action cannot be undone.");
  alert->addButtonWithTitle(QStringLiteral("Delete"));
  alert->addButtonWithTitle(QStringLiteral("Cancel"));
  QPointer<QVGroupDetailViewController> self(this);
  // Weak pointers keep the alert from holding the modules. A module that is gone, or that has
  // moved to another group before the answer, is skipped.
  std::vector<std::weak_ptr<QVDashboardModule>> doomed(picked->begin(), picked->end());
  zk_beginSheetModalForWindow(alert, parentWindow(), [self, doomed](ZKModalResponse response) {
    // Only the first button, "Delete", goes on.
    if (response != ZKAlertFirstButtonReturn) return;
    // The deletion runs later on qApp's context, so the pane may already be gone; self is checked.
    QTimer::singleShot(200, qApp, [self, doomed] {
      if (!self) return;
      auto group = self->group();
      if (!group) return;
      // A group that left the manager's list while the alert was up is no longer the user's.
      const auto groups = self->manager_->groups();
      if (std::find(groups.begin(), groups.end(), group) == groups.end()) return;
      QVDashboardGroup::Modules modules;
      for (const auto& weak : doomed)
        if (auto module = weak.lock(); module && module->group() == group) modules.push_back(module);
      group->removeModules(modules);
      self->save();
      self->reloadData();
      self->validateAddRemoveButton();
    });
  });
}

void QVGroupDetailViewController::didDoubleClickTableView(const QModelIndex& index) {
  QV_ASSERT_MAIN_THREAD();
  const auto selected = rows();
  if (selected.empty()) return beep();
  // A double click on the name of the first selected row renames; anywhere else edits.
  auto* field = nameFieldAtRow(selected.front());
  // The cursor is mapped into the field. Without a field, (-1, -1) lies outside any rect.
  const QPoint cursor = field ? field->mapFromGlobal(QCursor::pos()) : QPoint(-1, -1);
  // Example: with row 0 selected, a double click on row 0's name renames it, while a double click
  // on its description or on another row opens the edit sheet.
  if (field && index.row() == selected.front() && field->rect().contains(cursor))
    startNameEdit(selected.front());
  else
    editSelectedRow();
}

void QVGroupDetailViewController::editFromNotification(const QVDashboardModule::Pointer& module) {
  QV_ASSERT_MAIN_THREAD();
  // Nothing happens while an edit sheet is open, or for a null module.
  if (editWindowController_ || !module) return;
  // Stale rows are rebuilt so that the search finds the module at its current row.
  if (!showsCurrentModules()) reloadData();
  int row = -1;
  for (std::size_t i = 0; i < shownModules_.size(); ++i)
    if (shownModules_[i].lock() == module) row = static_cast<int>(i);
  if (row < 0 || !moduleAtRow(row)) return;
  zk_selectRows(tableView(), {row});
  editSelectedRow();
}

bool QVGroupDetailViewController::acceptDrop(const QVRowListModel::Drop& drop) {
  auto group = group_.lock();
  if (!group) return false;
  // Only rows of this group are reordered here; rows of another group are moved by the group list.
  if (drop.rows.source != identityOfGroup(group)) {
    reloadData();
    return false;
  }
  // The dragged rows name modules by their place in the rows shown: a list changed since means nothing.
  if (!showsCurrentModules()) {
    reloadData();
    return false;
  }
  auto list = modules();
  // A null result refuses the drop. result->order lists old positions in their new order, and
  // firstRow and rowCount mark the moved block.
  const auto result = QVDropRows(static_cast<std::int64_t>(list.size()), drop.rows.rows, drop.row);
  if (!result) {
    reloadData();
    return false;
  }
  QVDashboardGroup::Modules reordered;
  for (const auto row : result->order) reordered.push_back(list[static_cast<std::size_t>(row)]);
  group->updateModules(reordered);
  save();
  reloadData();
  std::vector<int> block;
  // The moved rows are selected as one contiguous block at their new place.
  for (std::int64_t i = 0; i < result->rowCount; ++i) block.push_back(static_cast<int>(result->firstRow + i));
  zk_selectRows(tableView(), block);
  return true;
}
