#include "app/AppDelegate.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QEvent>
#include <QtCore/QFileInfo>
#include <QtCore/QThreadPool>
#include <QtCore/QTimer>
#include <QtCore/QUrl>
#include <QtGui/QGuiApplication>
#include <QtGui/QScreen>
#include <QtGui/QWindow>
#include <QtWidgets/QApplication>
#include <QtWidgets/QMessageBox>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QWidget>
#include <filesystem>
#include <vector>

#include "app/QVServerPreferencesController.h"
#include "engine/QVDashboardModule.h"
#include "engine/QVDashboardModuleManager.h"
#include "engine/QVDataManager.h"
#include "engine/QVRunNotifications.h"
#include "engine/QVShowRunner.h"
#include "httpserver/dashboard/QVServerHelper.h"
#include "platform/ExitDeadline.h"
#include "platform/Files.h"
#include "platform/Log.h"
#include "platform/ThreadChecks.h"
#include "platform/desktop/DesktopPlatform.h"
#include "platform/desktop/DesktopServices.h"
#include "platform/desktop/DesktopStacking.h"
#include "platform/desktop/DesktopTaskbar.h"
#include "platform/desktop/QtText.h"
#include "platform/desktop/ZKHotKeyHelper.h"
#include "shell/QVTelemetryStart.h"
#include "shell/QVUserDefaults.h"
#include "shell/QVWebPages.h"
#include "shell/Reachability.h"
#include "shell/STDockableWindowController.h"
#include "shell/ZKCore.h"
#include "shell/ZKStoreHelper.h"
#include "shell/ZKUpdateChecker.h"
#include "uikit/DDDarkTheme.h"
#include "uikit/DDLightTheme.h"
#include "uikit/QVApplicationTheme.h"
#include "uikit/SBHelpers.h"
#include "uikit/ZKAlert.h"
#include "uikit/ZKThemeManager.h"
#include "uikit/ZKViewController.h"
#include "windows/QVDashboardNotifications.h"
#include "windows/QVDashboardWindowController.h"
#include "windows/QVUserModuleEditorViewController.h"

namespace {

QVPreferencesWindowFactory& preferencesFactory() {
  static QVPreferencesWindowFactory factory;
  return factory;
}

// Asks the group editor to open the edit sheet of the module (the object).
constexpr const char* kEditWithModule = "EditWithModule";

platform::NotificationCenter& center() { return platform::NotificationCenter::defaultCenter(); }

QVDashboardModuleManager::Pointer manager() { return QVDashboardModuleManager::sharedInstance(); }

QVUserDefaults& defaults() { return *QVUserDefaults::standardUserDefaults(); }

// Runs fn on the GUI thread after the delay, unless the receiver has gone.
void later(QObject* receiver, int milliseconds, std::function<void()> fn) {
  QTimer::singleShot(milliseconds, receiver, std::move(fn));
}

// A modal alert bracketed by the notifications that keep the dockable window from hiding meanwhile.
// Answers the index of the button chosen.
int runAlert(const QString& message, const QString& informative, const QStringList& buttons) {
  center().postNotificationName(STDisableWindowClosingNotification);
  QMessageBox alert;
  alert.setWindowTitle(QStringLiteral("Quorvane Dashboard"));
  alert.setText(message);
  alert.setInformativeText(informative);
  std::vector<QAbstractButton*> added;
  for (int i = 0; i < buttons.size(); ++i) {
    auto role = i == 0 ? QMessageBox::AcceptRole : QMessageBox::RejectRole;
    added.push_back(alert.addButton(buttons[i], role));
  }
  if (!added.empty()) alert.setDefaultButton(static_cast<QPushButton*>(added.front()));
  alert.exec();
  center().postNotificationName(STEnableWindowClosingNotification);
  for (std::size_t i = 0; i < added.size(); ++i) {
    if (alert.clickedButton() == added[i]) return static_cast<int>(i);
  }
  return static_cast<int>(added.size()) - 1;
}

bool isPackagePath(const QString& path) {
  return path.endsWith(QStringLiteral(".quorvanemodule"), Qt::CaseInsensitive) ||
         path.endsWith(QStringLiteral(".quorvanemodule/"), Qt::CaseInsensitive);
}

// The package's folder name, also when the path ends with a slash.
QString packageName(const QString& path) {
  QString name = QFileInfo(path).fileName();
  if (name.isEmpty()) name = QFileInfo(QFileInfo(path).absolutePath()).fileName();
  return name;
}

bool isBackupPath(const QString& path) {
  return path.endsWith(QStringLiteral(".") + QString::fromLatin1(QVDashboardModuleManager::kBackupExtension),
                       Qt::CaseInsensitive);
}

}  // namespace

