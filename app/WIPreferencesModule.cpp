/*
 * The preferences pane: each control's handler writes its value into the shared user defaults, and
 * updateUI reads the defaults back into the controls. The folder and file choosers and the hot key
 * check are function members that the constructor points at this file's dialog and X grab helpers,
 * so they can be replaced. A start-at-login observer re-runs updateUI. Export and import make the
 * pane busy, hand the work to the data manager, and report through sheet alerts; an import that
 * succeeds relaunches the program.
 */
#include "app/WIPreferencesModule.h"

#include <QtCore/QDir>
#include <QtCore/QPointer>
#include <QtCore/QTimer>
#include <QtGui/QWindow>
#include <QtWidgets/QApplication>
#include <QtWidgets/QFileDialog>
#include <QtWidgets/QStyle>
#include <filesystem>

#include "app/QVRelaunch.h"
#include "engine/NSString+NextAvailable.h"
#include "engine/QVDataManager.h"
#include "platform/desktop/DesktopServices.h"
#include "platform/desktop/QtText.h"
#include "platform/desktop/ZKHotKeyHelper.h"
#include "shell/QVUserDefaults.h"
#include "ui_WIPreferencesModule.h"
#include "uikit/ZKAlert.h"

ZK_INTERFACE_FORM(WIPreferencesModule, QWidget);

namespace {

// Returns the first chosen directory, or an empty string when the dialog is cancelled or nothing
// is selected; exportData treats the empty string as "stop".
QString wiDefaultExportFolder(QWidget* window) {
  QFileDialog dialog(window, QStringLiteral("Select the directory you want to export to."));
  dialog.setFileMode(QFileDialog::Directory);
  dialog.setOption(QFileDialog::ShowDirsOnly);
  dialog.setLabelText(QFileDialog::Accept, QStringLiteral("Select"));
  dialog.setDirectory(QDir::homePath());
  if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) return QString();
  return dialog.selectedFiles().constFirst();
}

// Like the export chooser, but for one existing file, with the name filter limiting it to backup
// files; an empty result makes continueImporting stop.
QString wiDefaultImportFile(QWidget* window) {
  QFileDialog dialog(window, QStringLiteral("Select the file you want to import."));
  dialog.setFileMode(QFileDialog::ExistingFile);
  dialog.setNameFilter(QStringLiteral("Quorvane Dashboard backups (*.dashboardexport)"));
  dialog.setLabelText(QFileDialog::Accept, QStringLiteral("Select"));
  dialog.setDirectory(QDir::homePath());
  if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) return QString();
  return dialog.selectedFiles().constFirst();
}

// Asks the X server for the key: a grab that succeeds is let go at once, since the application
// registers the stored hot key itself when the setting changes.
bool wiHotKeyIsAvailable(_KeyCombo combo, QString* reason) {
  // A default-constructed combo means "no hot key", so clearing the key never needs a grab.
  if (combo == _KeyCombo{}) return true;
  platform::Error error;
  auto& helper = ZKHotKeyHelper::sharedHelper();
  const std::uint64_t id = helper.registerHotKey(combo, &error);
  // On a failed grab, the platform error's text goes into reason only when the caller passed one.
  if (id == ZKHotKeyHelper::kInvalidID) {
    if (reason) *reason = platform::toQString(error.description);
    return false;
  }
  helper.unregisterHotkeyWithID(id);
  return true;
}

}  // namespace

WIPreferencesModule::WIPreferencesModule(QObject* parent) : ZKModuleViewController(parent) {
  setModuleTitle(QStringLiteral("Preferences"));
  setModuleImage(QIcon::fromTheme(QStringLiteral("preferences-system")));
  // Plain members, set once here; hotKeyRecorderKeyComboDidChange tests hotKeyIsAvailable for null
  // and stores any combo when it is empty.
  chooseExportFolder = wiDefaultExportFolder;
  chooseImportFile = wiDefaultImportFile;
  hotKeyIsAvailable = wiHotKeyIsAvailable;
}

WIPreferencesModule::~WIPreferencesModule() = default;

Ui::WIPreferencesModule* WIPreferencesModule::form() const { return ui<Ui::WIPreferencesModule>(); }

std::shared_ptr<QVDataManager> WIPreferencesModule::dataManager() const {
  // An injected dataManager_ wins; otherwise every call goes to the shared instance.
  return dataManager_ ? dataManager_ : QVDataManager::sharedInstance();
}

