/*
 * Builds and drives a table that edits one dashboard module's settings: its preferences (name,
 * refresh interval and on-click URL in the fixed rows, then one row per user option) or its
 * notification options. reloadData gives each row a name item from configureNameCell and a value
 * widget from cellForRow, which picks the widget by option type. Each widget's signal reaches a
 * handler with the option's index, and the handler reads the widget back and writes the option
 * only when the value differs. It then calls reloadDataForRow (notify, and run for preferences)
 * and save. Every handler goes through editableModule or optionAt, so an edit made after the
 * module left the group or manager it was opened in stores nothing. Secure text is written to the
 * keychain asynchronously, with per-option state in secureStates_ keyed by uid.
 */
#include "windows/QVConfigEditorViewController.h"

#include <QtCore/QDateTime>
#include <QtCore/QPointer>
#include <QtWidgets/QApplication>
#include <QtWidgets/QCalendarWidget>
#include <QtWidgets/QCheckBox>
#include <QtWidgets/QComboBox>
#include <QtWidgets/QDateTimeEdit>
#include <QtWidgets/QHeaderView>
#include <QtWidgets/QLabel>
#include <QtWidgets/QStyle>
#include <QtWidgets/QTableWidget>
#include <algorithm>
#include <cmath>
#include <limits>

#include "engine/QVDashboardGroup.h"
#include "engine/QVDashboardModuleManager.h"
#include "engine/QVEngineEnvironment.h"
#include "engine/QVModuleLogLine.h"
#include "platform/SecretStore.h"
#include "platform/ThreadChecks.h"
#include "platform/desktop/QtText.h"
#include "ui_QVConfigEditorViewController.h"
#include "windows/QVOptionCellViews.h"

ZK_INTERFACE_FORM(QVConfigEditorViewController, QWidget);

namespace {

using nlohmann::json;

// Used as the number field's and stepper's range when an option's settings give no "min" or "max".
constexpr double kLowestBound = -9223372036854775808.0;
constexpr double kHighestBound = 9223372036854775808.0;
// The height every row starts from; fitRowHeight never makes a row shorter than this.
constexpr int kRowHeight = 34;

// Seconds since 1970 become milliseconds rounded to the nearest whole one, so 0.0017 s gives 2 ms.
QDateTime qDateTime(const platform::Date& date) {
  return QDateTime::fromMSecsSinceEpoch(
      static_cast<qint64>(std::llround(date.timeIntervalSince1970() * 1000.0)));
}

// The reverse of qDateTime, keeping millisecond precision.
platform::Date dateFrom(const QDateTime& when) {
  return platform::Date::fromTimeIntervalSince1970(static_cast<double>(when.toMSecsSinceEpoch()) / 1000.0);
}

// A setting that counts only when it is a number (booleans are numbers here).
std::optional<bool> numberFlag(const json& options, const char* key) {
  // A missing key, a non-object settings value or a value of another type all give nullopt, so the
  // caller's own default applies.
  if (!options.is_object()) return std::nullopt;
  auto found = options.find(key);
  if (found == options.end() || !(found->is_number() || found->is_boolean())) return std::nullopt;
  // A number counts as on when it is not zero: 0.5 gives true, 0 gives false.
  return found->is_boolean() ? found->get<bool>() : found->get<double>() != 0;
}

// Unlike numberFlag, a boolean here gives nullopt, since nlohmann's is_number is false for
// booleans.
std::optional<double> numberSetting(const json& options, const char* key) {
  if (!options.is_object()) return std::nullopt;
  auto found = options.find(key);
  if (found == options.end() || !found->is_number()) return std::nullopt;
  return found->get<double>();
}

// Dates default to allowed and times to not allowed. No settings give "d MMM yyyy"; allowsTime 1
// with allowsDate 0 gives "HH:mm". With both off, the date-only format is still used.
QString displayFormatFor(const json& options) {
  const bool allowsDate = numberFlag(options, "allowsDate").value_or(true);
  const bool allowsTime = numberFlag(options, "allowsTime").value_or(false);
  if (!allowsTime) return QStringLiteral("d MMM yyyy");
  return allowsDate ? QStringLiteral("d MMM yyyy HH:mm") : QStringLiteral("HH:mm");
}

}  // namespace

