#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "engine/QVDashboardGroup.h"
#include "engine/QVDashboardModule.h"
#include "engine/RefreshIntervals.h"
#include "platform/Guarded.h"
#include "platform/MainQueue.h"
#include "platform/NotificationCenter.h"
#include "platform/SaveFailure.h"
#include "platform/Signal.h"

class QVDataManager;
class ZKTimer;
namespace platform {
class BackgroundFileWriter;
}

// Posted on the default centre, on the main thread, with the manager as object, each time the
// dashboard output snapshot (jsonObjectSnapshot()) has been rebuilt after a result, module or group
// change. Readers on other threads (the web-sharing endpoints, a waiting "/listen") take the new
// snapshot when they hear it.
inline constexpr const char* QVDashboardOutputDidChangeNotification = "QVDashboardOutputDidChange";

// The one owner of the module engine's lasting state: the user's groups of configured modules (kept
// in the groups archive "Modules.plist"), the module packages that can be added (built into the
// application's resources, or installed by the user into the "Modules" folder), and the dashboard
// output ("output.json" and the same JSON served over HTTP). All of its files live in the application
// support folder.
//
// Threads: changing the groups, loading and the file writes belong to the main thread; the calls
// that say so check it (platform/ThreadChecks.h). groups() and the package lists may be read from any
// thread, and installing may run on a background queue. Results change on the runs' own threads; the
// manager hears of them and rebuilds the output snapshot on the main thread, then posts
// QVDashboardOutputDidChangeNotification. Other threads read the output through
// jsonObjectSnapshot(), a copy taken on the main thread, and never wait for it.
//
// Saves are gathered: save() writes the groups 0.1 s after the last request, saveOutput() writes
// "output.json" 0.1 s after the first request it does not hold yet, so a burst of changes costs one
// write and a steady stream of results still reaches the file. applicationWillTerminate() writes everything
// that is pending at once.
//
// The files are written by a background writer: when a save is due the main thread hands over the
// archived groups, or the output snapshot to be serialised there, and goes on without waiting on the
// disk; contents not yet written when newer ones come are replaced. Only the immediate saves
// (saveToFile, actuallySaveOutput, applicationWillTerminate) and the start of a backup import (for a
// write under way, which must not land on the imported files) wait for the disk, each at most
// kFileWriteWaitLimit.
class QVDashboardModuleManager : public std::enable_shared_from_this<QVDashboardModuleManager> {
 public:
  using Pointer = std::shared_ptr<QVDashboardModuleManager>;
  using Groups = std::vector<QVDashboardGroup::Pointer>;
  using Modules = std::vector<QVDashboardModule::Pointer>;
  using LoadCompletionHandler = std::function<void(bool success, bool importedDefaultData)>;
  using Json = nlohmann::ordered_json;

  // Result codes of installUserModuleAtPath(), with their values of old.
  enum class InstallResult : std::int64_t {
    installed = 1,         // moved, or copied when moving failed
    invalidModule = 2,     // not a "quorvanemodule" package, it does not load, or its bundle id holds
                           // invisible characters (platform::files::isPlainFileNamePart)
    alreadyInstalled = 3,  // the name is taken, or the bundle id is known
    couldNotInstall = 4,   // neither moving nor copying succeeded
  };

  // How long an immediate save waits for its file to reach the disk (a wait that runs out is logged;
  // the write goes on in the background).
  static constexpr double kFileWriteWaitLimit = 5.0;

  // The resource "Default Data" of type "dashboardexport": the backup a first launch starts from.
  static constexpr const char* kDefaultDataResourceName = "Default Data";
  static constexpr const char* kBackupExtension = "dashboardexport";

  // The application's manager, made on first use.
  static Pointer sharedInstance();
  // A manager of its own (tests, tools): observers registered, no groups until configure().
  static Pointer make();
  ~QVDashboardModuleManager();
  QVDashboardModuleManager(const QVDashboardModuleManager&) = delete;
  QVDashboardModuleManager& operator=(const QVDashboardModuleManager&) = delete;

  // The 17 module categories, in the order the editors list them.
  static const std::vector<std::string>& availableCategories();
  // The nine refresh intervals; those a module may use (not below its minimum).
  static const std::vector<QVRefreshInterval>& availableRefreshIntervals();
  static std::vector<QVRefreshInterval> availableRefreshIntervalsForModule(
      const QVDashboardModule::Pointer& module);

