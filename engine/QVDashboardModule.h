#pragma once

#include <atomic>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "engine/QVDMUserOption.h"
#include "engine/QVModuleResult.h"
#include "platform/ArchiveObject.h"
#include "platform/Bundle.h"
#include "platform/Guarded.h"
#include "platform/Signal.h"

class QVDashboardGroup;
class QVModuleLog;

namespace platform {
class KeyedArchiver;
class KeyedUnarchiver;
}  // namespace platform

// One module: a script package ("<name>.quorvanemodule" holding "package.json", "main.js" and maybe a
// README) and this instance's settings (its own name, click URL, refresh interval, option values),
// its last result and its log. The manager keeps one object per package; every module placed in a
// group is a copy with a uid of its own. Every way of making a module reads the package again; the
// manifest is never stored.
//
// Archived as "QVDashboardModule" with "uid", "path" (portable form), "name", "onClickURLString",
// "refreshInterval" (32-bit float), "userOptions" and "notificationOptions" (when present).
//
// Threads: modules are made, archived and edited on the main thread. The run sets lastResult, adds
// log lines and sets isUpdating from its own threads; those, and the user's fields the HTTP server
// reads, are safe from any thread.
class QVDashboardModule : public platform::Coding, public std::enable_shared_from_this<QVDashboardModule> {
 public:
  using Pointer = std::shared_ptr<QVDashboardModule>;
  using Options = std::vector<QVDMUserOption::Pointer>;
  static constexpr const char* kClassName = "QVDashboardModule";

  // The manifest keys that must be strings of at least one character, in the order they are checked.
  static const std::vector<std::string>& requiredPackageKeys();

  // A new module (new uid) from a package folder, or nullptr when the package cannot be read (the
  // reason logged).
  static Pointer moduleWithPath(const std::string& path);
  static Pointer initWithPath(const std::string& path) { return moduleWithPath(path); }
  // Restores an archived module. One whose package cannot be read is still returned, marked invalid.
  static Pointer initWithCoder(platform::KeyedUnarchiver& coder);
  // While one of these lives on a thread, the modules decoded on that thread are decoded only for a
  // check of their archive (a backup's groups before they are restored): their package is not read
  // and no log is opened for them, so the check touches no file of the support folder and logs
  // nothing about packages that are not in place yet. Such modules (and the groups decoded with them,
  // which announce nothing) are for throwing away; each counts against the read's bound what it would
  // take once its package is read, as a start counts it (with the options it stores, and the longest
  // path its log file may have).
  class ArchiveCheckScope {
   public:
    ArchiveCheckScope();
    ~ArchiveCheckScope();
    ArchiveCheckScope(const ArchiveCheckScope&) = delete;
    ArchiveCheckScope& operator=(const ArchiveCheckScope&) = delete;
    // Whether the calling thread decodes for a check.
    static bool isActive();

   private:
    bool outer_;
  };
  // While one of these lives on a thread, the modules decoded on that thread are those of one archive:
  // a module whose stored uid a module decoded before it holds already gets a new uid (logged), so that
  // no two modules share a log file, a database or what is loaded of that log, however many records of
  // a hand-made archive name one uid.
  class ArchiveReadScope {
   public:
    ArchiveReadScope();
    ~ArchiveReadScope();
    ArchiveReadScope(const ArchiveReadScope&) = delete;
    ArchiveReadScope& operator=(const ArchiveReadScope&) = delete;
    // Takes the uid for a module of the archive: false when a module of it holds it already. Always
    // true outside a scope.
    static bool claim(const std::string& uid);
    // What the scope keeps for a uid of that length.
    static std::uint64_t claimBytes(std::size_t uidLength);

   private:
    ArchiveReadScope* outer_;
    std::unordered_set<std::string> uids_;
  };
  void encodeWithCoder(platform::KeyedArchiver& coder) const override;
  std::vector<std::string> classesForCoder() const override { return {kClassName}; }