// Must run on the main thread. The group the module is in now is kept, so editableModule can later
// refuse edits once the module has moved or the group is gone.
QVConfigEditorViewController* QVConfigEditorViewController::controllerWithModule(
    const QVDashboardModule::Pointer& module, Type type, std::shared_ptr<QVDashboardModuleManager> manager,
    QObject* parent) {
  QV_ASSERT_MAIN_THREAD();
  auto* instance = new QVConfigEditorViewController(parent);
  instance->module_ = module;
  if (auto group = module ? module->group() : nullptr) {
    instance->openedInGroup_ = group;
    instance->openedInAGroup_ = true;
  }
  instance->type_ = type;
  instance->manager_ = manager;
  // The manager is held weakly (it is locked on use). A null manager means every save and check
  // looks up the shared instance at that moment instead of keeping one.
  instance->usesSharedManager_ = !manager;
  instance->loadFromInterface();
  return instance;
}

QVConfigEditorViewController::~QVConfigEditorViewController() {
  QV_ASSERT_MAIN_THREAD();
  // The view goes after this controller's members: a field that loses its focus then must not reach
  // the handlers. (The view may be gone already, with the window that held it.)
  if (!isViewLoaded()) return;
  if (auto* table = tableView()) {
    for (auto* child : table->findChildren<QObject*>()) child->disconnect(this);
  }
}

QTableWidget* QVConfigEditorViewController::tableView() const {
  QV_ASSERT_MAIN_THREAD();
  // Null until the form has been loaded.
  auto* form = ui<Ui::QVConfigEditorViewController>();
  return form ? form->tableView : nullptr;
}

// The module is held weakly, so a module that no longer exists gives an empty list and hence only
// the fixed rows.
QVDashboardModule::Options QVConfigEditorViewController::options() const {
  QV_ASSERT_MAIN_THREAD();
  auto module = module_.lock();
  if (!module) return {};
  return type_ == Type::modulePreferences ? module->userOptions() : module->notificationOptions();
}

// A module not opened in a group is returned as long as it exists. One opened in a group must
// still belong to that same group, be listed in it, and that group must still be among the
// manager's groups. When no manager can be resolved, the group checks alone decide.
QVDashboardModule::Pointer QVConfigEditorViewController::editableModule() const {
  auto module = module_.lock();
  if (!module || !openedInAGroup_) return module;
  auto group = module->group();
  if (!group || group != openedInGroup_.lock()) return nullptr;
  const auto modules = group->modules();
  if (std::find(modules.begin(), modules.end(), module) == modules.end()) return nullptr;
  auto manager = manager_.lock();
  if (!manager && usesSharedManager_) manager = QVDashboardModuleManager::sharedInstance();
  if (!manager) return module;
  const auto groups = manager->groups();
  return std::find(groups.begin(), groups.end(), group) != groups.end() ? module : nullptr;
}

// index counts options, not table rows: a row's index is the row minus fixedRowCount().
QVDMUserOption::Pointer QVConfigEditorViewController::optionAt(int index) const {
  // An edit of a module that is no longer the user's stores nothing.
  if (!editableModule()) return nullptr;
  const auto all = options();
  // Out-of-range indexes give null, including the -1 that indexOfOption returns for an option no
  // longer present.
  if (index < 0 || static_cast<std::size_t>(index) >= all.size()) return nullptr;
  return all[static_cast<std::size_t>(index)];
}

// For example, two options below three fixed rows give five rows.
int QVConfigEditorViewController::numberOfRows() const {
  QV_ASSERT_MAIN_THREAD();
  return static_cast<int>(options().size()) + fixedRowCount();
}

QWidget* QVConfigEditorViewController::valueCellAtRow(int row) const {
  QV_ASSERT_MAIN_THREAD();
  auto* table = tableView();
  return table ? table->cellWidget(row, valueTableColumn) : nullptr;
}

void QVConfigEditorViewController::zk_viewDidLoad() {
  QV_ASSERT_MAIN_THREAD();
  ZKViewController::zk_viewDidLoad();
  // Fixed-row labels exist only for preferences; configureNameCell indexes them by row.
  if (type_ == Type::modulePreferences) {
    staticFieldLabels_ = {QStringLiteral("Name"), QStringLiteral("Refresh Interval"),
                          QStringLiteral("On Click")};
  }
  if (auto* table = tableView()) {
    table->horizontalHeader()->setSectionResizeMode(nameTableColumn, QHeaderView::ResizeToContents);
    table->horizontalHeader()->setSectionResizeMode(valueTableColumn, QHeaderView::Stretch);
    // Names size to their text, and values take the remaining width, with no column narrower than
    // 140.
    table->horizontalHeader()->setMinimumSectionSize(140);
  }
  reloadData();
}

