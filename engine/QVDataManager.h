#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace platform {
class DispatchQueue;
}

// An import is one transaction against everything that writes the application support folder: it
// holds them all before the first file is replaced and lets them go on afterwards.
//
// Posted on the default centre, on the calling thread (the main thread), when an import starts, before
// any file is replaced: a running engine stops writing at once (a save it had pending would otherwise
// put the old groups over the imported ones), and the module runs are cancelled and held. The import
// then waits until every module process is gone and every module log write handed over is done.
inline constexpr const char* QVBackupWillImportNotification = "QVBackupWillImport";
// Posted on the main thread when an import has replaced the files, just before its completion runs.
// Its user info tells under QVBackupImportReloadsInPlaceKey whether the program goes on with the restored
// files (the engine then reads them and its runs go on) or starts anew on them (the engine stays
// stopped until the program ends).
inline constexpr const char* QVBackupDidImportNotification = "QVBackupDidImport";
inline constexpr const char* QVBackupImportReloadsInPlaceKey = "reloadsInPlace";
// Posted on the main thread when an import that started failed. Its user info tells under
// QVBackupImportChangedDataKey whether the data folder was left changed (some previous items could
// not be put back; the next start puts them back): the engine then stays stopped until the program
// ends, so that nothing of the session is written where the next start puts the previous data back.
// Otherwise the data folder is as it was, and the engine writes and runs again.
inline constexpr const char* QVBackupDidFailImportNotification = "QVBackupDidFailImport";
inline constexpr const char* QVBackupImportChangedDataKey = "changedData";

// Backs up everything the module engine keeps on disk into one zip archive (a "dashboardexport") and
// puts such an archive back in place. The backed-up items of the application support folder are, in
// this order: "Logs/", "Module Databases/", "Modules/" and "Modules.plist". A file item becomes one
// entry under its name; a folder item one entry per file below it, named "<folder>/<relative path>".
//
// Export and import run on the manager's own serial queue, one after the other, and report on the
// main thread. Neither ever leaves the user's data half done:
// - an export answers YES only when every entry was written and the archive closed; otherwise no
//   archive file is left behind;
// - an import first extracts the archive into a staging folder inside the folder the support path
//   leads to (under a name the program keeps for its own work, so that the items move by renaming on
//   one file system, whether that folder is a mount point of its own, its parent cannot be written or
//   a link leads to it), then swaps the items in, putting the old ones back if any step fails,
//   whatever the journal writes answer. An archive that is missing, not a zip, truncated or damaged,
//   or that holds none of the four items, changes nothing and answers NO. Names the program keeps for
//   its own work (the instance's lock, an import's staging and journal, what a recovery kept aside)
//   are never restored. The staging folder keeps a journal of each step before it is taken (flushed
//   to disk), so that an import cut short by a kill or a crash is finished by the next start
//   (recoverUnfinishedImports), however often that start is itself cut short: a swap that had not
//   moved everything is put back, one that had is kept, and the staging folder is removed only once
//   the journal says which. Whether every rename was done is told from the staging folder's own
//   contents, never from what the data folder holds by then: an import that answered YES is kept
//   whatever came after it, even when its last journal write was refused. The data folder is thus
//   wholly old or wholly new.
class QVDataManager : public std::enable_shared_from_this<QVDataManager> {
 public:
  using CompletionHandler = std::function<void(bool success)>;
  // An export's result and, when it failed, what failed: the file met and why (for the user).
  using ExportCompletionHandler = std::function<void(bool success, const std::string& failure)>;

  // Why an import failed, and whether it changed anything: what the user is told.
  struct ImportFailure {
    enum class Reason {
      // Not a file, not a zip archive, damaged, or no backup of ours.
      unreadable,
      // Module runs did not end; `names` are the modules'.
      runsDidNotEnd,
      // Module log writes did not end; `place` is the logs folder.
      logsDidNotEnd,
      // `place` could not be written (`error`: an errno value; ENOSPC is a full disk).
      cannotWrite,
    };
    Reason reason = Reason::unreadable;
    std::vector<std::string> names;
    std::string place;
    int error = 0;
    // True when some of the backup's items are still in place: the previous ones not put back are in
    // `previous`, and the next start puts them back.
    bool changed = false;
    std::string previous;

    // Why, one sentence for the user ("The backup could not be read.").
    std::string why() const;
    // Whether anything changed, for the user ("Nothing was changed.").
    std::string outcome() const;
  };
  using ImportCompletionHandler = std::function<void(bool success, const ImportFailure& failure)>;

  // The backed-up items, in archive order.
  static const std::vector<std::string>& backedUpItems();

  static std::shared_ptr<QVDataManager> sharedInstance();
  // A manager of its own (tests, tools), with its own queue.
  static std::shared_ptr<QVDataManager> make();
  ~QVDataManager();
  QVDataManager(const QVDataManager&) = delete;
  QVDataManager& operator=(const QVDataManager&) = delete;