  // A new module of the same package with a new uid, the user's name, click URL and refresh interval,
  // and the manifest's option defaults; nullptr when the package cannot be read. Posts
  // "QVModuleDidChange" for the copy (its name is set through setName).
  Pointer copy() const;
  // A copy that also keeps the user's option values, each option under a new uid; secure texts are
  // written to the keychain under the new uids so that the duplicate keeps them after a restart.
  Pointer copyWithUserOptions() const;

  // Package and manifest.
  const std::string& path() const { return path_; }
  const platform::Bundle& bundle() const { return package().bundle; }
  const std::string& scriptPath() const { return package().scriptPath; }
  const std::optional<std::string>& helpDocumentPath() const { return package().helpDocumentPath; }
  const std::optional<std::string>& moduleName() const { return package().moduleName; }
  const std::optional<std::string>& moduleDescription() const { return package().moduleDescription; }
  const std::optional<std::string>& authorName() const { return package().authorName; }
  const std::optional<std::string>& website() const { return package().website; }
  const std::optional<std::string>& supportURL() const { return package().supportURL; }
  const std::optional<std::string>& bundleID() const { return package().bundleID; }
  const std::optional<std::string>& version() const { return package().version; }
  const std::optional<std::string>& category() const { return package().category; }
  const std::optional<std::string>& minAppVersion() const { return package().minAppVersion; }
  // Seconds; -1 when the manifest gives none.
  double defaultRefreshInterval() const { return package().defaultRefreshInterval; }
  // Seconds, snapped to the interval table; -1 for no minimum.
  double minimumRefreshInterval() const { return package().minimumRefreshInterval; }
  bool hasNotifications() const { return package().hasNotifications; }
  // False when the package needs a newer application than this one.
  bool canBeInstalled() const { return canBeInstalled_; }
  // Set when a restored module's package could not be read.
  bool isInvalid() const { return isInvalid_; }

  // This instance.
  std::string uid() const;
  std::optional<std::string> name() const;
  // Stores the name and posts "QVModuleDidChange" with the module.
  void setName(std::optional<std::string> name);
  // The name when set, else the manifest's name.
  std::optional<std::string> displayName() const;
  std::optional<std::string> onClickURLString() const;
  void setOnClickURLString(std::optional<std::string> url);
  double refreshInterval() const;
  void setRefreshInterval(double seconds);
  std::shared_ptr<QVDashboardGroup> group() const;
  void setGroup(const std::shared_ptr<QVDashboardGroup>& group);

  // The manifest's options with the user's values, in manifest order (empty when it declares none).
  Options userOptions() const;
  // Whether the manifest declared an option list at all (an archive writes it only then).
  bool hasUserOptionList() const;
  void setUserOptions(std::optional<Options> options);
  Options notificationOptions() const;
  void setNotificationOptions(std::optional<Options> options);
  // The first notification option with that name, or nullptr.
  QVDMUserOption::Pointer notificationOptionWithKey(const std::string& name) const;
  // False as soon as one required user option has an empty value (a secure text not read from the
  // keychain yet is not empty).
  bool hasAllRequiredFields() const;
  // Tells whoever shows the module that the user edited one of its option values or its click URL
  // (the values change in place, unseen by the module): posts "QVModuleDidChange" with the module.
  void optionsDidChange();
  // Starts reading, off the main thread, the secure texts of the user options that the keychain
  // keeps and that were not read yet (a module restored at start); once they are in, posts
  // "QVModuleDidChange" on the main thread, so that what shows whether the module is complete is
  // brought up to date.
  void loadSecureTexts();

  // The last result; nullptr before the first. Setting stores it and posts
  // "QVModuleResultDidChange" with the module, on the calling thread.
  QVModuleResult::Pointer lastResult() const;
  void setLastResult(QVModuleResult::Pointer result);
  // The log, made anew at each reading of the package (from the module's log file).
  std::shared_ptr<QVModuleLog> log() const;
  // True while a run is pending or executing (from creation until the first run ends).
  bool isUpdating() const { return isUpdating_.load(); }
  void setIsUpdating(bool updating);