void QVConfigEditorViewController::reloadData() {
  QV_ASSERT_MAIN_THREAD();
  auto* table = tableView();
  if (!table) return;
  // Every row is rebuilt from scratch: each gets a new name item and a new value widget, and
  // setCellWidget replaces the widget that was there.
  table->clearContents();
  const int rows = numberOfRows();
  table->setRowCount(rows);
  for (int row = 0; row < rows; ++row) {
    configureNameCell(row);
    table->setCellWidget(row, valueTableColumn, cellForRow(row));
    table->setRowHeight(row, kRowHeight);
    // Reset to the base height first, so only rows whose text cell wants more grow again.
    fitRowHeight(row);
  }
}

void QVConfigEditorViewController::configureNameCell(int row) {
  auto* table = tableView();
  if (!table) return;
  auto* item = new QTableWidgetItem;
  // Enabled but not selectable or editable; edits happen only in the value widgets.
  item->setFlags(Qt::ItemIsEnabled);
  const int fixed = fixedRowCount();
  if (row < fixed) {
    item->setText(staticFieldLabels_[row]);
  } else if (auto option = optionAt(row - fixed)) {
    item->setText(platform::toQString(option->displayName()));
    // The required-field marker: a required option without a value.
    const bool missing = option->required() && (!option->value() || option->value()->isEmpty());
    if (missing) {
      item->setIcon(QApplication::style()->standardIcon(QStyle::SP_MessageBoxWarning));
      item->setToolTip(QStringLiteral("This value is required"));
    }
    // Also kept as data under Qt::UserRole, false when nothing is missing, so the marker state can
    // be read without checking the icon.
    item->setData(Qt::UserRole, missing);
  }
  table->setItem(row, nameTableColumn, item);
}

QWidget* QVConfigEditorViewController::cellForRow(int row) {
  const int fixed = fixedRowCount();
  if (row < fixed) {
    if (row == 0) return configureModuleNameCellView();
    if (row == 1) return configureRefreshCellView();
    return configureOnClickCellView();
  }
  const int index = row - fixed;
  auto option = optionAt(index);
  // A row whose option or value is gone shows the invalid cell and takes no edits.
  if (!option || !option->value()) return new QVInvalidCellView;
  const json choices = option->value()->options();
  // Any non-empty array of choices turns a string, number or date option into a drop-down. A
  // boolean keeps its check box even when it has choices.
  if (choices.is_array() && !choices.empty() && option->type() != QVDMOptionType::boolean)
    return configureDropDownCellViewWithOption(*option, index);
  switch (option->type()) {
    case QVDMOptionType::string:
      return configureStringCellViewWithOption(*option, index);
    case QVDMOptionType::boolean:
      return configureBooleanCellViewWithOption(*option, index);
    case QVDMOptionType::number:
      return configureNumberCellViewWithOption(*option, index);
    case QVDMOptionType::date:
      return configureDateCellViewWithOption(*option, index);
    default:
      return new QVInvalidCellView;
  }
}

// ---- Fixed rows ----

QWidget* QVConfigEditorViewController::configureModuleNameCellView() {
  // A plain, non-secure text field; the name is stored only when editing finishes.
  auto* cell = new QVTextCellView(false);
  auto module = module_.lock();
  if (!module) return cell;
  QLineEdit* field = cell->textField();
  // The field shows the display name, and the placeholder and tooltip show the module name used
  // when the name is cleared.
  field->setText(platform::toQString(module->displayName().value_or("")));
  const QString packageName = platform::toQString(module->moduleName().value_or(""));
  field->setPlaceholderText(packageName);
  field->setToolTip(packageName);
  field->setAccessibleName(QStringLiteral("Name"));
  connect(field, &QLineEdit::editingFinished, this, &QVConfigEditorViewController::moduleNameDidChange);
  return cell;
}

QWidget* QVConfigEditorViewController::configureRefreshCellView() {
  auto* cell = new QVPopupCellView;
  auto module = module_.lock();
  if (!module) return cell;
  QComboBox* popup = cell->popupButton();
  popup->clear();
  int selected = -1;
  // Each item carries its interval in seconds as data. The item selected is the last one whose
  // interval equals the module's current one when compared as doubles.
  for (const auto& entry : QVDashboardModuleManager::availableRefreshIntervalsForModule(module)) {
    popup->addItem(platform::toQString(entry.title), QVariant::fromValue<qint64>(entry.interval));
    if (static_cast<double>(entry.interval) == module->refreshInterval()) selected = popup->count() - 1;
  }
  // Without a match the pop-up shows its first item, as it does by default.
  if (selected >= 0) popup->setCurrentIndex(selected);
  popup->setAccessibleName(QStringLiteral("Refresh Interval"));
  connect(popup, &QComboBox::activated, this, &QVConfigEditorViewController::refreshIntervalDidChange);
  return cell;
}

