#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "engine/QVModuleLogLine.h"
#include "platform/BackgroundFileWriter.h"

namespace platform {
class DeferredCall;
}  // namespace platform

// A module's log: its newest lines in order, oldest first, kept in a file of JSON lines that is written
// a tenth of a second after the last change. Lines may be added from any thread (a run's output
// arrives on the thread that reads it). The save is a deferred call: each change moves it back
// without waking any thread, and once it is due the log is handed to the logs' background writer, so
// the file is written on the writer's thread, never on the main thread or the one adding lines.
//
// A save appends the lines added since the last one to the file; the lines the log drops stay in the
// file until it holds twice as many lines as the log keeps, or kMaximumFileBytes bytes, when it is
// written anew (atomically) with the lines kept. So a busy log costs about twice the bytes of its new
// lines, and the file never outgrows what is read back of it. A file that cannot be written anew (a
// disk without room for a second copy, a folder that takes no new file) still takes the new lines,
// appended, until it can be. The file also tells how many of its newest lines the log holds (on the
// first line of a file written anew, and on the first line appended to a file that tells another count
// or none, or that could not be written anew), so that loading it again gives the lines the log held
// however many restarts come between. Whatever a file holds (no count, as an older log or another
// program leaves it, or a damaged or hostile one), a load shows at most the newest kMaximumLines of
// the lines it tells the log held, and a file that holds lines the load does not show is written anew
// at its next write, so that no line once left out comes back.
class QVModuleLog : public std::enable_shared_from_this<QVModuleLog> {
 public:
  // After each addition the log holds at most this many lines.
  static constexpr std::size_t kMaximumLines = 999;
  // Only the last this-many bytes of a log file are read, and of them at most kMaximumLines lines are
  // kept: the log writes far less, and a damaged or foreign file must not exhaust memory.
  static constexpr std::uint64_t kMaximumFileBytes = 16u << 20;
  // After each addition the stored forms of the lines kept (each with its line feed) add up to at most
  // this many bytes, the oldest lines dropped first; half the file's bound, so that appending goes on
  // for a while before the file is trimmed.
  static constexpr std::uint64_t kMaximumKeptBytes = kMaximumFileBytes / 2;
  // The file is written anew with the kept lines once appending would take it past this many lines
  // (or past kMaximumFileBytes).
  static constexpr std::uint64_t kMaximumFileLines = 2 * kMaximumLines;
  // Seconds from the last change to the write of the file.
  static constexpr double kSaveDelay = 0.1;
  // How long an immediate save (or a removal) waits for the file's write (a wait that runs out is
  // logged; the write goes on).
  static constexpr double kWriteWaitLimit = 5.0;

  // The one writer of every module log's file (made on first use, kept for the process). Waiting for
  // it to be idle waits for every log save handed over before.
  static std::shared_ptr<platform::BackgroundFileWriter> fileWriter();

  // A backup import replaces the log files under the logs: from holdFileWrites() until the matching
  // endFileWriteHold() no log hands a write to the writer, writes its file or deletes it (the saves
  // asked for meanwhile wait, and are asked for again when the last hold ends). Once the hold returns,
  // the only log writes that can still land are those handed over before, which waiting for the
  // writer to be idle sees through. Ending the hold with `retireExistingLogs` (the import replaced the
  // files) leaves every log made until then without its file for good: it never writes or deletes it
  // again, so the restored files stay as the backup holds them; logs made afterwards (read from the
  // restored files) write as usual. Any thread; holds may nest.
  static void holdFileWrites();
  static void endFileWriteHold(bool retireExistingLogs);

  // "<application support>/Logs/<bundleID>_<uid>.log", creating the folder. Empty when the names
  // would reach outside that folder or put control characters into its name (a "/", a NUL or another
  // control character in either, a bundle id starting with "."), or when the name is longer than the
  // folder's file system takes.
  static std::filesystem::path logFilePath(const std::string& bundleID, const std::string& uid);

  // The log of the module with that bundle id and uid, loaded from its file at once. An empty uid
  // is logged as "No uid" and gives a file name with an empty uid part.
  static std::shared_ptr<QVModuleLog> logForModule(const std::string& bundleID, const std::string& uid);
  // A log kept in the given file, loaded at once; an empty path keeps the lines in memory only.
  static std::shared_ptr<QVModuleLog> logWithPath(std::filesystem::path path);

  // A save still pending when the log goes is done at once, so no line is lost.
  ~QVModuleLog();
  QVModuleLog(const QVModuleLog&) = delete;
  QVModuleLog& operator=(const QVModuleLog&) = delete;

  // Appends the line as a log keeps it (QVModuleLogLine::keptLine; nullptr is ignored), drops the
  // oldest line when there are 1000 and the oldest lines past kMaximumKeptBytes, tells the observers
  // before and after (on the calling thread) and schedules a save.
  void addLogLine(QVModuleLogLine::Pointer line);
  // A copy of the lines, oldest first.
  std::vector<QVModuleLogLine::Pointer> logLines() const;
  // The log file; it may not exist yet.
  std::filesystem::path path() const { return path_; }
  // What the log holds in memory before it holds any line: the log, its pending save, its empty list of
  // lines and its file's path. A module's log holds at most mostHeldBytesWhenEmpty() so: its file's name
  // is at most as long as a file name may be.
  std::uint64_t heldBytesWhenEmpty() const { return heldBytesWhenEmpty(path_.size()); }
  static std::uint64_t mostHeldBytesWhenEmpty();

