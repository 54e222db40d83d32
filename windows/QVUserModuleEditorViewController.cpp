/*
 * Shows the custom modules the manager lists as table rows and installs or uninstalls them. Each
 * row has a name, "by <author>" and a description, plus an Uninstall button. `modules_` is the
 * snapshot the rows were built from; row numbers index into it, and `isUserModule` and
 * `modelDidChange` compare it with the manager's current list so a stale row acts on nothing.
 * Packages come from the open panel or from files dropped on the list. They install on a
 * background queue; failures and the final reload come back to the main thread through `qApp`.
 * Failures queue up and show one alert at a time.
 */
#include "windows/QVUserModuleEditorViewController.h"

#include <stdlib.h>

#include <QtCore/QFileInfo>
#include <QtCore/QMimeData>
#include <QtCore/QTimer>
#include <QtCore/QUrl>
#include <QtGui/QDragEnterEvent>
#include <QtGui/QDropEvent>
#include <QtWidgets/QApplication>
#include <QtWidgets/QHBoxLayout>
#include <QtWidgets/QLabel>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QStyle>
#include <QtWidgets/QTableWidget>
#include <QtWidgets/QVBoxLayout>
#include <algorithm>
#include <filesystem>

#include "engine/QVDashboardModuleManager.h"
#include "engine/desktop/EngineBridge.h"
#include "platform/DispatchQueue.h"
#include "platform/Paths.h"
#include "platform/ThreadChecks.h"
#include "platform/desktop/DesktopServices.h"
#include "platform/desktop/QtText.h"
#include "shell/QVWebPages.h"
#include "ui_QVUserModuleEditorViewController.h"
#include "uikit/NSTableView+Helpers.h"
#include "uikit/ZKAlert.h"
#include "uikit/ZKElidedLabel.h"
#include "windows/QVHelpWindowController.h"
#include "windows/QVModulePackageDialog.h"
#include "ziparchive/ZAZipArchive.h"

ZK_INTERFACE_FORM(QVUserModuleEditorViewController, QWidget);

namespace {

// Posted in pairs around each install-failure alert, with this pane as sender: disable before the
// sheet begins, enable when it ends.
constexpr const char* kDisableWindowClosing = "Notification.disableWindowClosing";
constexpr const char* kEnableWindowClosing = "Notification.enableWindowClosing";

platform::NotificationCenter& center() { return platform::NotificationCenter::defaultCenter(); }

// A missing value shows as empty text.
QString text(const std::optional<std::string>& value) { return platform::toQString(value.value_or("")); }

// The first line of a custom module's row: its name, then "by <author>", each cut with "…" (and whole
// in its tooltip) only when the line has no room for it. The name has its room first: the author
// keeps its whole width only up to half the line while the name needs more, so that neither a long
// author hides the name nor a long name the author.
class NameAndAuthorLine : public QWidget {
 public:
  // Both labels become children of this widget, which places them itself in `place()` rather than
  // through a layout.
  NameAndAuthorLine(ZKElidedLabel* name, ZKElidedLabel* author) : name_(name), author_(author) {
    name->setParent(this);
    author->setParent(this);
  }

  // The width asked for is both labels whole, side by side.
  QSize sizeHint() const override {
    const QSize name = name_->sizeHint(), author = author_->sizeHint();
    return QSize(name.width() + author.width(), std::max(name.height(), author.height()));
  }
  QSize minimumSizeHint() const override {
    const QSize name = name_->minimumSizeHint(), author = author_->minimumSizeHint();
    return QSize(name.width() + author.width(), std::max(name.height(), author.height()));
  }

 protected:
  void resizeEvent(QResizeEvent* event) override {
    QWidget::resizeEvent(event);
    place();
  }
  bool event(QEvent* event) override {
    // A label's text or font changed its size hints.
    if (event->type() == QEvent::LayoutRequest) {
      // `updateGeometry` passes the new hints on to the enclosing layout, and `place()` splits the
      // current width again at once.
      updateGeometry();
      place();
    }
    return QWidget::event(event);
  }

