// The application delegate offscreen: the questions and alerts of installing handed packages (answered
// by a scripted user), the editor requests, the theme setting, the hot key before the dashboard
// exists, and activation once the launch has completed (the modules pane for an empty dashboard, the
// hidden dashboard when a group holds a module). Packages are real copies of the engine's fixtures,
// installed by the real module manager.
#include <gtest/gtest.h>

#include <QtCore/QTimer>
#include <QtGui/QCloseEvent>
#include <QtWidgets/QApplication>
#include <QtWidgets/QMessageBox>
#include <QtWidgets/QPushButton>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "app/AppDelegate.h"
#include "app/WIAboutModule.h"
#include "engine/QVDashboardModule.h"
#include "engine/QVDashboardModuleManager.h"
#include "engine/QVDataManager.h"
#include "engine/QVShowRunner.h"
#include "platform/NotificationCenter.h"
#include "platform/SaveFailure.h"
#include "platform/SettingsStore.h"
#include "platform/desktop/testing/GuiTest.h"
#include "platform/desktop/testing/RecordingDesktopServices.h"
#include "shell/QVUserDefaults.h"
#include "shell/QVWebPages.h"
#include "testing/TreePaths.h"
#include "uikit/ZKScriptedAlertPresenter.h"
#include "uikit/ZKThemeManager.h"
#include "windows/QVAddModuleWindowController.h"
#include "windows/QVDashboardWindowController.h"
#include "windows/QVUserModuleEditorViewController.h"

namespace {

namespace fs = std::filesystem;

// A window that may refuse to close, as the preferences window does while it asks the user first.
class DelegateTestWindow : public QWidget {
 public:
  bool refusesClose = false;

 protected:
  void closeEvent(QCloseEvent* event) override {
    if (refusesClose) {
      event->ignore();
    } else {
      QWidget::closeEvent(event);
    }
  }
};

// A preferences window that records the panes it was asked to select and how often it was shown.
class DelegateTestPreferences : public QVPreferencesWindow {
 public:
  DelegateTestPreferences(std::vector<int>* rows, int* shows) : rows_(rows), shows_(shows) {}
  QWidget* window() const override { return &window_; }
  DelegateTestWindow& testWindow() const { return window_; }
  void selectPaneAtRow(int row) override { rows_->push_back(row); }
  void actuallyShowWindow() override {
    ++*shows_;
    window_.show();
  }

 private:
  std::vector<int>* rows_;
  int* shows_;
  mutable DelegateTestWindow window_;
};

// Answers each modal alert with the button of the given title, in turn, and keeps its texts.
class DelegateTestUser : public QObject {
 public:
  struct Alert {
    QString text;
    QString informative;
  };
  explicit DelegateTestUser(QStringList answers) : answers_(std::move(answers)) {
    timer_.setInterval(10);
    QObject::connect(&timer_, &QTimer::timeout, this, [this] { answer(); });
    timer_.start();
  }
  std::vector<Alert> alerts;

