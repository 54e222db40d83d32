/*
 * Builds the emoji picker's view and keeps its one-column table in step with the search field.
 * `controllerWithManager` stores the catalogue before loading the view, and `zk_viewDidLoad` falls
 * back to the shared catalogue only when none was set. Each edit of the search field trims the
 * text, keeps it as the predicate or clears it, and rebuilds the whole table: section titles
 * become bold upper-case labels, emoji rows become `QVEmojiRowTableCellView`s. A clicked button
 * reaches `didClickItem` through the row's `action`, and its text goes to the delegate.
 */
#include "windows/QVEmojiPickerViewController.h"

#include <QtWidgets/QHBoxLayout>
#include <QtWidgets/QHeaderView>
#include <QtWidgets/QLabel>
#include <QtWidgets/QLineEdit>
#include <QtWidgets/QTableWidget>

#include "platform/ThreadChecks.h"
#include "platform/desktop/QtText.h"
#include "ui_QVEmojiPickerViewController.h"
#include "uikit/QVEmojiButtonCell.h"
#include "uikit/QVWindowTheme.h"
#include "uikit/ZKButton.h"
#include "windows/QVSearchFolding.h"

ZK_INTERFACE_FORM(QVEmojiPickerViewController, QWidget);

QVEmojiRowTableCellView::QVEmojiRowTableCellView(QWidget* parent) : QWidget(parent) {
  auto* layout = new QHBoxLayout(this);
  layout->setContentsMargins(2, 1, 2, 1);
  layout->setSpacing(2);
  for (std::size_t i = 0; i < buttons_.size(); ++i) {
    auto* button = new ZKButton(this);
    auto cell = std::make_unique<QVEmojiButtonCell>();
    cell->setFontSize(20);
    button->setCell(std::move(cell));
    button->setFlat(true);
    button->setFixedSize(32, 32);
    // The action is looked up at click time, so one assigned after construction, as `reloadData`
    // does, is still used; with no action set a click does nothing.
    connect(button, &QPushButton::clicked, this, [this, button] {
      if (action) action(button);
    });
    layout->addWidget(button);
    buttons_[i] = button;
  }
  layout->addStretch(1);
}

void QVEmojiRowTableCellView::configureWithArray(const QVEmojiManager::Row& row) {
  for (std::size_t i = 0; i < buttons_.size(); ++i) {
    auto* button = buttons_[i];
    // A row shorter than the button array hides the rest: a row of three entries shows buttons 0
    // to 2 and hides every later one.
    if (i >= row.size()) {
      button->hide();
      continue;
    }
    // An entry with no emoji shows "?"; the accessible name is the entry's name, or the button's
    // text when that name is empty.
    button->setText(QString::fromUtf8(row[i].emoji.value_or("?")));
    button->setToolTip(QString::fromUtf8(row[i].name.value_or("")));
    button->setAccessibleName(button->toolTip().isEmpty() ? button->text() : button->toolTip());
    button->show();
  }
}

QVEmojiPickerViewController* QVEmojiPickerViewController::controllerWithManager(
    std::shared_ptr<QVEmojiManager> manager, QObject* parent) {
  QV_ASSERT_MAIN_THREAD();
  auto* picker = new QVEmojiPickerViewController(parent);
  // Set before the view loads, so the fallback in `zk_viewDidLoad` applies only when a null
  // manager was passed.
  picker->manager_ = std::move(manager);
  picker->loadFromInterface();
  return picker;
}

QTableWidget* QVEmojiPickerViewController::tableView() const {
  QV_ASSERT_MAIN_THREAD();
  auto* form = ui<Ui::QVEmojiPickerViewController>();
  // Null until the form has been loaded.
  return form ? form->tableView : nullptr;
}

QLineEdit* QVEmojiPickerViewController::searchField() const {
  QV_ASSERT_MAIN_THREAD();
  auto* form = ui<Ui::QVEmojiPickerViewController>();
  return form ? form->searchField : nullptr;
}

void QVEmojiPickerViewController::zk_viewDidLoad() {
  QV_ASSERT_MAIN_THREAD();
  if (!manager_) manager_ = QVEmojiManager::sharedManager();
  // The picker shows in a popup of its own, always in the light look, whatever the theme.
  QVWindowTheme::keep(view(), QStringLiteral("DDLightTheme"));
  // The search field is the first thing a user reaches for: it has the keyboard as soon as the
  // picker's window has.
  view()->setFocusProxy(searchField());
  connect(searchField(), &QLineEdit::textChanged, this, [this] { searchDidChange(); });
  tableView()->verticalHeader()->setMinimumSectionSize(kGroupRowHeight);
  reloadData();
}

void QVEmojiPickerViewController::searchDidChange() {
  QV_ASSERT_MAIN_THREAD();
  // Whitespace-only text counts as empty and clears the filter; "  cat " becomes the predicate
  // "cat".
  const std::string text = QString(searchField()->text()).trimmed().toStdString();
  if (text.empty())
    predicate_.reset();
  else
    predicate_ = text;
  reloadData();
}

void QVEmojiPickerViewController::reloadData() {
  QV_ASSERT_MAIN_THREAD();
  if (!predicate_) {
    filteredDataArray_ = manager_->dataArray();
  } else {
    // The needle and each item's keys are folded the same way, so matching is a substring test on
    // folded text; an item without search keys never matches.
    const std::string needle = QVFoldForSearch(*predicate_);
    filteredDataArray_ = manager_->emojisWithPredicate([&](const QVEmojiItem& item) {
      return item.searchKeys && QVFoldForSearch(*item.searchKeys).find(needle) != std::string::npos;
    });
  }
  auto* table = tableView();
  // Every change rebuilds the table from scratch, replacing the cell widgets of the previous
  // contents.
  table->clearContents();
  table->setRowCount(static_cast<int>(filteredDataArray_.size()));
  for (int row = 0; row < table->rowCount(); ++row) {
    const auto& entry = filteredDataArray_[static_cast<std::size_t>(row)];
    // An entry holding a string is a section title; any other entry is a row of emoji.
    if (const auto* title = std::get_if<std::string>(&entry)) {
      auto* label = new QLabel(QString::fromUtf8(*title).toUpper());
      label->setObjectName(QStringLiteral("GroupCell"));
      label->setContentsMargins(4, 0, 0, 0);
      QFont font = label->font();
      font.setPointSizeF(9);
      font.setBold(true);
      label->setFont(font);
      // Inside a table with a style sheet a label takes its colours from the application's palette
      // (light text in the dark theme), not from the always-light picker around it: the header is
      // drawn in the picker's own text colour.
      label->setPalette(view()->palette());
      table->setCellWidget(row, 0, label);
      table->setRowHeight(row, kGroupRowHeight);
    } else {
      auto* cell = new QVEmojiRowTableCellView;
      cell->action = [this](ZKButton* button) { didClickItem(button); };
      cell->configureWithArray(std::get<QVEmojiManager::Row>(entry));
      table->setCellWidget(row, 0, cell);
      table->setRowHeight(row, kEmojiRowHeight);
    }
  }
}

void QVEmojiPickerViewController::didClickItem(ZKButton* sender) {
  QV_ASSERT_MAIN_THREAD();
  // The delegate gets the text shown on the button, not a lookup in the catalogue.
  if (delegate && sender) delegate->emojiPickerDidSelectEmoji(this, sender->text().toStdString());
}
