// The option editor: the cell of each option type, the interval filter, number bounds, date flags,
// secure values, choice lists, the notification mode, and that one change saves once and runs once.
#include <QtCore/QTimer>
#include <QtGui/QAccessible>
#include <QtTest/QTest>
#include <QtWidgets/QCheckBox>
#include <QtWidgets/QComboBox>
#include <QtWidgets/QDateTimeEdit>
#include <QtWidgets/QLabel>
#include <QtWidgets/QTableWidget>
#include <QtWidgets/QToolButton>

#include "engine/QVDashboardGroup.h"
#include "engine/QVDashboardModuleManager.h"
#include "engine/QVEmojiSource.h"
#include "platform/desktop/QtText.h"
#include "testing/FileWriteCounter.h"
#include "testing/GatedSecretStore.h"
#include "testing/TreePaths.h"
#include "windows/QVConfigEditorViewController.h"
#include "windows/QVOptionCellViews.h"
#include "windows/tests/WindowsTestSupport.h"

namespace windowstest {
namespace {

using nlohmann::json;

// Each test gets a loaded module manager, a one-entry emoji source and a run handler that only
// counts. open() replaces any earlier editor, so a test can reopen a module.
class OptionEditorTest : public WindowsTest {
 protected:
  void SetUp() override {
    WindowsTest::SetUp();
    // TearDown clears the shared source so it does not carry over into other tests.
    QVEmojiSource::setShared(std::make_shared<QVEmojiCatalogueSource>(std::vector<std::string>{"🙂"}));
    manager = QVDashboardModuleManager::make();
    bool loaded = false;
    // Loading completes through the handler. SetUp pumps events until it is called, and
    // ASSERT_TRUE stops the test if it never is.
    manager->loadWithCompletionHandler([&](bool, bool) { loaded = true; });
    ASSERT_TRUE(runUntil([&] { return loaded; }));
    // Counting runs instead of running lets each test assert exactly how many edits asked the
    // module to run.
    QVEngineEnvironment::setRunModuleHandler([this](const std::shared_ptr<QVDashboardModule>&) { ++runs; });
  }
  void TearDown() override {
    // The editor is deleted before the manager it was handed.
    delete editor;
    manager.reset();
    QVEmojiSource::setShared(nullptr);
    WindowsTest::TearDown();
  }

  QVConfigEditorViewController* open(
      const QVDashboardModule::Pointer& module,
      QVConfigEditorViewController::Type type = QVConfigEditorViewController::Type::modulePreferences) {
    // Deleting the previous editor first means only one editor at a time is open on a module.
    delete editor;
    editor = QVConfigEditorViewController::controllerWithModule(module, type, manager);
    editor->view()->resize(560, 520);
    editor->view()->show();
    return editor;
  }

  // Maps an option name to its table row. User options follow the fixed rows, so with three fixed
  // rows the option at index 0 sits at row 3. An unknown name records a failure and returns -1.
  int rowOf(const std::string& name) const {
    const auto options = editor->options();
    for (std::size_t i = 0; i < options.size(); ++i)
      if (options[i]->name() == name) return editor->staticFieldLabels().size() + static_cast<int>(i);
    ADD_FAILURE() << "no option " << name;
    return -1;
  }
  template <class Cell>
  Cell* cell(const std::string& name) const {
    // qobject_cast gives nullptr when the row's cell is not of the class asked for, which the
    // callers check with ASSERT_TRUE or pointer use.
    return qobject_cast<Cell*>(editor->valueCellAtRow(rowOf(name)));
  }
  // Reads the module's own option object, so tests check the stored value rather than what the
  // cell shows.
  static QVDMUserOption::Pointer option(const QVDashboardModule::Pointer& module, const std::string& name) {
    for (const auto& o : module->userOptions())
      if (o->name() == name) return o;
    return nullptr;
  }
  // Focuses the field and selects all, so typing replaces the text, then presses Return to finish
  // editing. An empty text is entered as a single Backspace on the selection, which clears it.
  static void type(QLineEdit* field, const QString& text) {
    field->setFocus();
    field->selectAll();
    if (text.isEmpty()) QTest::keyClick(field, Qt::Key_Backspace);
    QTest::keyClicks(field, text);
    QTest::keyClick(field, Qt::Key_Return);
  }
  // The writes of the groups archive once every save asked for is on disk, and again after one more
  // save delay (the save waits 0.1 s for quiet), in which a second, unwanted save would be asked for.
  // The waits end on the saves themselves, however long the writer's thread waits for a processor.
  int archiveWrites(qvtesting::FileWriteCounter& writes) {
    auto saved = [&] {
      EXPECT_TRUE(runUntil([&] { return !manager->hasPendingSave(); }));
      EXPECT_TRUE(manager->waitUntilFilesWritten(platform::Seconds(60)));
    };
    saved();
    // 0.3 s is three times the 0.1 s save delay, so any second save the edit would cause has been
    // asked for before the second wait.
    runFor(0.3);
    saved();
    // count() is the number of writes of the watched file seen since the counter was made.
    return writes.count();
  }
  fs::path supportFolder() const { return manager->applicationSupportPath(); }