 private:
  void answer() {
    auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
    if (!box || !box->isVisible() || box == last_) return;
    last_ = box;
    alerts.push_back({box->text(), box->informativeText()});
    const QString wanted = answers_.isEmpty() ? QString() : answers_.takeFirst();
    for (auto* button : box->buttons()) {
      if (button->text() == wanted || wanted.isEmpty()) {
        QTimer::singleShot(0, button, [button] { button->click(); });
        return;
      }
    }
  }
  QStringList answers_;
  QTimer timer_;
  QPointer<QMessageBox> last_;
};

class AppDelegateTest : public qvtesting::GuiTest {
 protected:
  void SetUp() override {
    GuiTest::SetUp();
    // One store for the application's settings and the engine's (whether the default data was loaded).
    platform::SettingsStore::setStandardUserDefaults(platform::SettingsStore::inMemoryStore());
    QVUserDefaults::setStandardUserDefaults(
        QVUserDefaults::make(platform::SettingsStore::standardUserDefaults(), nullptr));
    AppDelegate::setPreferencesWindowFactory(
        [this] { return std::make_unique<DelegateTestPreferences>(&rows, &shows); });
    delegate = std::make_unique<AppDelegate>();
    delegate->applicationWillFinishLaunching();
  }
  void TearDown() override {
    // The shared runner outlives the delegate, and a run it started goes on on its queue's thread: it
    // would look for the module's database folder once the sandbox's folders are no longer the
    // process's, in the home of whoever runs the tests. Its runs end here, while they still are.
    if (launched) {
      auto runner = QVShowRunner::sharedInstance();
      runner->stop();
      EXPECT_TRUE(runUntil(
          [&] {
            for (const auto& queue : runner->timerQueues())
              if (queue->operationCount() != 0) return false;
            return true;
          },
          30))
          << "a module run of the shared runner did not end";
    }
    delegate.reset();
    AppDelegate::setPreferencesWindowFactory({});
    GuiTest::TearDown();
    QVUserDefaults::setStandardUserDefaults(nullptr);
    platform::SettingsStore::setStandardUserDefaults(nullptr);
  }
  fs::path copyOfFixture(const std::string& name, const std::string& as) {
    const fs::path target = root() / "downloads" / as;
    fs::create_directories(target.parent_path());
    fs::copy(fs::path(QV_ENGINE_FIXTURES) / "packages" / name, target, fs::copy_options::recursive);
    return target;
  }
  // Completes the launch as start-up does, not the first one: the default data counts as imported,
  // so the groups start empty (a "Default Group" with no module). Waits for the dashboard controller.
  void launch() {
    QVUserDefaults::standardUserDefaults()->setFirstLaunch(false);
    QVUserDefaults::standardUserDefaults()->setLoadedDefaults(true);
    launched = true;
    bool completed = false;
    QObject::connect(delegate.get(), &AppDelegate::launchDidComplete, [&](bool) { completed = true; });
    delegate->finishLaunchForceShowWindow(true);
    ASSERT_TRUE(runUntil([&] { return completed; }, 10));
    ASSERT_NE(delegate->mainWindowController(), nullptr);
  }
  bool preferencesVisible() const {
    auto* preferences = delegate->preferencesWindowController();
    return preferences && preferences->window() && preferences->window()->isVisible();
  }
  std::unique_ptr<AppDelegate> delegate;
  std::vector<int> rows;
  int shows = 0;
  bool launched = false;
};

TEST_F(AppDelegateTest, HandedPackagesAreAskedAboutInstalledAndEachFailureAlertedThenCustomModulesOpen) {
  const auto minimal = copyOfFixture("Minimal.quorvanemodule", "Minimal.quorvanemodule");
  const auto again = copyOfFixture("Minimal.quorvanemodule", "Again/Minimal.quorvanemodule");
  const auto invalid = copyOfFixture("BadOptions.quorvanemodule", "Broken.quorvanemodule");
  fs::remove(invalid / "package.json");
  const auto userModules = fs::path(QVDashboardModuleManager::sharedInstance()->userModuleDirectoryPath());

  struct Case {
    const char* name;
    QStringList paths;
    QStringList answers;
    QString question;
    std::vector<QString> failures;
    std::vector<int> rowsAfter;
  };
  const Case cases[] = {
      {"cancelled",
       {QString::fromStdString(minimal.string())},
       {QStringLiteral("Cancel")},
       QStringLiteral("Are you sure you want to install this module?"),
       {},
       {}},
      {"three, one valid",
       {QString::fromStdString(minimal.string()), QString::fromStdString(again.string()),
        QString::fromStdString(invalid.string())},
       {QStringLiteral("Install"), QStringLiteral("Okay"), QStringLiteral("Okay")},
       QStringLiteral("Are you sure you want to install these modules?"),
       {QStringLiteral("A module with this name or bundle ID already exists."),
        QStringLiteral("The module is not a valid Quorvane Dashboard module.")},
       {QVPreferencesWindow::CustomModulesRow}},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    rows.clear();
    DelegateTestUser user(test.answers);
    delegate->openFiles(test.paths);
    runUntil([&] { return user.alerts.size() == 1 + test.failures.size() && rows == test.rowsAfter; }, 10);
    runFor(0.3);
    ASSERT_EQ(user.alerts.size(), 1 + test.failures.size());
    EXPECT_EQ(user.alerts[0].text, test.question);
    for (std::size_t i = 0; i < test.failures.size(); ++i) {
      EXPECT_TRUE(user.alerts[i + 1].text.startsWith(QStringLiteral("Could not install '")));
      EXPECT_EQ(user.alerts[i + 1].informative, test.failures[i]);
    }
    EXPECT_EQ(rows, test.rowsAfter);
  }
  EXPECT_TRUE(fs::exists(userModules / "Minimal.quorvanemodule" / "package.json"));
  EXPECT_FALSE(fs::exists(userModules / "Broken.quorvanemodule"));
}

// Paths the user has agreed to already are taken without a question; each that cannot be is refused
// with why, in the answer to the start: a path that does not exist, as missing.
TEST_F(AppDelegateTest, ConfirmedPathsAreTakenWithoutAQuestionAndMissingOnesAreRefusedAsMissing) {
  launch();
  const auto invalid = copyOfFixture("BadOptions.quorvanemodule", "Broken.quorvanemodule");
  fs::remove(invalid / "package.json");
  const fs::path missingPackage = root() / "downloads" / "Gone.quorvanemodule";
  const fs::path missingBackup = root() / "downloads" / "Gone.dashboardexport";
  DelegateTestUser user({});
  std::optional<QStringList> refusals;
  delegate->handleArguments(
      {QLatin1String(AppDelegate::kConfirmedArgument), QString::fromStdString(missingPackage.string()),
       QString::fromStdString(invalid.string()), QString::fromStdString(missingBackup.string())},
      [&](const QStringList& answer) { refusals = answer; });
  ASSERT_TRUE(runUntil([&] { return refusals.has_value(); }, 20)) << "the start was never answered";
  EXPECT_EQ(
      *refusals,
      (QStringList{QStringLiteral("Could not install 'Gone.quorvanemodule': %1 does not exist.")
                       .arg(QString::fromStdString(missingPackage.string())),
                   QStringLiteral("Could not install 'Broken.quorvanemodule': The module is not a valid "
                                  "Quorvane Dashboard module."),
                   QStringLiteral("Could not import 'Gone.dashboardexport': %1 does not exist. Nothing "
                                  "was changed.")
                       .arg(QString::fromStdString(missingBackup.string()))}));
  EXPECT_TRUE(user.alerts.empty()) << "a confirmed start was asked: " << user.alerts[0].text.toStdString();
}

// A handed backup that cannot be imported says why and whether anything changed: in the alert, and in
// the line a confirmed hand-over answers (what `scripts/run PATH --confirmed` prints).
TEST_F(AppDelegateTest, AHandedBackupThatCannotBeImportedSaysWhyAndWhetherAnythingChanged) {
  ASSERT_NO_FATAL_FAILURE(launch());
  ASSERT_TRUE(QVDashboardModuleManager::sharedInstance()->saveToFile());
  const fs::path backup = root() / "Saved.dashboardexport";
  ASSERT_TRUE(QVDataManager::make()->actuallyExportToPath(backup.string()));
  const fs::path text = root() / "Text.dashboardexport";
  { std::ofstream(text) << "this is not a zip archive"; }
  std::string refused;
  struct Case {
    const char* name;
    fs::path file;
    bool refuseRenames;
  };
  const Case cases[] = {{"no backup", text, false}, {"a rename refused", backup, true}};
  for (const auto& test : cases) {
    for (const bool confirmed : {false, true}) {
      SCOPED_TRACE(std::string(test.name) + (confirmed ? ", confirmed" : ", asked"));
      refused.clear();
      if (test.refuseRenames) {
        QVDataManager::setImportHookForTesting([&](const QVDataManager::ImportPoint& point) {
          if (point.step != QVDataManager::ImportStep::rename) return QVDataManager::StepOutcome::proceed;
          if (refused.empty()) refused = point.path;
          return QVDataManager::StepOutcome::fail;
        });
      }
      const QString path = QString::fromStdString(test.file.string());
      const QString name = QString::fromStdString(test.file.filename().string());
      std::optional<QStringList> answered;
      DelegateTestUser user({QStringLiteral("Import"), QStringLiteral("Okay")});
      if (confirmed) {
        delegate->handleArguments({path, QString::fromLatin1(AppDelegate::kConfirmedArgument)},
                                  [&](const QStringList& refusals) { answered = refusals; });
      } else {
        delegate->handleArguments({path});
      }
      const bool told =
          runUntil([&] { return confirmed ? answered.has_value() : user.alerts.size() == 2; }, 30);
      QVDataManager::setImportHookForTesting(nullptr);
      ASSERT_TRUE(told);
      const QString why =
          test.refuseRenames
              ? QString::fromStdString(refused) + QStringLiteral(" could not be written: Input/output error.")
              : QStringLiteral("The backup could not be read.");
      if (confirmed) {
        QString clause = why;
        if (clause[0].isUpper()) clause[0] = clause[0].toLower();
        EXPECT_EQ(
            *answered,
            QStringList{QStringLiteral("Could not import '%1': %2 Nothing was changed.").arg(name, clause)});
      } else {
        EXPECT_EQ(user.alerts[1].text, QStringLiteral("Could not import '%1'").arg(name));
        EXPECT_EQ(user.alerts[1].informative, why + QStringLiteral(" Nothing was changed."));
      }
    }
  }
}

// A save that did not reach the disk, posted by a store on the thread that failed, is told in an alert
// over the window the user has before them: which data, the file, why, and what to do. Each store's first
// failure only: later ones of the same store go to the log alone.
TEST_F(AppDelegateTest, AFailedSaveIsToldOnceForEachStoreSayingWhyAndWhatToDo) {
  using Failure = platform::SaveFailure;
  auto alerts = std::make_shared<ZKScriptedAlertPresenter>();
  ZKAlertPresenter::setShared(alerts);
  // An empty dashboard: the launch shows the preferences window, which the alerts come over.
  launch();
  ASSERT_TRUE(runUntil([&] { return preferencesVisible(); }));
  QWidget* preferences = delegate->preferencesWindowController()->window();
  struct Case {
    Failure failure;
    QString message;
    std::vector<QString> says;  // in the informative text
  };
  const Case cases[] = {
      {{Failure::Store::groups, Failure::Cause::refused, "/home/u/.local/share/q/Modules.plist",
        "its values would expand beyond 1000 bytes in memory"},
       QStringLiteral("Your modules could not be saved"),
       {QStringLiteral("/home/u/.local/share/q/Modules.plist"),
        QStringLiteral(
            "larger than Quorvane Dashboard can read back: its values would expand beyond 1000 bytes"),
        QStringLiteral("changes made since are lost when Quorvane Dashboard quits"),
        QStringLiteral("Shorten long option texts or module names")}},
      {{Failure::Store::settings, Failure::Cause::unreadable, "/home/u/.config/q/q.plist",
        "Could not open /home/u/.config/q/q.plist: Permission denied"},
       QStringLiteral("Your settings could not be saved"),
       {QStringLiteral("/home/u/.config/q/q.plist cannot be read: Could not open /home/u/.config/q/q.plist: "
                       "Permission denied"),
        QStringLiteral("leaves it as it is and saves nothing over it"),
        QStringLiteral("Make the file readable and writable for your user account")}},
      {{Failure::Store::secrets, Failure::Cause::notWritten, "/home/u/.local/share/q-secrets/secrets.plist",
        "No space left on device"},
       QStringLiteral("Your secure option values could not be saved"),
       {QStringLiteral("could not be written: No space left on device"),
        QStringLiteral("Free some space on the disk, or make /home/u/.local/share/q-secrets writable")}},
  };
  std::size_t told = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message.toStdString());
    alerts->script({{ZKAlertFirstButtonReturn, false}});
    // Twice, from a writer's thread: told once.
    std::thread([&] {
      Failure::post(c.failure);
      Failure::post(c.failure);
    }).join();
    ASSERT_TRUE(runUntil([&] { return alerts->presented().size() == told + 1 && alerts->openCount() == 0; }));
    runFor(0.2);
    ASSERT_EQ(alerts->presented().size(), ++told);
    const auto& shown = *alerts->presented().back();
    EXPECT_EQ(shown.alert->messageText, c.message);
    for (const auto& part : c.says)
      EXPECT_TRUE(shown.alert->informativeText.contains(part)) << part.toStdString();
    EXPECT_EQ(shown.alert->effectiveButtonTitles(), QStringList{QStringLiteral("OK")});
    EXPECT_EQ(shown.window, preferences) << "not over the window before the user";
  }
  ZKAlertPresenter::setShared(nullptr);
}

