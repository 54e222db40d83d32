#pragma once

#include <QtCore/QObject>
#include <QtCore/QPointer>
#include <QtCore/QStringList>
#include <any>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <set>
#include <vector>

#include "app/QVPreferencesWindowHook.h"
#include "engine/QVDashboardModuleManager.h"
#include "platform/NotificationCenter.h"
#include "platform/SaveFailure.h"
#include "platform/SettingsStore.h"
#include "platform/ThreadChecks.h"

class QVDashboardWindowController;
class Reachability;
class SBAppearanceMonitor;

// The application delegate: runs start-up from the process entry to the first shown window, owns the
// dashboard window controller and the preferences window, applies the theme and hot-key settings
// when they change, installs module packages handed to the application, answers activation and
// reopen, carries the application menu's actions and saves everything at termination.
//
// Nothing reaches the dashboard controller before it exists: the hot key and reopen do nothing until
// the modules have loaded, and arguments of a second start wait for the load (QVSingleInstance).
// GUI thread only.
class AppDelegate : public QObject {
  Q_OBJECT

 public:
  explicit AppDelegate(QObject* parent = nullptr);
  ~AppDelegate() override;

  // The maker of the preferences window. Without one, the requests for it show the dashboard.
  static void setPreferencesWindowFactory(QVPreferencesWindowFactory factory);

  // ---- Called by the platform layer (main.cpp) ----
  void applicationWillFinishLaunching();
  void applicationDidFinishLaunching();
  void applicationWillTerminate();
  void applicationDidBecomeActive();
  // Brings forward a visible preferences window and, when a group holds a configured module, the
  // dashboard; opens nothing else. Always false.
  bool applicationShouldHandleReopen(bool hasVisibleWindows);
  // Asks whether to install the packages, then installs them.
  void openFiles(const QStringList& paths);
  // What a start is told about the paths it handed over: nothing when they were taken, else why each
  // one that was not could not be (the texts the alerts would show).
  using Answer = std::function<void(const QStringList& refusals)>;
  // Among a start's arguments: the user has confirmed the paths already (in the terminal that started
  // it), so they are installed and imported without a question, and the start is answered once that
  // is done, with what failed, instead of alerts.
  static constexpr const char* kConfirmedArgument = "--confirmed";
  // A second start's arguments: none reopens, package paths are opened as files (asked about first,
  // unless confirmed), backups imported. The answer comes once the paths have been taken in hand: at
  // once when questions are asked, after the installs and imports when they were confirmed.
  void handleArguments(const QStringList& arguments, Answer answer = {});

  // ---- Own operations ----
  void finishLaunchForceShowWindow(bool force);
  void showWindow();
  void makePreferencesControllerIfNeeded();
  void preferenceWindowDidClose();
  // Installs the packages on a background thread; one alert per failure, then the custom modules
  // pane when at least one was installed. The completion (tests) runs after that.
  void actuallyInstallFiles(const QStringList& paths, std::function<void(int installed)> completion = {});
  void updateHotkeys();
  void updateTheme();
  void showHideDockIcon();
  void updateZKCRunAtLogin();

  // ---- Menu actions ----
  void openAbout();
  void openSettings();
  // With a module (the notification's object), the editor is asked for it 0.2 s later.
  void openEdit(std::any module = {});
  void openUserModules();
  void openCustomerSupport();
  void rateApp();
  void openWelcomeWindow();
  void quitApp();
  void followZorvik();

  QVDashboardWindowController* mainWindowController() const {
    QV_ASSERT_MAIN_THREAD();
    return mainWindowController_.get();
  }
  QVPreferencesWindow* preferencesWindowController() const {
    QV_ASSERT_MAIN_THREAD();
    return preferencesWindowController_.get();
  }
  bool launchFinished() const {
    QV_ASSERT_MAIN_THREAD();
    return launchFinished_;
  }
  bool isTerminating() const {
    QV_ASSERT_MAIN_THREAD();
    return isTerminating_;
  }
  std::int64_t hotKeyID() const {
    QV_ASSERT_MAIN_THREAD();
    return hotKeyID_;
  }

  // The menu actions open the pages of shell/QVWebPages.h.
  static constexpr const char* kReachabilityHost = "www.debian.org";

 Q_SIGNALS:
  // The modules have loaded and the dashboard controller exists (or loading failed: false).
  void launchDidComplete(bool success);

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void addNotificationObservers();
  void launchCompletion();
  void showInstallFailure(const QString& path, QVDashboardModuleManager::InstallResult code);
  // Installs the packages on a background thread; each failure goes to `failed` on this thread, then
  // the custom modules pane opens when one was installed and the completion runs.
  using InstallFailure = std::function<void(const QString& path, QVDashboardModuleManager::InstallResult)>;
  void installFiles(const QStringList& paths, InstallFailure failed,
                    std::function<void(int installed)> completion);
  // The packages and backups the user has confirmed: installed, then imported in turn, without a
  // question; the answer lists what failed.
  void takeConfirmedFiles(const QStringList& packages, const QStringList& backups, Answer answer);
  void runInstallFailureAlert(const QString& path, QVDashboardModuleManager::InstallResult code);
  bool nonEmptyGroupsExist() const;
  void selectPreferencesPane(int row);
  // Sharing was left on but did not start at launch: an alert says so and why, and offers the Web
  // Sharing pane.
  void alertSharingDidNotStart();
  // A save of the user's data did not reach the disk (platform::SaveFailure, posted on any thread): the
  // first failure of each store is told in an alert, saying why and what to do.
  void alertSaveDidFail(const platform::SaveFailure& failure);
  // The window the user has before them, for an alert over it: the preferences window when it is up,
  // else the dashboard; none when neither is shown.
  QWidget* frontWindow() const;
  static void openURL(const char* url);

  std::shared_ptr<Reachability> reachability_;
  std::unique_ptr<QVPreferencesWindow> preferencesWindowController_;
  std::unique_ptr<QVDashboardWindowController> mainWindowController_;
  QPointer<SBAppearanceMonitor> appearanceMonitor_;
  bool hasLaunched_ = false;
  bool isTerminating_ = false;
  bool isWillFinishLaunching_ = false;
  bool loading_ = false;
  std::int64_t hotKeyID_ = 0;
  bool launchFinished_ = false;
  std::deque<std::pair<QString, QVDashboardModuleManager::InstallResult>> pendingFailures_;
  bool showingFailure_ = false;
  std::vector<platform::SettingsStore::Observation> observations_;
  std::vector<platform::ObserverToken> observers_;
  std::set<platform::SaveFailure::Store> toldSaveFailures_;
};
