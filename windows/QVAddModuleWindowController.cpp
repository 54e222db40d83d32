/*
 * Runs a sheet that lists dashboard modules, bundled ones first and then the user's own, each with
 * a tick box. The list can be narrowed by search text and by category. controllerWithManager
 * builds the sheet and loads its form. zk_viewDidLoad fills the category dropdown, wires up the
 * controls and builds the first table. Each filter change runs reloadData, which rebuilds
 * modulesArray_ as header and module rows, and then reloadTable, which rebuilds the cell widgets
 * from that array. Ticked modules are kept in selectedModules_ by pointer, so ticks survive
 * filtering. finish passes either the ticked modules (Next) or nullopt (Cancel) to
 * completionBlock, at most once.
 */
#include "windows/QVAddModuleWindowController.h"

#include <QtCore/QUrl>
#include <QtWidgets/QCheckBox>
#include <QtWidgets/QComboBox>
#include <QtWidgets/QHBoxLayout>
#include <QtWidgets/QLabel>
#include <QtWidgets/QLineEdit>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QTableWidget>
#include <QtWidgets/QVBoxLayout>
#include <algorithm>

#include "engine/QVDashboardModuleManager.h"
#include "platform/ThreadChecks.h"
#include "platform/desktop/DesktopServices.h"
#include "platform/desktop/QtText.h"
#include "shell/QVWebPages.h"
#include "ui_QVAddModuleWindowController.h"
#include "uikit/ZKElidedLabel.h"
#include "windows/QVSearchFolding.h"

ZK_INTERFACE_FORM(QVAddModuleWindowController, QWidget);

namespace {

// A missing value shows as an empty string.
QString text(const std::optional<std::string>& value) { return platform::toQString(value.value_or("")); }

// The font of a description under its title: two pixels (or points) smaller.
QFont smallerFont(QFont font) {
  // A font set in pixels shrinks by 2 pixels, never below 9: 13 becomes 11 and 10 becomes 9. A
  // font set in points shrinks by 1.5 points, never below 7.
  if (font.pixelSize() > 0)
    font.setPixelSize(std::max(9, font.pixelSize() - 2));
  else
    font.setPointSizeF(std::max(7.0, font.pointSizeF() - 1.5));
  return font;
}

}  // namespace

QVAddModuleWindowController* QVAddModuleWindowController::controllerWithManager(
    std::shared_ptr<QVDashboardModuleManager> manager, QObject* parent) {
  QV_ASSERT_MAIN_THREAD();
  auto* sheet = new QVAddModuleWindowController(parent);
  // With no manager given, the shared instance is used; either way it is stored before the form is
  // loaded.
  sheet->manager_ = manager ? std::move(manager) : QVDashboardModuleManager::sharedInstance();
  sheet->loadWindowFromInterface();
  return sheet;
}

QTableWidget* QVAddModuleWindowController::tableView() const {
  QV_ASSERT_MAIN_THREAD();
  return ui<Ui::QVAddModuleWindowController>()->tableView;
}
QLineEdit* QVAddModuleWindowController::searchField() const {
  QV_ASSERT_MAIN_THREAD();
  return ui<Ui::QVAddModuleWindowController>()->searchField;
}
QComboBox* QVAddModuleWindowController::categoryDropdown() const {
  QV_ASSERT_MAIN_THREAD();
  return ui<Ui::QVAddModuleWindowController>()->categoryDropdown;
}
QAbstractButton* QVAddModuleWindowController::nextButton() const {
  QV_ASSERT_MAIN_THREAD();
  return ui<Ui::QVAddModuleWindowController>()->nextButton;
}
QAbstractButton* QVAddModuleWindowController::cancelButton() const {
  QV_ASSERT_MAIN_THREAD();
  return ui<Ui::QVAddModuleWindowController>()->cancelButton;
}

QAbstractButton* QVAddModuleWindowController::tickBoxAtRow(int row) const {
  QV_ASSERT_MAIN_THREAD();
  auto* cell = tableView()->cellWidget(row, 0);
  // Header rows hold no check box and rows without a cell widget give none, so both return
  // nullptr.
  return cell ? cell->findChild<QCheckBox*>() : nullptr;
}

QAbstractButton* QVAddModuleWindowController::findMoreButtonAtRow(int row) const {
  QV_ASSERT_MAIN_THREAD();
  auto* cell = tableView()->cellWidget(row, 0);
  // Only the header in row 0 carries this button; any other row gives nullptr.
  return cell ? cell->findChild<QPushButton*>(QStringLiteral("findMoreButton")) : nullptr;
}