TEST_F(AppDelegateTest, EditorRequestsOpenTheModulesPaneAndAskForTheModuleAFifthOfASecondLater) {
  auto module = QVDashboardModule::moduleWithPath(
      (fs::path(QV_ENGINE_FIXTURES) / "packages" / "Minimal.quorvanemodule").string());
  ASSERT_TRUE(module);
  std::vector<std::shared_ptr<QVDashboardModule>> asked;
  // When it was first asked, on the clock of the timer that asks (Qt's timers run on the monotonic
  // clock).
  std::chrono::steady_clock::time_point askedAt;
  auto observer = platform::NotificationCenter::defaultCenter().addObserverForName(
      "EditWithModule", nullptr, [&](const platform::Notification& note) {
        if (asked.empty()) askedAt = std::chrono::steady_clock::now();
        asked.push_back(note.objectAs<QVDashboardModule>());
      });
  const auto requested = std::chrono::steady_clock::now();
  platform::NotificationCenter::defaultCenter().postNotificationName("Notification.openEditor", nullptr,
                                                                     module);
  EXPECT_EQ(rows, std::vector<int>{QVPreferencesWindow::ModulesRow});
  EXPECT_TRUE(asked.empty()) << "asked at once";
  ASSERT_TRUE(runUntil([&] { return !asked.empty(); }, 10));
  EXPECT_EQ(asked.front(), module);
  // A fifth of a second, within the milliseconds a timer rounds to; any time later (a busy machine)
  // is fine.
  EXPECT_GE(askedAt - requested, std::chrono::milliseconds(190));

  // Without a module only the pane opens; preferences requests open the general pane.
  asked.clear();
  platform::NotificationCenter::defaultCenter().postNotificationName("Notification.openEditor");
  platform::NotificationCenter::defaultCenter().postNotificationName("Notification.openPreferences");
  runFor(0.4);
  EXPECT_TRUE(asked.empty());
  EXPECT_EQ(rows, (std::vector<int>{QVPreferencesWindow::ModulesRow, QVPreferencesWindow::ModulesRow,
                                    QVPreferencesWindow::GeneralRow}));
}