void WIPreferencesModule::zk_viewDidLoad() {
  ZKModuleViewController::zk_viewDidLoad();
  auto* f = form();
  // clicked and activated fire only on user action, not on setChecked or setCurrentIndex, so
  // updateUI filling the controls never calls these handlers back.
  connect(f->startCheckbox, &QCheckBox::clicked, this, &WIPreferencesModule::startAtLoginDidChange);
  connect(f->hideWindowCheckbox, &QCheckBox::clicked, this, &WIPreferencesModule::hideWindowDidChange);
  connect(f->backgroundCheckbox, &QCheckBox::clicked, this, &WIPreferencesModule::keepVisibleDidChange);
  connect(f->keepAboveCheckbox, &QCheckBox::clicked, this, &WIPreferencesModule::keepAboveDidChange);
  connect(f->dockIconCheckbox, &QCheckBox::clicked, this, &WIPreferencesModule::showDockDidChange);
  connect(f->iconVisibleCheckbox, &QCheckBox::clicked, this, &WIPreferencesModule::iconVisibleDidChange);
  connect(f->themeDropDown, &QComboBox::activated, this, &WIPreferencesModule::themeDidChange);
  connect(f->windowSizeDropDown, &QComboBox::activated, this, &WIPreferencesModule::windowSizeDidChange);
  connect(f->exportButton, &QPushButton::clicked, this, &WIPreferencesModule::exportData);
  connect(f->importButton, &QPushButton::clicked, this, &WIPreferencesModule::import);
  // setBusy shows either the two buttons or the running indicator, never both.
  f->progressIndicator->setDisplayedWhenStopped(false);
  // In a grid whose two spacings differ, a row of buttons gets no spacing of its own: it takes the
  // style's, as the other panes' button rows do.
  f->backupLayout->setSpacing(view()->style()->pixelMetric(QStyle::PM_LayoutHorizontalSpacing));

  // The observer may fire after the pane is gone, so it holds only a guarded pointer and runs
  // updateUI through qApp's event loop.
  QPointer<WIPreferencesModule> self(this);
  startAtLoginObservation_ = QVUserDefaults::standardUserDefaults()->addObserverForKey(
      QVStartAtLoginKey, [self](const std::string&) {
        QMetaObject::invokeMethod(qApp, [self] {
          if (self) self->updateUI();
        });
      });
  // The first fill happens here; isLoaded_ keeps zk_viewWillAppear from filling a form that has
  // not been loaded yet.
  updateUI();
  isLoaded_ = true;
}

void WIPreferencesModule::zk_viewWillAppear() {
  ZKModuleViewController::zk_viewWillAppear();
  // The recorder reports to this pane only while the pane is shown; zk_viewWillDisappear clears it
  // again.
  if (auto* f = form()) f->hotKeyRecorder->setDelegate(this);
  if (isLoaded_) updateUI();
}

void WIPreferencesModule::zk_viewWillDisappear() {
  ZKModuleViewController::zk_viewWillDisappear();
  if (auto* f = form()) f->hotKeyRecorder->setDelegate(nullptr);
}

void WIPreferencesModule::updateUI() {
  auto* f = form();
  // No form exists before the view is loaded; updateUI is then a no-op.
  if (!f) return;
  auto defaults = QVUserDefaults::standardUserDefaults();
  f->hotKeyRecorder->setKeyCombo(defaults->hotKeyCombo());
  f->startCheckbox->setChecked(defaults->startAtLogin());
  f->hideWindowCheckbox->setChecked(defaults->hideWindowAtStartup());
  f->dockIconCheckbox->setChecked(defaults->showDockIcon());
  updateAnchoredCheckboxes();
  f->iconVisibleCheckbox->setChecked(defaults->menuBarShowIcon());
  // The drop-down's index is the enum's value, so the item order must follow the enum's order;
  // themeDidChange stores the index back the same way.
  f->themeDropDown->setCurrentIndex(static_cast<int>(defaults->theme()));
  f->windowSizeDropDown->setCurrentIndex(static_cast<int>(defaults->windowSize()));
}

void WIPreferencesModule::updateAnchoredCheckboxes() {
  auto* f = form();
  auto defaults = QVUserDefaults::standardUserDefaults();
  const bool background = defaults->isBackgroundApp();
  f->backgroundCheckbox->setChecked(background);
  // Keep-above shows checked only together with background mode, even when the stored keep-above
  // flag is true.
  f->keepAboveCheckbox->setChecked(background && defaults->shouldKeepAbove());
  f->keepAboveCheckbox->setEnabled(background);
  setWindowLevel();
}

