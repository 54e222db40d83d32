// The log tab (rendering, colours, following the log through the engine bridge, staying pinned to the
// end) and the files tab (rows, sizes, reveal, following the file system).
#include <QtCore/QLocale>
#include <QtGui/QTextBlock>
#include <QtGui/QTextDocument>
#include <QtWidgets/QApplication>
#include <QtWidgets/QPlainTextEdit>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QScrollBar>
#include <QtWidgets/QTableWidget>
#include <thread>

#include "engine/QVModuleLog.h"
#include "engine/desktop/EngineBridge.h"
#include "platform/desktop/QtText.h"
#include "windows/QVFilesViewController.h"
#include "windows/QVLogsViewController.h"
#include "windows/tests/WindowsTestSupport.h"

namespace windowstest {
namespace {

// Builds a shared, immutable log line stamped with the current time. The integer is cast to the
// line type without a check, so tests can pass values outside the known range, such as -1 and 42.
QVModuleLogLine::Pointer line(std::int64_t type, const std::string& text) {
  return std::make_shared<const QVModuleLogLine>(static_cast<QVModuleLogLineType>(type),
                                                 platform::Date::now(), text);
}

// Types 0 to 7 each map to a name and a text and background colour pair. -1 and 42 lie on either
// side of that range and both fall back to "Unknown", black on white.
TEST(LogsViewTypesTest, TypeNamesAndColours) {
  struct Case {
    std::int64_t type;
    const char* name;
    QColor text, background;
  };
  // Narrows each channel to float before QColor::fromRgbF. EXPECT_EQ then compares the resulting
  // QColor values exactly, so the expected table must match to the float.
  auto rgb = [](double r, double g, double b) { return QColor::fromRgbF(float(r), float(g), float(b)); };
  const std::vector<Case> cases = {
      {-1, "Unknown", Qt::black, Qt::white},
      {0, "Log", Qt::black, Qt::white},
      {1, "Warning", rgb(0.3569, 0.2353, 0.0314), rgb(1.0, 0.9843, 0.902)},
      {2, "Error", rgb(0.9882, 0.1961, 0.2471), rgb(1.0, 0.9412, 0.9412)},
      {3, "Info", rgb(0.1882, 0.5451, 1.0), rgb(0.898, 0.9412, 1.0)},
      {4, "Result", Qt::black, rgb(0.898, 1.0, 0.9137)},
      {5, "Result Failed", rgb(0.9882, 0.1961, 0.2471), rgb(1.0, 0.9412, 0.9412)},
      {6, "Notification", rgb(0.1882, 0.5451, 1.0), rgb(0.898, 0.9412, 1.0)},
      {7, "System", rgb(0.1882, 0.5451, 1.0), rgb(0.898, 0.9412, 1.0)},
      {42, "Unknown", Qt::black, Qt::white},
  };
  for (const auto& c : cases) {
    // Streaming c.type after each expectation names the failing case in the output.
    EXPECT_EQ(QVLogsViewController::stringWithType(c.type), QString::fromUtf8(c.name)) << c.type;
    const auto colors = QVLogsViewController::colorWithType(c.type);
    EXPECT_EQ(colors.text, c.text) << c.type;
    EXPECT_EQ(colors.background, c.background) << c.type;
  }
}

// Each test gets a fresh module named "Logged" and its own EngineBridge. The controller exists
// only after open(), so a test can fill the log first and then see what the view reads from it.
class LogsViewTest : public WindowsTest {
 protected:
  void SetUp() override {
    WindowsTest::SetUp();
    module = makeModule("Logged");
    bridge = std::make_unique<EngineBridge>();
  }
  void TearDown() override {
    // The controller is deleted before the bridge it was handed is reset. Deleting nullptr, when
    // open() never ran, does nothing.
    delete controller;
    bridge.reset();
    WindowsTest::TearDown();
  }
  QVLogsViewController* open() {
    // The fixture owns the returned raw pointer and deletes it in TearDown.
    controller = QVLogsViewController::controllerWithModule(module, bridge.get());
    // Sizing and showing the view gives the text view a real viewport, which the scroll-bar and
    // cursorForPosition checks below depend on.
    controller->view()->resize(600, 300);
    controller->view()->show();
    return controller;
  }
  // Walks the document block by block, one block per shown log line, so counts and endsWith checks
  // work per line rather than on the whole plain text.
  QStringList shownLines() const {
    QStringList lines;
    for (auto block = controller->textView()->document()->begin(); block.isValid(); block = block.next())
      lines << block.text();
    return lines;
  }