TEST_F(AppDelegateTest, TheThemeSettingChoosesTheThemeAndNothingReachesAMissingDashboard) {
  auto defaults = QVUserDefaults::standardUserDefaults();
  struct Case {
    std::int64_t setting;
    const char* theme;
  };
  for (const Case& test : {Case{1, "DDDarkTheme"}, Case{0, "DDLightTheme"}, Case{7, "DDLightTheme"}}) {
    defaults->setTheme(test.setting);
    runFor(0.05);
    EXPECT_EQ(ZKThemeManager::sharedManager().currentThemeName(), QString::fromLatin1(test.theme))
        << test.setting;
  }
  // Before the modules have loaded there is no dashboard: reopen and activation do nothing.
  EXPECT_FALSE(delegate->applicationShouldHandleReopen(false));
  delegate->applicationDidBecomeActive();
  delegate->applicationDidBecomeActive();
  EXPECT_EQ(delegate->mainWindowController(), nullptr);
  EXPECT_TRUE(rows.empty());
}

TEST_F(AppDelegateTest, ActivationWithAnEmptyDashboardOpensTheModulesPaneOnceLaunched) {
  launch();
  ASSERT_TRUE(QVDashboardModuleManager::sharedInstance()->nonEmptyGroups().empty());
  // With no configured module the launch shows the preferences window; the user closes it.
  ASSERT_TRUE(preferencesVisible());
  delegate->preferencesWindowController()->window()->close();
  ASSERT_TRUE(runUntil([&] { return delegate->preferencesWindowController() == nullptr; }, 2));
  rows.clear();
  shows = 0;

  // The first activation after launch only marks the launch: nothing opens.
  delegate->applicationDidBecomeActive();
  runFor(0.05);
  EXPECT_EQ(delegate->preferencesWindowController(), nullptr);
  EXPECT_TRUE(rows.empty());
  EXPECT_EQ(shows, 0);

  // A later one, with the preferences window not visible, opens it on the module configuration pane.
  delegate->applicationDidBecomeActive();
  runFor(0.05);
  ASSERT_NE(delegate->preferencesWindowController(), nullptr) << "activation opened no preferences window";
  EXPECT_TRUE(preferencesVisible());
  EXPECT_EQ(shows, 1);
  EXPECT_EQ(rows, std::vector<int>{QVPreferencesWindow::ModulesRow}) << "not the module configuration pane";
  EXPECT_FALSE(delegate->mainWindowController()->isShown());

  // With the preferences window visible (on the general pane now) it is shown again, on its own pane.
  delegate->openSettings();
  rows.clear();
  shows = 0;
  delegate->applicationDidBecomeActive();
  runFor(0.05);
  EXPECT_TRUE(preferencesVisible());
  EXPECT_EQ(shows, 1);
  EXPECT_TRUE(rows.empty());
  EXPECT_FALSE(delegate->mainWindowController()->isShown());
}