AppDelegate::AppDelegate(QObject* parent) : QObject(parent) { QV_ASSERT_MAIN_THREAD(); }

AppDelegate::~AppDelegate() = default;

void AppDelegate::setPreferencesWindowFactory(QVPreferencesWindowFactory factory) {
  QV_ASSERT_MAIN_THREAD();
  preferencesFactory() = std::move(factory);
}

// ---- Start-up ----

void AppDelegate::applicationWillFinishLaunching() {
  QV_ASSERT_MAIN_THREAD();
  isWillFinishLaunching_ = true;
  addNotificationObservers();
  showHideDockIcon();
  ZKThemeManager::sharedManager().registerTheme(DDLightTheme::sharedTheme());
  ZKThemeManager::sharedManager().registerTheme(DDDarkTheme::sharedTheme());
  // Every window, sheet, alert and menu takes the chosen theme's colours from the application palette.
  QVApplicationTheme::install();
  isWillFinishLaunching_ = false;
}

void AppDelegate::applicationDidFinishLaunching() {
  QV_ASSERT_MAIN_THREAD();
  reachability_ = Reachability::reachabilityWithHostname(kReachabilityHost);
  if (reachability_) reachability_->startNotifier();
  updateTheme();
  updateHotkeys();
  // The maker's framework has no welcome window here: the main window may always be shown. Showing
  // the visible windows brings them forward together, each keeping its place among the others: the
  // window the user is working in stays over the dashboard.
  ZKCore::setHooks({[] { return true; }, [] {},
                    [] {
                      std::vector<QWindow*> visible;
                      for (auto* widget : QApplication::topLevelWidgets()) {
                        if (widget->isVisible() && widget->windowHandle())
                          visible.push_back(widget->windowHandle());
                      }
                      platform::raiseKeepingOrder(visible);
                    }});
  QVStartTelemetry();
  if (ZKStoreHelper::updateChecksAreAvailable()) {
    ZKUpdateChecker::sharedChecker().configureUpdaterWithURL(ZKStoreHelper::defaultFeedURL());
  }
  if (ZKCore::canShowMainWindow()) launchCompletion();
  defaults().setFirstLaunch(false);
}

void AppDelegate::launchCompletion() {
  if (isTerminating_) return;
  finishLaunchForceShowWindow(true);
  launchFinished_ = true;
}