QWidget* QVConfigEditorViewController::configureOnClickCellView() {
  auto* cell = new QVTextCellView(false);
  auto module = module_.lock();
  if (!module) return cell;
  QLineEdit* field = cell->textField();
  field->setText(platform::toQString(module->onClickURLString().value_or("")));
  field->setPlaceholderText(QString::fromUtf8(kOnClickExample));
  field->setToolTip(
      QStringLiteral("%1\n%2").arg(QString::fromUtf8(kOnClickExample), QString::fromUtf8(kOnClickHelp)));
  field->setAccessibleName(QStringLiteral("On Click"));
  connect(field, &QLineEdit::editingFinished, this, &QVConfigEditorViewController::onClickURLDidChange);
  return cell;
}

void QVConfigEditorViewController::moduleNameDidChange() {
  QV_ASSERT_MAIN_THREAD();
  auto module = editableModule();
  // Row 0 is the name row among the fixed rows.
  auto* cell = qobject_cast<QVTextCellView*>(valueCellAtRow(0));
  if (!module || !cell) return;
  const std::string name = platform::toStdString(cell->textField()->text().trimmed());
  // A name that is empty after trimming is refused: the field gets back the stored name, or the
  // module name when none is stored, and nothing is saved.
  if (name.empty()) {
    cell->textField()->setText(
        platform::toQString(module->name().value_or(module->moduleName().value_or(""))));
    return;
  }
  // An unchanged name is not saved again. The name does not rerun the module, unlike option edits.
  if (module->name() == name) return;
  module->setName(name);
  save();
}

void QVConfigEditorViewController::refreshIntervalDidChange() {
  QV_ASSERT_MAIN_THREAD();
  auto module = editableModule();
  auto* cell = qobject_cast<QVPopupCellView*>(valueCellAtRow(1));
  if (!module || !cell) return;
  const QVariant interval = cell->popupButton()->currentData();
  if (!interval.isValid()) return;
  // Stored in single precision, as the archive keeps it.
  const double seconds = static_cast<float>(interval.toDouble());
  if (module->refreshInterval() == seconds) return;
  module->setRefreshInterval(seconds);
  save();
}

void QVConfigEditorViewController::onClickURLDidChange() {
  QV_ASSERT_MAIN_THREAD();
  auto module = editableModule();
  auto* cell = qobject_cast<QVTextCellView*>(valueCellAtRow(2));
  if (!module || !cell) return;
  // Stored as typed: not trimmed, empty allowed.
  const std::string url = platform::toStdString(cell->textField()->text());
  // An unset URL compares as empty, so leaving an empty field untouched stores nothing.
  if (module->onClickURLString().value_or("") == url) return;
  module->setOnClickURLString(url);
  // The module is told its options changed, but it is not run, and then the change is saved.
  module->optionsDidChange();
  save();
}

// ---- Option rows ----

