/*
 * The sheet for one module, built by controllerWithModule: it sets the module, the group it sits
 * in, the manager and the bridge, then loads the form. On load, the header shows the module's
 * name, description and links, and each tab button swaps in a freshly made child controller for
 * that tab, with the old one dropped and deleted later. It follows the bridge's group changes and
 * closes itself once the module is no longer in the group it was opened in, or that group has left
 * the manager. Closing ends any field edit first, then runs the completion block and ends the
 * sheet 0.1 s later.
 */
#include "windows/QVEditModuleWindowController.h"

#include <QtCore/QTimer>
#include <QtWidgets/QAbstractButton>
#include <QtWidgets/QAbstractSpinBox>
#include <QtWidgets/QApplication>
#include <QtWidgets/QLabel>
#include <QtWidgets/QLineEdit>
#include <QtWidgets/QVBoxLayout>
#include <algorithm>

#include "engine/QVDashboardGroup.h"
#include "engine/QVDashboardModuleManager.h"
#include "engine/desktop/EngineBridge.h"
#include "platform/Log.h"
#include "platform/ThreadChecks.h"
#include "platform/desktop/DesktopServices.h"
#include "platform/desktop/QtText.h"
#include "ui_QVEditModuleWindowController.h"
#include "uikit/QVWindowTheme.h"
#include "uikit/ZKYosemiteButton.h"
#include "windows/QVConfigEditorViewController.h"
#include "windows/QVFilesViewController.h"
#include "windows/QVLogsViewController.h"
#include "windows/QVModuleHelpViewController.h"

ZK_INTERFACE_FORM(QVEditModuleWindowController, QWidget);

namespace {

// An address opens only if it is present, non-empty, parses in strict mode as a valid URL and has
// a scheme. A bare relative path such as help/index parses, but its scheme is empty, so nothing
// opens.
void openAddress(const std::optional<std::string>& address) {
  if (!address || address->empty()) return;
  const QUrl url(platform::toQString(*address), QUrl::StrictMode);
  if (!url.isValid() || url.scheme().isEmpty()) return;
  platform::DesktopServices::shared().openURL(url);
}

}  // namespace

// The group the module sits in now is remembered, so moduleIsCurrent can later tell whether the
// module was taken away. A null module, or one in no group, leaves openedInAGroup_ false, and such
// a sheet always counts as current. The manager is kept only as a weak pointer.
QVEditModuleWindowController* QVEditModuleWindowController::controllerWithModule(
    const QVDashboardModule::Pointer& module, std::shared_ptr<QVDashboardModuleManager> manager,
    EngineBridge* bridge, QObject* parent) {
  QV_ASSERT_MAIN_THREAD();
  auto* instance = new QVEditModuleWindowController(parent);
  instance->module_ = module;
  if (auto group = module ? module->group() : nullptr) {
    instance->openedInGroup_ = group;
    instance->openedInAGroup_ = true;
  }
  instance->manager_ = manager;
  instance->bridge_ = bridge;
  instance->loadWindowFromInterface();
  return instance;
}

// Before the form exists this returns five null pointers. The order matches the Tab values, and
// changeTab turns a button's position here into the tab it builds.
std::array<QAbstractButton*, 5> QVEditModuleWindowController::tabButtons() const {
  QV_ASSERT_MAIN_THREAD();
  auto* form = ui<Ui::QVEditModuleWindowController>();
  if (!form) return {};
  return {form->preferencesTabButton, form->logsTabButton, form->filesButton, form->notificationsButton,
          form->moduleHelpButton};
}

QWidget* QVEditModuleWindowController::tabContentView() const {
  QV_ASSERT_MAIN_THREAD();
  auto* form = ui<Ui::QVEditModuleWindowController>();
  return form ? form->tabContentView : nullptr;
}

QLabel* QVEditModuleWindowController::titleLabel() const {
  QV_ASSERT_MAIN_THREAD();
  auto* form = ui<Ui::QVEditModuleWindowController>();
  return form ? form->titleLabel : nullptr;
}

QLabel* QVEditModuleWindowController::descriptionLabel() const {
  QV_ASSERT_MAIN_THREAD();
  auto* form = ui<Ui::QVEditModuleWindowController>();
  return form ? form->descriptionLabel : nullptr;
}

QAbstractButton* QVEditModuleWindowController::websiteButton() const {
  QV_ASSERT_MAIN_THREAD();
  auto* form = ui<Ui::QVEditModuleWindowController>();
  return form ? form->websiteButton : nullptr;
}