void AppDelegate::finishLaunchForceShowWindow(bool force) {
  QV_ASSERT_MAIN_THREAD();
  if (launchFinished_) {
    // A second completion while the first one's load is still running waits for it.
    if (mainWindowController_) showWindow();
    return;
  }
  if (loading_) return;
  loading_ = true;
  QPointer<AppDelegate> self(this);
  // firstLaunch is read by showWindow after the load; the load may complete later, after
  // applicationDidFinishLaunching set it to NO, so the value at this moment is kept.
  const bool firstLaunch = defaults().firstLaunch();
  manager()->loadWithCompletionHandler([self, force, firstLaunch](bool success, bool importedDefaults) {
    if (!self) return;
    self->loading_ = false;
    if (!success) {
      // Why, when the groups file is there but cannot be read: it is kept as it is.
      QString informative =
          QStringLiteral("There was an error loading the Quorvane Dashboard modules database.");
      if (const std::string& why = manager()->loadFailureReason(); !why.empty()) {
        informative += QStringLiteral(
                           "\n\n%1.\n\nThe file is left as it is. To start without it, quit and move it "
                           "out of its folder.")
                           .arg(platform::toQString(why));
      }
      const int chosen = runAlert(QStringLiteral("Error Loading Modules Database"), informative,
                                  {QStringLiteral("Contact Support"), QStringLiteral("Quit")});
      if (chosen == 0) openURL(QVWebPages::kSupportContactForm);
      Q_EMIT self->launchDidComplete(false);
      QCoreApplication::exit(1);
      return;
    }
    if (!self->mainWindowController_) {
      self->mainWindowController_.reset(ZKWindowController::controller<QVDashboardWindowController>());
      if (self->preferencesWindowController_) {
        self->mainWindowController_->setPreferencesWindow(self->preferencesWindowController_->window());
      }
    }
    auto* window = self->mainWindowController_->window();
    if (importedDefaults && window) {
      if (auto* screen = QGuiApplication::primaryScreen()) {
        auto frame = window->frameGeometry();
        frame.moveCenter(screen->availableGeometry().center());
        window->move(frame.topLeft());
      }
    }
    if (defaults().hideWindowAtStartup() && !force) {
      self->mainWindowController_->actuallyHideWindow(false);
    } else if (firstLaunch && !preferencesFactory() && window) {
      // Without a preferences window the first launch shows the dashboard itself.
      self->mainWindowController_->actuallyShowWindow(false);
    } else {
      self->showWindow();
    }
    later(self, 500, [self] {
      QVShowRunner::sharedInstance()->start();
      auto sharing = QVServerHelper::sharedInstance();
      sharing->startIfNeeded();
      // Sharing left on that could not start again is told now, not first found out by a browser.
      if (self && defaults().serverEnabled() && !sharing->enabled()) self->alertSharingDidNotStart();
    });
    Q_EMIT self->launchDidComplete(true);
  });
}

QWidget* AppDelegate::frontWindow() const {
  for (QWidget* window : {preferencesWindowController_ ? preferencesWindowController_->window() : nullptr,
                          mainWindowController_ ? mainWindowController_->window() : nullptr}) {
    if (window && window->isVisible()) return window;
  }
  return nullptr;
}

void AppDelegate::alertSharingDidNotStart() {
  auto alert = QVServerPreferencesController::startFailureAlert(
      QVServerHelper::sharedInstance()->startFailureReason());
  alert->addButtonWithTitle(QStringLiteral("OK"));
  alert->addButtonWithTitle(QStringLiteral("Web Sharing Settings"));
  // Over the window the user has before them (the dashboard stays while the alert has the focus).
  QWidget* over = frontWindow();
  center().postNotificationName(STDisableWindowClosingNotification);
  QPointer<AppDelegate> self(this);
  zk_beginSheetModalForWindow(alert, over, [self](ZKModalResponse response) {
    center().postNotificationName(STEnableWindowClosingNotification);
    if (self && response == ZKAlertSecondButtonReturn)
      self->selectPreferencesPane(QVPreferencesWindow::WebSharingRow);
  });
}

void AppDelegate::alertSaveDidFail(const platform::SaveFailure& failure) {
  QV_ASSERT_MAIN_THREAD();
  using Store = platform::SaveFailure::Store;
  using Cause = platform::SaveFailure::Cause;
  // Once for each store: later failures of the same store only go to the log.
  if (!toldSaveFailures_.insert(failure.store).second) return;
  const QString file = platform::toQString(failure.path);
  const QString reason = platform::toQString(failure.reason);
  auto alert = ZKAlert::alert();
  alert->messageText = failure.store == Store::groups ? QStringLiteral("Your modules could not be saved")
                       : failure.store == Store::settings
                           ? QStringLiteral("Your settings could not be saved")
                           : QStringLiteral("Your secure option values could not be saved");
  const QString lost = QStringLiteral(
      "The file keeps what was saved before; changes made since are lost when Quorvane Dashboard quits.");
  QString why, todo;
  switch (failure.cause) {
    case Cause::refused:
      why = QStringLiteral("Saving them would make %1 larger than Quorvane Dashboard can read back: %2. %3")
                .arg(file, reason, lost);
      todo = failure.store == Store::groups
                 ? QStringLiteral(
                       "Shorten long option texts or module names, or remove modules you do not need; "
                       "the next change is then saved.")
             : failure.store == Store::secrets
                 ? QStringLiteral(
                       "Remove secure values you do not need, or the modules that hold them; the next "
                       "change is then saved.")
                 : QStringLiteral(
                       "To save settings again, quit Quorvane Dashboard and move the file away: it then "
                       "starts with the default settings.");
      break;
    case Cause::unreadable:
      why = QStringLiteral(
                "%1 cannot be read: %2. Quorvane Dashboard leaves it as it is and saves nothing over it.")
                .arg(file, reason);
      todo = QStringLiteral(
          "Make the file readable and writable for your user account (it may belong to another "
          "user, for example after Quorvane Dashboard ran as root), or move it away; then start "
          "Quorvane Dashboard again.");
      break;
    case Cause::notWritten:
      why = QStringLiteral("%1 could not be written: %2. %3").arg(file, reason, lost);
      todo = QStringLiteral(
                 "Free some space on the disk, or make %1 writable for your user account; the next "
                 "change is then saved.")
                 .arg(platform::toQString(std::filesystem::path(failure.path).parent_path().string()));
      break;
  }
  alert->informativeText = why + QStringLiteral("\n\n") + todo;
  alert->addButtonWithTitle(QStringLiteral("OK"));
  center().postNotificationName(STDisableWindowClosingNotification);
  zk_beginSheetModalForWindow(alert, frontWindow(), [](ZKModalResponse) {
    center().postNotificationName(STEnableWindowClosingNotification);
  });
}

