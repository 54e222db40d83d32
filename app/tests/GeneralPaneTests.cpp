/*
 * Tests the General preferences pane: its controls read and write the stored defaults, the backup
 * buttons' layout, keep-above following the background box, the dock-icon box's pause after a
 * click, the hot-key recorder, and export and import of the support folder. Each test starts from
 * SetUp, which opens the preferences window at the General row and fetches the pane and its form.
 * SetUp also replaces the pane's hot-key check with one that registers the combo through a
 * ZKHotKeyHelper built on GeneralPaneGrabber. That grabber refuses any keysym in its `taken` set.
 * The static file helpers snapshot the backed-up items of the support folder, so an import can be
 * compared with what was exported.
 */
#include <gtest/gtest.h>

#include <QtTest/QTest>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QStyle>
#include <filesystem>
#include <fstream>
#include <set>

#include "PreferencesTestSupport.h"
#include "app/WIPreferencesModule.h"
#include "engine/QVDashboardGroup.h"
#include "engine/QVDataManager.h"
#include "platform/desktop/ZKHotKeyHelper.h"
#include "ui_WIPreferencesModule.h"

namespace {

namespace fs = std::filesystem;

// Modifier bits the stored combo is expected to carry: Control is bit 18, Option bit 19 and Shift
// bit 17, so Ctrl+Alt is (1 << 18) | (1 << 19).
constexpr std::uint64_t kGeneralControl = 1ull << 18;
constexpr std::uint64_t kGeneralOption = 1ull << 19;
constexpr std::uint64_t kGeneralShift = 1ull << 17;

// An X server stand-in that refuses the keys another program holds.
class GeneralPaneGrabber : public ZKHotKeyGrabber {
 public:
  // Only the keysym is checked, so a taken keysym is refused under any modifiers; on refusal the
  // optional error gets an X11 BadAccess description, which the pane's check hands on as the
  // reason.
  bool grab(std::uint64_t, std::uint32_t keysym, std::uint16_t, platform::Error* error) override {
    if (!taken.count(keysym)) return true;
    if (error) *error = platform::Error::make("X11", 10, "BadAccess: the key is grabbed by another client");
    return false;
  }
  // Ungrabbing and handlers do nothing here: no key events are ever delivered, only grab success
  // or refusal matters.
  void ungrab(std::uint64_t) override {}
  void setHandler(Handler) override {}
  // Empty by default, so every grab succeeds until a test inserts a keysym.
  std::set<std::uint32_t> taken;
};

class GeneralPaneTest : public preferencestesting::PreferencesTest {
 protected:
  // The base SetUp runs first because opening the window needs its controller and defaults; if the
  // pane is missing, the ASSERT ends SetUp and the test body does not run.
  void SetUp() override {
    PreferencesTest::SetUp();
    openWindow(PMMainWindowController::PreferencesRow);
    general = pane<WIPreferencesModule>(PMMainWindowController::PreferencesRow);
    ASSERT_NE(general, nullptr);
    form = general->form();
    // The grabber is kept by the fixture as well as by the helper, so a test can mark keys taken
    // after the helper exists.
    grabber = std::make_shared<GeneralPaneGrabber>();
    hotKeys = std::make_unique<ZKHotKeyHelper>(grabber);
    // Availability is probed by a real registration that is undone at once when it succeeds; on
    // failure the grabber's error text becomes the reason the pane shows to the user.
    general->hotKeyIsAvailable = [this](_KeyCombo combo, QString* reason) {
      platform::Error error;
      const auto id = hotKeys->registerHotKey(combo, &error);
      if (id == ZKHotKeyHelper::kInvalidID) {
        *reason = QString::fromStdString(error.description);
        return false;
      }
      hotKeys->unregisterHotkeyWithID(id);
      return true;
    };
  }

  void TearDown() override {
    hotKeys.reset();
    PreferencesTest::TearDown();
  }

