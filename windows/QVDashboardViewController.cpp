/*
 * Drives the dashboard window's outline: on load it takes the manager and bridge from the current
 * services, installs the outline model and cell delegate, builds the module context menu and
 * connects the bridge's signals so group changes schedule one reload and module changes update
 * single rows. The window's height follows the rows: each reload, expand or collapse recomputes
 * the height from the visible row count, caps it at 0.8 of the screen's available height, allows
 * scrolling only when the rows reach that cap and posts a resize notification. Menu actions act on
 * the item the menu opened on, or else on the selected or clicked row; a value click opens its
 * target or the module editor.
 */
#include "windows/QVDashboardViewController.h"

#include <QtCore/QTimer>
#include <QtGui/QGuiApplication>
#include <QtGui/QScreen>
#include <QtGui/QWheelEvent>
#include <QtWidgets/QApplication>
#include <QtWidgets/QHeaderView>
#include <QtWidgets/QLayout>
#include <QtWidgets/QScrollBar>
#include <algorithm>
#include <cmath>

#include "engine/QVDashboardModuleManager.h"
#include "engine/desktop/EngineBridge.h"
#include "platform/ThreadChecks.h"
#include "platform/desktop/DesktopServices.h"
#include "platform/desktop/QtText.h"
#include "ui_QVDashboardViewController.h"
#include "uikit/NSTableView+Helpers.h"
#include "uikit/ZKAlert.h"
#include "uikit/ZKThemableTableRowView.h"
#include "uikit/ZKThemableTableView.h"
#include "uikit/ZKThemeManager.h"
#include "windows/QVDashboardCellView.h"
#include "windows/QVDashboardNotifications.h"
#include "windows/QVDashboardOutlineModel.h"
#include "windows/QVDashboardServices.h"

ZK_INTERFACE_FORM(QVDashboardViewController, QWidget);

namespace {

// The smallest height viewHeight returns, whatever the rows and margins.
constexpr int kMinimumViewHeight = 28;
// Posted before the delete confirmation sheet and again once it is answered, bracketing the time
// it is shown.
constexpr const char* kDisableWindowClosing = "Notification.disableWindowClosing";
constexpr const char* kEnableWindowClosing = "Notification.enableWindowClosing";

platform::NotificationCenter& center() { return platform::NotificationCenter::defaultCenter(); }

}  // namespace

QVDashboardViewController::QVDashboardViewController(QObject* parent) : ZKViewController(parent) {
  QV_ASSERT_MAIN_THREAD();
}

QVDashboardViewController::~QVDashboardViewController() = default;

// The groups as of the last reload, which may lag behind the manager's list while a reload is
// pending.
const std::vector<QVDashboardGroup::Pointer>& QVDashboardViewController::groupsArray() const {
  QV_ASSERT_MAIN_THREAD();
  return model_->groups();
}