QWidget* QVConfigEditorViewController::configureDropDownCellViewWithOption(const QVDMUserOption& option,
                                                                           int index) {
  auto* cell = new QVPopupCellView;
  QComboBox* popup = cell->popupButton();
  popup->clear();
  const auto& value = option.value();
  // Entries: null adds a separator; a string is both title and key; a number is keyed by itself
  // with a logged-text title; an object needs a non-null "title" and is keyed by its "name". For
  // example, ["a", null, {"title":"B","name":"b"}] gives item "a" (data 0), a separator and item
  // "B" (data 2).
  const json choices = value->options();
  int remembered = -1;
  for (std::size_t entryIndex = 0; entryIndex < choices.size(); ++entryIndex) {
    const json& entry = choices[entryIndex];
    if (entry.is_null()) {
      popup->insertSeparator(popup->count());
      continue;
    }
    QString title;
    QString tooltip;
    json key = entry;
    if (entry.is_string()) {
      title = platform::toQString(entry.get<std::string>());
    } else if (entry.is_number()) {
      title = platform::toQString(QVModuleLogTextForValue(entry));
    } else if (entry.is_object()) {
      auto found = entry.find("title");
      if (found == entry.end() || found->is_null()) continue;
      title = platform::toQString(QVModuleLogTextForValue(*found));
      if (auto tip = entry.find("tooltip"); tip != entry.end() && tip->is_string())
        tooltip = platform::toQString(tip->get<std::string>());
      auto name = entry.find("name");
      // An object without "name" has the key "" in a string option and null otherwise, so it
      // matches an empty string value but no number.
      key = name != entry.end() ? *name : (value->type() == QVDMOptionType::string ? json("") : json());
    } else {
      continue;  // an entry of no known kind adds no item
    }
    // Each item carries the index of its entry, so that entries that add no item (and separators)
    // never shift a choice onto the wrong entry.
    popup->addItem(title, QVariant::fromValue<qint64>(static_cast<qint64>(entryIndex)));
    popup->setItemData(popup->count() - 1, tooltip, Qt::ToolTipRole);
    bool matches = false;
    // Number keys match by value as doubles, so key 5 matches a stored 5.0. Options of other types
    // never preselect an item.
    if (value->type() == QVDMOptionType::number) {
      const json number = value->numberValue();
      matches = key.is_number() && number.is_number() && key.get<double>() == number.get<double>();
    } else if (value->type() == QVDMOptionType::string) {
      matches = key.is_string() && value->stringValue() && key.get<std::string>() == *value->stringValue();
    }
    if (matches) remembered = popup->count() - 1;
  }
  // With no match the pop-up keeps its first item.
  if (remembered >= 0) popup->setCurrentIndex(remembered);
  popup->setProperty("tag", index);
  popup->setAccessibleName(platform::toQString(option.displayName()));
  popup->setToolTip(platform::toQString(option.tooltip().value_or("")));
  connect(popup, &QComboBox::activated, this, [this, index] { dropdownDidChange(index); });
  return cell;
}

// Must run on the main thread. The chosen item's data is the index of its entry in the choices,
// and the entry is looked up again in the current choices.
void QVConfigEditorViewController::dropdownDidChange(int index) {
  QV_ASSERT_MAIN_THREAD();
  auto option = optionAt(index);
  auto* cell = qobject_cast<QVPopupCellView*>(valueCellAtRow(fixedRowCount() + index));
  if (!option || !option->value() || !cell) return;
  const QVariant entryIndex = cell->popupButton()->currentData();
  const json choices = option->value()->options();
  if (!entryIndex.isValid() || !choices.is_array()) return;
  const auto at = static_cast<std::size_t>(entryIndex.toLongLong());
  if (at >= choices.size()) return;
  json entry = choices[at];
  // An object stands for its "name". A separator, or an object without a name, stores nothing,
  // even in a string option where that entry showed as the key "".
  if (entry.is_object()) entry = entry.contains("name") ? entry["name"] : json();
  if (entry.is_null()) return;
  // setObjectValue may convert the entry, so the stored JSON before and after is compared to skip
  // a choice that changes nothing.
  const json before = option->value()->actualJsonValue();
  option->value()->setObjectValue(entry);
  if (option->value()->actualJsonValue() == before) return;
  reloadDataForRow(index);
  save();
}

QWidget* QVConfigEditorViewController::configureStringCellViewWithOption(const QVDMUserOption& option,
                                                                         int index) {
  const auto& value = option.value();
  const bool secure = value->isSecure();
  auto* cell = new QVTextCellView(secure);
  QLineEdit* field = cell->textField();
  field->setText(platform::toQString(value->stringValue().value_or("")));
  const std::string tooltip = option.tooltip().value_or("");
  // The option's tooltip is both placeholder and tooltip; without one, the generic placeholder is
  // used.
  const QString help = tooltip.empty() ? QString::fromUtf8(kStringPlaceholder) : platform::toQString(tooltip);
  field->setPlaceholderText(help);
  field->setToolTip(help);
  field->setAccessibleName(platform::toQString(option.displayName()));
  field->setProperty("tag", index);
  connect(field, &QLineEdit::editingFinished, this, [this, index] { stringTextFieldDidChange(index); });
  // Only secure fields have keychain state to show.
  if (!secure) return cell;
  // A text still in the keychain (a module restored at start) comes in when it is read.
  if (value->isSecureTextPending()) {
    QPointer<QVConfigEditorViewController> guard(this);
    const std::string uid = option.uid();
    // The callback looks the option up again by uid, since rows may have been rebuilt by then, and
    // does nothing once this controller is gone.
    value->loadSecureText([guard, uid] {
      if (guard) guard->showSecureState(guard->indexOfOption(uid));
    });
  }
  applySecureState(*cell, option, fixedRowCount() + index);
  return cell;
}