  // Asks for a write 0.1 s after the last request (a burst gives one write). Any thread.
  void save();
  // Writes what the file lacks now and waits (bounded) until the file holds every line; an empty log
  // leaves the file as it is. Failures are logged by the writer. Not on the writer's thread.
  void actuallySave();
  // Replaces the lines with what the file holds (a missing or unreadable file gives an empty log).
  void loadLogIfNeeded();
  // Deletes the log file, and any pending save with it: the module is being removed with its files, so
  // from now on the log is kept in memory only and never writes the file again.
  void willBeRemoved();
  // True while a save is asked for and not yet handed to the writer. Any thread.
  bool hasPendingSave() const;
  // The bytes this log has written to its file so far (appended or written anew). Any thread.
  std::uint64_t bytesWritten() const { return bytesWritten_.load(); }

  // Observers of the key "logLines": called with prior = true before a change and false after it.
  using LogLinesObserver = std::function<void(const QVModuleLog& log, bool prior)>;
  std::uint64_t addLogLinesObserver(LogLinesObserver observer);
  void removeLogLinesObserver(std::uint64_t token);

 private:
  explicit QVModuleLog(std::filesystem::path path);
  static std::uint64_t heldBytesWhenEmpty(std::size_t pathLength);
  // Hands the log to the writer (nothing for a log without a file or being removed); false when
  // nothing was handed over.
  bool handOverSave();
  // Begins a write or removal of the file: false while writes are held (`held` is then set, and the
  // log waits for the hold's end to save, when `saveAfterHold`) or once the log was retired. A true
  // answer is paired with endFileWrite() when the write was handed over or done.
  bool beginFileWrite(bool saveAfterHold, bool* held = nullptr);
  static void endFileWrite();
  // Brings the file up to date on the calling thread: appends the lines it lacks, or writes it anew
  // when it is due for trimming or the last write failed.
  platform::BackgroundFileWriter::Outcome writeFile();
  // The functions that take a Locked are called with linesMutex_ held: the argument is that lock.
  using Locked = std::lock_guard<std::mutex>;
  // Drops the oldest line.
  void dropOldestLine(const Locked&);
  // How many of the file's newest lines the log holds, as the file tells it: kMaximumLines, which the
  // lines never outnumber.
  std::size_t keptCount(const Locked&) const;
  // Whether the next write must replace the file rather than append to it.
  bool needsRewrite(const Locked&) const;
  // Replaces the file with `text` (wholeFileText), which holds `missingLines` newest lines the file
  // lacks. Where that fails and `mayAppend`, those lines are appended to the file instead (it stays due
  // to be written anew), so that a file that cannot be replaced still takes the new lines.
  platform::BackgroundFileWriter::Outcome replaceFile(std::string text, std::size_t missingLines,
                                                      bool mayAppend);
  // The text of the file written anew, every kept line, the first one carrying the kept count; the
  // file's figures are set as that write leaves them. `unwritten` is set to how many of its newest
  // lines the file lacked.
  std::string wholeFileText(const Locked&, std::size_t* unwritten);
  // The stored forms of the newest `count` lines, each with its line feed, the first carrying the
  // kept count `keep` unless it is 0.
  std::string newestLinesText(const Locked&, std::size_t count, std::size_t keep) const;
  // Counts the newest `count` lines as not yet in the file again (as many of them as are still kept):
  // a write that did not reach the file.
  void markUnwritten(const Locked&, std::size_t count);
  void announce(bool prior);

  // A kept line and the size of its stored form with its line feed.
  struct KeptLine {
    QVModuleLogLine::Pointer line;
    std::uint64_t storedBytes;
  };

  // Kept as its text: a path object would keep each of its parts besides, in every module's log.
  const std::string path_;
  mutable std::mutex linesMutex_;
  std::deque<KeptLine> lines_;
  // Guarded by linesMutex_: the stored bytes of lines_; the newest lines not yet in the file (always
  // the last ones of lines_) and their bytes; the lines and bytes the file holds as this log left it;
  // and whether the next write replaces the file rather than appending to it.
  std::uint64_t keptBytes_ = 0;
  std::size_t unwrittenLines_ = 0;
  std::uint64_t unwrittenBytes_ = 0;
  std::uint64_t fileLines_ = 0;
  std::uint64_t fileBytes_ = 0;
  // The kept count the file tells last; 0 when it tells none (or there is no file).
  std::size_t fileKeep_ = 0;
  bool rewrite_ = false;
  // Whether the log has said that its file, which could not be written anew, was appended to instead.
  bool toldAppendingInstead_ = false;
  // The pending save; set once by the factory, before anyone else has the log.
  std::shared_ptr<platform::DeferredCall> saveCall_;
  // Set by each save request, cleared when a write starts: tells the destructor whether lines may
  // still be unwritten.
  std::atomic<bool> unsaved_{false};
  // Hand-overs between clearing unsaved_ and the write reaching the writer's queue: a save is still
  // pending then, though unsaved_ no longer says so.
  std::atomic<int> handingOver_{0};
  std::atomic<bool> removed_{false};
  std::atomic<std::uint64_t> bytesWritten_{0};
  // The retirement count when the log was made: a later retirement (endFileWriteHold) ends its writes.
  const std::uint64_t generation_;
  // Listed among the logs that save when the hold ends (once, however often it asked meanwhile).
  std::atomic<bool> waitingForHold_{false};

  mutable std::mutex observersMutex_;
  std::map<std::uint64_t, LogLinesObserver> observers_;
  std::uint64_t nextToken_ = 1;
};