void QVAddModuleWindowController::zk_viewDidLoad() {
  QV_ASSERT_MAIN_THREAD();
  if (!manager_) manager_ = QVDashboardModuleManager::sharedInstance();
  // The user's modules are reloaded before reloadData reads them, so the Custom section reflects
  // the current set.
  manager_->reloadUserModules();
  auto* categories = categoryDropdown();
  categories->clear();
  // The first entry stands for every category.
  categories->addItem(QStringLiteral("All Categories"), QString());
  // The separator takes index 1, and each category after it has its own name as its data.
  categories->insertSeparator(1);
  for (const auto& name : QVDashboardModuleManager::availableCategories())
    categories->addItem(platform::toQString(name), platform::toQString(name));
  // The signals are connected only after the dropdown is filled, so filling it triggers no reloads
  // before the manager's data is ready.
  connect(searchField(), &QLineEdit::textChanged, this, [this] { searchDidChange(); });
  connect(categories, &QComboBox::currentIndexChanged, this, [this] { categoryDidChange(); });
  connect(nextButton(), &QAbstractButton::clicked, this, [this] { goNext(); });
  connect(cancelButton(), &QAbstractButton::clicked, this, [this] { cancel(); });
  tableView()->horizontalHeader()->setSectionResizeMode(0, QHeaderView::Fixed);
  // Column 0 has a fixed width just big enough for the tick box.
  tableView()->setColumnWidth(0, 36);
  // reloadData must run first, because reloadTable builds the rows from modulesArray_.
  reloadData();
  reloadTable();
  validateTheNextButton();
  searchField()->setFocus();
}

bool QVAddModuleWindowController::matches(const QVDashboardModule::Pointer& module) const {
  // A search matches a module whose name or description contains the text, compared in folded
  // form. The category must be equal in folded form. A missing field counts as empty, an unset
  // filter lets every module pass, and a module must pass both filters.
  if (searchText_ && !QVFoldedContains(module->moduleName().value_or(""), *searchText_) &&
      !QVFoldedContains(module->moduleDescription().value_or(""), *searchText_))
    return false;
  if (category_ && !QVFoldedEquals(module->category().value_or(""), *category_)) return false;
  return true;
}

void QVAddModuleWindowController::reloadData() {
  QV_ASSERT_MAIN_THREAD();
  std::vector<Row> rows;
  std::vector<QVDashboardModule::Pointer> bundled;
  for (const auto& module : manager_->bundledModules())
    if (matches(module)) bundled.push_back(module);
  // The Bundled header is always present, with its count even when that count is 0, so row 0 is
  // always a header.
  rows.emplace_back(Header{"Bundled Modules (" + std::to_string(bundled.size()) + ")"});
  rows.insert(rows.end(), bundled.begin(), bundled.end());
  const auto user = manager_->userModules();
  // The Custom section appears whenever the user has any modules, even if the filters leave none:
  // 5 user modules with no match still give "Custom Modules (0)" and no rows under it.
  if (!user.empty()) {
    std::vector<QVDashboardModule::Pointer> mine;
    for (const auto& module : user)
      if (matches(module)) mine.push_back(module);
    rows.emplace_back(Header{"Custom Modules (" + std::to_string(mine.size()) + ")"});
    rows.insert(rows.end(), mine.begin(), mine.end());
  }
  modulesArray_ = std::move(rows);
}