void QVConfigEditorViewController::applySecureState(QVTextCellView& cell, const QVDMUserOption& option,
                                                    int row) {
  const auto& value = option.value();
  // operator[] creates an empty state (not saving, no message) the first time an option is shown.
  auto& state = secureStates_[option.uid()];
  const bool reading = value->isSecureTextPending();
  if (!reading && !state.saving) {
    // The text the keychain keeps: read, saved, or put back after a refused save.
    cell.textField()->setText(platform::toQString(value->stringValue().value_or("")));
    // A read failure is reported once; a message already there, such as a refused save, is kept.
    if (state.message.isEmpty() && value->secureReadStatus() != platform::errSecSuccess) {
      state.message =
          QString::fromUtf8(kSecureValueNotRead)
              .arg(platform::toQString(platform::SecretStore::statusDescription(value->secureReadStatus())));
    }
  }
  // The field takes no typing while its text is being read or saved. Status shows saving first,
  // then reading, then any message.
  cell.textField()->setEnabled(!reading && !state.saving);
  cell.setStatus(state.saving ? QString::fromUtf8(kSavingSecureValue)
                 : reading    ? QString::fromUtf8(kReadingSecureValue)
                              : state.message);
  describeCell(row, cell.statusLabel()->text());
}

// A table's cell widgets are not among its accessible objects: the cell itself tells a screen
// reader what the line under the field says.
void QVConfigEditorViewController::describeCell(int row, const QString& text) {
  auto* table = tableView();
  if (!table) return;
  auto* item = table->item(row, valueTableColumn);
  if (!item) {
    if (text.isEmpty()) return;
    item = new QTableWidgetItem;
    item->setFlags(Qt::ItemIsEnabled);
    table->setItem(row, valueTableColumn, item);
  }
  item->setData(Qt::AccessibleDescriptionRole, text);
}

// An index of -1, or an option whose row is gone, finds no option or cell and changes nothing.
void QVConfigEditorViewController::showSecureState(int index) {
  auto option = optionAt(index);
  const int row = fixedRowCount() + index;
  auto* cell = qobject_cast<QVTextCellView*>(valueCellAtRow(row));
  if (!option || !option->value() || !cell || !cell->statusLabel()) return;
  applySecureState(*cell, *option, row);
  fitRowHeight(row);
  // The required-field marker follows the text.
  configureNameCell(row);
}

// A secure field's row grows to show the line under the field.
void QVConfigEditorViewController::fitRowHeight(int row) {
  auto* table = tableView();
  auto* cell = qobject_cast<QVTextCellView*>(valueCellAtRow(row));
  // Cells without a status line keep their height.
  if (!table || !cell || !cell->statusLabel()) return;
  const int width = table->columnWidth(valueTableColumn);
  // Uses the height for the value column's width when the cell can work one out, and the cell's
  // preferred height otherwise.
  const int wanted =
      width > 0 && cell->hasHeightForWidth() ? cell->heightForWidth(width) : cell->sizeHint().height();
  table->setRowHeight(row, std::max(kRowHeight, wanted));
}

// Returns -1 when no option has this uid.
int QVConfigEditorViewController::indexOfOption(const std::string& uid) const {
  const auto all = options();
  for (std::size_t i = 0; i < all.size(); ++i)
    if (all[i] && all[i]->uid() == uid) return static_cast<int>(i);
  return -1;
}