void WIPreferencesModule::setWindowLevel() {
  QWidget* window = parentWindow();
  // Only a top-level window can take the stays-on-top flag; without one nothing changes.
  if (!window || !window->isWindow()) return;
  const bool above = QVUserDefaults::standardUserDefaults()->shouldKeepAbove();
  // When the flag already matches, the window is left untouched, so repeated calls from updateUI
  // cost nothing.
  if (window->windowFlags().testFlag(Qt::WindowStaysOnTopHint) == above) return;
  Qt::WindowFlags flags = window->windowFlags();
  flags.setFlag(Qt::WindowStaysOnTopHint, above);
  if (QWindow* handle = window->windowHandle()) {
    // Changed on the platform window in place: the widget's own route makes a new window on X, which
    // drops the focus and lets the window manager place it afresh.
    window->overrideWindowFlags(flags);
    handle->setFlags(flags);
  } else {
    // Before a platform window exists, setting the widget's flags only records them for when it is
    // made.
    window->setWindowFlags(flags);
  }
}

void WIPreferencesModule::startAtLoginDidChange() {
  QVUserDefaults::standardUserDefaults()->setStartAtLogin(form()->startCheckbox->isChecked());
  // A login item that could not be changed leaves the setting as it was: the box shows that.
  updateUI();
}

void WIPreferencesModule::hideWindowDidChange() {
  QVUserDefaults::standardUserDefaults()->setHideWindowAtStartup(form()->hideWindowCheckbox->isChecked());
}

void WIPreferencesModule::keepVisibleDidChange() {
  auto* f = form();
  auto defaults = QVUserDefaults::standardUserDefaults();
  const bool background = f->backgroundCheckbox->isChecked();
  defaults->setIsBackgroundApp(background);
  // Leaving background mode also stores keep-above as false and locks its box, so turning
  // background back on does not bring keep-above back.
  if (!background) {
    f->keepAboveCheckbox->setChecked(false);
    f->keepAboveCheckbox->setEnabled(false);
    defaults->setShouldKeepAbove(false);
  } else {
    f->keepAboveCheckbox->setEnabled(true);
  }
  setWindowLevel();
}

void WIPreferencesModule::keepAboveDidChange() {
  QVUserDefaults::standardUserDefaults()->setShouldKeepAbove(form()->keepAboveCheckbox->isChecked());
  setWindowLevel();
}

void WIPreferencesModule::showDockDidChange() {
  auto* box = form()->dockIconCheckbox;
  QVUserDefaults::standardUserDefaults()->setShowDockIcon(box->isChecked());
  // The box stays disabled for 800 ms after each change; the guarded pointer and the box as timer
  // context skip the re-enable if the box is destroyed first.
  box->setEnabled(false);
  QPointer<QCheckBox> guarded(box);
  QTimer::singleShot(800, box, [guarded] {
    if (guarded) guarded->setEnabled(true);
  });
}

void WIPreferencesModule::iconVisibleDidChange() {
  QVUserDefaults::standardUserDefaults()->setMenuBarShowIcon(form()->iconVisibleCheckbox->isChecked());
}

void WIPreferencesModule::themeDidChange() {
  QVUserDefaults::standardUserDefaults()->setTheme(form()->themeDropDown->currentIndex());
}

void WIPreferencesModule::windowSizeDidChange() {
  QVUserDefaults::standardUserDefaults()->setWindowSize(form()->windowSizeDropDown->currentIndex());
}

void WIPreferencesModule::hotKeyRecorderKeyComboDidChange(HKRecorderControl* recorder, _KeyCombo combo) {
  auto* f = form();
  // Calls from another recorder, or before the form exists, are ignored.
  if (!f || recorder != f->hotKeyRecorder) return;
  auto defaults = QVUserDefaults::standardUserDefaults();
  QString reason;
  // Clearing the key skips the check and stores the empty combo.
  if (combo != _KeyCombo{} && hotKeyIsAvailable && !hotKeyIsAvailable(combo, &reason)) {
    // A key another program holds is never stored: the recorder goes back to the stored key.
    recorder->setKeyCombo(defaults->hotKeyCombo());
    auto alert = ZKAlert::alert();
    alert->messageText =
        QStringLiteral("The hot key %1 is taken").arg(HKRecorderControl::stringForKeyCombo(combo));
    alert->informativeText =
        QStringLiteral("Another program already uses this key combination. Please choose another one.");
    if (!reason.isEmpty()) alert->informativeText += QStringLiteral("\n\n") + reason;
    // A sheet with no completion handler: the alert only informs.
    zk_beginSheetModalForWindow(alert, parentWindow(), nullptr);
    return;
  }
  defaults->setHotKeyCombo(combo);
}

void WIPreferencesModule::setBusy(bool busy) {
  auto* f = form();
  // Hiding both buttons keeps a second export or import from starting while one runs.
  f->exportButton->setVisible(!busy);
  f->importButton->setVisible(!busy);
  if (busy)
    f->progressIndicator->startAnimation();
  else
    f->progressIndicator->stopAnimation();
}