 private:
  void place() {
    const int width = this->width();
    const int nameWants = name_->sizeHint().width();
    const int authorWants = author_->sizeHint().width();
    // The author is held to at most half the line while the name takes the rest. With a width of
    // 300, the name wanting 250 and the author 200, the name gets min(250, 300 − 150) = 150 and
    // the author min(200, 150) = 150. With a name wanting 100, the author gets min(250, 200) =
    // 200, past half. `max(0, …)` keeps widths non-negative on a line of zero width.
    const int nameWidth = std::max(0, std::min(nameWants, width - std::min(authorWants, width / 2)));
    const int authorWidth = std::max(0, std::min(authorWants, width - nameWidth));
    const QRect line = rect();
    // `visualRect` mirrors the rectangles in right-to-left layouts, so the name stays at the
    // leading edge.
    name_->setGeometry(QStyle::visualRect(layoutDirection(), line, QRect(0, 0, nameWidth, height())));
    author_->setGeometry(
        QStyle::visualRect(layoutDirection(), line, QRect(nameWidth, 0, authorWidth, height())));
  }

  ZKElidedLabel* name_;
  ZKElidedLabel* author_;
};

// Installs one chosen item: a package folder, or a zip file holding exactly one package folder at
// its top, unpacked into a private temporary folder first (the zip layer refuses names that leave
// it). Whatever is left of the unpacked folder is removed.
QVDashboardModuleManager::InstallResult installItem(QVDashboardModuleManager& manager,
                                                    const std::string& path) {
  namespace fs = std::filesystem;
  // Only an exact ".zip" extension takes the unpacking path; anything else goes to the manager as
  // a package folder.
  if (fs::path(path).extension() != ".zip") return manager.installUserModuleAtPath(path);
  std::error_code error;
  fs::path folder = platform::paths::temporaryDirectory() / "module-install-XXXXXX";
  std::string pattern = folder.string();
  // `mkdtemp` replaces the X's in place, so `pattern` names the folder it created. If the folder
  // cannot be made, the item is reported as not installable.
  if (!::mkdtemp(pattern.data())) return QVDashboardModuleManager::InstallResult::couldNotInstall;
  folder = pattern;
  // Stays invalidModule when unzipping fails or the top level holds no package folder or more than
  // one.
  auto result = QVDashboardModuleManager::InstallResult::invalidModule;
  if (ZAZipArchive::unzipFileAtPath(path, folder.string())) {
    std::vector<fs::path> packages;
    // With the error_code overload an unreadable folder ends the loop without throwing, leaving no
    // packages. Symlinked entries are never counted.
    for (const auto& entry : fs::directory_iterator(folder, error))
      if (entry.path().extension() == ".quorvanemodule" && entry.is_directory() && !entry.is_symlink())
        packages.push_back(entry.path());
    if (packages.size() == 1) result = manager.installUserModuleAtPath(packages.front().string());
  }
  // Runs whatever the outcome; the error_code overload keeps a failed removal from throwing.
  fs::remove_all(folder, error);
  return result;
}

}  // namespace

QVUserModuleEditorViewController::QVUserModuleEditorViewController(QObject* parent)
    : ZKModuleViewController(parent) {
  QV_ASSERT_MAIN_THREAD();
  setModuleTitle(QStringLiteral("Custom Modules"));
  // The default panel; it gives an empty list when cancelled, which `install()` ignores.
  openPanel = [](QWidget* parent) {
    QVModulePackageDialog dialog(parent);
    return dialog.exec() == QDialog::Accepted ? dialog.chosenPackages() : QStringList();
  };
}

QVUserModuleEditorViewController* QVUserModuleEditorViewController::controllerWithManager(
    std::shared_ptr<QVDashboardModuleManager> manager, QObject* parent) {
  QV_ASSERT_MAIN_THREAD();
  auto* pane = new QVUserModuleEditorViewController(parent);
  // The manager is in place before the interface loads, so the shared-instance fallback in
  // `zk_viewDidLoad` leaves it alone.
  pane->manager_ = std::move(manager);
  pane->loadFromInterface();
  return pane;
}