TEST_F(AppDelegateTest, ActivationWithAConfiguredModuleShowsTheHiddenDashboard) {
  launch();
  // The launch starts the run queues a moment after it completes; what the test sets up below comes
  // after that, however slowly the machine gets there.
  ASSERT_TRUE(runUntil([] { return !QVShowRunner::sharedInstance()->timerQueues().empty(); }, 10));
  // A group that holds a module with no required option.
  auto manager = QVDashboardModuleManager::sharedInstance();
  auto module = QVDashboardModule::moduleWithPath(
      (fs::path(QV_ENGINE_FIXTURES) / "packages" / "Minimal.quorvanemodule").string());
  ASSERT_TRUE(module);
  ASSERT_FALSE(manager->groups().empty());
  manager->groups().front()->addModule(module, false);
  ASSERT_EQ(manager->nonEmptyGroups().size(), 1u);
  delegate->preferencesWindowController()->window()->close();
  ASSERT_TRUE(runUntil([&] { return delegate->preferencesWindowController() == nullptr; }, 2));
  delegate->mainWindowController()->actuallyHideWindow(false);
  runFor(0.05);
  ASSERT_FALSE(delegate->mainWindowController()->isShown());
  rows.clear();
  shows = 0;

  delegate->applicationDidBecomeActive();  // the launch's own activation
  runFor(0.05);
  EXPECT_FALSE(delegate->mainWindowController()->isShown());
  delegate->applicationDidBecomeActive();
  EXPECT_TRUE(runUntil([&] { return delegate->mainWindowController()->isShown(); }, 2));
  // No preferences window was visible: none opens.
  EXPECT_EQ(delegate->preferencesWindowController(), nullptr);
  EXPECT_TRUE(rows.empty());
  EXPECT_EQ(shows, 0);
}

