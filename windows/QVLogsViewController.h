#pragma once

#include <QtCore/QPointer>
#include <QtGui/QColor>
#include <QtGui/QTextCharFormat>
#include <QtGui/QTextFormat>
#include <memory>
#include <unordered_set>
#include <vector>

#include "engine/QVDashboardModule.h"
#include "engine/QVModuleLogLine.h"
#include "uikit/ZKViewController.h"

class EngineBridge;
class QPlainTextEdit;
class QTimer;
class QTextCursor;
class QPushButton;
struct QVModuleLogSnapshot;

// The log tab of the edit-module sheet: one module's log lines as coloured monospaced text, one line
// per log line ("<date> - <type name> - <text>") on a background tinted by its type. It follows the
// log through the engine bridge and stays pinned to the end while the user is looking at the end.
// It shows the lines the log holds and no more: the lines the log drops from its head leave the view
// too, so the view is bounded as the log is. A module that floods its log changes it hundreds of
// times a second; the view catches up with the log at most every kBatchInterval milliseconds, in one
// edit of its text, so the main thread stays free for the user. The text keeps no undo history.
// The colours are fixed: they do not follow the theme.
class QVLogsViewController : public ZKViewController {
  Q_OBJECT

 public:
  struct TypeColors {
    QColor text;
    QColor background;
  };

  explicit QVLogsViewController(QObject* parent = nullptr) : ZKViewController(parent) {}

  // A view of the module's log following `bridge` (a bridge of its own when null).
  static QVLogsViewController* controllerWithModule(const QVDashboardModule::Pointer& module,
                                                    EngineBridge* bridge = nullptr,
                                                    QObject* parent = nullptr);

  QVDashboardModule::Pointer module() const { return module_.lock(); }
  QPlainTextEdit* textView() const;
  QPushButton* runButton() const;
  // The lines now shown, oldest first.
  const std::vector<QVModuleLogLine::Pointer>& lines() const { return lines_; }

  void zk_viewDidLoad() override;
  void zk_viewWillAppear() override;

  // Rebuilds the whole text from the module's log.
  void reloadData();
  // Brings the view to the log's lines as given (oldest first, as the log holds them, the same line
  // objects): the lines shown that are not among them leave the view from its head, and those after
  // the last line shown are appended in order, in one edit of the text. While the view is scrolled up
  // the lines the user looks at stay where they are.
  void appendLogs(const std::vector<QVModuleLogLine::Pointer>& logLines);
  // How long a change of the log waits at most before the view shows it.
  static constexpr int kBatchInterval = 250;
  // How many edits the text has had since the view was made: a reload or a catch-up with the log
  // counts one.
  std::uint64_t textEditCount() const { return textEdits_; }
  // The rendered text of one line, ending with a newline.
  static QString stringWithLine(const QVModuleLogLine& line);
  static QString stringWithType(std::int64_t type);
  static TypeColors colorWithType(std::int64_t type);
  // Whether the view shows the end of the text.
  bool isPinnedToEnd() const;
  // The run button's action: runs the module now.
  void test();

 private:
  // A line's text and block formats: its type's colours.
  struct Formats {
    QTextCharFormat characters;
    QTextBlockFormat block;
  };
  static Formats formatsOf(const QVModuleLogLine& line);
  void appendLine(QTextCursor& cursor, const QVModuleLogLine& line);
  void scrollToEndLater();
  void logDidChange(const QVModuleLogSnapshot& snapshot);
  // Catches up with the log's lines as they are now.
  void catchUp();

  std::weak_ptr<QVDashboardModule> module_;
  std::string uid_;
  QPointer<EngineBridge> bridge_;
  std::shared_ptr<void> follow_;
  std::vector<QVModuleLogLine::Pointer> lines_;
  std::unordered_set<const QVModuleLogLine*> shown_;
  bool scrollPending_ = false;
  // Runs catchUp once the log has changed; not restarted by further changes, so a steady flood
  // is shown kBatchInterval apart.
  QTimer* batchTimer_ = nullptr;
  std::uint64_t textEdits_ = 0;
};