QString QVUserModuleEditorViewController::installFailureText(QVDashboardModuleManager::InstallResult code) {
  switch (code) {
    case QVDashboardModuleManager::InstallResult::invalidModule:
      return QStringLiteral("The module is not a valid Quorvane Dashboard module.");
    case QVDashboardModuleManager::InstallResult::alreadyInstalled:
      return QStringLiteral("A module with this name or bundle ID already exists.");
    case QVDashboardModuleManager::InstallResult::couldNotInstall:
      return QStringLiteral("Could not move the module.");
    // Every other result, installed included, gets the generic text.
    default:
      return QStringLiteral("An error occurred while installing this module.");
  }
}

QTableWidget* QVUserModuleEditorViewController::tableView() const {
  QV_ASSERT_MAIN_THREAD();
  return ui<Ui::QVUserModuleEditorViewController>()->tableView;
}

QAbstractButton* QVUserModuleEditorViewController::uninstallButtonAtRow(int row) const {
  QV_ASSERT_MAIN_THREAD();
  // Column 1 holds the wrapper widget built in `showModules`; the button is its child.
  auto* cell = tableView()->cellWidget(row, 1);
  return cell ? cell->findChild<QAbstractButton*>() : nullptr;
}

QVHelpWindowController* QVUserModuleEditorViewController::helpWindowController() const {
  QV_ASSERT_MAIN_THREAD();
  return helpWindowController_;
}

void QVUserModuleEditorViewController::zk_viewDidLoad() {
  QV_ASSERT_MAIN_THREAD();
  // A pane not made through `controllerWithManager` uses the shared manager.
  if (!manager_) manager_ = QVDashboardModuleManager::sharedInstance();
  auto* form = ui<Ui::QVUserModuleEditorViewController>();
  connect(form->installButton, &QAbstractButton::clicked, this, [this] { install(); });
  connect(form->showInFinderButton, &QAbstractButton::clicked, this, [this] { showInFinder(); });
  connect(form->refreshButton, &QAbstractButton::clicked, this, [this] { reloadData(); });
  connect(form->learnHowButton, &QAbstractButton::clicked, this, [this] { learnHow(); });
  connect(form->findMoreButton, &QAbstractButton::clicked, this, [this] { findMore(); });
  tableView()->horizontalHeader()->setSectionResizeMode(0, QHeaderView::Stretch);
  tableView()->horizontalHeader()->setSectionResizeMode(1, QHeaderView::ResizeToContents);
  // Drops on the list are handled by this pane's `eventFilter`, which turns dropped files into
  // installs.
  tableView()->viewport()->setAcceptDrops(true);
  tableView()->viewport()->installEventFilter(this);
  reloadData();
  // The rows follow the manager's list of packages, which an import lists again.
  auto* bridge = new EngineBridge(nullptr, center(), this);
  // Parented to this pane, the bridge lives exactly as long as it.
  connect(bridge, &EngineBridge::groupsDidChange, this, &QVUserModuleEditorViewController::modelDidChange);
}

void QVUserModuleEditorViewController::zk_viewDidAppear() {
  QV_ASSERT_MAIN_THREAD();
  reloadData();
}

void QVUserModuleEditorViewController::reloadData() {
  QV_ASSERT_MAIN_THREAD();
  // Rescans the disk, then rebuilds every row from the new list.
  manager_->reloadUserModules();
  showModules();
}

bool QVUserModuleEditorViewController::isUserModule(const QVDashboardModule::Pointer& module) const {
  const auto current = manager_->userModules();
  // Matches by pointer identity against a fresh copy of the manager's list; a null module never
  // matches.
  return module && std::find(current.begin(), current.end(), module) != current.end();
}