  QVDashboardModule::Pointer module;
  std::unique_ptr<EngineBridge> bridge;
  QVLogsViewController* controller = nullptr;
};

TEST_F(LogsViewTest, LinesShowWithTimeTypeAndTextInTheirColours) {
  open();
  EXPECT_TRUE(controller->textView()->toPlainText().isEmpty()) << "an empty log gives an empty view";
  // Reset to nullptr so TearDown does not delete it twice. The next open() builds a controller
  // that reads the three lines added below.
  delete controller;
  controller = nullptr;

  module->log()->addLogLine(line(-1, "odd type"));
  module->log()->addLogLine(line(5, "went wrong"));
  // A malformed byte sequence checks the conversion to QString. The line must still show, with
  // replacement characters, rather than being dropped.
  module->log()->addLogLine(line(0, std::string("bad \xC3\x28 bytes")));
  open();
  const QStringList lines = shownLines();
  ASSERT_EQ(lines.size(), 3);
  // Only the end is compared, because each shown line begins with the time taken by
  // platform::Date::now(), which changes between runs.
  EXPECT_TRUE(lines[0].endsWith(QStringLiteral(" - Unknown - odd type"))) << lines[0].toStdString();
  EXPECT_TRUE(lines[1].endsWith(QStringLiteral(" - Result Failed - went wrong")));
  EXPECT_TRUE(lines[2].contains(QChar(0xFFFD))) << "invalid UTF-8 shows replacement characters";
  // Block 1 is the type 5 line. Its block background and its character foreground must both come
  // from colorWithType(5).
  const QTextBlock failed = controller->textView()->document()->findBlockByNumber(1);
  EXPECT_EQ(failed.blockFormat().background().color(), QVLogsViewController::colorWithType(5).background);
  EXPECT_EQ(failed.charFormat().foreground().color(), QVLogsViewController::colorWithType(5).text);
  const QTextBlock unknown = controller->textView()->document()->findBlockByNumber(0);
  EXPECT_EQ(unknown.charFormat().foreground().color(), QColor(Qt::black));
  EXPECT_EQ(unknown.blockFormat().background().color(), QColor(Qt::white));
}

TEST_F(LogsViewTest, FollowsTheLogAndAddsEachLineOnce) {
  open();
  // Lines added from another thread reach the view through the engine bridge, so after join the
  // test pumps the event loop with runUntil instead of checking at once.
  std::thread run([&] {
    module->log()->addLogLine(line(3, "from the run"));
    module->log()->addLogLine(line(4, "12 degrees"));
  });
  run.join();
  ASSERT_TRUE(runUntil([&] { return shownLines().size() == 2; }));
  EXPECT_TRUE(shownLines()[1].endsWith(QStringLiteral("Result - 12 degrees")));
  // Appending the same list again adds nothing.
  controller->appendLogs(module->log()->logLines());
  controller->appendLogs(module->log()->logLines());
  EXPECT_EQ(shownLines().size(), 2);
  EXPECT_EQ(controller->lines().size(), 2u);
  // Showing the tab again rebuilds from the log.
  controller->zk_viewWillAppear();
  EXPECT_EQ(shownLines().size(), 2);
}

TEST_F(LogsViewTest, StaysPinnedToTheEndWhileTenThousandLinesArrive) {
  open();
  std::thread run([&] {
    // i % 8 cycles through every known type 0 to 7, so all colour pairs appear.
    for (int i = 0; i < 10000; ++i) module->log()->addLogLine(line(i % 8, "line " + std::to_string(i)));
  });
  run.join();
  // The longer limit passed to runUntil leaves time for all 10000 lines to pass through the
  // bridge.
  ASSERT_TRUE(runUntil(
      [&] { return !shownLines().isEmpty() && shownLines().last().endsWith(QStringLiteral("line 9999")); },
      60));
  // A short extra run lets layout settle, so the scroll bar reflects the final document before it
  // is read.
  runFor(0.05);
  QScrollBar* bar = controller->textView()->verticalScrollBar();
  EXPECT_GT(bar->maximum(), 0);
  EXPECT_EQ(bar->value(), bar->maximum());
  EXPECT_TRUE(controller->isPinnedToEnd());
  // The view holds what the log holds: the lines it dropped from its head have left the view too.
  const auto held = module->log()->logLines();
  // Holding fewer than 10000 lines shows the log trimmed its head. The view must match that size
  // exactly instead of keeping the trimmed lines.
  ASSERT_LT(held.size(), 10000u);
  EXPECT_EQ(shownLines().size(), static_cast<int>(held.size()));
  EXPECT_EQ(controller->lines().size(), held.size());
  // Each shown line ends with " - " and the log string, so the first shown line must be the oldest
  // line the log still holds.
  EXPECT_TRUE(shownLines().first().endsWith(QString::fromStdString(" - " + *held.front()->logString())))
      << shownLines().first().toStdString();
  // The first line shown keeps its own type's colours after the lines before it went.
  const QTextBlock first = controller->textView()->document()->firstBlock();
  EXPECT_EQ(first.blockFormat().background().color(),
            QVLogsViewController::colorWithType(static_cast<std::int64_t>(held.front()->type())).background);

  // Scrolled up, new lines (and the old ones the log drops for them) leave in sight what was.
  bar->setValue(bar->maximum() / 2);
  runFor(0.05);
  const QString inSight = controller->textView()->cursorForPosition(QPoint(0, 0)).block().text();
  // These 20 lines also push old lines out of the log's head, removing text above the visible
  // part.
  for (int i = 0; i < 20; ++i) module->log()->addLogLine(line(0, "later " + std::to_string(i)));
  ASSERT_TRUE(runUntil([&] { return shownLines().last().endsWith(QStringLiteral("later 19")); }));
  runFor(0.05);
  // The same block still at the top shows the view kept its place despite both the insertions and
  // the removals.
  EXPECT_EQ(controller->textView()->cursorForPosition(QPoint(0, 0)).block().text(), inSight);
  EXPECT_FALSE(controller->isPinnedToEnd());
  EXPECT_EQ(shownLines().size(), static_cast<int>(module->log()->logLines().size()));
}

// A burst of changes to the log is shown in one edit of the text, not one edit a line: a flooding
// module leaves the main thread free.
TEST_F(LogsViewTest, ABurstOfLinesIsShownInOneEdit) {
  open();
  // Letting the first rebuild finish means editsBefore counts only what the burst causes.
  runFor(0.1);
  const auto editsBefore = controller->textEditCount();
  int textChanges = 0;
  // contentsChange counts changes at the document level, independently of the controller's own
  // textEditCount.
  QObject::connect(controller->textView()->document(), &QTextDocument::contentsChange, controller,
                   [&](int, int, int) { ++textChanges; });
  // Added on this (the GUI) thread, every change is told before the view can catch up with any.
  for (int i = 0; i < 500; ++i) module->log()->addLogLine(line(0, "burst " + std::to_string(i)));
  ASSERT_TRUE(runUntil(
      [&] { return !shownLines().isEmpty() && shownLines().last().endsWith(QStringLiteral("burst 499")); },
      10));
  runFor(0.05);
  EXPECT_EQ(shownLines().size(), 500);
  EXPECT_EQ(controller->textEditCount() - editsBefore, 1u) << "the burst was shown in more than one edit";
  // The limit of two leaves room for one change beyond the insertion, but not for one change per
  // line.
  EXPECT_LE(textChanges, 2) << "the text changed once a line";
  // Appended log text must not build an undo history, which would otherwise grow with every line.
  EXPECT_FALSE(controller->textView()->document()->isUndoAvailable())
      << "the log's text keeps an undo history";
}

TEST_F(LogsViewTest, TheRunButtonRunsTheModuleNow) {
  std::vector<std::shared_ptr<QVDashboardModule>> runs;
  // The handler only records each module asked to run, so the click can be checked without running
  // anything.
  QVEngineEnvironment::setRunModuleHandler(
      [&](const std::shared_ptr<QVDashboardModule>& m) { runs.push_back(m); });
  open();
  controller->runButton()->click();
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0], module);
}