TEST_F(AppDelegateTest, APreferencesWindowThatRefusesToCloseIsKeptUntilItCloses) {
  launch();
  ASSERT_TRUE(preferencesVisible());
  auto* preferences = dynamic_cast<DelegateTestPreferences*>(delegate->preferencesWindowController());
  ASSERT_NE(preferences, nullptr);

  // Refused (the window asks first): the controller and its window stay.
  preferences->testWindow().refusesClose = true;
  preferences->window()->close();
  runFor(0.1);
  EXPECT_EQ(delegate->preferencesWindowController(), preferences)
      << "the refused close dropped the controller";
  EXPECT_TRUE(preferencesVisible());

  // Closed (the answer came): the controller goes.
  preferences->testWindow().refusesClose = false;
  preferences->window()->close();
  EXPECT_TRUE(runUntil([&] { return delegate->preferencesWindowController() == nullptr; }, 2));
}

TEST_F(AppDelegateTest, ReopenBringsForwardOnlyAVisiblePreferencesWindowAndADashboardWithModules) {
  launch();
  ASSERT_TRUE(preferencesVisible());
  shows = 0;

  // Empty dashboard, preferences window up: it is shown again, the dashboard stays hidden.
  EXPECT_FALSE(delegate->applicationShouldHandleReopen(false));
  EXPECT_EQ(shows, 1);
  EXPECT_TRUE(preferencesVisible());
  EXPECT_FALSE(delegate->mainWindowController()->isShown());

  // Empty dashboard, preferences window closed: nothing opens.
  delegate->preferencesWindowController()->window()->close();
  ASSERT_TRUE(runUntil([&] { return delegate->preferencesWindowController() == nullptr; }, 2));
  shows = 0;
  EXPECT_FALSE(delegate->applicationShouldHandleReopen(false));
  runFor(0.05);
  EXPECT_EQ(delegate->preferencesWindowController(), nullptr) << "reopen made a preferences window";
  EXPECT_EQ(shows, 0);
  EXPECT_TRUE(rows.empty());
  EXPECT_FALSE(delegate->mainWindowController()->isShown());

  // A group holds a module: the hidden dashboard is shown, and still no preferences window.
  auto module = QVDashboardModule::moduleWithPath(
      (fs::path(QV_ENGINE_FIXTURES) / "packages" / "Minimal.quorvanemodule").string());
  ASSERT_TRUE(module);
  auto manager = QVDashboardModuleManager::sharedInstance();
  ASSERT_FALSE(manager->groups().empty());
  manager->groups().front()->addModule(module, false);
  ASSERT_EQ(manager->nonEmptyGroups().size(), 1u);
  EXPECT_FALSE(delegate->applicationShouldHandleReopen(false));
  EXPECT_TRUE(runUntil([&] { return delegate->mainWindowController()->isShown(); }, 2));
  EXPECT_EQ(delegate->preferencesWindowController(), nullptr);
  EXPECT_EQ(shows, 0);
}