void QVConfigEditorViewController::stringTextFieldDidChange(int index) {
  QV_ASSERT_MAIN_THREAD();
  auto option = optionAt(index);
  auto* cell = qobject_cast<QVTextCellView*>(valueCellAtRow(fixedRowCount() + index));
  if (!option || !option->value() || !cell) return;
  const auto& value = option->value();
  const std::string text = platform::toStdString(cell->textField()->text());
  // A plain string is stored at once: same path as the other types.
  if (!value->isSecure()) {
    if (value->stringValue().value_or("") == text) return;
    value->setStringValue(std::optional<std::string>(text));
    reloadDataForRow(index);
    save();
    return;
  }
  auto& state = secureStates_[option->uid()];
  // Edits made while a read or save is in progress, or that leave the text as it is, are ignored.
  if (state.saving || value->isSecureTextPending() || value->stringValue().value_or("") == text) return;
  // The keychain may ask the user before it answers: the field waits, the window does not.
  state = {true, {}};
  showSecureState(index);
  QPointer<QVConfigEditorViewController> guard(this);
  const std::string uid = option->uid();
  // Held until the keychain answers, so that the run follows the edit even when the sheet has closed.
  auto module = editableModule();
  auto manager = manager_.lock();
  if (!manager && usesSharedManager_) manager = QVDashboardModuleManager::sharedInstance();
  std::weak_ptr<QVDashboardModuleManager> weakManager = manager;
  // Only preferences edits run the module, matching reloadDataForRow.
  const bool runs = type_ == Type::modulePreferences;
  value->setStringValue(
      std::optional<std::string>(text),
      [guard, uid, module, weakManager, runs](const QVDMOptionValue::SecureStoreResult& result) {
        // A text kept runs the module and is saved, whether the sheet is still open or not.
        if (result.kept()) {
          if (runs && module) QVEngineEnvironment::runModule(module);
          if (auto manager = weakManager.lock()) manager->save();
        }
        // The rest updates the sheet only while this controller still exists; a refused save
        // leaves the reason in the status until the next edit.
        if (!guard) return;
        auto& done = guard->secureStates_[uid];
        done.saving = false;
        done.message = result.kept()
                           ? QString()
                           : QString::fromUtf8(kSecureValueNotKept).arg(platform::toQString(result.reason()));
        guard->showSecureState(guard->indexOfOption(uid));
      });
}

QWidget* QVConfigEditorViewController::configureBooleanCellViewWithOption(const QVDMUserOption& option,
                                                                          int index) {
  auto* cell = new QVBooleanCellView;
  QCheckBox* box = cell->button();
  box->setChecked(option.value()->boolValue());
  box->setAccessibleName(platform::toQString(option.displayName()));
  box->setToolTip(platform::toQString(option.tooltip().value_or("")));
  box->setProperty("tag", index);
  // clicked fires only on user clicks, not on the setChecked above, so building the cell stores
  // nothing.
  connect(box, &QCheckBox::clicked, this, [this, index] { booleanValueDidChange(index); });
  return cell;
}

void QVConfigEditorViewController::booleanValueDidChange(int index) {
  QV_ASSERT_MAIN_THREAD();
  auto option = optionAt(index);
  auto* cell = qobject_cast<QVBooleanCellView*>(valueCellAtRow(fixedRowCount() + index));
  if (!option || !option->value() || !cell) return;
  const bool checked = cell->button()->isChecked();
  // An unchanged state stores nothing.
  if (option->value()->boolValue() == checked) return;
  option->value()->setBoolValue(checked);
  reloadDataForRow(index);
  save();
}

QWidget* QVConfigEditorViewController::configureNumberCellViewWithOption(const QVDMUserOption& option,
                                                                         int index) {
  auto* cell = new QVNumberCellView;
  const json settings = option.value()->options();
  // Out-of-range or non-numeric text is refused by the validator, and the stepper uses the same
  // bounds.
  const double minimum = numberSetting(settings, "min").value_or(kLowestBound);
  const double maximum = numberSetting(settings, "max").value_or(kHighestBound);
  QVNumberField* field = cell->textField();
  field->setValidator(new QVNumberValidator(minimum, maximum, field));
  const json number = option.value()->numberValue();
  // Without a stored number the field stays empty, while the stepper starts at 0.
  const double value = number.is_number() ? number.get<double>() : 0.0;
  if (number.is_number()) field->setNumber(value);
  field->setAccessibleName(platform::toQString(option.displayName()));
  field->setToolTip(platform::toQString(option.tooltip().value_or("")));
  field->setProperty("tag", index);
  cell->stepper()->setRange(minimum, maximum);
  cell->stepper()->setValue(value);
  connect(field, &QLineEdit::editingFinished, this, [this, index] { numberTextFieldDidChange(index); });
  connect(cell->stepper(), &QVStepper::stepped, this, [this, index] { numberStepperDidChange(index); });
  return cell;
}

void QVConfigEditorViewController::numberTextFieldDidChange(int index) {
  QV_ASSERT_MAIN_THREAD();
  auto* cell = qobject_cast<QVNumberCellView*>(valueCellAtRow(fixedRowCount() + index));
  if (!cell) return;
  auto number = QVNumberValidator::numberFromText(cell->textField()->text());
  // Text the validator does not accept is ignored and left as typed; nothing is stored until it is
  // valid.
  if (!number || !cell->textField()->hasAcceptableInput()) return;
  // Keeps the stepper in step with the typed number.
  cell->stepper()->setValue(*number);
  numberValueDidChangeWithRow(index, *number);
}