class FilesViewTest : public WindowsTest {
 protected:
  void SetUp() override {
    WindowsTest::SetUp();
    // Fixing the default locale to US English keeps size strings such as "1.54 KB" formatted with
    // a dot. TearDown restores the system locale.
    QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
    module = makeModule("Filed");
  }
  void TearDown() override {
    delete controller;
    QLocale::setDefault(QLocale::system());
    WindowsTest::TearDown();
  }
  QVFilesViewController* open() {
    controller = QVFilesViewController::controllerWithModule(module);
    controller->view()->resize(520, 200);
    controller->view()->show();
    return controller;
  }
  QStringList row(int r) const {
    auto* table = controller->tableView();
    // Returns the label and size columns of row r. Column 2 holds the reveal button as a cell
    // widget, not an item.
    return {table->item(r, 0)->text(), table->item(r, 1)->text()};
  }

  QVDashboardModule::Pointer module;
  QVFilesViewController* controller = nullptr;
};

TEST_F(FilesViewTest, ListsTheLogAndTheDatabaseWithSizesAndRevealsEach) {
  open();
  EXPECT_EQ(controller->tableView()->rowCount(), 0) << "a module that never ran has no files";
  // The pointer is not reset here because open() below overwrites it before TearDown deletes it.
  delete controller;

  const fs::path log = module->log()->path();
  const fs::path database = module->jsonDatabasePath();
  write(log, std::string(999, 'l'));
  // 1536 bytes is expected as "1.54 KB": 1536 / 1000 = 1.536, rounded to two places, so sizes are
  // scaled by 1000, not 1024.
  write(database, std::string(1536, 'd'));
  open();
  ASSERT_EQ(controller->tableView()->rowCount(), 2);
  EXPECT_EQ(row(0), (QStringList{QStringLiteral("Logs"), QStringLiteral("999.00 bytes")}));
  EXPECT_EQ(row(1), (QStringList{QStringLiteral("Database"), QStringLiteral("1.54 KB")}));

  auto* second = qobject_cast<QPushButton*>(controller->tableView()->cellWidget(1, 2));
  ASSERT_TRUE(second);
  second->click();
  // The test desktop records each revealed path, so the click can be checked without opening
  // anything.
  ASSERT_EQ(desktop->revealedFiles.size(), 1u);
  EXPECT_EQ(desktop->revealedFiles[0], platform::toQString(database.string()))
      << "the second row is the database";
  qvtesting::saveGrab(controller->view(), "edit-files", "files-rows");

  // Sizes and rows follow the file system when the application becomes active again.
  fs::remove(log);
  write(database, "");
  // Emits the application's applicationStateChanged as if it had become active. This makes the
  // controller rescan: the removed log drops out and the emptied database shows its new size.
  QMetaObject::invokeMethod(qApp, "applicationStateChanged",
                            Q_ARG(Qt::ApplicationState, Qt::ApplicationActive));
  ASSERT_EQ(controller->tableView()->rowCount(), 1);
  // An empty file shows "0.0 bytes" with one decimal, unlike "999.00 bytes" for a nonzero size.
  EXPECT_EQ(row(0), (QStringList{QStringLiteral("Database"), QStringLiteral("0.0 bytes")}));
}