void WIPreferencesModule::exportData() {
  // With no chooser, or a cancelled one, nothing is exported.
  const QString folder = chooseExportFolder ? chooseExportFolder(parentWindow()) : QString();
  if (folder.isEmpty()) return;
  actuallyExportToURL(folder);
}

void WIPreferencesModule::actuallyExportToURL(const QString& folder) {
  setBusy(true);
  const std::string wanted =
      (std::filesystem::path(platform::toStdString(folder)) / kExportFileName).string();
  // The wanted name is folder plus kExportFileName; zk_nextAvailablePath derives the path actually
  // written, and that path is the one the success alert reveals.
  const std::string path = zk_nextAvailablePath(wanted);
  QPointer<WIPreferencesModule> self(this);
  // The callback holds path by value and checks the guarded pointer first, so a callback that
  // arrives after the pane is destroyed does nothing.
  dataManager()->exportToPath(path, [self, path](bool success, const std::string& failure) {
    if (!self) return;
    self->setBusy(false);
    auto alert = ZKAlert::alert();
    if (!success) {
      alert->messageText = QStringLiteral("Export Failed!");
      alert->informativeText =
          QStringLiteral("An error occurred when exporting the data.\n\nPlease Try Again");
      // What failed: the file met and why.
      if (!failure.empty()) alert->informativeText += QStringLiteral("\n\n") + platform::toQString(failure);
      alert->alertStyle = ZKAlert::Style::Critical;
      zk_beginSheetModalForWindow(alert, self->parentWindow(), nullptr);
      return;
    }
    alert->messageText = QStringLiteral("Export Complete!");
    alert->alertStyle = ZKAlert::Style::Informational;
    alert->addButtonWithTitle(QStringLiteral("Show in File Manager"));
    alert->addButtonWithTitle(QStringLiteral("Close"));
    const QString written = platform::toQString(path);
    zk_beginSheetModalForWindow(alert, self->parentWindow(), [written](ZKModalResponse response) {
      // The first button added is "Show in File Manager"; "Close" just dismisses.
      if (response == ZKAlertFirstButtonReturn) platform::DesktopServices::shared().revealFile(written);
    });
  });
}

void WIPreferencesModule::import() {
  auto alert = ZKAlert::alert();
  alert->messageText = QStringLiteral("Overwrite Module Config");
  alert->informativeText = QStringLiteral(
      "Importing will replace all existing Quorvane Dashboard configuration on this computer with "
      "the data stored in the imported file.\n\nThis action cannot be undone.");
  // Cancel is added first, so ZKAlertSecondButtonReturn means "Continue with Import".
  alert->addButtonWithTitle(QStringLiteral("Cancel"));
  alert->addButtonWithTitle(QStringLiteral("Continue with Import"));
  QPointer<WIPreferencesModule> self(this);
  zk_beginSheetModalForWindow(alert, parentWindow(), [self](ZKModalResponse response) {
    if (self && response == ZKAlertSecondButtonReturn) self->continueImporting();
  });
}

void WIPreferencesModule::continueImporting() {
  // The file is chosen only after the overwrite warning was accepted; an empty choice stops here.
  const QString file = chooseImportFile ? chooseImportFile(parentWindow()) : QString();
  if (file.isEmpty()) return;
  actuallyImportWithURL(file);
}

void WIPreferencesModule::actuallyImportWithURL(const QString& file) {
  setBusy(true);
  QPointer<WIPreferencesModule> self(this);
  // The backup manager tells the engine first, which stops its writes (pending saves included), so
  // nothing writes the old groups over the imported ones; a failed import lets them go on.
  dataManager()->importWithPath(
      platform::toStdString(file), QVDataManager::AfterImport::relaunch,
      [self](bool success, const QVDataManager::ImportFailure& failure) {
        // Success relaunches even when the pane is already gone; only the failure alert needs the
        // pane.
        if (self) self->setBusy(false);
        if (success) {
          QVRelaunch::relaunch();
          return;
        }
        if (!self) return;
        auto alert = ZKAlert::alert();
        alert->messageText = QStringLiteral("Import Failed!");
        // Why, and whether anything changed: trying again helps only where nothing did.
        alert->informativeText = QStringLiteral("An error occurred when importing the data.");
        // "Please Try Again" is added only when the failure left the configuration unchanged.
        if (!failure.changed) alert->informativeText += QStringLiteral("\n\nPlease Try Again");
        alert->informativeText +=
            QStringLiteral("\n\n") + platform::toQString(failure.why() + " " + failure.outcome());
        alert->alertStyle = ZKAlert::Style::Critical;
        zk_beginSheetModalForWindow(alert, self->parentWindow(), nullptr);
      });
}