  // Writes the backup to the wanted path, or to the first free numbered sibling ("... 2.dashboardexport")
  // when it is taken; the completion runs on the main thread with the result.
  void exportToPath(const std::string& path, CompletionHandler completionHandler);
  void exportToPath(const std::string& path, ExportCompletionHandler completionHandler);
  // What the program does once an import has replaced the files.
  enum class AfterImport {
    // It starts anew on them (the preferences pane): the engine stays stopped, so that nothing of the
    // session that ends writes over the restored files.
    relaunch,
    // It goes on with them (a backup opened while it runs, the first launch's default data): the
    // engine reads the restored files, writes again and its runs go on.
    reloadInPlace,
  };
  // Replaces the backed-up items with the archive's content; main thread. QVBackupWillImportNotification
  // is posted at once, and the swap waits (at most kRunStopWaitLimit) until the module processes
  // are gone: an import that cannot stop them fails. The completion runs on the main thread; before it,
  // QVBackupDidImportNotification (with `after`) or QVBackupDidFailImportNotification is posted. The
  // second form tells a failure's cause.
  static constexpr double kRunStopWaitLimit = 10.0;
  void importWithPath(const std::string& path, AfterImport after, CompletionHandler completionHandler);
  void importWithPath(const std::string& path, AfterImport after, ImportCompletionHandler completionHandler);

  // The synchronous bodies (any thread). The export tells where it wrote the archive, or what failed:
  // the file met and why ("… became a link during the export"), as its log line says too.
  bool actuallyExportToPath(const std::string& path, std::string* writtenPath = nullptr,
                            std::string* failure = nullptr) const;
  bool actuallyImportWithPath(const std::string& path, ImportFailure* failure = nullptr) const;

  // At start-up, before anything reads or writes the support folder (main thread): finishes what
  // imports cut short left in it or beside it (by a kill, a crash or a power loss). Only a staging
  // folder of ours is touched: a folder (not a link) of the user's own, mode 0700, with a journal of
  // ours (inside the data folder, one that names that very folder); any other is left alone with a log
  // line. It goes on from where its journal says the import, or an earlier recovery, stopped: a swap
  // under way has its old items put back (or its new ones kept, when every rename was done), and the
  // folder is removed once the data folder is settled. What stands where an old item goes back is kept
  // aside in a folder of its own in the data folder, named in a log line, and again by every start
  // while it is there (an empty one, left by a start cut short before it moved anything in, goes); a
  // staging folder whose items cannot all be put back stays for the next start, with a log line.
  // Answers how many staging folders were removed.
  static std::size_t recoverUnfinishedImports();

  // Full paths of the backed-up items that exist now, in archive order.
  std::vector<std::string> pathsToExport() const;
  // The application support folder (created), or the item inside it; nullopt and "" give the folder.
  static std::string supportPathWithFolder(const std::optional<std::string>& folder);
  // True when the path names an existing folder (symbolic links followed).
  static bool pathIsDirectory(const std::string& path);

  // The steps of an export that tests may stop at: a file of a backed-up folder was found by the walk
  // (its path; it is added next), a link's target was checked (the link's path; it is stored next),
  // every item was added (the archive's path; the files are read and written next), and the archive
  // is being written, part of it written already (the archive's path; told once).
  enum class ExportStep { fileListed, linkChecked, writing, partlyWritten };
  using ExportHook = std::function<void(ExportStep step, const std::string& path)>;
  // Tests: called at each step, on the exporting thread. Empty for none.
  static void setExportHookForTesting(ExportHook hook);
  // Tests: the steps of an import's swap and clean-up, and of a start's recovery of one staging
  // folder, that a kill or a refusing file system could cut short: each journal write, rename and
  // removal, told before it is taken, on the thread that takes it, with its number (from 0 within its
  // import or its recovery of one staging folder) and the path it writes, moves or removes. The hook
  // answers whether the step is taken, or the process stops right there as a kill would (nothing
  // further done, nothing put back; the import answers false), or the step fails with EIO. Empty for
  // none.
  enum class ImportPhase { import, recovery };
  enum class ImportStep { journal, rename, removal };
  struct ImportPoint {
    ImportPhase phase;
    ImportStep step;
    std::size_t index;
    std::string path;
  };
  enum class StepOutcome { proceed, cut, fail };
  using ImportHook = std::function<StepOutcome(const ImportPoint& point)>;
  static void setImportHookForTesting(ImportHook hook);
  // Tests: how long an import waits for the module runs to end (kRunStopWaitLimit when negative); at
  // least the grace period between their TERM and their KILL.
  static void setRunStopWaitLimitForTesting(double seconds);

 private:
  QVDataManager();
  void runAsync(std::function<bool()> body, std::function<void(bool success)> report);

  std::shared_ptr<platform::DispatchQueue> queue_;
};
