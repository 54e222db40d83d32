/*
 * Lists a dashboard module's files that exist on disk, its log and then its JSON database, in a
 * three-column table: a label, a formatted size and a button that reveals the file in the system
 * file manager. controllerWithModule stores the module and loads the interface. zk_viewDidLoad
 * sets the column sizing and calls reloadData, which runs again each time the application becomes
 * active and each time the view appears after loading. reloadData rebuilds files_ and every row
 * from scratch. Each button carries its row index, which showInFinder checks against files_ before
 * using it.
 */
#include "windows/QVFilesViewController.h"

#include <QtCore/QFileInfo>
#include <QtGui/QGuiApplication>
#include <QtWidgets/QHeaderView>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QTableWidget>

#include "engine/QVModuleLog.h"
#include "platform/Files.h"
#include "platform/desktop/DesktopServices.h"
#include "platform/desktop/QtText.h"
#include "ui_QVFilesViewController.h"

ZK_INTERFACE_FORM(QVFilesViewController, QWidget);

QVFilesViewController* QVFilesViewController::controllerWithModule(const QVDashboardModule::Pointer& module,
                                                                   QObject* parent) {
  // module_ is assigned before the interface loads, so any reload reached from loading already
  // finds the module.
  auto* instance = new QVFilesViewController(parent);
  instance->module_ = module;
  instance->loadFromInterface();
  return instance;
}

QTableWidget* QVFilesViewController::tableView() const {
  auto* form = ui<Ui::QVFilesViewController>();
  // Null while no form is loaded; reloadData then refreshes files_ only and builds no rows.
  return form ? form->tableView : nullptr;
}

void QVFilesViewController::zk_viewDidLoad() {
  ZKViewController::zk_viewDidLoad();
  memoryFormatter_ = ZKMemoryFormatter();
  if (auto* table = tableView()) {
    table->horizontalHeader()->setSectionResizeMode(pathTableColumn, QHeaderView::Stretch);
    table->horizontalHeader()->setSectionResizeMode(sizeTableColumn, QHeaderView::ResizeToContents);
    table->horizontalHeader()->setSectionResizeMode(buttonTableColumn, QHeaderView::ResizeToContents);
  }
  // Sizes and files are read again on return to the application, because they may have changed
  // while it was in the background.
  connect(qApp, &QGuiApplication::applicationStateChanged, this, [this](Qt::ApplicationState state) {
    if (state == Qt::ApplicationActive) reloadData();
  });
  reloadData();
}

void QVFilesViewController::zk_viewWillAppear() {
  ZKViewController::zk_viewWillAppear();
  // Without this guard a reload could reach a table that the first load has not yet set up.
  if (zk_viewHasLoaded()) reloadData();
}

QString QVFilesViewController::labelForPath(const QString& path) {
  const QFileInfo info(path);
  // The suffix test is case-sensitive: "db.json" gives "Database", while "db.JSON" falls through
  // to its file name.
  if (info.suffix() == u"json") return QStringLiteral("Database");
  if (info.suffix() == u"log") return QStringLiteral("Logs");
  return info.fileName();
}

void QVFilesViewController::reloadData() {
  // module_ is only locked here, so a module that is gone leaves an empty table. Paths that are
  // empty or not regular files are skipped, so each row names a file that exists.
  files_.clear();
  if (auto module = module_.lock()) {
    if (auto log = module->log()) {
      const QString logPath = platform::toQString(log->path().string());
      if (!logPath.isEmpty() && QFileInfo(logPath).isFile()) files_.append(logPath);
    }
    const QString database = platform::toQString(module->jsonDatabasePath());
    if (!database.isEmpty() && QFileInfo(database).isFile()) files_.append(database);
  }
  auto* table = tableView();
  if (!table) return;
  table->clearContents();
  table->setRowCount(static_cast<int>(files_.size()));
  for (int row = 0; row < files_.size(); ++row) {
    const QString& path = files_[row];
    auto* label = new QTableWidgetItem(labelForPath(path));
    // The path holds the module's stored ids, which may hold invisible characters (bidirectional
    // controls would make it read otherwise than it is): shown as their bytes, as messages show them.
    label->setToolTip(platform::toQString(platform::files::visibleText(platform::toStdString(path))));
    label->setFlags(Qt::ItemIsEnabled);
    table->setItem(row, pathTableColumn, label);
    // A file that cannot be read counts 0 bytes.
    const QFileInfo info(path);
    const double bytes = info.isReadable() ? static_cast<double>(info.size()) : 0.0;
    auto* size = new QTableWidgetItem(memoryFormatter_.stringFromBytes(bytes));
    size->setFlags(Qt::ItemIsEnabled);
    size->setTextAlignment(Qt::AlignRight | Qt::AlignVCenter);
    table->setItem(row, sizeTableColumn, size);
    auto* button = new QPushButton(QStringLiteral("Show in Files"));
    button->setAccessibleName(QStringLiteral("Show %1 in the file manager").arg(labelForPath(path)));
    // The row is read back from the tag when the button is clicked. After a reload it indexes the
    // rebuilt files_.
    button->setProperty("tag", row);
    connect(button, &QPushButton::clicked, this,
            [this, button] { showInFinder(button->property("tag").toInt()); });
    table->setCellWidget(row, buttonTableColumn, button);
  }
}

void QVFilesViewController::showInFinder(int row) {
  // A stale or negative tag reveals nothing.
  if (row < 0 || row >= files_.size()) return;
  platform::DesktopServices::shared().revealFile(files_[row]);
}