  // ---- Loading ----

  // The start-up load (main thread). A first launch (the setting "loadedDefaults" is NO and there is
  // no user data yet) first imports the built-in "Default Data" backup, whatever its outcome; then the
  // groups archive is read (configure()) and, when that succeeds, the package lists are made and
  // "loadedDefaults" becomes YES. The handler gets (configure()'s result, whether an import was
  // made); it runs inside the call or later on the main thread.
  void loadWithCompletionHandler(LoadCompletionHandler completionHandler);
  // Reads the groups archive into the groups, adding a "Default Group" when there is none. NO when the
  // archive exists but cannot be read: then nothing is ever saved over it.
  bool configure();
  // True once configure() has succeeded.
  bool isLoaded() const { return loaded_.load(); }
  // Why the last configure() failed, in words ("<path> cannot be read: ..."); empty when it did
  // not. Main thread.
  const std::string& loadFailureReason() const { return loadFailureReason_; }
  // After a backup import that the program goes on from (main thread; QVDataManager calls for it with
  // AfterImport::reloadInPlace): reads the restored groups archive into the groups (observers and
  // windows hear of it as of any change of the groups) and lists the user's packages again; the writes
  // go on once no import is under way. NO before the first load, or when the restored archive cannot
  // be read: then the writes stop for good, so that nothing is saved over it.
  bool reloadAfterImport();

  // ---- Groups (changed on the main thread) ----

  // A copy of the groups in display order; any thread.
  Groups groups() const;
  // The groups holding at least one module whose required options are filled. Main thread.
  Groups nonEmptyGroups() const;
  // Appends the group (nullptr is ignored). Does not save.
  void addGroup(const QVDashboardGroup::Pointer& group);
  // The group's modules go with their files, then the group (nullptr is ignored). Does not save.
  void removeGroup(const QVDashboardGroup::Pointer& group);
  // Replaces the groups with the given ones in their order (reordering). Does not save.
  void updateGroups(const Groups& groups);
  // The configured modules of that interval, group after group, in order. Main thread.
  Modules modulesForRefreshInterval(double interval) const;

  // Observers of the key "groups": (prior, groups before the change), told before and after every
  // change of the group list on the changing thread. After each change "QVModuleDidChange" is posted
  // with the manager.
  platform::Signal<bool, const Groups&> groupsDidChange;

  // ---- Files ----

  // Asks for a write of the groups archive 0.1 s after the last request (and a new output); callable
  // from any thread.
  void save();
  // Writes the groups archive now, atomically, and waits (bounded) until it is on disk (main thread);
  // true when it was written. Does nothing before the groups were loaded, while an import replaces the
  // files, or after one that the program starts anew from.
  bool saveToFile();
  // Asks for a new output snapshot (rebuilt on the main thread) and a write of "output.json" 0.1 s
  // after the first request not yet written; callable from any thread.
  void saveOutput();
  // Writes "output.json" now from the groups as they are (main thread) and waits (bounded) until it
  // is on disk; true when it was written.
  bool actuallySaveOutput();
  // True while a write of the groups archive or of "output.json" is asked for and not yet handed to
  // the file writer (main thread).
  bool hasPendingSave() const;
  // Waits, at most `timeout`, until every file handed to the writer is on disk; true when it is. It
  // waits on nothing of the main thread, so it may be called there.
  bool waitUntilFilesWritten(platform::Seconds timeout);
  // At termination (main thread): stops every module process (TERM, then KILL after a short grace;
  // waits until they are gone, under 2 s), then writes the groups archive, the output and the module
  // logs that are waiting for their debounced write, and waits (at most kFileWriteWaitLimit) until
  // the files are on disk. The manager's destruction stops the module processes the same way, and
  // waits (bounded) for the files handed over before it.
  void applicationWillTerminate();
  // TERM, then KILL after a short grace, to the process group of every running module; waits
  // (bounded) until they are gone.
  static void stopModuleProcesses();

  // The dashboard output: one object per group ("name", "modules", "isExpanded"), each module
  // {"name", then "hasAllRequiredFields": false | "updating": true | "success": true with "result",
  // "onClick", "options" | "success": false}. Built now from copies of the groups and modules (safe
  // from any thread, though it reads each module's state as it is at that moment).
  Json jsonObject() const;
  // The output as last built on the main thread after a change (an empty array before loading): what
  // other threads serve. Never waits for the main thread.
  std::shared_ptr<const Json> jsonObjectSnapshot() const;
  // Counts snapshot rebuilds, so that a waiting reader can tell a new one from the one it has.
  std::uint64_t snapshotVersion() const;