  // The support folder's backed-up items as relative path -> content.
  static std::map<std::string, std::string> supportFolder() {
    std::map<std::string, std::string> files;
    // With no folder named, this is the support folder's root, the base of every relative key
    // below.
    const fs::path root = QVDataManager::supportPathWithFolder(std::nullopt);
    // Only the items the data manager backs up are read, so other files in the support folder
    // never affect a comparison.
    for (const auto& item : QVDataManager::backedUpItems()) {
      const fs::path path = root / item;
      // A plain file is keyed by its item name; a folder is walked recursively and each file is
      // keyed by its path relative to the root, e.g. "Logs/Weather.log". An item that does not
      // exist adds nothing.
      if (fs::is_regular_file(path)) files[item] = readGeneralFile(path);
      if (!fs::is_directory(path)) continue;
      for (const auto& entry : fs::recursive_directory_iterator(path))
        if (entry.is_regular_file())
          files[fs::relative(entry.path(), root).string()] = readGeneralFile(entry.path());
    }
    return files;
  }
  static std::string readGeneralFile(const fs::path& path) {
    // Read in binary so archive bytes come back unchanged; a file that cannot be opened reads as
    // an empty string.
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  static void writeGeneralFile(const fs::path& path, const std::string& content) {
    // Parent folders are made first so nested paths such as "Logs/Disk.log" can be written into a
    // fresh support folder.
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << content;
  }

  // A small groups archive of one group: the import accepts only an archive that decodes as groups.
  static std::string generalGroupsPlist(const std::string& name) {
    return platform::stringFromData(
        QVDashboardGroup::archivedDataWithGroups({QVDashboardGroup::groupWithName(name)}));
  }

  // Export hides the buttons while it runs, so both being visible again is the sign that an export
  // or import has finished.
  bool buttonsAreBack() const { return form->exportButton->isVisible() && form->importButton->isVisible(); }

  WIPreferencesModule* general = nullptr;
  Ui::WIPreferencesModule* form = nullptr;
  std::shared_ptr<GeneralPaneGrabber> grabber;
  std::unique_ptr<ZKHotKeyHelper> hotKeys;
};

TEST_F(GeneralPaneTest, ControlsShowTheSettingsAndWriteThemBack) {
  EXPECT_EQ(form->themeDropDown->currentIndex(), 2);
  EXPECT_EQ(form->windowSizeDropDown->currentIndex(), 1);
  EXPECT_TRUE(form->dockIconCheckbox->isChecked());
  EXPECT_TRUE(form->iconVisibleCheckbox->isChecked());

  form->hideWindowCheckbox->click();
  form->iconVisibleCheckbox->click();
  form->themeDropDown->setCurrentIndex(1);
  // QComboBox emits activated only for user interaction, not for setCurrentIndex, so the signal is
  // emitted by hand to reach the pane's handler.
  Q_EMIT form->themeDropDown->activated(1);
  form->windowSizeDropDown->setCurrentIndex(2);
  Q_EMIT form->windowSizeDropDown->activated(2);
  form->startCheckbox->click();
  EXPECT_TRUE(defaults()->hideWindowAtStartup());
  EXPECT_FALSE(defaults()->menuBarShowIcon());
  EXPECT_EQ(defaults()->theme(), 1);
  EXPECT_EQ(defaults()->windowSize(), 2);
  EXPECT_TRUE(defaults()->startAtLogin());

  // A change made elsewhere shows when the pane comes back.
  defaults()->setTheme(0);
  // The pane re-reads the defaults when it appears, so a value set behind its back shows in the
  // drop-down.
  general->zk_viewWillAppear();
  EXPECT_EQ(form->themeDropDown->currentIndex(), 0);
}

// "Export…" and "Import…" stand apart by the style's spacing between controls, as the buttons of the
// other panes do, and are as tall as each other.
TEST_F(GeneralPaneTest, TheBackupButtonsStandApartByTheStylesSpacing) {
  ASSERT_TRUE(runUntil([&] { return form->exportButton->isVisible() && form->importButton->isVisible(); }));
  runFor(0.2);
  qvtesting::saveGrab(controller->window(), "preferences", "general-backup-buttons");
  const int spacing = form->exportButton->style()->pixelMetric(QStyle::PM_LayoutHorizontalSpacing);
  ASSERT_GT(spacing, 0);
  const QRect exportBox(form->exportButton->mapTo(controller->window(), QPoint(0, 0)),
                        form->exportButton->size());
  const QRect importBox(form->importButton->mapTo(controller->window(), QPoint(0, 0)),
                        form->importButton->size());
  // QRect::right() is left + width - 1, so the gap takes one more off: Export at x 10 with width
  // 80 has right 89, and Import at 95 leaves 95 - 89 - 1 = 5 pixels.
  EXPECT_EQ(importBox.left() - exportBox.right() - 1, spacing) << "the gap between Export… and Import…";
  EXPECT_EQ(importBox.height(), exportBox.height());
  EXPECT_EQ(importBox.top(), exportBox.top());
}

TEST_F(GeneralPaneTest, KeepAboveFollowsKeepVisible) {
  defaults()->setIsBackgroundApp(true);
  defaults()->setShouldKeepAbove(true);
  // The defaults were set directly, so the pane is told to refresh its controls from them before
  // they are checked.
  general->updateUI();
  EXPECT_TRUE(form->keepAboveCheckbox->isEnabled());
  EXPECT_TRUE(form->keepAboveCheckbox->isChecked());
  EXPECT_TRUE(controller->window()->windowFlags().testFlag(Qt::WindowStaysOnTopHint));

  // Off: keep-above goes off, is disabled and is stored off; the window drops to the normal level.
  form->backgroundCheckbox->click();
  EXPECT_FALSE(defaults()->isBackgroundApp());
  EXPECT_FALSE(defaults()->shouldKeepAbove());
  EXPECT_FALSE(form->keepAboveCheckbox->isChecked());
  EXPECT_FALSE(form->keepAboveCheckbox->isEnabled());
  EXPECT_FALSE(controller->window()->windowFlags().testFlag(Qt::WindowStaysOnTopHint));

  // On again: the box can be used, but stays off.
  form->backgroundCheckbox->click();
  EXPECT_TRUE(defaults()->isBackgroundApp());
  EXPECT_TRUE(form->keepAboveCheckbox->isEnabled());
  EXPECT_FALSE(form->keepAboveCheckbox->isChecked());
  EXPECT_FALSE(defaults()->shouldKeepAbove());

  form->keepAboveCheckbox->click();
  EXPECT_TRUE(defaults()->shouldKeepAbove());
  EXPECT_TRUE(controller->window()->windowFlags().testFlag(Qt::WindowStaysOnTopHint));
}

TEST_F(GeneralPaneTest, TheDockIconBoxRestsForAMomentAfterAClick) {
  form->dockIconCheckbox->click();
  EXPECT_FALSE(defaults()->showDockIcon());
  EXPECT_FALSE(form->dockIconCheckbox->isEnabled());
  // The box is still disabled half a second later, and it must become enabled again within two
  // more seconds.
  runFor(0.5);
  EXPECT_FALSE(form->dockIconCheckbox->isEnabled());
  EXPECT_TRUE(runUntil([&] { return form->dockIconCheckbox->isEnabled(); }, 2));
}

TEST_F(GeneralPaneTest, TheRecorderStoresKeysWithAModifierThatTheDesktopGrants) {
  // The recorder forwards combos to the pane only while the pane is its delegate; this is checked
  // again after switching panes.
  HKRecorderControl* recorder = form->hotKeyRecorder;
  ASSERT_EQ(recorder->delegate(), general);
  const _KeyCombo original = defaults()->hotKeyCombo();

  QTest::mouseClick(recorder, Qt::LeftButton);
  ASSERT_TRUE(recorder->isRecording());
  // Without a modifier the key is refused and recording goes on.
  QTest::keyClick(recorder, Qt::Key_D);
  EXPECT_TRUE(recorder->isRecording());
  EXPECT_EQ(defaults()->hotKeyCombo(), original);

  QTest::keyClick(recorder, Qt::Key_D, Qt::ControlModifier | Qt::AltModifier);
  EXPECT_FALSE(recorder->isRecording());
  // The stored key code is the one the recorder makes for D; both modifier bits are set together.
  EXPECT_EQ(defaults()->hotKeyCombo(), (_KeyCombo{kGeneralControl | kGeneralOption, 0x02}));
  EXPECT_EQ(recorder->displayText(), QStringLiteral("Ctrl+Alt+D"));

  // A key another program holds is not stored; the user is told, and the recorder shows the old key.
  grabber->taken.insert(0xffc2);  // F5
  // Each recording starts with a click, since a finished or refused recording ends the recording
  // state.
  QTest::mouseClick(recorder, Qt::LeftButton);
  QTest::keyClick(recorder, Qt::Key_F5, Qt::ShiftModifier);
  EXPECT_EQ(defaults()->hotKeyCombo(), (_KeyCombo{kGeneralControl | kGeneralOption, 0x02}));
  EXPECT_EQ(recorder->displayText(), QStringLiteral("Ctrl+Alt+D"));
  // The refusal alert is presented asynchronously, so the test runs the event loop until it
  // appears.
  ASSERT_TRUE(runUntil([&] { return alerts->presented().size() == 1; }));
  EXPECT_EQ(alerts->presented()[0]->alert->messageText, QStringLiteral("The hot key Shift+F5 is taken"));

  QTest::mouseClick(recorder, Qt::LeftButton);
  QTest::keyClick(recorder, Qt::Key_F6, Qt::ShiftModifier);
  EXPECT_EQ(defaults()->hotKeyCombo(), (_KeyCombo{kGeneralShift, 0x61}));

  // Backspace clears the key.
  QTest::keyClick(recorder, Qt::Key_Backspace);
  EXPECT_EQ(defaults()->hotKeyCombo(), _KeyCombo{});

  // While another pane shows, the recorder has no delegate: typing changes nothing.
  controller->selectModuleAtRow(PMMainWindowController::AboutRow);
  EXPECT_EQ(recorder->delegate(), nullptr);
  recorder->setRecording(true);
  QTest::keyClick(recorder, Qt::Key_K, Qt::ControlModifier);
  EXPECT_EQ(defaults()->hotKeyCombo(), _KeyCombo{});
  // A recorder other than the pane's own changes nothing either.
  HKRecorderControl other;
  // A combo reported by a recorder other than the pane's own is ignored, even while the pane is
  // shown.
  general->hotKeyRecorderKeyComboDidChange(&other, _KeyCombo{kGeneralControl, 0x28});
  EXPECT_EQ(defaults()->hotKeyCombo(), _KeyCombo{});
}

TEST_F(GeneralPaneTest, ExportThenImportThroughThePaneRestoresTheSupportFolderAndRelaunches) {
  const fs::path support = QVDataManager::supportPathWithFolder(std::nullopt);
  // A valid groups archive is written because the import accepts only data that decodes as groups.
  writeGeneralFile(support / "Modules.plist", generalGroupsPlist("groups as exported"));
  writeGeneralFile(support / "Logs/Weather.log", "line 1\n");
  const auto exported = supportFolder();
  const fs::path folder = root() / "Backups";
  fs::create_directories(folder);
  general->chooseExportFolder = [&](QWidget*) { return QString::fromStdString(folder.string()); };

  // Two exports: the plain name, then the name with " 2"; "Show in File Manager" reveals the archive.
  alerts->script({{ZKAlertFirstButtonReturn, false}, {ZKAlertSecondButtonReturn, false}});
  form->exportButton->click();
  EXPECT_FALSE(form->exportButton->isVisible());
  ASSERT_TRUE(runUntil([&] { return alerts->presented().size() == 1 && buttonsAreBack(); }));
  form->exportButton->click();
  ASSERT_TRUE(runUntil([&] { return alerts->presented().size() == 2 && buttonsAreBack(); }));
  runFor(0.1);
  EXPECT_EQ(alertMessages(), (std::vector<QString>{"Export Complete!", "Export Complete!"}));
  // The second export finds the plain name taken and appends " 2" rather than overwriting the
  // first archive.
  const fs::path first = folder / "Quorvane Dashboard Export.dashboardexport";
  const fs::path second = folder / "Quorvane Dashboard Export 2.dashboardexport";
  EXPECT_TRUE(fs::exists(first));
  EXPECT_TRUE(fs::exists(second));
  ASSERT_EQ(desktop->revealedFiles.size(), 1u);
  EXPECT_EQ(desktop->revealedFiles[0].toStdString(), first.string());

  // Cancel in the confirmation never asks for a file.
  int asked = 0;
  general->chooseImportFile = [&](QWidget*) {
    ++asked;
    return QString::fromStdString(first.string());
  };
  // The first button of the overwrite confirmation cancels, so the file chooser must never run.
  alerts->script({{ZKAlertFirstButtonReturn, false}});
  form->importButton->click();
  ASSERT_TRUE(runUntil([&] { return alerts->openCount() == 0 && alerts->presented().size() == 3; }));
  runFor(0.1);
  EXPECT_EQ(asked, 0);

  // The configuration changes; the import brings back the exported one and relaunches.
  writeGeneralFile(support / "Modules.plist", generalGroupsPlist("groups edited later"));
  writeGeneralFile(support / "Logs/Disk.log", "other\n");
  // The second button confirms the overwrite, which leads to the file chooser, the import and a
  // relaunch.
  alerts->script({{ZKAlertSecondButtonReturn, false}});
  form->importButton->click();
  // On timeout, the last alert's text is printed, which shows why the import did not relaunch.
  ASSERT_TRUE(runUntil([&] { return relaunchCount == 1; })) << alertMessages().back().toStdString();
  EXPECT_EQ(asked, 1);
  EXPECT_EQ(alerts->presented()[3]->alert->messageText, QStringLiteral("Overwrite Module Config"));
  EXPECT_EQ(supportFolder(), exported);
}

// An export that fails says what failed: the file met and why, beneath the alert's own text.
TEST_F(GeneralPaneTest, AFailedExportNamesTheFileMetAndWhy) {
  const fs::path support = QVDataManager::supportPathWithFolder(std::nullopt);
  writeGeneralFile(support / "Modules.plist", generalGroupsPlist("groups"));
  writeGeneralFile(support / "Logs/Weather.log", "line 1\n");
  const fs::path folder = root() / "Backups";
  fs::create_directories(folder);
  general->chooseExportFolder = [&](QWidget*) { return QString::fromStdString(folder.string()); };
  // The log becomes a link between the walk and the writing of the archive.
  const fs::path log = support / "Logs/Weather.log";
  // The hook runs at each export step; only at the writing step does it swap the log for a link to
  // a file that does not exist.
  QVDataManager::setExportHookForTesting([&](QVDataManager::ExportStep step, const std::string&) {
    if (step != QVDataManager::ExportStep::writing) return;
    fs::remove(log);
    fs::create_symlink(root() / "elsewhere.log", log);
  });
  alerts->script({{ZKAlertFirstButtonReturn, false}});
  form->exportButton->click();
  // The result is kept so the hook is cleared before the ASSERT, which would otherwise return
  // early and leave the hook installed.
  const bool answered = runUntil([&] { return alerts->presented().size() == 1 && buttonsAreBack(); });
  QVDataManager::setExportHookForTesting(nullptr);
  ASSERT_TRUE(answered);
  const auto& alert = *alerts->presented()[0]->alert;
  EXPECT_EQ(alert.messageText, QStringLiteral("Export Failed!"));
  EXPECT_EQ(alert.informativeText.toStdString(),
            "An error occurred when exporting the data.\n\nPlease Try Again\n\n" + log.string() +
                " became a link during the export");
  // A failed export leaves no archive behind under the plain name.
  EXPECT_FALSE(fs::exists(folder / "Quorvane Dashboard Export.dashboardexport"));
}

// An import that fails says why and whether anything changed, beneath the alert's own text: a file that
// is no backup, or a place of the data folder that could not be written (a rename refused).
TEST_F(GeneralPaneTest, AFailedImportSaysWhyAndThatNothingChanged) {
  const fs::path support = QVDataManager::supportPathWithFolder(std::nullopt);
  writeGeneralFile(support / "Modules.plist", generalGroupsPlist("current groups"));
  const fs::path backup = root() / "backup.dashboardexport";
  // A real backup made directly by the data manager; only the "a rename refused" case imports it.
  ASSERT_TRUE(QVDataManager::make()->actuallyExportToPath(backup.string()));
  const auto before = supportFolder();
  const std::string why = "The backup could not be read.";
  struct Case {
    std::string name;
    std::string content;  // empty: the backup
    std::string why;
  };
  // The three unreadable files share one reason; the last case imports the real backup but has its
  // rename step fail, which must leave the folder as it was.
  const std::vector<Case> cases{
      {"text.dashboardexport", "this is not a zip archive", why},
      {"truncated.dashboardexport", std::string("PK\x03\x04\x14\x00\x00\x00", 8), why},
      {"empty.dashboardexport", "", why},
      {"a rename refused", "",
       (support / "Modules.plist").string() + " could not be written: Input/output error."}};
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    fs::path file = backup;
    if (test.name != "a rename refused") {
      file = root() / test.name;
      writeGeneralFile(file, test.content);
    } else {
      // Every import step proceeds except the rename, which fails, so the failure comes after the
      // backup has been read.
      QVDataManager::setImportHookForTesting([](const QVDataManager::ImportPoint& point) {
        return point.step == QVDataManager::ImportStep::rename ? QVDataManager::StepOutcome::fail
                                                               : QVDataManager::StepOutcome::proceed;
      });
    }
    general->chooseImportFile = [file](QWidget*) { return QString::fromStdString(file.string()); };
    const std::size_t shown = alerts->presented().size();
    // The second button confirms the overwrite and the first dismisses the failure alert, so each
    // case adds exactly two alerts.
    alerts->script({{ZKAlertSecondButtonReturn, false}, {ZKAlertFirstButtonReturn, false}});
    form->importButton->click();
    const bool answered =
        runUntil([&] { return alerts->presented().size() == shown + 2 && buttonsAreBack(); });
    // Cleared before the ASSERT so that a timeout does not leave the hook on for later cases.
    QVDataManager::setImportHookForTesting(nullptr);
    ASSERT_TRUE(answered);
    const auto& alert = *alerts->presented()[shown + 1]->alert;
    EXPECT_EQ(alert.messageText, QStringLiteral("Import Failed!"));
    EXPECT_EQ(alert.informativeText.toStdString(),
              "An error occurred when importing the data.\n\nPlease Try Again\n\n" + test.why +
                  " Nothing was changed.");
    // Each failure keeps the support folder byte for byte as it was and never relaunches.
    EXPECT_EQ(supportFolder(), before);
    EXPECT_EQ(relaunchCount, 0);
  }
}

}  // namespace