void QVDashboardViewController::zk_viewDidLoad() {
  QV_ASSERT_MAIN_THREAD();
  auto* form = ui<Ui::QVDashboardViewController>();
  // Without a form the outline is created inside the view.
  outlineView_ = form ? form->outlineView : new SBOutlineView(view());
  auto& services = QVDashboardServices::current();
  manager_ = services.manager;
  bridge_ = services.engineBridge();

  model_ = new QVDashboardOutlineModel(this);
  cells_ = new QVDashboardCellView(this);
  outlineView_->setDelegate(this);
  outlineView_->setItemDelegate(cells_);
  outlineView_->setModel(model_);
  outlineView_->header()->setStretchLastSection(false);
  outlineView_->header()->setSectionResizeMode(QVDashboardOutlineModel::NameColumn, QHeaderView::Stretch);
  outlineView_->header()->setSectionResizeMode(QVDashboardOutlineModel::ValueColumn, QHeaderView::Stretch);
  // The filter on the viewport lets eventFilter swallow wheel events while scrolling is off.
  outlineView_->viewport()->installEventFilter(this);
  outlineView_->setRowViewForGroupRows(std::make_shared<QVThemedGroupRow>());
  auto rows = std::make_shared<ZKThemableTableRowView>();
  rows->setBackgroundColorKey(QStringLiteral("windowColor"));
  outlineView_->setRowViewForRows(rows);

  // The module rows' context menu (the outline offers it on module rows only).
  menu_ = new QMenu(outlineView_);
  menu_->addAction(QStringLiteral("Refresh"), this, &QVDashboardViewController::refresh);
  menu_->addAction(QStringLiteral("Edit Module…"), this, &QVDashboardViewController::edit);
  menu_->addAction(QStringLiteral("Delete Module…"), this, &QVDashboardViewController::deleteModule);
  menu_->addSeparator();
  menu_->addAction(QStringLiteral("Manage Modules…"), this, &QVDashboardViewController::manageModules);
  menu_->addAction(QStringLiteral("Find More Modules…"), this, &QVDashboardViewController::findMore);
  outlineView_->setMenu(menu_);
  // The item is kept as a persistent index so it follows row moves while the menu is open; the row
  // number only marks that a menu is open.
  connect(menu_, &QMenu::aboutToShow, this, [this] {
    menuRow_ = zk_clickedRow(outlineView_);
    menuItem_ = QPersistentModelIndex(outlineView_->itemAtRow(menuRow_));
  });
  // Left set, the menu's item would go on overriding the selection in selectedOrClickedIndex for
  // later actions.
  connect(menu_, &QMenu::aboutToHide, this, [this] {
    // After the chosen action has run.
    QTimer::singleShot(0, this, [this] {
      menuRow_ = -1;
      menuItem_ = QPersistentModelIndex();
    });
  });

  connect(outlineView_, &QAbstractItemView::clicked, this, &QVDashboardViewController::didClick);
  connect(cells_, &QVDashboardCellView::valueClicked, this, &QVDashboardViewController::valueWasClicked);
  // User expansion queues one height adjustment; autoExpandGroupsIfNeeded sets
  // ignoreCollapseExpand_ so it does not queue one per group, and adjusts once itself.
  connect(outlineView_, &QTreeView::expanded, this, [this] {
    if (!ignoreCollapseExpand_) QTimer::singleShot(0, this, &QVDashboardViewController::autoAdjustHeight);
  });
  connect(outlineView_, &QTreeView::collapsed, this, [this] {
    if (!ignoreCollapseExpand_) QTimer::singleShot(0, this, &QVDashboardViewController::autoAdjustHeight);
  });

  // Without a bridge the rows change only through reloadData and the controller's own actions.
  if (bridge_) {
    connect(bridge_, &EngineBridge::groupsDidChange, this, &QVDashboardViewController::scheduleReload);
    connect(bridge_, &EngineBridge::moduleResultDidChange, this,
            &QVDashboardViewController::moduleResultDidChange);
    connect(bridge_, &EngineBridge::moduleDidChange, this, &QVDashboardViewController::moduleDidChange);
    // The updating flag is applied to the stored row directly, without reading the module.
    connect(bridge_, &EngineBridge::moduleUpdatingDidChange, this, [this](const QString& uid, bool updating) {
      model_->setModuleUpdating(platform::toStdString(uid), updating);
    });
  }
  // The observer holds a QPointer, so a theme change after the controller is gone does nothing;
  // applyTheme runs through qApp's event queue rather than inside the notification callback.
  QPointer<QVDashboardViewController> self(this);
  observers_.push_back(center().addObserverForName(ZKThemeManagerNotificationThemeDidUpdate, nullptr,
                                                   [self](const platform::Notification&) {
                                                     QMetaObject::invokeMethod(qApp, [self] {
                                                       if (self) self->applyTheme();
                                                     });
                                                   }));
  // Theme, rows and expansion are set last, once the model, delegate and signals are in place, so
  // the first layout already has its rows and height.
  applyTheme();
  reloadData();
  autoExpandGroupsIfNeeded();
}