void QVUserModuleEditorViewController::modelDidChange() {
  QV_ASSERT_MAIN_THREAD();
  // The manager lists the packages again when an import restores the user's modules folder; the rows
  // follow whenever its list is not the one shown.
  if (manager_->userModules() != modules_) showModules();
}

void QVUserModuleEditorViewController::showModules() {
  QV_ASSERT_MAIN_THREAD();
  // Row numbers index into this snapshot until the next rebuild.
  modules_ = manager_->userModules();
  auto* table = tableView();
  // Clearing the contents drops the previous rows' cell widgets before the new ones are made.
  table->clearContents();
  table->setRowCount(static_cast<int>(modules_.size()));
  for (int row = 0; row < table->rowCount(); ++row) {
    const auto& module = modules_[static_cast<std::size_t>(row)];
    // The name in bold and "by <author>" on the first line, the description in small type below. A
    // name, author or description too long for the row is cut with "…" and shows whole in its
    // tooltip. Labels take no clicks: they go on to the row.
    auto* detail = new QWidget;
    detail->setObjectName(QStringLiteral("moduleDetail"));
    auto* lines = new QVBoxLayout(detail);
    lines->setContentsMargins(6, 0, 6, 0);
    lines->setSpacing(0);
    auto* name = new ZKElidedLabel(text(module->moduleName()));
    name->setObjectName(QStringLiteral("moduleName"));
    QFont bold = name->font();
    bold.setBold(true);
    name->setFont(bold);
    auto* author = new ZKElidedLabel(QStringLiteral(" by %1").arg(text(module->authorName())));
    author->setObjectName(QStringLiteral("moduleAuthor"));
    author->setFont(bold);
    lines->addStretch(1);
    lines->addWidget(new NameAndAuthorLine(name, author));
    auto* description = new ZKElidedLabel(text(module->moduleDescription()));
    description->setObjectName(QStringLiteral("moduleDescription"));
    QFont small = description->font();
    // A font set in pixels has no point size (`pointSizeF` is not positive), so it is scaled by
    // 5/6 in pixels instead. For example, 12 px becomes 10 px, and 1 px stays 1 rather than 0.
    if (small.pointSizeF() > 0)
      small.setPointSizeF(small.pointSizeF() * 0.83);
    else
      small.setPixelSize(std::max(1, small.pixelSize() * 5 / 6));
    description->setFont(small);
    lines->addWidget(description);
    lines->addStretch(1);
    table->setCellWidget(row, 0, detail);
    auto* uninstallButton = new QPushButton(QStringLiteral("Uninstall"));
    uninstallButton->setAccessibleName(QStringLiteral("Uninstall ") + text(module->moduleName()));
    // The button keeps its row number, not the module; `uninstall` checks that row against the
    // snapshot and the manager before acting.
    connect(uninstallButton, &QPushButton::clicked, this, [this, row] { uninstall(row); });
    // The button keeps the height of the pane's other buttons, centred in the taller row, and the
    // style's spacing from the list's right edge.
    auto* cell = new QWidget;
    auto* cellLayout = new QHBoxLayout(cell);
    // Only a right margin, so the button sits clear of the list's edge.
    cellLayout->setContentsMargins(0, 0, table->style()->pixelMetric(QStyle::PM_LayoutHorizontalSpacing), 0);
    cellLayout->addWidget(uninstallButton, 0, Qt::AlignVCenter);
    table->setCellWidget(row, 1, cell);
  }
}

void QVUserModuleEditorViewController::install() {
  QV_ASSERT_MAIN_THREAD();
  const QStringList chosen = openPanel ? openPanel(parentWindow()) : QStringList();
  if (!chosen.isEmpty()) installModules(chosen);
}