bool AppDelegate::nonEmptyGroupsExist() const { return !manager()->nonEmptyGroups().empty(); }

void AppDelegate::showWindow() {
  QV_ASSERT_MAIN_THREAD();
  if (!mainWindowController_) return;
  if (!defaults().firstLaunch() && nonEmptyGroupsExist()) {
    mainWindowController_->actuallyShowWindow(false);
    return;
  }
  makePreferencesControllerIfNeeded();
  if (preferencesWindowController_) {
    preferencesWindowController_->actuallyShowWindow();
  } else {
    mainWindowController_->actuallyShowWindow(false);
  }
}

void AppDelegate::makePreferencesControllerIfNeeded() {
  QV_ASSERT_MAIN_THREAD();
  if (preferencesWindowController_ || !preferencesFactory()) return;
  preferencesWindowController_ = preferencesFactory()();
  if (!preferencesWindowController_) return;
  auto* window = preferencesWindowController_->window();
  if (mainWindowController_) mainWindowController_->setPreferencesWindow(window);
  // Its close is seen through an event filter (the window's will-close).
  if (window) window->installEventFilter(this);
}

bool AppDelegate::eventFilter(QObject* watched, QEvent* event) {
  if (event->type() == QEvent::Close && preferencesWindowController_ &&
      watched == preferencesWindowController_->window()) {
    // This filter sees the request before the window decides on it, and the window may refuse: it
    // asks the user first and closes itself once answered (a second close request). So the
    // controller goes after the request has been handled, and only when the window really closed.
    QPointer<AppDelegate> self(this);
    QPointer<QWidget> window(static_cast<QWidget*>(watched));
    QTimer::singleShot(0, this, [self, window] {
      if (!self || !window || !self->preferencesWindowController_) return;
      if (self->preferencesWindowController_->window() != window || window->isVisible()) return;
      self->preferenceWindowDidClose();
    });
  }
  return QObject::eventFilter(watched, event);
}

void AppDelegate::preferenceWindowDidClose() {
  QV_ASSERT_MAIN_THREAD();
  if (nonEmptyGroupsExist()) {
    if (mainWindowController_) mainWindowController_->actuallyShowWindow(true);
  }
  // Without a dock icon there is nothing to hide the application into: its windows are hidden.
  if (mainWindowController_) mainWindowController_->setPreferencesWindow(nullptr);
  if (preferencesWindowController_) {
    if (auto* window = preferencesWindowController_->window()) window->removeEventFilter(this);
    preferencesWindowController_.reset();
  }
}

// ---- Activation and reopen ----