void QVDashboardViewController::applyTheme() {
  auto& themes = ZKThemeManager::sharedManager();
  // The cells are re-themed first; the style sheet is replaced only when the theme has a valid
  // window colour.
  cells_->applyTheme();
  const QColor window = themes.colorForKey(QStringLiteral("windowColor"));
  const QColor grid = themes.colorForKey(QStringLiteral("detailsTableSeparatorColor"));
  if (window.isValid())
    outlineView_->setStyleSheet(zk_itemViewStyleSheet(QStringLiteral("QTreeView"), window, grid));
  outlineView_->viewport()->update();
}

bool QVDashboardViewController::outlineViewIsGroupItem(SBOutlineView*, const QModelIndex& item) {
  QV_ASSERT_MAIN_THREAD();
  return item.data(QVDashboardOutlineModel::IsGroupRole).toBool();
}

void QVDashboardViewController::reloadData() {
  QV_ASSERT_MAIN_THREAD();
  // Cleared first, so a reload already queued by scheduleReload finds nothing to do.
  reloadPending_ = false;
  if (!manager_) return;
  model_->setGroups(manager_->groups());
  // Each group row spans both columns.
  for (int g = 0; g < model_->rowCount(); ++g) outlineView_->setFirstColumnSpanned(g, QModelIndex(), true);
  // The bridge is told to watch exactly the modules now shown.
  if (bridge_) bridge_->watchUpdatingOfModules(model_->allModules());
}

void QVDashboardViewController::scheduleReload() {
  // A burst of group changes costs one reload, on the next turn of the loop.
  if (reloadPending_) return;
  reloadPending_ = true;
  // The flag is checked again because a direct reloadData may have run and cleared it in between.
  QTimer::singleShot(0, this, [this] {
    if (!reloadPending_) return;
    reloadData();
    autoExpandGroupsIfNeeded();
  });
}

void QVDashboardViewController::reloadFromNotification() {
  QV_ASSERT_MAIN_THREAD();
  scheduleReload();
}

void QVDashboardViewController::moduleResultDidChange(const QVModuleSnapshot& snapshot) {
  model_->applySnapshot(snapshot);
}

void QVDashboardViewController::moduleDidChange(const QVModuleSnapshot& snapshot) {
  // Its name or options changed: the row reads the module again.
  model_->refreshModule(snapshot.uid);
}

// Sets each group's expansion from its stored flag; the guard stops these changes from queueing a
// height adjustment each, and one adjustment follows at the end.
void QVDashboardViewController::autoExpandGroupsIfNeeded() {
  QV_ASSERT_MAIN_THREAD();
  ignoreCollapseExpand_ = true;
  for (int g = 0; g < model_->rowCount(); ++g) {
    const QModelIndex index = model_->index(g, 0);
    outlineView_->setExpanded(index, index.data(QVDashboardOutlineModel::IsExpandedRole).toBool());
  }
  ignoreCollapseExpand_ = false;
  autoAdjustHeight();
}

// Counts from each group's stored expanded flag, not the view: two groups, one expanded with 3
// modules, give 1 + 3 + 1 = 5. Never below 1, so an empty dashboard keeps one row's height.
int QVDashboardViewController::countedRows() const {
  QV_ASSERT_MAIN_THREAD();
  int rows = 0;
  for (const auto& group : model_->groups()) {
    rows += 1;
    if (group->isExpanded()) rows += int(group->modules().size());
  }
  return std::max(rows, 1);
}

int QVDashboardViewController::neededHeight(int rows, int rowHeight) {
  QV_ASSERT_MAIN_THREAD();
  return std::max(rows, 1) * rowHeight;
}

int QVDashboardViewController::viewHeight(int currentViewHeight, int currentScrollHeight, int needed,
                                          int cap) {
  QV_ASSERT_MAIN_THREAD();
  // The chrome around the scroll area (view minus scroll height) is kept and the rows add at most
  // the cap: view 300, scroll 260, needed 200, cap 800 give 40 + 200 = 240.
  const double height = std::floor(double(currentViewHeight - currentScrollHeight) + std::min(needed, cap));
  return std::max(int(height), kMinimumViewHeight);
}