QAbstractButton* QVEditModuleWindowController::helpButton() const {
  QV_ASSERT_MAIN_THREAD();
  auto* form = ui<Ui::QVEditModuleWindowController>();
  return form ? form->helpButton : nullptr;
}

void QVEditModuleWindowController::zk_viewDidLoad() {
  QV_ASSERT_MAIN_THREAD();
  ZKWindowController::zk_viewDidLoad();
  auto* form = ui<Ui::QVEditModuleWindowController>();
  if (!form) return;
  QVWindowTheme::follow(window());
  // Without a bridge handed in, the sheet makes one of its own, owned by this controller.
  if (!bridge_) bridge_ = new EngineBridge(nullptr, platform::NotificationCenter::defaultCenter(), this);
  connect(bridge_, &EngineBridge::groupsDidChange, this, &QVEditModuleWindowController::groupsDidChange);
  for (auto* button : tabButtons()) {
    button->setCheckable(true);
    connect(button, &QAbstractButton::clicked, this, [this, button] { changeTab(button); });
  }
  connect(form->websiteButton, &QAbstractButton::clicked, this, &QVEditModuleWindowController::openWebsite);
  connect(form->helpButton, &QAbstractButton::clicked, this, &QVEditModuleWindowController::openHelp);
  connect(form->closeButton, &QAbstractButton::clicked, this, &QVEditModuleWindowController::close);

  // Resetting to -1 makes the preferences click below differ from the current tab, so its
  // controller is really built.
  selectedTab_ = -1;
  updateMetaDataUI();
  changeTab(form->preferencesTabButton);
  // Tabs the module lacks are taken out by unparenting their buttons; they stay in tabButtons, and
  // repositionTabs skips them so the remaining buttons close the gap.
  if (!module_ || !module_->hasNotifications()) form->notificationsButton->setParent(nullptr);
  if (!module_ || !module_->helpDocumentPath()) form->moduleHelpButton->setParent(nullptr);
  repositionTabs();
}

void QVEditModuleWindowController::updateMetaDataUI() {
  QV_ASSERT_MAIN_THREAD();
  auto* form = ui<Ui::QVEditModuleWindowController>();
  if (!form || !module_) return;
  form->titleLabel->setText(platform::toQString(module_->moduleName().value_or("")));
  const auto& description = module_->moduleDescription();
  // A module with no description shows kMissingDescription instead of an empty label.
  form->descriptionLabel->setText(description ? platform::toQString(*description)
                                              : QString::fromUtf8(kMissingDescription));
  // A link button is hidden when its address is absent or empty, the same cases in which
  // openAddress would open nothing.
  form->websiteButton->setHidden(module_->website().value_or("").empty());
  form->helpButton->setHidden(module_->supportURL().value_or("").empty());
  window()->setWindowTitle(platform::toQString(module_->displayName().value_or("")));
}

// Visible buttons are laid out left to right from kFirstTabX, kTabGap apart. For widths 80 and 60,
// the first goes at x 15, the second at 15 + 80 + 5 = 100, and the next would go at 165.
void QVEditModuleWindowController::repositionTabs() {
  QV_ASSERT_MAIN_THREAD();
  double x = kFirstTabX;
  for (auto* button : tabButtons()) {
    if (!button || !button->parentWidget()) continue;
    QRect frame = button->geometry();
    frame.moveLeft(static_cast<int>(x));
    button->setGeometry(frame);
    x += frame.width() + kTabGap;
  }
}

// Only the sender is left checked. Its position in tabButtons is the tab index. Clicking the tab
// already shown rebuilds nothing. A sender that is not a tab button unchecks every button and
// builds no controller.
void QVEditModuleWindowController::changeTab(QAbstractButton* sender) {
  QV_ASSERT_MAIN_THREAD();
  const auto buttons = tabButtons();
  std::int64_t index = -1;
  for (std::size_t i = 0; i < buttons.size(); ++i) {
    if (!buttons[i]) continue;
    buttons[i]->setChecked(buttons[i] == sender);
    if (buttons[i] == sender) index = static_cast<std::int64_t>(i);
  }
  if (index == selectedTab_) return;
  if (index < 0) {
    platform::log("Oh boy... that shouldn't happen");
    return;
  }
  setCurrentViewController(makeControllerForTab(index));
  selectedTab_ = index;
}