void AppDelegate::applicationDidBecomeActive() {
  QV_ASSERT_MAIN_THREAD();
  if (isWillFinishLaunching_) return;
  if (!hasLaunched_) {
    hasLaunched_ = true;
    return;
  }
  if (!mainWindowController_) return;
  if (!ZKCore::canShowMainWindow()) {
    ZKCore::showWindow();
  } else {
    const bool preferencesVisible = preferencesWindowController_ && preferencesWindowController_->window() &&
                                    preferencesWindowController_->window()->isVisible();
    if (nonEmptyGroupsExist()) {
      if (preferencesVisible) preferencesWindowController_->actuallyShowWindow();
      if (!mainWindowController_->isShown()) mainWindowController_->actuallyShowWindow(true);
    } else if (preferencesVisible) {
      preferencesWindowController_->actuallyShowWindow();
    } else {
      openEdit();
    }
  }
  ZKCore::showAnyVisibleWindows();
}

bool AppDelegate::applicationShouldHandleReopen(bool) {
  QV_ASSERT_MAIN_THREAD();
  if (isWillFinishLaunching_ || !mainWindowController_) return false;
  if (!ZKCore::canShowMainWindow()) {
    ZKCore::showWindow();
    return false;
  }
  // Only what is there to show comes forward: an open preferences window, and the dashboard when a
  // group holds a configured module. An empty dashboard opens nothing here.
  if (preferencesWindowController_ && preferencesWindowController_->window() &&
      preferencesWindowController_->window()->isVisible()) {
    preferencesWindowController_->actuallyShowWindow();
  }
  if (nonEmptyGroupsExist()) mainWindowController_->actuallyShowWindow(true);
  return false;
}

namespace {

// Imports the backup in place: the engine holds its runs and saves through the import, then reads the
// restored files and goes on with them, so that the dashboard shows the restored groups and what the
// user does next is saved as before. `done` is told whether it was imported, and if not, why.
void importBackup(const QString& backup, QVDataManager::ImportCompletionHandler done) {
  QVDataManager::sharedInstance()->importWithPath(backup.toStdString(),
                                                  QVDataManager::AfterImport::reloadInPlace, std::move(done));
}

// Why an import failed and whether anything changed, as the user reads it ("The backup could not be
// read. Nothing was changed.").
QString importFailureText(const QVDataManager::ImportFailure& failure) {
  return platform::toQString(failure.why() + " " + failure.outcome());
}

// The same after "Could not import '…': ", its first word in lower case ("the backup could not be
// read. …"); a text that begins with a path or a name stays as it is.
QString importFailureClause(const QVDataManager::ImportFailure& failure) {
  QString text = importFailureText(failure);
  if (text.size() > 1 && text[0].isUpper() && text[1].isLower()) text[0] = text[0].toLower();
  return text;
}

// Imports the backups one after the other, each once the one before it is through, noting those that
// could not be and why; then answers.
void importInTurn(QStringList backups, std::shared_ptr<QStringList> refusals, AppDelegate::Answer answer) {
  if (backups.isEmpty()) {
    if (answer) answer(*refusals);
    return;
  }
  const QString backup = backups.takeFirst();
  if (!QFileInfo::exists(backup)) {
    *refusals << QStringLiteral("Could not import '%1': %2 does not exist. Nothing was changed.")
                     .arg(QFileInfo(backup).fileName(), backup);
    importInTurn(backups, refusals, std::move(answer));
    return;
  }
  importBackup(backup, [backup, backups, refusals, answer](bool imported,
                                                           const QVDataManager::ImportFailure& failure) {
    if (!imported)
      *refusals << QStringLiteral("Could not import '%1': %2")
                       .arg(QFileInfo(backup).fileName(), importFailureClause(failure));
    importInTurn(backups, refusals, answer);
  });
}

}  // namespace