int QVDashboardViewController::heightCap() const {
  QV_ASSERT_MAIN_THREAD();
  QScreen* screen = nullptr;
  QWidget* root = const_cast<QVDashboardViewController*>(this)->view();
  // The screen of the visible window, else the primary screen; 0 when there is none. An available
  // height of 1000 gives a cap of 800.
  if (QWidget* window = root->window(); window && window->isVisible()) screen = window->screen();
  if (!screen) screen = QGuiApplication::primaryScreen();
  if (!screen) return 0;
  return int(std::floor(0.8 * screen->availableGeometry().height()));
}

void QVDashboardViewController::autoAdjustHeight() {
  QV_ASSERT_MAIN_THREAD();
  const int needed = neededHeight(countedRows(), QVDashboardCellView::kRowHeight);
  const int cap = heightCap();
  QWidget* root = view();
  // The margins around the outline are the form's; they keep their size.
  int margins = 0;
  if (auto* layout = root->layout())
    margins = layout->contentsMargins().top() + layout->contentsMargins().bottom();
  // Passing the outline's height plus margins and the outline's height makes the kept chrome
  // exactly the form's margins.
  const int height = viewHeight(outlineView_->height() + margins, outlineView_->height(), needed, cap);
  root->resize(root->width(), height);
  outlineView_->setFixedHeight(std::max(height - margins, 0));
  root->setFixedHeight(height);
  // With a cap of 0 (no screen) needed always reaches it, so scrolling is on and the view keeps
  // only its margins, at least 28.
  scrollingEnabled_ = needed >= cap;
  outlineView_->setVerticalScrollBarPolicy(scrollingEnabled_ ? Qt::ScrollBarAsNeeded
                                                             : Qt::ScrollBarAlwaysOff);
  // Scrolled-away rows come back into view once everything fits.
  if (!scrollingEnabled_) outlineView_->verticalScrollBar()->setValue(0);
  // Posted after every adjustment so the window can follow the view's new height.
  center().postNotificationName(QVResizeWindowNotification);
}

bool QVDashboardViewController::eventFilter(QObject* watched, QEvent* event) {
  // While everything fits, the wheel does not move the rows.
  if (outlineView_ && watched == outlineView_->viewport() && event->type() == QEvent::Wheel &&
      !scrollingEnabled_)
    return true;
  return ZKViewController::eventFilter(watched, event);
}

void QVDashboardViewController::didClick(const QModelIndex& index) {
  // A click on either column of a group row toggles it; module rows do nothing here.
  if (auto group = model_->groupForIndex(index.siblingAtColumn(0))) toggleGroup(group);
}

void QVDashboardViewController::toggleGroup(const QVDashboardGroup::Pointer& group) {
  QV_ASSERT_MAIN_THREAD();
  const QModelIndex index = model_->indexForGroup(group);
  if (!index.isValid()) return;
  // The view's expansion is read, not the stored flag, so a mismatch is settled by the toggle.
  const bool expanded = outlineView_->isExpanded(index);
  // The stored flag is set and saved before the view expands, so the height adjustment queued by
  // the expanded signal already counts the new state.
  group->setIsExpanded(!expanded);
  if (manager_) manager_->save();
  outlineView_->setExpanded(index, !expanded);
  model_->refreshGroup(group);
}

void QVDashboardViewController::valueWasClicked(const QModelIndex& index) {
  QV_ASSERT_MAIN_THREAD();
  // The module is the one at the clicked index now, never one remembered from an earlier layout.
  const auto module = model_->moduleForIndex(index);
  if (!module) return;
  const auto* state = model_->stateForModule(module->uid());
  if (!state) return;
  // Only a complete module whose last result succeeded opens a target; missing fields, a failure
  // or no result yet open the editor for the module instead.
  if (state->hasAllRequiredFields && state->lastResult && state->lastResult->success()) {
    const QString target = QVDashboardOutlineModel::clickTarget(*state).trimmed();
    if (target.isEmpty()) return;
    // Taken as written: a target that is already escaped stays as it is, spaces and other characters
    // are escaped once.
    const QUrl url(target, QUrl::TolerantMode);
    // An invalid or relative URL opens nothing.
    if (url.isValid() && !url.isRelative()) platform::DesktopServices::shared().openURL(url);
    return;
  }
  center().postNotificationName(QVOpenEditorNotification, this, module);
}