  // "<application support>/Module Databases/<bundleID>_<uid>.json", creating the folder.
  std::string jsonDatabasePath() const;
  // Deletes the module's log file and its database file (the package and keychain items stay).
  void moduleWillBeRemoved();

  // "<QVDashboardModule 0x... name=... path=...>"
  std::string description() const;

  // Observers of the keys "name" and "isUpdating", told on the changing thread after the change.
  platform::Signal<> nameDidChange;
  platform::Signal<bool> isUpdatingDidChange;

  // The manifest readers: a string counts only as a JSON string and is trimmed of white space and
  // newlines, a blank one being absent; a number counts only as a JSON number or boolean.
  static std::optional<std::string> stringValueForKey(const std::string& key,
                                                      const nlohmann::json& dictionary);
  static std::optional<double> numberValueForKey(const std::string& key, const nlohmann::json& dictionary);

  // Use the factories; public for std::make_shared.
  QVDashboardModule() = default;
  QVDashboardModule(const QVDashboardModule&) = delete;
  QVDashboardModule& operator=(const QVDashboardModule&) = delete;

 private:
  // What is read of a package folder: its files and what its manifest says. It is the same for every
  // module of the package, so modules made from a package whose manifest, script and help document are
  // as they were share one (the manifest is read again for each module, parsed only when it changed).
  struct Package {
    std::string path;
    platform::Bundle bundle{std::filesystem::path()};
    std::string scriptPath;
    std::optional<std::string> helpDocumentPath;
    std::string manifestText;
    // The manifest as parsed: the option definitions of every module are shares of it.
    std::shared_ptr<const nlohmann::json> manifest;
    std::optional<std::string> moduleName, moduleDescription, authorName, website, supportURL, bundleID,
        version, category, minAppVersion;
    double defaultRefreshInterval = -1;
    double minimumRefreshInterval = -1;
    bool hasNotifications = false;
  };
  // The package read, or an empty one before it is read or when it could not be.
  const Package& package() const;

  // Reads the package at path_ (YES when it was read). The steps, in calling order:
  bool parseModule();
  bool validateJSONDict(const nlohmann::json& dictionary) const;
  // What the manifest says, into the package being read.
  static void readManifest(const nlohmann::json& dictionary, Package& package);
  // This module's part: whether the application can run it, its interval, options and log.
  bool processPackageJSON();
  // The options of a list of definitions (shared with whoever holds the list).
  std::optional<Options> processOptionsArray(const std::shared_ptr<const nlohmann::json>& value,
                                             bool isNotifications) const;
  // The notification option list from the resource, or the current one when the resource is
  // missing or empty.
  std::optional<Options> notificationOptionsFromResource() const;
  void postDidChange(const char* name);
  // What the module holds in memory of its own beside what it shares with other modules (its package,
  // its options' texts) and what a keyed archive's reader counts as it copies it out of the archive:
  // itself and its path, its log (`logBytes`; the lines it loads are its file's, bounded by the log), the
  // options of its two lists, each counted as an option made from its package is, and its notification
  // sound's path, which is made for each module; with its uid's place among those of its archive
  // (ArchiveReadScope). Its decoder charges it and its encoder counts it alike.
  std::uint64_t heldBytes(std::uint64_t logBytes) const;

  // The package, written while it is read (before the module is shared) and fixed from then on, so
  // read without the lock; isUpdating_ is atomic.
  std::string path_;
  std::shared_ptr<const Package> package_;
  bool canBeInstalled_ = true;
  bool isInvalid_ = false;
  std::atomic<bool> isUpdating_{false};

  // The instance's settings, result and log: changed on the main thread while runs and the web
  // server read them, so they are reached only under their lock, which is never held while calling
  // out (notifications, signals, option values).
  struct State {
    std::string uid;
    std::optional<std::string> name;
    std::optional<std::string> onClickURLString;
    double refreshInterval = 0;
    std::weak_ptr<QVDashboardGroup> group;
    std::optional<Options> userOptions;
    std::optional<Options> notificationOptions;
    QVModuleResult::Pointer lastResult;
    std::shared_ptr<QVModuleLog> log;
  };
  platform::Guarded<State> state_;
};
