#pragma once

#include <QtCore/QPointer>
#include <QtCore/QStringList>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "engine/QVDashboardModule.h"
#include "engine/QVDashboardModuleManager.h"
#include "platform/ThreadChecks.h"
#include "uikit/ZKModuleViewController.h"

class QAbstractButton;
class QTableWidget;
class QVHelpWindowController;

// The "Custom Modules" pane of the preferences window: the packages the user installed, installed
// from a chooser or by dropping package folders (or zip files of one package) on the list, revealed in the
// file manager and uninstalled after a confirmation (first leaving every group that uses them, which stops
// their runs). Installing runs on a background queue; each refused package is reported by its own alert on
// the main thread, one after the other, and the list is reloaded at the end.
//
// The preferences window makes it with
// `ZKViewController::controller<QVUserModuleEditorViewController>(parent)` (the shared manager) or
// `controllerWithManager`.
class QVUserModuleEditorViewController : public ZKModuleViewController {
  Q_OBJECT
 public:
  explicit QVUserModuleEditorViewController(QObject* parent = nullptr);
  static QVUserModuleEditorViewController* controllerWithManager(
      std::shared_ptr<QVDashboardModuleManager> manager, QObject* parent = nullptr);
  // The alert text for an install answer other than installed.
  static QString installFailureText(QVDashboardModuleManager::InstallResult code);

  // Chooses packages to install (a file dialog by default; tests answer it); empty on cancel.
  std::function<QStringList(QWidget* parent)> openPanel;

  const std::vector<QVDashboardModule::Pointer>& modules() const {
    QV_ASSERT_MAIN_THREAD();
    return modules_;
  }
  QTableWidget* tableView() const;
  QAbstractButton* uninstallButtonAtRow(int row) const;
  QVHelpWindowController* helpWindowController() const;
  // True while an install runs on its background queue.
  bool isInstalling() const {
    QV_ASSERT_MAIN_THREAD();
    return installing_ > 0;
  }

  void zk_viewDidLoad() override;
  void zk_viewDidAppear() override;
  // Lists the user modules folder again and shows what it holds.
  void reloadData();
  // Follows a change the manager tells of (an import lists the packages again): the rows are built
  // again when its list is not the one shown.
  void modelDidChange();
  void install();
  void installModules(const QStringList& paths);
  void uninstall(int row);
  void showInFinder();
  void learnHow();
  void findMore();
  void showDeletionErrorAlert();

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void showModules();
  bool isUserModule(const QVDashboardModule::Pointer& module) const;
  void reportInstallFailure(const QString& path, QVDashboardModuleManager::InstallResult code);
  void showNextFailure();

  std::shared_ptr<QVDashboardModuleManager> manager_;
  std::vector<QVDashboardModule::Pointer> modules_;
  QPointer<QVHelpWindowController> helpWindowController_;
  std::deque<std::pair<QString, QVDashboardModuleManager::InstallResult>> failures_;
  bool showingFailure_ = false;
  int installing_ = 0;
};