void QVUserModuleEditorViewController::installModules(const QStringList& paths) {
  QV_ASSERT_MAIN_THREAD();
  if (paths.isEmpty()) return;
  // Counts install batches in flight; each batch decrements it once, in its final main-thread
  // callback.
  ++installing_;
  QPointer<QVUserModuleEditorViewController> self(this);
  // The job holds the manager weakly. If the manager is gone, the remaining paths are skipped, but
  // the final callback still runs.
  std::weak_ptr<QVDashboardModuleManager> weakManager = manager_;
  std::vector<std::string> list;
  // The paths are converted here, and the job gets its own copy of the list.
  for (const auto& path : paths) list.push_back(platform::toStdString(path));
  // The manager's install reads the module lists as copies and changes nothing but the disk.
  platform::DispatchQueue::global()->async([self, weakManager, list] {
    for (const auto& path : list) {
      auto manager = weakManager.lock();
      if (!manager) break;
      const auto code = installItem(*manager, path);
      if (code == QVDashboardModuleManager::InstallResult::installed) continue;
      // Each failure is sent to the main thread separately. The QPointer turns it into nothing if
      // the pane has been deleted by then.
      QMetaObject::invokeMethod(qApp, [self, path, code] {
        if (self) self->reportInstallFailure(platform::toQString(path), code);
      });
    }
    // Posted after every failure from this batch, so the counter drops and the list reloads only
    // once each failure has been queued for display.
    QMetaObject::invokeMethod(qApp, [self] {
      if (!self) return;
      --self->installing_;
      self->reloadData();
    });
  });
}

void QVUserModuleEditorViewController::reportInstallFailure(const QString& path,
                                                            QVDashboardModuleManager::InstallResult code) {
  // Failures wait in order; a new one starts an alert only when none is showing.
  failures_.emplace_back(path, code);
  if (!showingFailure_) showNextFailure();
}

void QVUserModuleEditorViewController::showNextFailure() {
  if (failures_.empty()) {
    showingFailure_ = false;
    return;
  }
  showingFailure_ = true;
  // Copied out before the entry is popped.
  const auto [path, code] = failures_.front();
  failures_.pop_front();
  center().postNotificationName(kDisableWindowClosing, this);
  auto alert = ZKAlert::alert();
  alert->messageText = QStringLiteral("Could not install '%1'").arg(QFileInfo(path).fileName());
  alert->informativeText = installFailureText(code);
  QPointer<QVUserModuleEditorViewController> self(this);
  zk_beginSheetModalForWindow(alert, parentWindow(), [self](ZKModalResponse) {
    // Closing is enabled again even if the pane is gone; the sender is then null.
    center().postNotificationName(kEnableWindowClosing, self.data());
    // Deferred by a turn of the event loop, so the next alert begins only after this sheet has
    // ended.
    if (self) QTimer::singleShot(0, self.data(), [self] { self->showNextFailure(); });
  });
}

void QVUserModuleEditorViewController::uninstall(int row) {
  QV_ASSERT_MAIN_THREAD();
  // A row number outside the snapshot does nothing.
  if (row < 0 || row >= static_cast<int>(modules_.size())) return;
  // The package of the row as it was listed; one the manager no longer lists is left alone.
  const auto& listed = modules_[static_cast<std::size_t>(row)];
  // A row whose package the manager no longer lists only brings the rows up to date.
  if (!isUserModule(listed)) return modelDidChange();
  // Held weakly, so a module released while the alert is up is skipped.
  std::weak_ptr<QVDashboardModule> doomed = listed;
  auto alert = ZKAlert::alert();
  alert->messageText =
      QStringLiteral("Are you sure you want to delete the user module '%1'?").arg(text(listed->moduleName()));
  alert->informativeText = QStringLiteral("This action cannot be undone.");
  alert->addButtonWithTitle(QStringLiteral("Delete"));
  alert->addButtonWithTitle(QStringLiteral("Cancel"));
  QPointer<QVUserModuleEditorViewController> self(this);
  zk_beginSheetModalForWindow(alert, parentWindow(), [self, doomed](ZKModalResponse response) {
    if (response != ZKAlertFirstButtonReturn) return;
    // Runs 200 ms after the sheet closes, with `qApp` as context. It still fires if the pane is
    // gone, and then returns.
    QTimer::singleShot(200, qApp, [self, doomed] {
      auto module = doomed.lock();
      if (!self || !module) return;
      // The list changed while the alert was up (an import restored another modules folder): the
      // package confirmed is no longer one the manager lists, and nothing is deleted.
      if (!self->isUserModule(module)) return self->modelDidChange();
      // The groups' modules made from this package leave their groups (and stop) before it goes.
      bool changed = false;
      // Group members count as made from this package when their path equals its path. The groups
      // are saved only if one lost a member.
      for (const auto& group : self->manager_->groups())
        for (const auto& member : group->modules())
          if (member->path() == module->path()) {
            group->removeModule(member, true);
            changed = true;
          }
      if (changed) self->manager_->save();
      // The rows are reloaded whether or not deletion succeeded.
      if (!self->manager_->uninstallUserModule(module)) self->showDeletionErrorAlert();
      self->reloadData();
    });
  });
}