// The file rows tell their paths, which hold the module's stored ids: an id stored with an invisible
// character (a bidirectional control, which makes a text read otherwise than it is) shows it as its
// bytes, as messages do.
TEST_F(FilesViewTest, PathsShowTheInvisibleCharactersOfStoredIdsAsTheirBytes) {
  // The bundle id is stored with the three bytes the comment above calls an invisible control, and
  // the log path is built from that id.
  module = makeModule("Hidden", {{"bundleID", "com.example.\xE2\x80\xAEgol.exe"}});
  ASSERT_TRUE(module);
  ASSERT_FALSE(module->log()->path().empty()) << "the stored id names no log";
  // The log file must exist for its row to be listed.
  write(module->log()->path(), "{}\n");
  open();
  ASSERT_EQ(controller->tableView()->rowCount(), 1);
  const QString tip = controller->tableView()->item(0, 0)->toolTip();
  // The tooltip carries the full path, with those bytes written out as escaped text, then "_", the
  // module's uid and ".log".
  EXPECT_TRUE(
      tip.endsWith(platform::toQString("/com.example.\\xE2\\x80\\xAEgol.exe_" + module->uid() + ".log")))
      << tip.toStdString();
  // The character U+202E itself must not reach the tooltip.
  EXPECT_FALSE(tip.contains(QChar(0x202E)));
}

TEST(FilesViewLabelTest, LabelsByExtension) {
  // ".json" is labelled "Database" and ".log" is labelled "Logs"; any other path falls back to its
  // file name.
  EXPECT_EQ(QVFilesViewController::labelForPath(QStringLiteral("/a/b_c.json")), QStringLiteral("Database"));
  EXPECT_EQ(QVFilesViewController::labelForPath(QStringLiteral("/a/b_c.log")), QStringLiteral("Logs"));
  EXPECT_EQ(QVFilesViewController::labelForPath(QStringLiteral("/a/notes.txt")), QStringLiteral("notes.txt"));
}

}  // namespace
}  // namespace windowstest