  std::string applicationSupportPath() const;
  // Application support folder + "Modules.plist".
  std::string saveURL() const;
  std::string outputPath() const;
  // Application support folder + "Modules" (created, with the debug line "Making folder").
  std::string userModuleDirectoryPath() const;

  // ---- Packages ----

  // Lists the built-in packages again (main thread).
  void reloadBundledModules();
  // Lists the user's packages again (any thread: installing does it on its queue).
  void reloadUserModules();
  Modules bundledModules() const;
  Modules userModules() const;
  // Installs a package into the user modules folder; see InstallResult. The user list is not
  // rescanned afterwards. Safe from a background queue.
  InstallResult installUserModuleAtPath(const std::string& path);
  // Deletes the package of a module that is one of userModules() (by identity); NO otherwise or when
  // the deletion fails. The list is not rescanned.
  bool uninstallUserModule(const QVDashboardModule::Pointer& module);

 private:
  QVDashboardModuleManager();
  void registerObservers();
  // Counts an import's end; true when it was the last one under way.
  bool endImport();
  // Loaded, and no import under way or ended the program's writes.
  bool writesAllowed() const;
  // The groups of the groups archive (none when there is no archive); nullopt, logged and with the
  // reason in `why`, when it exists but cannot be read.
  std::optional<Groups> readGroupsArchive(std::string* why = nullptr) const;
  // Reads the groups and calls the completion; the defaults count as loaded unless `defaultsLoaded`
  // is false (a default data that could not be imported is tried again at the next start).
  void finishLoading(bool imported, const LoadCompletionHandler& completionHandler,
                     bool defaultsLoaded = true);
  // The backed-up item holds nothing of the user's: it is missing, an empty folder, or the groups
  // archive of a start without the default data (one empty "Default Group").
  bool holdsNothingOfTheUsers(const std::string& item) const;
  // An import ended this session's writes (the program starts anew, or the next start puts the
  // previous data back): nothing is written any more.
  void freezeAfterImport();
  // Main thread: rebuilds the snapshot and tells its readers.
  void refreshSnapshot();
  // Main thread: hand the groups archive, or the given output, to the file writer without waiting;
  // false when nothing may be written (not loaded, or an import replaced the files). Groups that cannot
  // be saved (their reader would refuse them, or the file cannot be written) are posted as a
  // platform::SaveFailure when a run of failed saves begins; the file keeps what it held.
  bool writeGroupsInBackground();
  void groupsSaveDidFinish(bool saved, platform::SaveFailure failure);
  bool writeOutputInBackground(std::shared_ptr<const Json> output);
  // The debounced output write: the latest snapshot, serialised and written off the main thread.
  void outputDelayDidFinish();
  Json buildJsonObject() const;
  template <typename Change>
  void changeGroups(Change change);
  static Modules scanModules(const std::string& folder);

  platform::Guarded<Groups> workingGroupsArray_;

  // The package lists.
  struct Packages {
    Modules bundled;
    Modules user;
  };
  platform::Guarded<Packages> packages_;

  // Writes "Modules.plist" and "output.json" off the main thread.
  const std::shared_ptr<platform::BackgroundFileWriter> fileWriter_;

  // Main thread only.
  std::shared_ptr<ZKTimer> saveDelayTimer_;
  std::shared_ptr<ZKTimer> saveOutputDelayTimer_;

  std::atomic<bool> loaded_{false};
  // Set for good when an import replaced the files and the program starts anew on them (or the
  // restored groups could not be read): nothing is written any more.
  std::atomic<bool> frozen_{false};
  // Imports started and not ended: nothing is written meanwhile.
  std::atomic<int> importsUnderWay_{0};
  std::atomic<bool> outputRefreshPending_{false};
  // A run of failed saves of the groups is under way (told when it began).
  std::atomic<bool> groupsSaveFailing_{false};
  std::string loadFailureReason_;

  // The output as last built, and how many builds there were.
  struct Snapshot {
    std::shared_ptr<const Json> json;
    std::uint64_t version = 0;
  };
  platform::Guarded<Snapshot> snapshot_;

  std::vector<platform::ObserverToken> observers_;
};