void AppDelegate::handleArguments(const QStringList& arguments, Answer answer) {
  QV_ASSERT_MAIN_THREAD();
  QStringList packages;
  QStringList backups;
  bool confirmed = false;
  for (const auto& argument : arguments) {
    if (argument == QLatin1String(kConfirmedArgument)) confirmed = true;
    if (argument.startsWith('-')) continue;
    if (isBackupPath(argument)) {
      backups << argument;
    } else {
      packages << argument;
    }
  }
  if (confirmed) {
    takeConfirmedFiles(packages, backups, std::move(answer));
    return;
  }
  // The questions come later on the loop: the start is answered now, not after them.
  if (answer) answer({});
  if (packages.isEmpty() && backups.isEmpty()) {
    applicationShouldHandleReopen(mainWindowController_ && mainWindowController_->isShown());
    return;
  }
  QPointer<AppDelegate> self(this);
  QTimer::singleShot(0, this, [self, packages, backups] {
    if (!packages.isEmpty()) self->openFiles(packages);
    for (const auto& backup : backups) {
      const int chosen = runAlert(
          QStringLiteral("Are you sure you want to import %1?").arg(QFileInfo(backup).fileName()),
          QStringLiteral("Your groups, modules and their settings are replaced by those of the backup."),
          {QStringLiteral("Import"), QStringLiteral("Cancel")});
      if (!self || chosen != 0) continue;
      importBackup(backup, [backup](bool imported, const QVDataManager::ImportFailure& failure) {
        if (imported) return;
        runAlert(QStringLiteral("Could not import '%1'").arg(QFileInfo(backup).fileName()),
                 importFailureText(failure), {QStringLiteral("Okay")});
      });
    }
  });
}

void AppDelegate::takeConfirmedFiles(const QStringList& packages, const QStringList& backups, Answer answer) {
  QV_ASSERT_MAIN_THREAD();
  auto refusals = std::make_shared<QStringList>();
  // A path that is not there is refused as missing, not tried as a package.
  QStringList present;
  for (const auto& path : packages) {
    if (QFileInfo::exists(path)) {
      present << path;
    } else {
      *refusals << QStringLiteral("Could not install '%1': %2 does not exist.").arg(packageName(path), path);
    }
  }
  if (present.isEmpty()) {
    importInTurn(backups, refusals, std::move(answer));
    return;
  }
  installFiles(
      present,
      [refusals](const QString& path, QVDashboardModuleManager::InstallResult code) {
        *refusals << QStringLiteral("Could not install '%1': %2")
                         .arg(packageName(path), QVUserModuleEditorViewController::installFailureText(code));
      },
      [backups, refusals, answer = std::move(answer)](int) { importInTurn(backups, refusals, answer); });
}

// ---- Packages ----

void AppDelegate::openFiles(const QStringList& paths) {
  QV_ASSERT_MAIN_THREAD();
  if (paths.isEmpty()) return;
  const QString what = paths.size() == 1 ? QStringLiteral("this module") : QStringLiteral("these modules");
  const int chosen = runAlert(QStringLiteral("Are you sure you want to install %1?").arg(what), {},
                              {QStringLiteral("Install"), QStringLiteral("Cancel")});
  if (chosen == 0) actuallyInstallFiles(paths);
}

void AppDelegate::actuallyInstallFiles(const QStringList& paths, std::function<void(int)> completion) {
  QV_ASSERT_MAIN_THREAD();
  QPointer<AppDelegate> self(this);
  installFiles(
      paths,
      [self](const QString& path, QVDashboardModuleManager::InstallResult code) {
        if (self) self->showInstallFailure(path, code);
      },
      std::move(completion));
}

void AppDelegate::installFiles(const QStringList& paths, InstallFailure failed,
                               std::function<void(int)> completion) {
  QV_ASSERT_MAIN_THREAD();
  QPointer<AppDelegate> self(this);
  auto shared = manager();
  QThreadPool::globalInstance()->start(
      [self, shared, paths, failed = std::move(failed), completion = std::move(completion)] {
        int installed = 0;
        for (const auto& path : paths) {
          if (!isPackagePath(path) && !QFileInfo(path).isDir()) {
            platform::log("Not a module package: {}", platform::files::visibleText(path.toStdString()));
          }
          const auto code = shared->installUserModuleAtPath(path.toStdString());
          if (code == QVDashboardModuleManager::InstallResult::installed) {
            ++installed;
          } else {
            QMetaObject::invokeMethod(
                qApp, [failed, path, code] { failed(path, code); }, Qt::QueuedConnection);
          }
        }
        QMetaObject::invokeMethod(
            qApp,
            [self, shared, installed, completion] {
              // The user list is read on this thread only: it is re-listed here, after the installs.
              shared->reloadUserModules();
              if (self && installed > 0) self->openUserModules();
              if (completion) completion(installed);
            },
            Qt::QueuedConnection);
      });
}