void QVConfigEditorViewController::numberStepperDidChange(int index) {
  QV_ASSERT_MAIN_THREAD();
  auto* cell = qobject_cast<QVNumberCellView*>(valueCellAtRow(fixedRowCount() + index));
  if (!cell) return;
  const double value = cell->stepper()->value();
  // Keeps the field in step with the stepper.
  cell->textField()->setNumber(value);
  numberValueDidChangeWithRow(index, value);
}

void QVConfigEditorViewController::numberValueDidChangeWithRow(int index, double value) {
  QV_ASSERT_MAIN_THREAD();
  auto option = optionAt(index);
  if (!option || !option->value()) return;
  if (auto* cell = qobject_cast<QVNumberCellView*>(valueCellAtRow(fixedRowCount() + index)))
    cell->textField()->setNumber(value);
  const json before = option->value()->numberValue();
  // Compared as doubles, so a stored integer 5 and a new 5.0 are equal and nothing is saved.
  if (before.is_number() && before.get<double>() == value) return;
  // Whole numbers are stored as integers, as a module's script would write them.
  const json number = value == std::trunc(value) && std::fabs(value) < 9.0e15
                          ? json(static_cast<std::int64_t>(value))
                          : json(value);
  option->value()->setNumberValue(number);
  reloadDataForRow(index);
  save();
}

QWidget* QVConfigEditorViewController::configureDateCellViewWithOption(const QVDMUserOption& option,
                                                                       int index) {
  auto* cell = new QVDateCellView;
  QDateTimeEdit* picker = cell->datePicker();
  // The display format follows the option's allowsDate and allowsTime settings.
  picker->setDisplayFormat(displayFormatFor(option.value()->options()));
  // Without a value the picker offers the present moment.
  const auto date = option.value()->dateValue();
  picker->setDateTime(date ? qDateTime(*date) : QDateTime::currentDateTime());
  picker->setAccessibleName(platform::toQString(option.displayName()));
  picker->setToolTip(platform::toQString(option.tooltip().value_or("")));
  picker->setProperty("tag", index);
  connect(picker, &QDateTimeEdit::editingFinished, this, [this, index] { dateValueDidChange(index); });
  if (auto* calendar = picker->calendarWidget()) {
    // A day picked in the calendar is an edit of its own; the picker takes the date first.
    connect(calendar, &QCalendarWidget::clicked, this, [this, index] {
      QMetaObject::invokeMethod(
          this, [this, index] { dateValueDidChange(index); }, Qt::QueuedConnection);
    });
  }
  return cell;
}

// Must run on the main thread. editingFinished and a calendar click can both arrive for one
// change; the comparison below makes the second one a no-op.
void QVConfigEditorViewController::dateValueDidChange(int index) {
  QV_ASSERT_MAIN_THREAD();
  auto option = optionAt(index);
  auto* cell = qobject_cast<QVDateCellView*>(valueCellAtRow(fixedRowCount() + index));
  if (!option || !option->value() || !cell) return;
  QDateTime picked = cell->datePicker()->dateTime();
  // Seconds and milliseconds are dropped: 14:37:52.300 becomes 14:37:00.000. A stored value that
  // has seconds therefore never matches and is rewritten once, truncated.
  picked.setTime(QTime(picked.time().hour(), picked.time().minute()));
  const auto before = option->value()->dateValue();
  if (before && qDateTime(*before) == picked) return;
  option->value()->setDateValue(dateFrom(picked));
  reloadDataForRow(index);
  save();
}

void QVConfigEditorViewController::reloadDataForRow(int index) {
  QV_ASSERT_MAIN_THREAD();
  // Nothing is notified or run for a module that is no longer editable; only the name item is
  // refreshed.
  if (auto module = editableModule()) {
    // The dashboard shows the edit at once (a required option filled in or emptied), before any
    // result of the run comes; a module missing a required option does not run at all.
    module->optionsDidChange();
    if (type_ == Type::modulePreferences) QVEngineEnvironment::runModule(module);
  }
  // Rebuilds the name item so the required marker follows the new value.
  configureNameCell(fixedRowCount() + index);
}

void QVConfigEditorViewController::save() {
  // Without a live manager, and when this sheet was not opened on the shared one, nothing is
  // saved.
  auto manager = manager_.lock();
  if (!manager && usesSharedManager_) manager = QVDashboardModuleManager::sharedInstance();
  if (manager) manager->save();
}