QModelIndex QVDashboardViewController::selectedOrClickedIndex() const {
  QV_ASSERT_MAIN_THREAD();
  // The item the open menu belongs to, wherever its row is now (the clicked row is forgotten once rows
  // change); none when it went away.
  if (menuRow_ >= 0) return menuItem_;
  // Otherwise the first selected or clicked row; none when there is no such row.
  const std::vector<int> rows = zk_selectedOrClickedIndexes(outlineView_);
  if (rows.empty()) return {};
  return outlineView_->itemAtRow(rows.front());
}

void QVDashboardViewController::beep() { QApplication::beep(); }

void QVDashboardViewController::refresh() {
  QV_ASSERT_MAIN_THREAD();
  const auto module = model_->moduleForIndex(selectedOrClickedIndex());
  // Group rows have nothing to run.
  if (!module) return beep();
  // Nothing runs when the services have no runModule.
  if (auto& run = QVDashboardServices::current().runModule) run(module);
}

void QVDashboardViewController::edit() {
  QV_ASSERT_MAIN_THREAD();
  const auto module = model_->moduleForIndex(selectedOrClickedIndex());
  if (!module) return beep();
  center().postNotificationName(QVOpenEditorNotification, this, module);
}

void QVDashboardViewController::deleteModule() {
  QV_ASSERT_MAIN_THREAD();
  const auto module = model_->moduleForIndex(selectedOrClickedIndex());
  // Only a module row can be deleted here; a group is removed in the group editor.
  if (!module) return beep();
  // Window closing is disabled while the sheet is up and re-enabled whatever the answer.
  center().postNotificationName(kDisableWindowClosing, this);
  auto alert = ZKAlert::alert();
  const QString name = platform::toQString(module->displayName().value_or("")).trimmed();
  alert->messageText = name.isEmpty()
                           ? QStringLiteral("Are you sure you want to delete this module?")
                           : QStringLiteral("Are you sure you want to delete the module '%1'?").arg(name);
  alert->informativeText = QStringLiteral("This action cannot be undone.");
  alert->addButtonWithTitle(QStringLiteral("Delete"));
  alert->addButtonWithTitle(QStringLiteral("Cancel"));
  QPointer<QVDashboardViewController> self(this);
  // Only weak references are captured, so a controller or module gone by the time of the answer
  // makes the delayed removal do nothing.
  std::weak_ptr<QVDashboardModule> weakModule = module;
  zk_beginSheetModalForWindow(alert, view()->window(), [self, weakModule](ZKModalResponse response) {
    center().postNotificationName(kEnableWindowClosing, self.data());
    if (response != ZKAlertFirstButtonReturn) return;
    // The removal runs 200 ms after the answer, on qApp, and checks again that the controller,
    // module and group still exist.
    QTimer::singleShot(200, qApp, [self, weakModule] {
      auto module = weakModule.lock();
      if (!self || !module) return;
      auto group = module->group();
      if (!group) return;
      // A module whose group left the manager's list while the alert was up (an import replaced the
      // groups) is no longer the user's: its files may be those of the module restored in its place.
      if (self->manager_) {
        const auto groups = self->manager_->groups();
        if (std::find(groups.begin(), groups.end(), group) == groups.end()) return;
      }
      // After removal the groups are saved, the outline reloaded and re-expanded (which also
      // readjusts the height), and the group's change is posted.
      group->removeModule(module, true);
      if (self->manager_) self->manager_->save();
      self->reloadData();
      self->autoExpandGroupsIfNeeded();
      center().postNotificationName(QVReloadDataForGroupNotification, self.data(), group);
    });
  });
}

void QVDashboardViewController::manageModules() {
  QV_ASSERT_MAIN_THREAD();
  // Posted without a module.
  center().postNotificationName(QVOpenEditorNotification, this);
}

void QVDashboardViewController::findMore() {
  QV_ASSERT_MAIN_THREAD();
  platform::DesktopServices::shared().openURL(QUrl(QString::fromLatin1(QVWebPages::kProductSite)));
}