void AppDelegate::showInstallFailure(const QString& path, QVDashboardModuleManager::InstallResult code) {
  // One alert at a time, in the order of the packages: a failure that comes while an alert is up
  // waits for it, rather than stacking a second modal loop on the first.
  pendingFailures_.push_back({path, code});
  if (showingFailure_) return;
  showingFailure_ = true;
  while (!pendingFailures_.empty()) {
    auto [next, nextCode] = pendingFailures_.front();
    pendingFailures_.pop_front();
    runInstallFailureAlert(next, nextCode);
  }
  showingFailure_ = false;
}

void AppDelegate::runInstallFailureAlert(const QString& path, QVDashboardModuleManager::InstallResult code) {
  const QString informative = QVUserModuleEditorViewController::installFailureText(code);
  runAlert(QStringLiteral("Could not install '%1'").arg(packageName(path)), informative,
           {QStringLiteral("Okay")});
}

// ---- Settings ----

void AppDelegate::updateTheme() {
  QV_ASSERT_MAIN_THREAD();
  auto index = defaults().theme();
  if (index == 2)
    index = (appearanceMonitor_ ? appearanceMonitor_->isDarkMode() : SBHelpers::isDarkMode()) ? 1 : 0;
  // Any other stored value keeps the light theme.
  const auto name = index == 1 ? QStringLiteral("DDDarkTheme") : QStringLiteral("DDLightTheme");
  ZKThemeManager::sharedManager().changeTheme(name);
}

void AppDelegate::showHideDockIcon() {
  QV_ASSERT_MAIN_THREAD();
  // The application's presence on the desktop: its windows have task-bar entries, or none (it is
  // reached from its tray icon then). Either way it runs on without windows.
  QGuiApplication::setQuitOnLastWindowClosed(false);
  const bool listed = defaults().showDockIcon();
  platform::setApplicationListedInTaskbar(listed);
  if (!listed) {
    later(this, 100, [this] {
      if (mainWindowController_ && mainWindowController_->isShown() && mainWindowController_->window()) {
        mainWindowController_->window()->activateWindow();
      }
    });
  }
}

void AppDelegate::updateHotkeys() {
  QV_ASSERT_MAIN_THREAD();
  auto& helper = ZKHotKeyHelper::sharedHelper();
  QPointer<AppDelegate> self(this);
  helper.setPressedBlock([self](std::uint64_t id) {
    // Until the dashboard exists the hot key does nothing.
    if (!self || !self->mainWindowController_) return;
    if (static_cast<std::int64_t>(id) == self->hotKeyID_) self->mainWindowController_->menuIconWasClicked();
  });
  if (hotKeyID_ != 0 && hotKeyID_ != -1) helper.unregisterHotkeyWithID(static_cast<std::uint64_t>(hotKeyID_));
  const auto id = helper.registerHotKey(defaults().hotKeyCombo());
  hotKeyID_ = id == ZKHotKeyHelper::kInvalidID ? -1 : static_cast<std::int64_t>(id);
}

void AppDelegate::updateZKCRunAtLogin() {
  QV_ASSERT_MAIN_THREAD();
  // The maker's framework keeps no configuration of its own here; the login item is the setting's.
}

void AppDelegate::addNotificationObservers() {
  auto& store = defaults();
  QPointer<AppDelegate> self(this);
  // Settings may be written on any thread; their effect is applied on the GUI thread.
  auto onGui = [self](void (AppDelegate::*method)()) {
    return [self, method](const std::string&) {
      QMetaObject::invokeMethod(
          qApp,
          [self, method] {
            if (self) (self.data()->*method)();
          },
          Qt::QueuedConnection);
    };
  };
  observations_.push_back(store.addObserverForKey("showDockIcon", onGui(&AppDelegate::showHideDockIcon)));
  observations_.push_back(store.addObserverForKey("hotKeyCombo", onGui(&AppDelegate::updateHotkeys)));
  observations_.push_back(store.addObserverForKey("theme", onGui(&AppDelegate::updateTheme)));
  observers_.push_back(center().addObserverForName(QVOpenPreferencesNotification, nullptr,
                                                   [self](const platform::Notification&) {
                                                     if (self) self->openSettings();
                                                   }));
  observers_.push_back(center().addObserverForName(QVOpenEditorNotification, nullptr,
                                                   [self](const platform::Notification& note) {
                                                     if (self) self->openEdit(note.object);
                                                   }));
  // Saves fail on the threads that write; the user is told on the GUI thread.
  observers_.push_back(center().addObserverForName(platform::kSaveDidFailNotification, nullptr,
                                                   [self](const platform::Notification& note) {
                                                     auto failure = platform::SaveFailure::of(note);
                                                     if (!failure) return;
                                                     QMetaObject::invokeMethod(
                                                         qApp,
                                                         [self, failure] {
                                                           if (self) self->alertSaveDidFail(*failure);
                                                         },
                                                         Qt::QueuedConnection);
                                                   }));
  // The desktop's appearance: the portal's colour scheme, or the palette.
  appearanceMonitor_ = new SBAppearanceMonitor(this);
  connect(appearanceMonitor_, &SBAppearanceMonitor::appearanceDidChange, this, [this] { updateTheme(); });
}