  QVDashboardModuleManager::Pointer manager;
  QVConfigEditorViewController* editor = nullptr;
  int runs = 0;
};

// One option of each kind, with edge cases. The choice list mixes a plain string, a null, titled
// entries, an entry without a title and a number. A boolean carries a list, one option uses a
// special dynamic list, and "color" is a type with no editor.
const json kEveryType = json::array({
    {{"name", "city"}, {"type", "string"}, {"title", "City"}, {"tooltip", "Where"}},
    {{"name", "apiKey"},
     {"type", "string"},
     {"title", "API Key"},
     {"options", {{"secure", true}}},
     {"required", true}},
    {{"name", "count"},
     {"type", "number"},
     {"title", "Count"},
     {"options", {{"min", 1}, {"max", 10}}},
     {"default", 5}},
    {{"name", "enabled"}, {"type", "boolean"}, {"title", "Enabled"}, {"default", true}},
    {{"name", "since"}, {"type", "date"}, {"title", "Since"}, {"options", {{"allowsTime", true}}}},
    {{"name", "unit"},
     {"type", "string"},
     {"title", "Unit"},
     {"options", json::array({"a",
                              nullptr,
                              {{"title", "B"}, {"name", "b"}},
                              {{"name", "untitled"}},
                              42,
                              {{"title", "C"}, {"name", "c"}, {"tooltip", "Third"}}})}},
    {{"name", "level"},
     {"type", "number"},
     {"title", "Level"},
     {"options", json::array({1, 2, 3})},
     {"default", 2}},
    {{"name", "flag"}, {"type", "boolean"}, {"title", "Flag"}, {"options", json::array({"x", "y"})}},
    {{"name", "sound"},
     {"type", "string"},
     {"title", "Sound"},
     {"options", {{"specialType", "dyn.SOUND_NAMES"}}}},
    {{"name", "tint"}, {"type", "color"}, {"title", "Tint"}},
});

TEST_F(OptionEditorTest, EachOptionTypeGetsItsCell) {
  auto module = makeModule("Every", {{"user_options", kEveryType}});
  open(module);
  const std::map<std::string, QString> expected = {
      {"city", "StringCellView"},     {"apiKey", "SecureStringCellView"}, {"count", "NumberCellView"},
      {"enabled", "BooleanCellView"}, {"since", "DateCellView"},          {"unit", "OptionCellView"},
      {"level", "OptionCellView"},    {"flag", "BooleanCellView"},        {"sound", "OptionCellView"},
      {"tint", "InvalidCellView"},
  };
  auto* table = editor->tableView();
  // The three fixed rows come first, and the refresh interval row is a popup.
  ASSERT_EQ(editor->staticFieldLabels(), (QStringList{"Name", "Refresh Interval", "On Click"}));
  // Every user option gets a row, including the unsupported "tint".
  ASSERT_EQ(table->rowCount(), 3 + static_cast<int>(module->userOptions().size()));
  EXPECT_EQ(editor->valueCellAtRow(0)->objectName(), QStringLiteral("StringCellView"));
  EXPECT_EQ(editor->valueCellAtRow(1)->objectName(), QStringLiteral("OptionCellView"));
  EXPECT_EQ(editor->valueCellAtRow(2)->objectName(), QStringLiteral("StringCellView"));
  for (const auto& o : module->userOptions()) {
    const int row = rowOf(o->name());
    EXPECT_EQ(editor->valueCellAtRow(row)->objectName(), expected.at(o->name())) << o->name();
    EXPECT_EQ(table->item(row, 0)->text(), platform::toQString(o->displayName()));
  }
  // The tint check runs only when every entry of kEveryType became an option.
  if (module->userOptions().size() == kEveryType.size()) {
    EXPECT_EQ(cell<QVInvalidCellView>("tint")->textField()->text(), QStringLiteral("Unsupported Type"));
  }
  EXPECT_EQ(cell<QVTextCellView>("city")->textField()->placeholderText(), QStringLiteral("Where"));
  // The secure field shows a generic prompt rather than a tooltip or its value.
  EXPECT_EQ(cell<QVTextCellView>("apiKey")->textField()->placeholderText(),
            QStringLiteral("Click to edit this value"));
  // The special list is filled when the editor opens, so it offers more than one entry.
  EXPECT_GT(cell<QVPopupCellView>("sound")->popupButton()->count(), 1);
  EXPECT_TRUE(cell<QVBooleanCellView>("enabled")->button()->isChecked());
  // The required marker: the empty secure key is required.
  EXPECT_TRUE(table->item(rowOf("apiKey"), 0)->data(Qt::UserRole).toBool());
  EXPECT_FALSE(table->item(rowOf("city"), 0)->data(Qt::UserRole).toBool());
  qvtesting::saveGrab(editor->view(), "edit-options", "every-type");
}

TEST_F(OptionEditorTest, RefreshIntervalsAreFilteredByTheModulesMinimum) {
  struct Case {
    json minimum;
    std::vector<QString> first;
    int count;
  };
  // With no minimum, nine intervals start at 5 seconds. A minimum drops the shorter ones: 30
  // leaves 8, 300 leaves 6, 3600 leaves 3. Short intervals carry the background note; 30 seconds
  // does, 1 minute does not.
  const std::vector<Case> cases = {
      {nullptr, {"5 seconds (Doesn't update in background)"}, 9},
      {30, {"30 seconds (Doesn't update in background)", "1 minute"}, 8},
      {300, {"5 minutes", "10 minutes"}, 6},
      {3600, {"1 hour", "12 hours"}, 3},
  };
  int n = 0;
  for (const auto& c : cases) {
    // refreshInterval 3600 stays above every minimum, so "1 hour" is the current entry in all four
    // cases.
    json extras = {{"refreshInterval", 3600}};
    if (!c.minimum.is_null()) extras["minimumRefreshInterval"] = c.minimum;
    auto module = makeModule("Interval" + std::to_string(++n), extras);
    open(module);
    // Row 1 is the fixed refresh interval row.
    QComboBox* popup = qobject_cast<QVPopupCellView*>(editor->valueCellAtRow(1))->popupButton();
    EXPECT_EQ(popup->count(), c.count) << c.minimum;
    for (std::size_t i = 0; i < c.first.size(); ++i)
      EXPECT_EQ(popup->itemText(int(i)), c.first[i]) << c.minimum;
    EXPECT_EQ(popup->currentText(), QStringLiteral("1 hour"));
  }

  auto module = makeModule("Picked", {{"refreshInterval", 600}, {"minimumRefreshInterval", 300}});
  open(module);
  // The counter starts after open(), so it counts only writes caused by the pick below.
  qvtesting::FileWriteCounter writes(supportFolder(), "Modules.plist");
  QComboBox* popup = qobject_cast<QVPopupCellView*>(editor->valueCellAtRow(1))->popupButton();
  EXPECT_EQ(popup->currentText(), QStringLiteral("10 minutes"));
  popup->setCurrentIndex(popup->findText(QStringLiteral("1 hour")));
  // setCurrentIndex does not emit activated, which QComboBox emits only for a user's choice, so
  // the test emits it by hand.
  Q_EMIT popup->activated(popup->currentIndex());
  EXPECT_EQ(module->refreshInterval(), 3600);
  EXPECT_EQ(archiveWrites(writes), 1);
  // Changing the interval saves the module but does not ask it to run.
  EXPECT_EQ(runs, 0) << "a new interval does not run the module";
}

TEST_F(OptionEditorTest, NumbersKeepWithinTheirBoundsAndFieldAndStepperFollowEachOther) {
  auto module = makeModule("Numbers", {{"user_options", kEveryType}});
  open(module);
  auto* number = cell<QVNumberCellView>("count");
  ASSERT_TRUE(number);
  EXPECT_EQ(number->textField()->text(), QStringLiteral("5"));
  EXPECT_EQ(number->stepper()->minValue(), 1);
  EXPECT_EQ(number->stepper()->maxValue(), 10);

  // Typing "11" enters '1', which is accepted, then a second '1'. That would make 11, above the
  // maximum 10, so the field refuses it and "1" is stored on Return.
  type(number->textField(), QStringLiteral("11"));
  EXPECT_EQ(number->textField()->text(), QStringLiteral("1")) << "the field refuses 11";
  EXPECT_EQ(option(module, "count")->value()->numberValue(), json(1));
  EXPECT_EQ(number->stepper()->value(), 1) << "a typed value moves the stepper";
  // At the minimum 1, the down click neither moves the stepper nor stores anything.
  number->stepper()->downButton()->click();
  EXPECT_EQ(number->stepper()->value(), 1) << "the stepper stays at the minimum";
  number->stepper()->upButton()->click();
  EXPECT_EQ(number->textField()->text(), QStringLiteral("2")) << "a stepper click writes the field";
  EXPECT_EQ(option(module, "count")->value()->numberValue(), json(2));
  type(number->textField(), QStringLiteral("10"));
  // At the maximum 10, the up click stores nothing, so runs stays at three.
  number->stepper()->upButton()->click();
  EXPECT_EQ(number->stepper()->value(), 10);
  EXPECT_EQ(option(module, "count")->value()->numberValue(), json(10));
  EXPECT_EQ(runs, 3) << "1, 2 and 10 were stored; the clicks at the bounds changed nothing";

  struct Case {
    const char* text;
    QValidator::State state;
  };
  // With bounds -5 to 10, an empty text or a lone minus may still become valid. Two decimals pass
  // and three do not, a trailing dot is accepted, and both bounds are inclusive.
  QVNumberValidator bounds(-5, 10);
  const std::vector<Case> cases = {
      {"", QValidator::Intermediate}, {"-", QValidator::Intermediate}, {"3.25", QValidator::Acceptable},
      {"3.255", QValidator::Invalid}, {"11", QValidator::Invalid},     {"-6", QValidator::Invalid},
      {"abc", QValidator::Invalid},   {"7.", QValidator::Acceptable},  {"-5", QValidator::Acceptable}};
  for (const auto& c : cases) {
    QString text = QString::fromUtf8(c.text);
    // validate takes the text and the cursor position by non-const reference, so both must be
    // lvalues.
    int position = 0;
    EXPECT_EQ(bounds.validate(text, position), c.state) << c.text;
  }
}

TEST_F(OptionEditorTest, DatePickersShowWhatTheirFlagsAllow) {
  struct Case {
    const char* name;
    json options;
    QString format;
  };
  // allowsTime adds HH:mm, and allowsDate false drops the date only when time is allowed; with
  // neither flag the picker falls back to the date alone. allowsTime 1 counts as true, but a
  // string does not.
  const std::vector<Case> cases = {
      {"noFlags", json::object(), "d MMM yyyy"},
      {"time", {{"allowsTime", true}}, "d MMM yyyy HH:mm"},
      {"timeOnly", {{"allowsTime", true}, {"allowsDate", false}}, "HH:mm"},
      {"timeAsNumber", {{"allowsTime", 1}}, "d MMM yyyy HH:mm"},
      {"timeNotANumber", {{"allowsTime", "yes"}}, "d MMM yyyy"},
      {"noDateNoTime", {{"allowsTime", false}, {"allowsDate", false}}, "d MMM yyyy"},
  };
  json options = json::array();
  for (const auto& c : cases)
    options.push_back(
        {{"name", c.name}, {"type", "date"}, {"options", c.options}, {"default", "2024-03-01 09:30"}});
  auto module = makeModule("Dates", {{"user_options", options}});
  open(module);
  for (const auto& c : cases) {
    auto* date = cell<QVDateCellView>(c.name);
    ASSERT_TRUE(date) << c.name;
    EXPECT_EQ(date->datePicker()->displayFormat(), c.format) << c.name;
    EXPECT_EQ(date->datePicker()->dateTime(), QDateTime(QDate(2024, 3, 1), QTime(9, 30))) << c.name;
  }
  auto* picker = cell<QVDateCellView>("time")->datePicker();
  picker->setDateTime(QDateTime(QDate(2025, 12, 24), QTime(18, 5)));
  // editingFinished is emitted twice, as leaving a picker can do. The second emission stores
  // nothing, so runs ends at one.
  Q_EMIT picker->editingFinished();
  Q_EMIT picker->editingFinished();
  // stringFromDate gives the stored "yyyy-MM-dd HH:mm" form, so the minute 05 is checked too.
  EXPECT_EQ(QVDMOptionValue::stringFromDate(*option(module, "time")->value()->dateValue()),
            "2025-12-24 18:05");
  EXPECT_EQ(runs, 1);
}

// Every text a person or an assistive tool could read off the widget.
QStringList readableTexts(QWidget* widget) {
  QStringList texts{widget->toolTip(),     widget->accessibleName(), widget->accessibleDescription(),
                    widget->windowTitle(), widget->statusTip(),      widget->whatsThis()};
  if (auto* field = qobject_cast<QLineEdit*>(widget))
    texts << field->displayText() << field->placeholderText();
  if (auto* label = qobject_cast<QLabel*>(widget)) texts << label->text();
  if (auto* button = qobject_cast<QAbstractButton*>(widget)) texts << button->text();
  if (auto* popup = qobject_cast<QComboBox*>(widget))
    for (int i = 0; i < popup->count(); ++i) texts << popup->itemText(i);
  // The accessibility interface can expose text the widget properties do not, such as a line
  // edit's current value.
  if (QAccessibleInterface* accessible = QAccessible::queryAccessibleInterface(widget)) {
    for (auto kind : {QAccessible::Name, QAccessible::Value, QAccessible::Description, QAccessible::Help})
      texts << accessible->text(kind);
  }
  return texts;
}

TEST_F(OptionEditorTest, ASecureValueNeverShowsAndGoesToTheSecretStore) {
  auto module = makeModule("Secure", {{"user_options", kEveryType}});
  const std::string secret = "hunter2-secret";
  // The secret is set before open(), so the editor starts with an existing value to hide.
  option(module, "apiKey")->value()->setStringValue(std::optional<std::string>(secret));
  open(module);
  auto* field = cell<QVTextCellView>("apiKey")->textField();
  EXPECT_EQ(field->echoMode(), QLineEdit::Password);
  // Collects texts from the whole widget tree, plus column 0. That column holds QTableWidgetItems,
  // which findChildren does not return.
  auto everyTextOf = [&](QWidget* root) {
    QStringList texts = readableTexts(root);
    for (auto* child : root->findChildren<QWidget*>()) texts << readableTexts(child);
    for (int row = 0; row < editor->tableView()->rowCount(); ++row)
      texts << editor->tableView()->item(row, 0)->text() << editor->tableView()->item(row, 0)->toolTip();
    return texts;
  };
  for (const QString& text : everyTextOf(editor->view()))
    EXPECT_FALSE(text.contains(QStringLiteral("hunter2"))) << text.toStdString();
  // The required key is filled in, so its marker is clear.
  EXPECT_FALSE(editor->tableView()->item(rowOf("apiKey"), 0)->data(Qt::UserRole).toBool()) << "filled in";
  qvtesting::saveGrab(editor->view(), "edit-options", "secure");

  type(field, QStringLiteral("new-secret-value"));
  for (const QString& text : everyTextOf(editor->view()))
    EXPECT_FALSE(text.contains(QStringLiteral("new-secret"))) << text.toStdString();
  // Once the secret store has it, the module runs with it; a value made afresh from the store reads
  // the new text.
  ASSERT_TRUE(runUntil([&] { return runs == 1; }));
  // A fresh value holding no text, only the option's uid and the secure flag, reads the store in
  // loadSecureText. This shows the text reached the store and not only the option.
  const auto stored =
      QVDMOptionValue::initWithString(std::nullopt, option(module, "apiKey")->uid(), {{"secure", true}});
  bool read = false;
  stored->loadSecureText([&] { read = true; });
  ASSERT_TRUE(runUntil([&] { return read; }));
  EXPECT_EQ(stored->stringValue(), "new-secret-value");

  // Emptied, the required key shows its marker once the store has removed it.
  type(field, QString());
  EXPECT_TRUE(
      runUntil([&] { return editor->tableView()->item(rowOf("apiKey"), 0)->data(Qt::UserRole).toBool(); }));
}

// The secret store may ask the user before it answers (a keyring prompt): the editor never waits for
// it. The field says what the store does meanwhile, and a text it does not keep goes back, with the
// reason under the field.
TEST_F(OptionEditorTest, ASecureFieldWaitsForTheSecretStoreAndTellsWhenItDoesNotKeepTheText) {
  auto store = std::make_shared<qvtesting::GatedSecretStore>();
  platform::SecretStore::setShared(store);
  auto module = makeModule("Secure", {{"user_options", kEveryType}});
  option(module, "apiKey")->value()->setStringValue(std::optional<std::string>("kept-secret"));
  // Setting the value writes to the store. Waiting until nothing is pending keeps that write out
  // of the counts that follow.
  ASSERT_TRUE(runUntil([&] { return store->waiting == 0; }));
  qvtesting::FileWriteCounter writes(supportFolder(), "Modules.plist");
  open(module);
  auto* secureCell = cell<QVTextCellView>("apiKey");
  QLineEdit* field = secureCell->textField();
  QLabel* status = secureCell->statusLabel();
  ASSERT_NE(status, nullptr);
  EXPECT_TRUE(status->isHidden());

  // The store waits on its prompt: the field is disabled and says it is saving; the window goes on.
  store->hold();
  // hold() keeps the store from answering until release(), and refuseWrites makes the next write
  // fail with errSecUserCanceled.
  store->refuseWrites({platform::errSecUserCanceled});
  type(field, QStringLiteral("typed-secret"));
  EXPECT_FALSE(field->isEnabled());
  EXPECT_FALSE(status->isHidden());
  EXPECT_EQ(status->text(), QStringLiteral("Saving to the keyring…"));
  int ticks = 0;
  QTimer timer;
  QObject::connect(&timer, &QTimer::timeout, [&] { ++ticks; });
  // A 20 ms timer keeps ticking only while the event loop runs. Ten ticks while the store is held
  // show the editor is not blocked on it.
  timer.start(20);
  // The store is held until the test releases it: a window that waited on it would tick no more.
  EXPECT_TRUE(runUntil([&] { return ticks >= 10; }, 60)) << "the window stood still";
  qvtesting::saveGrab(editor->view(), "edit-options", "secure-saving");

  // The user dismissed the prompt: the text is not kept, and the sheet says so.
  store->release();
  ASSERT_TRUE(runUntil([&] { return field->isEnabled(); }));
  EXPECT_EQ(status->text(),
            QStringLiteral("The value could not be kept in the keyring: the keyring's prompt was dismissed"));
  EXPECT_FALSE(status->isHidden());
  // The refused text is not stored: the option keeps "kept-secret" and the field shows it again.
  EXPECT_EQ(option(module, "apiKey")->value()->stringValue(), "kept-secret");
  EXPECT_EQ(field->text(), QStringLiteral("kept-secret")) << "the field shows the text kept";
  // The status label under the field makes the row taller than 34.
  EXPECT_GT(editor->tableView()->rowHeight(rowOf("apiKey")), 34) << "the row makes room for the reason";
  EXPECT_EQ(runs, 0);
  // A refused text causes neither a run nor a save.
  EXPECT_EQ(archiveWrites(writes), 0);
  qvtesting::saveGrab(editor->view(), "edit-options", "secure-not-kept");

  // Saved again and kept: the reason goes, the module runs with the new text.
  type(field, QStringLiteral("second-try"));
  ASSERT_TRUE(runUntil([&] { return runs == 1; }));
  EXPECT_TRUE(field->isEnabled());
  EXPECT_TRUE(status->isHidden());
  EXPECT_EQ(option(module, "apiKey")->value()->stringValue(), "second-try");
  EXPECT_EQ(archiveWrites(writes), 1);

  // A module restored at start: its text is read when the editor shows it, and comes in then.
  option(module, "apiKey")
      ->setValue(QVDMOptionValue::valueWithObject(nullptr, QVDMOptionType::string, {{"secure", true}},
                                                  option(module, "apiKey")->uid()));
  store->hold();
  open(module);
  secureCell = cell<QVTextCellView>("apiKey");
  // While the read is held, the field is disabled and the status label says it is reading.
  EXPECT_FALSE(secureCell->textField()->isEnabled());
  EXPECT_EQ(secureCell->statusLabel()->text(), QStringLiteral("Reading from the keyring…"));
  store->release();
  ASSERT_TRUE(runUntil([&] { return secureCell->textField()->isEnabled(); }));
  EXPECT_EQ(secureCell->textField()->text(), QStringLiteral("second-try"));
  EXPECT_TRUE(secureCell->statusLabel()->isHidden());
}

TEST_F(OptionEditorTest, AChoiceStoresTheEntryThePersonPicked) {
  auto module = makeModule("Choices", {{"user_options", kEveryType}});
  // Storing the name "b" selects the entry titled "B": the popup matches by name but shows the
  // title.
  option(module, "unit")->value()->setStringValue(std::optional<std::string>("b"));
  open(module);
  QComboBox* popup = cell<QVPopupCellView>("unit")->popupButton();
  QStringList titles;
  for (int i = 0; i < popup->count(); ++i) titles << popup->itemText(i);
  // "a", a separator, "B", (the entry without a title adds nothing), "42", "C".
  EXPECT_EQ(titles, (QStringList{"a", "", "B", "42", "C"}));
  EXPECT_EQ(popup->currentText(), QStringLiteral("B"));
  // Item 4 is "C", which carries the tooltip "Third".
  EXPECT_EQ(popup->itemData(4, Qt::ToolTipRole).toString(), QStringLiteral("Third"));

  qvtesting::FileWriteCounter writes(supportFolder(), "Modules.plist");
  // Index 4 stores "c". The untitled entry adds no item, so popup indices and option entries do
  // not line up one to one.
  popup->setCurrentIndex(4);
  Q_EMIT popup->activated(4);
  EXPECT_EQ(option(module, "unit")->value()->stringValue(), "c") << "the entry after the untitled one";
  EXPECT_EQ(runs, 1);
  popup->setCurrentIndex(0);
  Q_EMIT popup->activated(0);
  EXPECT_EQ(option(module, "unit")->value()->stringValue(), "a");
  EXPECT_EQ(runs, 2);
  // Activating the entry already stored changes nothing, so it neither runs nor saves.
  Q_EMIT popup->activated(0);
  EXPECT_EQ(runs, 2) << "choosing the same entry again changes nothing";
  // The two picks come within one save delay, so they produce a single archive write.
  EXPECT_EQ(archiveWrites(writes), 1) << "quick edits write once";

  QComboBox* level = cell<QVPopupCellView>("level")->popupButton();
  EXPECT_EQ(level->currentText(), QStringLiteral("2"));
  // The list [1, 2, 3] holds numbers, so index 2 stores the number 3, not the text "3".
  level->setCurrentIndex(2);
  Q_EMIT level->activated(2);
  EXPECT_EQ(option(module, "level")->value()->numberValue(), json(3));
}

TEST_F(OptionEditorTest, OneEditSavesOnceAndRunsOnce) {
  auto module = makeModule("Once", {{"user_options", kEveryType}});
  open(module);
  qvtesting::FileWriteCounter writes(supportFolder(), "Modules.plist");
  auto* city = cell<QVTextCellView>("city")->textField();
  type(city, QStringLiteral("Oslo"));
  // Leaving the field ends the editing a second time.
  cell<QVTextCellView>("apiKey")->textField()->setFocus();
  city->clearFocus();
  Q_EMIT city->editingFinished();
  EXPECT_EQ(option(module, "city")->value()->stringValue(), "Oslo");
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(archiveWrites(writes), 1);

  // The same text again: no run, no save.
  type(city, QStringLiteral("Oslo"));
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(archiveWrites(writes), 1);

  auto* enabled = cell<QVBooleanCellView>("enabled")->button();
  // A boolean click stores at once and runs the module once more.
  enabled->click();
  EXPECT_FALSE(option(module, "enabled")->value()->boolValue());
  EXPECT_EQ(runs, 2);
}

TEST_F(OptionEditorTest, TheFixedRowsEditTheModuleWithoutRunningIt) {
  auto module = makeModule("Fixed", {{"user_options", kEveryType}});
  open(module);
  auto* name = qobject_cast<QVTextCellView*>(editor->valueCellAtRow(0))->textField();
  EXPECT_EQ(name->text(), QStringLiteral("Fixed"));
  EXPECT_EQ(name->placeholderText(), QStringLiteral("Fixed"));
  // The name is stored trimmed of its surrounding spaces.
  type(name, QStringLiteral("  My clock  "));
  EXPECT_EQ(module->name(), "My clock");
  // A name of only spaces is refused, and the field shows the kept name again.
  type(name, QStringLiteral("   "));
  EXPECT_EQ(name->text(), QStringLiteral("My clock")) << "an empty name puts the name back";
  EXPECT_EQ(module->name(), "My clock");

  auto* onClick = qobject_cast<QVTextCellView*>(editor->valueCellAtRow(2))->textField();
  EXPECT_TRUE(onClick->toolTip().contains(QStringLiteral("The URL to open when you click the item")));
  // The click URL is stored untrimmed, exactly as typed.
  type(onClick, QStringLiteral(" https://example.org "));
  EXPECT_EQ(module->onClickURLString(), " https://example.org ") << "stored as typed";
  type(onClick, QString());
  EXPECT_EQ(module->onClickURLString(), "") << "an empty click target is stored";
  EXPECT_EQ(runs, 0);
}

TEST_F(OptionEditorTest, NotificationModeHasNoFixedRowsAndDoesNotRun) {
  // The notification options are read from the resource folder, so it must be set before the
  // module is made.
  QVEngineEnvironment::setResourceFolder(fs::path(QV_SOURCE_RESOURCES));
  auto module = makeModule("Notifying", {{"hasNotifications", true}});
  ASSERT_FALSE(module->notificationOptions().empty());
  open(module, QVConfigEditorViewController::Type::notificationOptions);
  EXPECT_TRUE(editor->staticFieldLabels().isEmpty());
  // With no fixed rows, option index i sits at row i, so row 0 is the first notification option.
  EXPECT_EQ(editor->tableView()->rowCount(), static_cast<int>(module->notificationOptions().size()));
  EXPECT_EQ(editor->tableView()->item(0, 0)->text(),
            platform::toQString(module->notificationOptions()[0]->displayName()));
  qvtesting::FileWriteCounter writes(supportFolder(), "Modules.plist");
  auto* first = qobject_cast<QVBooleanCellView*>(editor->valueCellAtRow(0));
  ASSERT_TRUE(first);
  const bool before = module->notificationOptions()[0]->value()->boolValue();
  first->button()->click();
  EXPECT_NE(module->notificationOptions()[0]->value()->boolValue(), before);
  EXPECT_EQ(runs, 0);
  EXPECT_EQ(archiveWrites(writes), 1);
  qvtesting::saveGrab(editor->view(), "edit-options", "notifications");
}

// Every option of the application's own modules is edited through its cell and takes effect.
TEST_F(OptionEditorTest, EveryOptionOfTheBuiltInModulesCanBeEdited) {
  // The resource folder is set so the built-in modules find their resources.
  QVEngineEnvironment::setResourceFolder(fs::path(QV_SOURCE_RESOURCES));
  int edited = 0;
  for (const auto& entry : fs::directory_iterator(fs::path(QV_SOURCE_RESOURCES) / "Modules")) {
    auto module = QVDashboardModule::moduleWithPath(entry.path().string());
    ASSERT_TRUE(module) << entry.path();
    open(module);
    for (const auto& o : module->userOptions()) {
      const json before = o->value()->actualJsonValue();
      QWidget* widget = editor->valueCellAtRow(rowOf(o->name()));
      if (auto* popup = qobject_cast<QVPopupCellView*>(widget)) {
        // Moves to the next entry, wrapping around: with 3 entries, index 2 goes to 0.
        const int next = (popup->popupButton()->currentIndex() + 1) % popup->popupButton()->count();
        popup->popupButton()->setCurrentIndex(next);
        Q_EMIT popup->popupButton()->activated(next);
      } else if (auto* text = qobject_cast<QVTextCellView*>(widget)) {
        // Every built-in text option must differ from "/tmp" for the check below to see a change.
        type(text->textField(), QStringLiteral("/tmp"));
      } else if (auto* number = qobject_cast<QVNumberCellView*>(widget)) {
        type(number->textField(), QStringLiteral("42"));
      } else if (auto* box = qobject_cast<QVBooleanCellView*>(widget)) {
        box->button()->click();
      } else if (auto* date = qobject_cast<QVDateCellView*>(widget)) {
        // Adding 3 days and one hour changes what both date-only and time-only pickers show.
        date->datePicker()->setDateTime(date->datePicker()->dateTime().addDays(3).addSecs(3600));
        Q_EMIT date->datePicker()->editingFinished();
      } else {
        ADD_FAILURE() << o->name() << " has no editable cell";
        continue;
      }
      // Each edit must change the stored JSON value, not only the cell.
      EXPECT_NE(o->value()->actualJsonValue(), before)
          << module->moduleName().value_or("") << " " << o->name();
      ++edited;
    }
  }
  // Clock 2, Countdown 3, Disk Space 2, Memory 1, Reminder 4, Service Check 4, Uptime 1.
  EXPECT_EQ(edited, 17);
  // The secret's run waits for the secret store to keep it.
  EXPECT_TRUE(runUntil([&] { return runs == 17; })) << runs;
}

}  // namespace
}  // namespace windowstest