// Each call makes a new controller parented to the sheet. The preference and notification tabs get
// the manager only while it still lives, and any index past the named tabs gets the help
// controller.
ZKViewController* QVEditModuleWindowController::makeControllerForTab(std::int64_t tab) {
  switch (tab) {
    case preferencesTab:
      return QVConfigEditorViewController::controllerWithModule(
          module_, QVConfigEditorViewController::Type::modulePreferences, manager_.lock(), this);
    case logsTab:
      return QVLogsViewController::controllerWithModule(module_, bridge_, this);
    case filesTab:
      return QVFilesViewController::controllerWithModule(module_, this);
    case notificationsTab:
      return QVConfigEditorViewController::controllerWithModule(
          module_, QVConfigEditorViewController::Type::notificationOptions, manager_.lock(), this);
    default:
      return QVModuleHelpViewController::controllerWithModule(module_, this);
  }
}

// The old controller is told it will disappear, and the new one that it will appear. Then the old
// view is hidden, taken out of the layout, unparented, told it disappeared and deleted later. The
// new view is given the parent window, placed over the whole content area and added to its layout
// before it is shown and told it appeared. Passing null only removes the old one.
void QVEditModuleWindowController::setCurrentViewController(ZKViewController* controller) {
  QV_ASSERT_MAIN_THREAD();
  if (controller == currentViewController_) return;
  ZKViewController* old = currentViewController_;
  if (old) old->zk_viewWillDisappear();
  if (controller) controller->zk_viewWillAppear();
  if (old) {
    old->view()->hide();
    if (auto* layout = tabContentView()->layout()) layout->removeWidget(old->view());
    old->view()->setParent(nullptr);
    old->zk_viewDidDisappear();
    old->deleteLater();
  }
  currentViewController_ = controller;
  if (!controller) return;
  controller->setParentWindow(parentWindow());
  QWidget* content = tabContentView();
  QWidget* view = controller->view();
  view->setParent(content);
  view->setGeometry(QRect(QPoint(0, 0), content->size()));
  content->layout()->addWidget(view);
  // Views made for the tab follow the window's theme, except where their own colours are fixed.
  QVWindowTheme::follow(view);
  view->show();
  controller->zk_viewDidAppear();
}

void QVEditModuleWindowController::openWebsite() {
  QV_ASSERT_MAIN_THREAD();
  openAddress(module_ ? module_->website() : std::nullopt);
}

void QVEditModuleWindowController::openHelp() {
  QV_ASSERT_MAIN_THREAD();
  openAddress(module_ ? module_->supportURL() : std::nullopt);
}

// The checks run in order. The module's group must still be the one it was opened in, that group
// must still hold the module, and the group must still be one of the manager's. The shared manager
// is used once the weak one has expired.
bool QVEditModuleWindowController::moduleIsCurrent() const {
  QV_ASSERT_MAIN_THREAD();
  if (!openedInAGroup_) return true;
  auto group = module_ ? module_->group() : nullptr;
  if (!group || group != openedInGroup_.lock()) return false;
  const auto modules = group->modules();
  if (std::find(modules.begin(), modules.end(), module_) == modules.end()) return false;
  auto manager = manager_.lock();
  if (!manager) manager = QVDashboardModuleManager::sharedInstance();
  const auto groups = manager->groups();
  return std::find(groups.begin(), groups.end(), group) != groups.end();
}

// closing_ keeps a later group change from starting a second close while the delayed close is
// still pending.
void QVEditModuleWindowController::groupsDidChange() {
  QV_ASSERT_MAIN_THREAD();
  // The module edited is no longer the user's: what the sheet shows is of nothing, and an edit made in
  // it would be lost or, for a run it starts, written over the files of the module that replaced it.
  if (closing_ || moduleIsCurrent()) return;
  close();
}

void QVEditModuleWindowController::close() {
  QV_ASSERT_MAIN_THREAD();
  closing_ = true;
  // Ending the editing in a field stores what it holds before the completion block runs. A field of an
  // inactive window keeps its text without losing focus, so its editing is ended by its own signal.
  if (QWidget* focus = window() ? window()->focusWidget() : nullptr) {
    // A field that held focus without having it belongs to an inactive window. Clearing its focus
    // alone would not finish its edit, so its editingFinished is emitted by hand.
    const bool hadFocus = focus->hasFocus();
    focus->clearFocus();
    if (!hadFocus) {
      if (auto* field = qobject_cast<QLineEdit*>(focus)) Q_EMIT field->editingFinished();
      if (auto* spin = qobject_cast<QAbstractSpinBox*>(focus)) Q_EMIT spin->editingFinished();
    }
  }
  // The completion block and closeSheet run on the event loop after 100 ms. Because the timer is
  // bound to this controller, nothing runs if it is destroyed first.
  QTimer::singleShot(100, this, [this] {
    if (completionBlock) completionBlock();
    closeSheet();
  });
}