// ---- Menu actions ----

void AppDelegate::selectPreferencesPane(int row) {
  makePreferencesControllerIfNeeded();
  if (!preferencesWindowController_) {
    // No preferences window in this build: the dashboard is what there is to show.
    if (mainWindowController_) mainWindowController_->actuallyShowWindow(true);
    return;
  }
  preferencesWindowController_->selectPaneAtRow(row);
  preferencesWindowController_->actuallyShowWindow();
  if (auto* window = preferencesWindowController_->window()) window->activateWindow();
}

void AppDelegate::openAbout() {
  QV_ASSERT_MAIN_THREAD();
  if (!ZKCore::canShowMainWindow()) {
    QApplication::beep();
    return;
  }
  selectPreferencesPane(QVPreferencesWindow::AboutRow);
}

void AppDelegate::openSettings() {
  QV_ASSERT_MAIN_THREAD();
  if (!ZKCore::canShowMainWindow()) {
    QApplication::beep();
    return;
  }
  selectPreferencesPane(QVPreferencesWindow::GeneralRow);
}

void AppDelegate::openEdit(std::any module) {
  QV_ASSERT_MAIN_THREAD();
  selectPreferencesPane(QVPreferencesWindow::ModulesRow);
  if (!module.has_value()) return;
  later(this, 200, [module] { center().postNotificationName(kEditWithModule, nullptr, module); });
}

void AppDelegate::openUserModules() {
  QV_ASSERT_MAIN_THREAD();
  selectPreferencesPane(QVPreferencesWindow::CustomModulesRow);
}

void AppDelegate::openURL(const char* url) {
  platform::DesktopServices::shared().openURL(QUrl(QString::fromLatin1(url)));
}

void AppDelegate::openCustomerSupport() {
  QV_ASSERT_MAIN_THREAD();
  openURL(QVWebPages::kSupportSite);
}

void AppDelegate::rateApp() {
  QV_ASSERT_MAIN_THREAD();
  if (mainWindowController_) mainWindowController_->disableAutoHide();
  ZKUpdateChecker::sharedChecker().sendFeedback();
  QPointer<AppDelegate> self(this);
  later(this, 500, [self] {
    if (self && self->mainWindowController_) self->mainWindowController_->enableAutoHide();
  });
}

void AppDelegate::openWelcomeWindow() {
  QV_ASSERT_MAIN_THREAD();
  openURL(QVWebPages::kOtherApplications);
}

void AppDelegate::quitApp() {
  QV_ASSERT_MAIN_THREAD();
  platform::terminateApplication();
}

void AppDelegate::followZorvik() {
  QV_ASSERT_MAIN_THREAD();
  openURL(QVWebPages::kSocialPage);
}

// ---- Termination ----

void AppDelegate::applicationWillTerminate() {
  QV_ASSERT_MAIN_THREAD();
  if (isTerminating_) return;
  isTerminating_ = true;
  // The exit deadline lets the saving of the groups, the output and the logs finish, however slowly a
  // busy machine lets it go (its waits for the disk are bounded), from the first step of the end on.
  platform::ExitDeadline::Hold saving;
  center().postNotificationName(QVApplicationWillTerminateNotification);
  auto shared = manager();
  if (shared->isLoaded()) shared->applicationWillTerminate();
}