void QVUserModuleEditorViewController::showDeletionErrorAlert() {
  QV_ASSERT_MAIN_THREAD();
  auto alert = ZKAlert::alert();
  alert->messageText = QStringLiteral("There was an error that occurred while removing this module.");
  alert->informativeText = QStringLiteral("Please try again.");
  zk_beginSheetModalForWindow(alert, parentWindow(), [](ZKModalResponse) {});
}

void QVUserModuleEditorViewController::showInFinder() {
  QV_ASSERT_MAIN_THREAD();
  const auto rows = zk_selectedOrClickedIndexes(tableView());
  // Uses the first selected or clicked row; it beeps when there is none or the row is past the
  // snapshot.
  if (rows.empty() || rows.front() >= static_cast<int>(modules_.size())) return QApplication::beep();
  platform::DesktopServices::shared().revealFile(
      platform::toQString(modules_[static_cast<std::size_t>(rows.front())]->path()));
}

void QVUserModuleEditorViewController::learnHow() {
  QV_ASSERT_MAIN_THREAD();
  // Only one help sheet at a time; clicks while it is open are ignored.
  if (helpWindowController_) return;
  auto* help = ZKWindowController::controller<QVHelpWindowController>(this);
  helpWindowController_ = help;
  QPointer<QVUserModuleEditorViewController> self(this);
  help->completionHandler = [self] {
    // Released 200 ms after the sheet completes. The pointers are checked again because the pane
    // or the help window may already be gone.
    QTimer::singleShot(200, qApp, [self] {
      if (!self || !self->helpWindowController_) return;
      self->helpWindowController_->deleteLater();
      self->helpWindowController_ = nullptr;
    });
  };
  help->beginSheetInWindow(parentWindow());
}

void QVUserModuleEditorViewController::findMore() {
  QV_ASSERT_MAIN_THREAD();
  platform::DesktopServices::shared().openURL(QUrl(QString::fromLatin1(QVWebPages::kProductSite)));
}

bool QVUserModuleEditorViewController::eventFilter(QObject* watched, QEvent* event) {
  // Only the list's viewport is handled here; every other event goes to the base class.
  if (watched == tableView()->viewport()) {
    if (event->type() == QEvent::DragEnter || event->type() == QEvent::DragMove) {
      auto* drag = static_cast<QDropEvent*>(event);
      // A drag carrying any URLs is accepted while it moves; non-local URLs are dropped only at
      // the drop itself. Returning true keeps the table from handling the drag.
      if (drag->mimeData()->hasUrls()) {
        drag->acceptProposedAction();
        return true;
      }
    } else if (event->type() == QEvent::Drop) {
      auto* drop = static_cast<QDropEvent*>(event);
      QStringList paths;
      for (const auto& url : drop->mimeData()->urls())
        if (url.isLocalFile()) paths << url.toLocalFile();
      // The drop is accepted even when no local files remain; `installModules` returns at once on
      // an empty list.
      drop->acceptProposedAction();
      installModules(paths);
      return true;
    }
  }
  return ZKModuleViewController::eventFilter(watched, event);
}