// The maker's and the product's pages are the same wherever they are offered: the application menu,
// the about pane and the module panes open the addresses of the one header that holds them.
TEST_F(AppDelegateTest, EveryMenuAndPaneOpensThePagesOfTheOneHeader) {
  auto desktop = std::make_shared<qvtesting::RecordingDesktopServices>();
  platform::DesktopServices::setShared(desktop);
  auto manager = QVDashboardModuleManager::make();
  auto* about = ZKViewController::controller<WIAboutModule>();
  auto* customModules = QVUserModuleEditorViewController::controllerWithManager(manager);
  auto* addModules = QVAddModuleWindowController::controllerWithManager(manager);
  const std::vector<std::pair<std::function<void()>, const char*>> cases{
      {[&] { delegate->openCustomerSupport(); }, QVWebPages::kSupportSite},
      {[&] { about->faqButtonPressed(); }, QVWebPages::kSupportSite},
      {[&] { delegate->followZorvik(); }, QVWebPages::kSocialPage},
      {[&] { about->fanButtonPressed(); }, QVWebPages::kSocialPage},
      {[&] { about->twitterButtonPressed(); }, QVWebPages::kSecondSocialPage},
      {[&] { about->zorvikButtonPressed(); }, QVWebPages::kMakerSite},
      {[&] { delegate->openWelcomeWindow(); }, QVWebPages::kOtherApplications},
      {[&] { customModules->findMore(); }, QVWebPages::kProductSite},
      {[&] { addModules->openFindMore(); }, QVWebPages::kProductSite},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    cases[i].first();
    ASSERT_EQ(desktop->openedURLs.size(), i + 1) << i;
    EXPECT_EQ(desktop->openedURLs[i].toString(), QString::fromLatin1(cases[i].second)) << i;
  }
  delete addModules;
  delete customModules;
  delete about;
  platform::DesktopServices::setShared(nullptr);
}

}  // namespace
