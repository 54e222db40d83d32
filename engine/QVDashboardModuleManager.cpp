#include "engine/QVDashboardModuleManager.h"

#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <system_error>

#include "engine/ModuleCategories.h"
#include "engine/NSString+NextAvailable.h"
#include "engine/NSString+QVPathConversions.h"
#include "engine/QVDataManager.h"
#include "engine/QVEngineEnvironment.h"
#include "engine/QVEngineSettings.h"
#include "engine/QVModuleLog.h"
#include "engine/QVNotifications.h"
#include "engine/QVTimerQueue.h"
#include "engine/ZKTimer.h"
#include "platform/BackgroundFileWriter.h"
#include "platform/Files.h"
#include "platform/Log.h"
#include "platform/MainQueue.h"
#include "platform/Paths.h"
#include "platform/Task.h"
#include "platform/ThreadChecks.h"

namespace fs = std::filesystem;

namespace {

// Saves and output writes happen this long after the last request.
constexpr double kSaveDelay = 0.1;
// A groups archive larger than this is not ours: refused rather than read whole.
constexpr std::uint64_t kMaximumModuleGroupsArchiveBytes = 256u << 20;

constexpr const char* kGroupsArchiveName = "Modules.plist";
constexpr const char* kOutputName = "output.json";
constexpr const char* kUserModulesFolder = "Modules";
constexpr const char* kDefaultGroupName = "Default Group";

bool moduleItemExists(const fs::path& path) {
  std::error_code ec;
  return fs::symlink_status(path, ec).type() != fs::file_type::not_found && !ec;
}

// Spaces and tabs only, as a group's emoji is trimmed for the output.
std::string trimSpacesAndTabs(const std::string& text) {
  const auto first = text.find_first_not_of(" \t");
  if (first == std::string::npos) return {};
  const auto last = text.find_last_not_of(" \t");
  return text.substr(first, last - first + 1);
}

bool caseInsensitiveLess(const std::string& a, const std::string& b) {
  icu::UnicodeString left = icu::UnicodeString::fromUTF8(a);
  icu::UnicodeString right = icu::UnicodeString::fromUTF8(b);
  return left.caseCompare(right, U_FOLD_CASE_DEFAULT) < 0;
}

void sortByModuleName(QVDashboardModuleManager::Modules& modules) {
  std::stable_sort(modules.begin(), modules.end(), [](const auto& a, const auto& b) {
    return caseInsensitiveLess(a->moduleName().value_or(""), b->moduleName().value_or(""));
  });
}

bool hasPackageExtension(const fs::path& path) {
  return path.extension() == std::string(".") + kQVModulePackageExtension;
}

void runOnMain(std::function<void()> fn) {
  auto main = platform::MainQueue::shared();
  if (!main) {
    platform::log("No main queue: dropping work meant for the main thread");
    return;
  }
  if (main->isCurrent()) {
    fn();
  } else {
    main->post(std::move(fn));
  }
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Making

QVDashboardModuleManager::QVDashboardModuleManager()
    : fileWriter_(platform::BackgroundFileWriter::make("Dashboard files")),
      snapshot_(Snapshot{std::make_shared<const Json>(Json::array()), 0}) {}

QVDashboardModuleManager::~QVDashboardModuleManager() {
  observers_.clear();
  if (saveDelayTimer_) saveDelayTimer_->invalidate();
  if (saveOutputDelayTimer_) saveOutputDelayTimer_->invalidate();
  stopModuleProcesses();
}

void QVDashboardModuleManager::stopModuleProcesses() {
  platform::Task::stopAllProcessGroups(platform::Seconds(QVTimerQueue::kStopGracePeriod),
                                       platform::Seconds(QVTimerQueue::kStopWaitLimit));
}

QVDashboardModuleManager::Pointer QVDashboardModuleManager::sharedInstance() {
  // Made once and never destroyed, so that no static destructor races the threads still using it.
  static Pointer* shared = new Pointer(make());
  return *shared;
}

QVDashboardModuleManager::Pointer QVDashboardModuleManager::make() {
  Pointer manager(new QVDashboardModuleManager());
  manager->registerObservers();
  return manager;
}

void QVDashboardModuleManager::registerObservers() {
  std::weak_ptr<QVDashboardModuleManager> weakSelf = weak_from_this();
  auto changed = [weakSelf](const platform::Notification&) {
    if (auto self = weakSelf.lock()) self->saveOutput();
  };
  auto& center = platform::NotificationCenter::defaultCenter();
  observers_.push_back(center.addObserverForName(QVModuleResultDidChangeNotification, nullptr, changed));
  observers_.push_back(center.addObserverForName(QVModuleDidChangeNotification, nullptr, changed));
  // An import stops the writes before it replaces any file; a failed one lets them go on, with what
  // was edited meanwhile; one the program goes on from has the restored groups read, and the writes go
  // on with them; one the program starts anew from ends them. Imports may overlap (a second backup
  // handed over while the first is imported): the writes go on once none is under way.
  observers_.push_back(center.addObserverForName(
      QVBackupWillImportNotification, nullptr, [weakSelf](const platform::Notification&) {
        auto self = weakSelf.lock();
        if (!self) return;
        ++self->importsUnderWay_;
        // A write handed over before must not land on the imported files either.
        if (self->loaded_.load()) self->fileWriter_->discardPending(platform::Seconds(kFileWriteWaitLimit));
      }));
  observers_.push_back(center.addObserverForName(
      QVBackupDidFailImportNotification, nullptr, [weakSelf](const platform::Notification& notification) {
        auto self = weakSelf.lock();
        if (!self) return;
        const auto& info = notification.userInfo;
        // Left changed, the data folder gets its previous data back at the next start: nothing of
        // this session is written meanwhile.
        if (info.is_object() && info.value(QVBackupImportChangedDataKey, false)) {
          self->endImport();
          self->freezeAfterImport();
          return;
        }
        if (!self->endImport()) return;
        if (self->loaded_.load()) self->save();
      }));
  observers_.push_back(center.addObserverForName(
      QVBackupDidImportNotification, nullptr, [weakSelf](const platform::Notification& notification) {
        auto self = weakSelf.lock();
        if (!self) return;
        self->endImport();
        // The first-launch import runs before the groups are loaded, and the load reads what it
        // restored; only an import under a running engine replaces files the engine would otherwise
        // write over.
        if (!self->loaded_.load()) return;
        const auto& info = notification.userInfo;
        const bool reloads = info.is_object() && info.value(QVBackupImportReloadsInPlaceKey, false);
        if (reloads) {
          runOnMain([weakSelf] {
            if (auto self = weakSelf.lock()) self->reloadAfterImport();
          });
          return;
        }
        // The program starts anew on the restored files: nothing of this session is written.
        self->freezeAfterImport();
      }));
}

void QVDashboardModuleManager::freezeAfterImport() {
  std::weak_ptr<QVDashboardModuleManager> weakSelf = weak_from_this();
  frozen_.store(true);
  runOnMain([weakSelf] {
    auto self = weakSelf.lock();
    if (!self) return;
    if (self->saveDelayTimer_) self->saveDelayTimer_->invalidate();
    if (self->saveOutputDelayTimer_) self->saveOutputDelayTimer_->invalidate();
  });
}

bool QVDashboardModuleManager::endImport() {
  int under = importsUnderWay_.load();
  while (under > 0 && !importsUnderWay_.compare_exchange_weak(under, under - 1)) {
  }
  return under == 1;
}

bool QVDashboardModuleManager::writesAllowed() const {
  return loaded_.load() && !frozen_.load() && importsUnderWay_.load() == 0;
}

// ---------------------------------------------------------------------------------------------
// Tables

const std::vector<std::string>& QVDashboardModuleManager::availableCategories() {
  return ::availableCategories();
}

const std::vector<QVRefreshInterval>& QVDashboardModuleManager::availableRefreshIntervals() {
  return ::availableRefreshIntervals();
}

std::vector<QVRefreshInterval> QVDashboardModuleManager::availableRefreshIntervalsForModule(
    const QVDashboardModule::Pointer& module) {
  return availableRefreshIntervalsForMinimum(module ? module->minimumRefreshInterval()
                                                    : kQVNoRefreshInterval);
}

// ---------------------------------------------------------------------------------------------
// Loading

void QVDashboardModuleManager::loadWithCompletionHandler(LoadCompletionHandler completionHandler) {
  QV_ASSERT_MAIN_THREAD();
  // An import cut short (a kill, a crash) is finished first, so that what follows reads a data folder
  // that is wholly the old one or wholly the restored one.
  QVDataManager::recoverUnfinishedImports();
  // Saves cut short by a crash or a kill leave their temporary files; nothing of ours writes yet.
  const fs::path support = applicationSupportPath();
  platform::files::removeAtomicWriteTemporaries(support);
  platform::files::removeAtomicWriteTemporaries(support / "Logs");
  if (QVEngineSettings::loadedDefaults()) {
    finishLoading(false, completionHandler);
    return;
  }
  // The defaults seed a first launch only. Settings can be lost while the user's files remain: the
  // import would replace those files, so it runs only when none of them holds anything of the user's
  // (what a start without the defaults leaves, one empty "Default Group", is not).
  for (const auto& item : QVDataManager::backedUpItems()) {
    if (!holdsNothingOfTheUsers(item)) {
      platform::log("Not importing the default data: {} already exists", item);
      finishLoading(false, completionHandler);
      return;
    }
  }
  auto resource =
      QVEngineEnvironment::resourceBundle().pathForResource(kDefaultDataResourceName, kBackupExtension);
  if (!resource) {
    finishLoading(false, completionHandler);
    return;
  }
  std::weak_ptr<QVDashboardModuleManager> weakSelf = weak_from_this();
  QVDataManager::sharedInstance()->importWithPath(
      resource->string(), QVDataManager::AfterImport::reloadInPlace,
      [weakSelf, completionHandler](bool success) {
        if (!success)
          platform::log(
              "Could not import the default data; starting without it, and trying again at the next start");
        // Tried again at the next start unless imported.
        if (auto self = weakSelf.lock()) self->finishLoading(true, completionHandler, success);
      });
}

bool QVDashboardModuleManager::holdsNothingOfTheUsers(const std::string& item) const {
  const fs::path path = fs::path(applicationSupportPath()) / item;
  if (!moduleItemExists(path)) return true;
  std::error_code ec;
  if (item == kGroupsArchiveName) {
    const auto groups = readGroupsArchive();
    if (!groups || groups->size() != 1) return false;
    const auto& only = groups->front();
    return only && only->modules().empty() && only->name() == kDefaultGroupName;
  }
  return fs::is_directory(fs::symlink_status(path, ec)) && fs::is_empty(path, ec) && !ec;
}

void QVDashboardModuleManager::finishLoading(bool imported, const LoadCompletionHandler& completionHandler,
                                             bool defaultsLoaded) {
  const bool configured = configure();
  if (configured) {
    // The restored modules' secret options come from the keychain, which may have to ask the user
    // first: read off the main thread, they are filled in when they come.
    for (const auto& group : groups()) {
      for (const auto& module : group->modules()) module->loadSecureTexts();
    }
    reloadBundledModules();
    reloadUserModules();
    if (defaultsLoaded) QVEngineSettings::setLoadedDefaults(true);
  }
  if (completionHandler) completionHandler(configured, imported);
}

std::optional<QVDashboardModuleManager::Groups> QVDashboardModuleManager::readGroupsArchive(
    std::string* why) const {
  const fs::path path = saveURL();
  auto failed = [&](const std::string& description) -> std::optional<Groups> {
    platform::log("Could not load actions because of error: {}", description);
    if (why) *why = path.string() + " cannot be read: " + description;
    return std::nullopt;
  };
  try {
    Groups groups;
    if (moduleItemExists(path)) {
      platform::Error error;
      auto data = platform::files::readFile(path, &error, kMaximumModuleGroupsArchiveBytes);
      // An archive that exists but cannot be read is not "no groups": starting empty would write an
      // empty archive over the user's groups.
      if (!data) return failed(error.description);
      auto decoded = QVDashboardGroup::groupsWithArchiveData(*data, &error);
      if (!decoded) return failed(error.description);
      groups = std::move(*decoded);
    }
    return groups;
  } catch (const std::exception& exception) {
    return failed(exception.what());
  }
}

bool QVDashboardModuleManager::configure() {
  QV_ASSERT_MAIN_THREAD();
  loadFailureReason_.clear();
  auto groups = readGroupsArchive(&loadFailureReason_);
  if (!groups) return false;
  try {
    workingGroupsArray_.set(*groups);
    if (groups->empty()) {
      auto group = QVDashboardGroup::init();
      group->setName(kDefaultGroupName);
      addGroup(group);
    }
  } catch (const std::exception& exception) {
    platform::log("Could not load actions because of error: {}", exception.what());
    return false;
  }
  loaded_.store(true);
  refreshSnapshot();
  return true;
}

bool QVDashboardModuleManager::reloadAfterImport() {
  QV_ASSERT_MAIN_THREAD();
  if (!loaded_.load()) return false;
  auto groups = readGroupsArchive();
  if (!groups) {
    // Nothing is ever written over an archive that cannot be read.
    platform::log("Could not read the restored groups; nothing is saved until the next start");
    frozen_.store(true);
    return false;
  }
  if (groups->empty()) {
    auto group = QVDashboardGroup::init();
    group->setName(kDefaultGroupName);
    groups->push_back(group);
  }
  // As any change of the groups: the windows show the restored ones, and the output follows.
  changeGroups([&](Groups& working) { working = *groups; });
  for (const auto& group : *groups) {
    for (const auto& module : group->modules()) module->loadSecureTexts();
  }
  reloadUserModules();
  return true;
}

// ---------------------------------------------------------------------------------------------
// Groups

QVDashboardModuleManager::Groups QVDashboardModuleManager::groups() const {
  return workingGroupsArray_.copy();
}

QVDashboardModuleManager::Groups QVDashboardModuleManager::nonEmptyGroups() const {
  QV_ASSERT_MAIN_THREAD();
  Groups result;
  for (const auto& group : groups()) {
    if (!group->configuredModules().empty()) result.push_back(group);
  }
  return result;
}

template <typename Change>
void QVDashboardModuleManager::changeGroups(Change change) {
  Groups old = groups();
  groupsDidChange.emit(true, old);
  change(*workingGroupsArray_.lock());
  groupsDidChange.emit(false, old);
  platform::NotificationCenter::defaultCenter().postNotificationName(QVModuleDidChangeNotification, this,
                                                                     shared_from_this());
}

void QVDashboardModuleManager::addGroup(const QVDashboardGroup::Pointer& group) {
  QV_ASSERT_MAIN_THREAD();
  if (!group) return;
  changeGroups([&](Groups& groups) { groups.push_back(group); });
}

void QVDashboardModuleManager::removeGroup(const QVDashboardGroup::Pointer& group) {
  QV_ASSERT_MAIN_THREAD();
  if (!group) return;
  group->willBeRemoved();
  changeGroups([&](Groups& groups) { std::erase(groups, group); });
}

void QVDashboardModuleManager::updateGroups(const Groups& given) {
  QV_ASSERT_MAIN_THREAD();
  Groups groups;
  for (const auto& group : given) {
    if (group) groups.push_back(group);
  }
  changeGroups([&](Groups& working) { working = groups; });
}

QVDashboardModuleManager::Modules QVDashboardModuleManager::modulesForRefreshInterval(double interval) const {
  QV_ASSERT_MAIN_THREAD();
  Modules modules;
  for (const auto& group : groups()) {
    for (const auto& module : group->modules()) {
      if (module->refreshInterval() == interval && module->hasAllRequiredFields()) modules.push_back(module);
    }
  }
  return modules;
}

// ---------------------------------------------------------------------------------------------
// Saving

void QVDashboardModuleManager::save() {
  std::weak_ptr<QVDashboardModuleManager> weakSelf = weak_from_this();
  runOnMain([weakSelf] {
    auto self = weakSelf.lock();
    if (!self) return;
    if (self->saveDelayTimer_) self->saveDelayTimer_->invalidate();
    self->saveDelayTimer_ = ZKTimer::timerWithInterval(kSaveDelay, false, [weakSelf](ZKTimer&) {
      if (auto self = weakSelf.lock()) self->writeGroupsInBackground();
    });
  });
  // Edits that post no change of their own (a group folded, a click URL) reach the output this way.
  saveOutput();
}

bool QVDashboardModuleManager::saveToFile() {
  QV_ASSERT_MAIN_THREAD();
  if (saveDelayTimer_ && platform::MainQueue::isMainThread()) saveDelayTimer_->invalidate();
  if (!writeGroupsInBackground()) return false;
  return fileWriter_->waitUntilWritten(saveURL(), platform::Seconds(kFileWriteWaitLimit));
}

bool QVDashboardModuleManager::writeGroupsInBackground() {
  if (!writesAllowed()) return false;
  // The groups and their modules belong to the main thread: they are archived here, and only the
  // bytes cross to the writer.
  platform::Data archive;
  try {
    archive = QVDashboardGroup::archivedDataWithGroups(groups());
  } catch (const std::exception& exception) {
    // An archive its reader would refuse is not written: the file keeps what the last start can read.
    platform::log("Could not save the groups: {}", exception.what());
    groupsSaveDidFinish(false, {platform::SaveFailure::Store::groups, platform::SaveFailure::Cause::refused,
                                saveURL(), exception.what()});
    return false;
  }
  std::weak_ptr<QVDashboardModuleManager> weakSelf = weak_from_this();
  fileWriter_->write(saveURL(), std::move(archive), "the groups",
                     [weakSelf, path = saveURL()](bool written, const std::string& failure) {
                       if (auto self = weakSelf.lock()) {
                         self->groupsSaveDidFinish(written,
                                                   {platform::SaveFailure::Store::groups,
                                                    platform::SaveFailure::Cause::notWritten, path, failure});
                       }
                     });
  return true;
}

void QVDashboardModuleManager::groupsSaveDidFinish(bool saved, platform::SaveFailure failure) {
  // Any thread: the main one, or the file writer's.
  if (saved) {
    groupsSaveFailing_.store(false);
  } else if (!groupsSaveFailing_.exchange(true)) {
    platform::SaveFailure::post(std::move(failure));
  }
}

void QVDashboardModuleManager::saveOutput() {
  std::weak_ptr<QVDashboardModuleManager> weakSelf = weak_from_this();
  auto main = platform::MainQueue::shared();
  if (!main) {
    platform::log("No main queue: the dashboard output is not updated");
    return;
  }
  // One rebuild of the snapshot serves any number of changes that reach it before it runs, so it is
  // always queued, also from the main thread.
  if (!outputRefreshPending_.exchange(true)) {
    main->post([weakSelf] {
      auto self = weakSelf.lock();
      if (!self) return;
      self->outputRefreshPending_.store(false);
      self->refreshSnapshot();
    });
  }
  // The file is written once at most kSaveDelay after the first change it does not hold yet: changes
  // meanwhile join that write rather than put it off again, so a steady stream of results (results
  // closer together than the delay) cannot keep the file from being written, and the first result of
  // a start is not held back by the runs finishing after it.
  runOnMain([weakSelf] {
    auto self = weakSelf.lock();
    if (!self) return;
    if (self->saveOutputDelayTimer_ && self->saveOutputDelayTimer_->isValid()) return;
    self->saveOutputDelayTimer_ =
        ZKTimer::timerWithInterval(kSaveDelay, false, self, &QVDashboardModuleManager::outputDelayDidFinish);
  });
}

void QVDashboardModuleManager::outputDelayDidFinish() {
  if (saveOutputDelayTimer_) saveOutputDelayTimer_->invalidate();
  // Every change that started this write has asked for a rebuild of the snapshot, which runs before
  // the timer; should one still wait, it is made now so that the file does not miss it.
  if (outputRefreshPending_.exchange(false)) refreshSnapshot();
  writeOutputInBackground(jsonObjectSnapshot());
}

bool QVDashboardModuleManager::actuallySaveOutput() {
  QV_ASSERT_MAIN_THREAD();
  if (saveOutputDelayTimer_) saveOutputDelayTimer_->invalidate();
  // Output requests may still be on their way from other threads: the output is built from the
  // groups as they are now rather than taken from the snapshot.
  if (!writesAllowed()) return false;
  if (!writeOutputInBackground(std::make_shared<const Json>(jsonObject()))) return false;
  return fileWriter_->waitUntilWritten(outputPath(), platform::Seconds(kFileWriteWaitLimit));
}

bool QVDashboardModuleManager::writeOutputInBackground(std::shared_ptr<const Json> output) {
  // The output shows the loaded groups: before a load there is nothing to show.
  if (!writesAllowed()) return false;
  fileWriter_->write(
      outputPath(),
      [output = std::move(output)]() -> std::optional<std::string> {
        return output->dump(2, ' ', false, Json::error_handler_t::replace);
      },
      "the dashboard output");
  return true;
}

bool QVDashboardModuleManager::hasPendingSave() const {
  QV_ASSERT_MAIN_THREAD();
  return (saveDelayTimer_ && saveDelayTimer_->isValid()) ||
         (saveOutputDelayTimer_ && saveOutputDelayTimer_->isValid()) || outputRefreshPending_.load();
}

bool QVDashboardModuleManager::waitUntilFilesWritten(platform::Seconds timeout) {
  return fileWriter_->waitUntilIdle(timeout);
}

void QVDashboardModuleManager::applicationWillTerminate() {
  QV_ASSERT_MAIN_THREAD();
  // The KILL that follows a TERM is a timer of this process: the module processes must be gone
  // before it exits.
  stopModuleProcesses();
  if (saveDelayTimer_) saveDelayTimer_->invalidate();
  if (saveOutputDelayTimer_) saveOutputDelayTimer_->invalidate();
  writeGroupsInBackground();
  // Output requests may still be on their way from other threads: it is built now in any case.
  if (loaded_.load()) writeOutputInBackground(std::make_shared<const Json>(jsonObject()));
  for (const auto& group : groups()) {
    for (const auto& module : group->modules()) {
      auto log = module->log();
      if (log && log->hasPendingSave()) log->actuallySave();
    }
  }
  // Nothing handed over may be lost when the process ends right after this (the logs' saves handed
  // over before included).
  fileWriter_->waitUntilIdle(platform::Seconds(kFileWriteWaitLimit));
  QVModuleLog::fileWriter()->waitUntilIdle(platform::Seconds(kFileWriteWaitLimit));
}

// ---------------------------------------------------------------------------------------------
// Output

void QVDashboardModuleManager::refreshSnapshot() {
  auto snapshot = std::make_shared<const Json>(buildJsonObject());
  {
    auto locked = snapshot_.lock();
    locked->json = std::move(snapshot);
    ++locked->version;
  }
  platform::NotificationCenter::defaultCenter().postNotificationName(QVDashboardOutputDidChangeNotification,
                                                                     this, shared_from_this());
}

QVDashboardModuleManager::Json QVDashboardModuleManager::jsonObject() const { return buildJsonObject(); }

std::shared_ptr<const QVDashboardModuleManager::Json> QVDashboardModuleManager::jsonObjectSnapshot() const {
  return snapshot_.lock()->json;
}

std::uint64_t QVDashboardModuleManager::snapshotVersion() const { return snapshot_.lock()->version; }

QVDashboardModuleManager::Json QVDashboardModuleManager::buildJsonObject() const {
  Json output = Json::array();
  for (const auto& group : groups()) {
    std::string name = group->name().value_or("Group");
    const std::string emoji = trimSpacesAndTabs(group->emoji().value_or(""));
    if (!emoji.empty()) name = emoji + " " + name;

    Json modules = Json::array();
    for (const auto& module : group->modules()) {
      Json entry = Json::object();
      entry["name"] = module->displayName().value_or("");
      auto result = module->lastResult();
      if (!module->hasAllRequiredFields()) {
        entry["hasAllRequiredFields"] = false;
      } else if (module->isUpdating() && !result) {
        entry["updating"] = true;
      } else if (result && result->success()) {
        entry["success"] = true;
        entry["result"] = result->resultString().value_or("");
        std::optional<std::string> onClick;
        if (result->options() && result->options()->onClickString() &&
            !result->options()->onClickString()->empty()) {
          onClick = result->options()->onClickString();
        } else {
          onClick = module->onClickURLString();
        }
        if (onClick && !onClick->empty()) entry["onClick"] = *onClick;
        if (result->options()) entry["options"] = Json(result->options()->jsonValue());
      } else {
        entry["success"] = false;
      }
      modules.push_back(std::move(entry));
    }

    Json object = Json::object();
    object["name"] = name;
    object["modules"] = std::move(modules);
    object["isExpanded"] = group->isExpanded();
    output.push_back(std::move(object));
  }
  return output;
}

// ---------------------------------------------------------------------------------------------
// Paths

std::string QVDashboardModuleManager::applicationSupportPath() const {
  return platform::paths::applicationSupportDirectory().string();
}

std::string QVDashboardModuleManager::saveURL() const {
  return (fs::path(applicationSupportPath()) / kGroupsArchiveName).string();
}

std::string QVDashboardModuleManager::outputPath() const {
  return (fs::path(applicationSupportPath()) / kOutputName).string();
}

std::string QVDashboardModuleManager::userModuleDirectoryPath() const {
  const fs::path folder = fs::path(applicationSupportPath()) / kUserModulesFolder;
  std::error_code ec;
  if (!fs::exists(folder, ec)) {
    platform::logDebug("Making folder");
    platform::files::createDirectory(folder);
  }
  return folder.string();
}

// ---------------------------------------------------------------------------------------------
// Packages

QVDashboardModuleManager::Modules QVDashboardModuleManager::scanModules(const std::string& folder) {
  Modules modules;
  auto names = platform::files::contentsOfDirectory(folder);
  if (!names) return modules;
  for (const auto& name : *names) {
    if (name.empty() || name.front() == '.') continue;
    const fs::path path = fs::path(folder) / name;
    if (!hasPackageExtension(path)) continue;
    if (auto module = QVDashboardModule::moduleWithPath(path.string())) modules.push_back(std::move(module));
  }
  sortByModuleName(modules);
  return modules;
}

void QVDashboardModuleManager::reloadBundledModules() {
  QV_ASSERT_MAIN_THREAD();
  const fs::path folder = QVEngineEnvironment::resourceBundle().resourcePath() / "Modules";
  // Scanned before the lock is taken: reading packages is slow.
  Modules modules = scanModules(folder.string());
  packages_.lock()->bundled = std::move(modules);
}

void QVDashboardModuleManager::reloadUserModules() {
  Modules modules = scanModules(userModuleDirectoryPath());
  packages_.lock()->user = std::move(modules);
}

QVDashboardModuleManager::Modules QVDashboardModuleManager::bundledModules() const {
  return packages_.lock()->bundled;
}

QVDashboardModuleManager::Modules QVDashboardModuleManager::userModules() const {
  return packages_.lock()->user;
}

QVDashboardModuleManager::InstallResult QVDashboardModuleManager::installUserModuleAtPath(
    const std::string& path) {
  fs::path source(path);
  // "Name.quorvanemodule/" names the same package as "Name.quorvanemodule".
  if (!source.has_filename()) source = source.parent_path();
  if (!hasPackageExtension(source)) return InstallResult::invalidModule;
  auto module = QVDashboardModule::moduleWithPath(source.string());
  if (!module) return InstallResult::invalidModule;
  // A package that comes in names no files with invisible characters, which would make its log and
  // database look like another's. One installed before keeps its id (it is read as it stands).
  if (const auto& identifier = module->bundleID();
      !identifier || !platform::files::isPlainFileNamePart(*identifier)) {
    platform::log("Invalid bundleID: {}", platform::files::visibleText(identifier.value_or("")));
    return InstallResult::invalidModule;
  }

  const fs::path destination = fs::path(userModuleDirectoryPath()) / source.filename();
  if (moduleItemExists(destination)) return InstallResult::alreadyInstalled;

  reloadUserModules();
  Modules known = bundledModules();
  for (const auto& other : userModules()) known.push_back(other);
  for (const auto& other : known) {
    if (other->bundleID() == module->bundleID()) return InstallResult::alreadyInstalled;
  }

  const fs::path target = zk_nextAvailablePath(destination.string());
  platform::log("Moving: {} to {}", platform::files::visibleText(source.string()),
                platform::files::visibleText(target.string()));
  // A plain rename either moves the whole package or changes nothing; anything else is a copy.
  if (::rename(source.c_str(), target.c_str()) == 0) return InstallResult::installed;
  platform::log("Could not move the file because of error: {}",
                std::error_code(errno, std::generic_category()).message());
  platform::log("Trying to copy {} to {}", platform::files::visibleText(source.string()),
                platform::files::visibleText(target.string()));
  platform::Error error;
  if (platform::files::copyItem(source, target, &error)) return InstallResult::installed;
  platform::log("Could not move the file because of error: {}", error.description);
  // Nothing was at the target before: whatever a failed copy left there is partial.
  if (moduleItemExists(target)) {
    std::error_code ignored;
    fs::remove_all(target, ignored);
  }
  return InstallResult::couldNotInstall;
}

bool QVDashboardModuleManager::uninstallUserModule(const QVDashboardModule::Pointer& module) {
  if (!module) return false;
  const Modules modules = userModules();
  if (std::find(modules.begin(), modules.end(), module) == modules.end()) return false;
  platform::Error error;
  if (!platform::files::removeItem(module->path(), &error)) {
    platform::log("Could not remove with error: {}", error.description);
    return false;
  }
  return true;
}