void QVAddModuleWindowController::reloadTable() {
  QV_ASSERT_MAIN_THREAD();
  auto* table = tableView();
  // Header positions move whenever the filter changes, so spans from the previous build are
  // removed before the rows are rebuilt.
  table->clearSpans();
  table->clearContents();
  table->setRowCount(static_cast<int>(modulesArray_.size()));
  for (int row = 0; row < table->rowCount(); ++row) {
    const auto& entry = modulesArray_[static_cast<std::size_t>(row)];
    if (const auto* header = std::get_if<Header>(&entry)) {
      auto* cell = new QWidget;
      cell->setObjectName(QStringLiteral("GroupCell"));
      auto* layout = new QHBoxLayout(cell);
      layout->setContentsMargins(6, 0, 6, 0);
      auto* label = new QLabel(platform::toQString(header->name));
      QFont font = label->font();
      font.setBold(true);
      label->setFont(font);
      layout->addWidget(label, 1);
      // Only the first header, the Bundled one, gets Find More.
      if (row == 0) {
        auto* findMore = new QPushButton(QStringLiteral("Find More"));
        findMore->setObjectName(QStringLiteral("findMoreButton"));
        findMore->setFlat(true);
        connect(findMore, &QPushButton::clicked, this, [this] { openFindMore(); });
        layout->addWidget(findMore);
      }
      // Header cells span both columns.
      table->setSpan(row, 0, 1, 2);
      table->setCellWidget(row, 0, cell);
      table->setRowHeight(row, kGroupRowHeight);
      continue;
    }
    const auto& module = std::get<QVDashboardModule::Pointer>(entry);
    auto* tickCell = new QWidget;
    auto* tickLayout = new QHBoxLayout(tickCell);
    tickLayout->setContentsMargins(8, 0, 0, 0);
    auto* tick = new QCheckBox;
    tick->setAccessibleName(QStringLiteral("Add ") + text(module->moduleName()));
    // The tick is restored from selectedModules_, so a module ticked before a filter change stays
    // ticked after the rebuild.
    tick->setChecked(std::find(selectedModules_.begin(), selectedModules_.end(), module) !=
                     selectedModules_.end());
    // The row index is captured, and didToggleSelected looks it up in modulesArray_; this holds
    // because the table is always rebuilt from the array the index refers to.
    connect(tick, &QCheckBox::toggled, this, [this, row](bool on) { didToggleSelected(row, on); });
    // Only as wide as its box: a click beside the box is no click on it.
    tickLayout->addWidget(tick, 0, Qt::AlignLeft | Qt::AlignVCenter);
    table->setCellWidget(row, 0, tickCell);
    // The name over the description, each cut with "…" (and whole in its tooltip) when the row is
    // narrower than it.
    auto* description = new QWidget;
    description->setObjectName(QStringLiteral("DescriptionCell"));
    auto* lines = new QVBoxLayout(description);
    lines->setContentsMargins(4, 2, 4, 2);
    lines->setSpacing(0);
    auto* name = new ZKElidedLabel(text(module->moduleName()));
    name->setObjectName(QStringLiteral("nameLabel"));
    QFont bold = name->font();
    bold.setBold(true);
    name->setFont(bold);
    auto* detail = new ZKElidedLabel(text(module->moduleDescription()));
    detail->setObjectName(QStringLiteral("detailLabel"));
    detail->setFont(smallerFont(detail->font()));
    lines->addStretch(1);
    lines->addWidget(name);
    lines->addWidget(detail);
    lines->addStretch(1);
    table->setCellWidget(row, 1, description);
    // Module rows take the table's default height, while headers use kGroupRowHeight.
    table->setRowHeight(row, table->verticalHeader()->defaultSectionSize());
  }
}

void QVAddModuleWindowController::didToggleSelected(int row, bool on) {
  QV_ASSERT_MAIN_THREAD();
  // An index out of range, or one that names a header, changes nothing.
  if (row < 0 || row >= static_cast<int>(modulesArray_.size())) return;
  const auto* module = std::get_if<QVDashboardModule::Pointer>(&modulesArray_[static_cast<std::size_t>(row)]);
  if (!module) return;
  const auto found = std::find(selectedModules_.begin(), selectedModules_.end(), *module);
  // The find guards against adding duplicates: ticking a module already in the list, or unticking
  // one not in it, does nothing.
  if (on && found == selectedModules_.end()) selectedModules_.push_back(*module);
  if (!on && found != selectedModules_.end()) selectedModules_.erase(found);
  validateTheNextButton();
}

void QVAddModuleWindowController::validateTheNextButton() {
  QV_ASSERT_MAIN_THREAD();
  nextButton()->setEnabled(!selectedModules_.empty());
}

void QVAddModuleWindowController::searchDidChange() {
  QV_ASSERT_MAIN_THREAD();
  // Whitespace-only text trims to empty and sets no search filter.
  const std::string trimmed = platform::toStdString(searchField()->text().trimmed());
  searchText_ = trimmed.empty() ? std::nullopt : std::optional<std::string>(trimmed);
  reloadData();
  reloadTable();
}

void QVAddModuleWindowController::categoryDidChange() {
  QV_ASSERT_MAIN_THREAD();
  const std::string name = platform::toStdString(categoryDropdown()->currentData().toString());
  category_ = name.empty() ? std::nullopt : std::optional<std::string>(name);
  reloadData();
  reloadTable();
}

void QVAddModuleWindowController::finish(std::optional<std::vector<QVDashboardModule::Pointer>> result) {
  // finished_ lets only the first Next or Cancel reach completionBlock and close the sheet; any
  // later call returns at once.
  if (finished_) return;
  finished_ = true;
  if (completionBlock) completionBlock(std::move(result));
  closeSheet();
}

void QVAddModuleWindowController::goNext() {
  QV_ASSERT_MAIN_THREAD();
  // The modules are passed in the order they were ticked.
  finish(selectedModules_);
}

void QVAddModuleWindowController::cancel() {
  QV_ASSERT_MAIN_THREAD();
  finish(std::nullopt);
}

void QVAddModuleWindowController::openFindMore() {
  QV_ASSERT_MAIN_THREAD();
  platform::DesktopServices::shared().openURL(QUrl(QString::fromLatin1(QVWebPages::kProductSite)));
}
