#include "engine/QVDataManager.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <optional>
#include <set>
#include <system_error>

#include "engine/NSString+NextAvailable.h"
#include "engine/NSString+QVPathConversions.h"
#include "engine/QVDashboardGroup.h"
#include "platform/DispatchQueue.h"
#include "platform/FileTree.h"
#include "platform/Files.h"
#include "platform/Log.h"
#include "platform/MainQueue.h"
#include "platform/NotificationCenter.h"
#include "ziparchive/ZAExtractionFolder.h"
#include "ziparchive/ZAZipArchive.h"

namespace fs = std::filesystem;

namespace {

constexpr const char* kQueueLabel = "com.zorvik.compressionqueue";
constexpr const char* kGroupsArchiveItem = "Modules.plist";
// A groups archive larger than this is not a backup of ours.
constexpr std::uint64_t kMaximumDataGroupsArchiveBytes = 256u << 20;

std::mutex gExportHookMutex;
std::shared_ptr<const QVDataManager::ExportHook> gExportHook;

void exportStep(QVDataManager::ExportStep step, const std::string& path) {
  std::shared_ptr<const QVDataManager::ExportHook> hook;
  {
    std::lock_guard lock(gExportHookMutex);
    hook = gExportHook;
  }
  if (hook) (*hook)(step, path);
}

// What a failed read of a backed-up item tells the user: the item met (the file, or a link met on its
// way) and why; the error's own text when it names no item.
std::string readFailure(const platform::Error& error) {
  const auto item = error.userInfo.find("path");
  if (error.domain != platform::kPOSIXErrorDomain || item == error.userInfo.end() || !item->is_string())
    return error.description;
  const std::string path = item->get<std::string>();
  switch (error.code) {
    case EXDEV:
    case ELOOP:
      return path + " became a link during the export";
    case ENOENT:
      return path + " was removed during the export";
    case ENOTDIR:
      return path + " is no longer a folder";
    case EINVAL:
      return path + " is no longer a file";
    default:
      return path + " could not be read: " + std::strerror(static_cast<int>(error.code));
  }
}

bool dataItemExists(const fs::path& path) {
  std::error_code ec;
  return fs::symlink_status(path, ec).type() != fs::file_type::not_found && !ec;
}

// A backed-up folder, opened once by its walk: its files are read through it when the archive is
// written, whatever is put at its path meanwhile.
struct BackedUpFolder {
  std::string path;
  std::shared_ptr<const platform::files::Descriptor> descriptor;
};

// Adds the file at `path` to the archive under `entry`: the content of what a link leads to, or, for
// a file of the backed-up folder `within`, the file read from inside that folder only. A name longer
// than a zip archive can hold is left out with a log line: one such file must not cost the whole
// backup. So is a file of such a folder that is gone by now, or by the time the archive is written (a
// module's temporary file, renamed over its database): modules keep saving while a backup is made.
bool addFileToBackup(ZAZipArchive& archive, const std::string& path, const std::string& entry,
                     platform::Error* error, const BackedUpFolder* within = nullptr) {
  if (entry.size() > ZAZipArchive::kMaximumEntryNameBytes) {
    platform::log(
        "Not backing up {}: its name in the archive would be longer than a zip archive can hold "
        "({} bytes)",
        path, ZAZipArchive::kMaximumEntryNameBytes);
    return true;
  }
  if (!within) return archive.writeContentsOfFileAtPath(path, entry, "", error);
  platform::Error failure;
  if (archive.writeItemAtPath(path, entry, "", within->path, within->descriptor, &failure)) return true;
  if (failure.domain == platform::kPOSIXErrorDomain && failure.code == ENOENT) {
    platform::log("Not backing up {}: it was removed during the export", path);
    return true;
  }
  return platform::fail(error, std::move(failure));
}

// The folder inside which a link below the backed-up folder `entry` must stay to be kept: for "Modules",
// the module folder that holds it ("Modules/A.quorvanemodule"), else the backed-up folder itself; and
// the link's path components below that folder, its own name last. Nothing for a link in place of a
// module folder.
std::optional<std::pair<std::string, ZAExtractionFolder::Components>> linkScope(const std::string& entry,
                                                                                const std::string& relative) {
  ZAExtractionFolder::Components components;
  std::size_t start = 0;
  while (start <= relative.size()) {
    const std::size_t end = std::min(relative.find('/', start), relative.size());
    components.push_back(relative.substr(start, end - start));
    start = end + 1;
  }
  if (entry != "Modules") return std::pair{entry, std::move(components)};
  if (components.size() < 2) return std::nullopt;
  std::string folder = entry + "/" + components.front();
  components.erase(components.begin());
  return std::pair{std::move(folder), std::move(components)};
}

// Adds the link `item`, below the backed-up folder `entry`, to the archive as a link when its target is
// relative and stays inside its module folder (the import re-creates it there) and leads to something;
// any other link is left out with a line that names it and says why. The target stored is the one
// checked, read once: a link changed since leads wherever it leads now, not from the backup. A link is
// never followed: what it leads to, inside the backed-up folders, is stored where it lies, and nothing
// outside them is read.
bool addLinkToBackup(ZAZipArchive& archive, const std::string& full, const std::string& entry,
                     const platform::files::TreeItem& item, platform::Error* error) {
  char target[4097];
  const ssize_t length = ::readlinkat(item.folder, item.name.c_str(), target, sizeof target);
  if (length < 0) {
    if (errno == ENOENT) return true;  // gone since it was listed
    return platform::fail(error, platform::Error::fromErrno(errno, "Could not read the link " + full));
  }
  const std::string_view to(target, std::min(static_cast<std::size_t>(length), sizeof target - 1));
  const auto scope = linkScope(entry, item.path);
  if (!scope) {
    platform::log("Not backing up {}: it is a link in place of a module folder (to \"{}\")", full, to);
    return true;
  }
  if (static_cast<std::size_t>(length) >= sizeof target ||
      !ZAExtractionFolder::isContainedLinkTarget(scope->second, to)) {
    platform::log(
        "Not backing up {}: a link (to \"{}\") is kept only when it is relative and stays inside {}", full,
        to, scope->first);
    return true;
  }
  struct stat led {};
  if (::fstatat(item.folder, item.name.c_str(), &led, 0) != 0) {
    platform::log("Not backing up {}: it is a link {}", full,
                  errno == ELOOP ? "that leads round in a loop" : "to nothing");
    return true;
  }
  exportStep(QVDataManager::ExportStep::linkChecked, full);
  const std::string name = entry + "/" + item.path;
  if (name.size() > ZAZipArchive::kMaximumEntryNameBytes) {
    platform::log(
        "Not backing up {}: its name in the archive would be longer than a zip archive can hold "
        "({} bytes)",
        full, ZAZipArchive::kMaximumEntryNameBytes);
    return true;
  }
  return archive.writeSymbolicLink(std::string(to), name, item.info, "", error);
}

// Adds the item at `path` under `entry`: a file as one entry, a folder as one entry per file below it,
// hidden ones too, each folder in name order. The item itself may be a link (how the support folder
// is laid out is the user's choice), but no link below it is followed (see addLinkToBackup), so a
// backup holds only what lies in the backed-up folders, each file once, whatever links lead to it.
// The folder is opened once: the walk goes through it and its files are read through it when the
// archive is written, so a link put at its path meanwhile leads nowhere into the backup. The folder is
// walked through descriptors, so its depth is no limit and memory follows the depth, not the number
// of files. Anything that is neither file, folder nor link is skipped with a log line, and the
// temporary files of saves cut short are never backed up. False, with a log line and `failure` naming
// the item met and the cause, when a folder cannot be read or a file cannot be added.
bool addItemToBackup(ZAZipArchive& archive, const std::string& path, const std::string& entry,
                     std::string& failure) {
  struct stat info {};
  if (!platform::files::statAnyPath(path, &info, true)) {
    const int saved = errno;
    struct stat linkInfo {};
    if (saved == ENOENT && !platform::files::statAnyPath(path, &linkInfo, false)) {
      return true;  // gone since it was listed (a log removed meanwhile): nothing to back up
    }
    if (platform::files::statAnyPath(path, &linkInfo, false) && S_ISLNK(linkInfo.st_mode)) {
      platform::log("Not backing up {}: it is a link to nothing ({})", path, std::strerror(saved));
      return true;
    }
    failure = path + " could not be read: " + std::strerror(saved);
    platform::log("Could not read {} for the backup: {}", path, std::strerror(saved));
    return false;
  }
  if (S_ISREG(info.st_mode)) {
    platform::Error error;
    if (addFileToBackup(archive, path, entry, &error)) return true;
    failure = readFailure(error);
    platform::log("Could not add {} to the backup archive: {}", path, failure);
    return false;
  }
  if (!S_ISDIR(info.st_mode)) {
    platform::log("Not backing up {}: it is neither a file nor a folder", path);
    return true;
  }
  const BackedUpFolder within{path,
                              std::make_shared<const platform::files::Descriptor>(
                                  platform::files::openAnyPath(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC))};
  if (!within.descriptor->valid()) {
    const int saved = errno;
    failure = path + " could not be read: " + std::strerror(saved);
    platform::log("Could not read {} for the backup: {}", path, std::strerror(saved));
    return false;
  }
  platform::files::TreeWalk walk;
  walk.followLinks = false;
  walk.openedFolder = within.descriptor->get();
  walk.visit = [&](const platform::files::TreeItem& item, platform::Error* error) {
    using Kind = platform::files::TreeItemKind;
    using Step = platform::files::TreeStep;
    if (platform::files::isAtomicWriteTemporary(item.name)) return Step::skip;
    const std::string full = platform::files::pathBelow(path, item.path);
    switch (item.kind) {
      case Kind::folder:
        return Step::proceed;
      case Kind::file:
        return addFileToBackup(archive, full, entry + "/" + item.path, error, &within) ? Step::proceed
                                                                                       : Step::stop;
      case Kind::link:
        return addLinkToBackup(archive, full, entry, item, error) ? Step::skip : Step::stop;
      case Kind::loop:
      case Kind::dangling:
      case Kind::other:
        platform::log("Not backing up {}: it is neither a file nor a folder", full);
        return Step::skip;
    }
    return Step::skip;
  };
  platform::Error error;
  if (!platform::files::walkTree(path, walk, &error)) {
    failure = readFailure(error);
    platform::log("Could not add {} to the backup archive: {}", path, failure);
    return false;
  }
  return true;
}

// A staged groups archive must decode as groups (or be empty, which means no groups), as the module
// manager reads it at start: any other property list or keyed archive would leave the application
// unable to start.
bool stagedGroupsArchiveIsReadable(const fs::path& path) {
  if (!dataItemExists(path)) return true;
  std::error_code ec;
  if (!fs::is_regular_file(fs::symlink_status(path, ec))) return false;
  platform::Error error;
  auto data = platform::files::readFile(path, &error, kMaximumDataGroupsArchiveBytes);
  if (!data) return false;
  try {
    if (QVDashboardGroup::groupsWithArchiveData(*data, &error)) return true;
  } catch (const std::exception& exception) {
    error.description = exception.what();
  }
  platform::log("The groups archive {} cannot be read: {}", path.string(), error.description);
  return false;
}

// Renames that can be undone in reverse order.
class Swap {
 public:
  bool move(const fs::path& from, const fs::path& to) {
    if (::rename(from.c_str(), to.c_str()) != 0) {
      platform::log("Could not move {} to {}: {}", from.string(), to.string(),
                    std::error_code(errno, std::generic_category()).message());
      return false;
    }
    done_.push_back({from, to});
    return true;
  }
  // Puts everything back; false when some item could not be put back.
  bool rollBack() {
    bool complete = true;
    for (auto it = done_.rbegin(); it != done_.rend(); ++it) {
      if (::rename(it->second.c_str(), it->first.c_str()) != 0) {
        platform::log("Could not move {} back to {}: {}", it->second.string(), it->first.string(),
                      std::error_code(errno, std::generic_category()).message());
        complete = false;
      }
    }
    done_.clear();
    return complete;
  }

 private:
  std::vector<std::pair<fs::path, fs::path>> done_;
};

}  // namespace

const std::vector<std::string>& QVDataManager::backedUpItems() {
  static const std::vector<std::string> items = {"Logs", "Module Databases", "Modules", kGroupsArchiveItem};
  return items;
}

QVDataManager::QVDataManager() : queue_(platform::DispatchQueue::serial(kQueueLabel)) {}

QVDataManager::~QVDataManager() = default;

std::shared_ptr<QVDataManager> QVDataManager::sharedInstance() {
  // Made once and never destroyed: a backup still running at exit must not be waited for by a
  // static destructor.
  static std::shared_ptr<QVDataManager>* shared = [] {
    auto* made = new std::shared_ptr<QVDataManager>(make());
    // Its queue's thread is joined when the process ends; a backup still running then is waited for a
    // bounded time only (DispatchQueue::joinWorkersAtExit).
    (*made)->queue_->joinWorkersAtExit();
    return made;
  }();
  return *shared;
}

std::shared_ptr<QVDataManager> QVDataManager::make() {
  return std::shared_ptr<QVDataManager>(new QVDataManager());
}

std::string QVDataManager::supportPathWithFolder(const std::optional<std::string>& folder) {
  return ::supportPathWithFolder(folder.value_or(""));
}

bool QVDataManager::pathIsDirectory(const std::string& path) {
  std::error_code ec;
  return fs::is_directory(path, ec);
}

std::vector<std::string> QVDataManager::pathsToExport() const {
  std::vector<std::string> paths;
  for (const auto& item : backedUpItems()) {
    std::string path = supportPathWithFolder(item);
    if (dataItemExists(path)) paths.push_back(std::move(path));
  }
  return paths;
}

void QVDataManager::exportToPath(const std::string& path, CompletionHandler completionHandler) {
  exportToPath(path, ExportCompletionHandler([completionHandler = std::move(completionHandler)](
                                                 bool success, const std::string&) {
                 if (completionHandler) completionHandler(success);
               }));
}

void QVDataManager::exportToPath(const std::string& path, ExportCompletionHandler completionHandler) {
  auto self = shared_from_this();
  auto failure = std::make_shared<std::string>();
  runAsync([self, path, failure] { return self->actuallyExportToPath(path, nullptr, failure.get()); },
           [failure, completionHandler = std::move(completionHandler)](bool success) {
             if (completionHandler) completionHandler(success, success ? std::string() : *failure);
           },
           false);
}

void QVDataManager::importWithPath(const std::string& path, CompletionHandler completionHandler) {
  platform::NotificationCenter::defaultCenter().postNotificationName(QVBackupWillImportNotification,
                                                                     static_cast<const void*>(this));
  auto self = shared_from_this();
  runAsync([self, path] { return self->actuallyImportWithPath(path); }, std::move(completionHandler), true);
}

void QVDataManager::runAsync(std::function<bool()> body, CompletionHandler completionHandler, bool isImport) {
  auto sender = static_cast<const void*>(this);
  queue_->async([body = std::move(body), completionHandler = std::move(completionHandler), isImport, sender] {
    const bool success = body();
    auto report = [completionHandler, success, isImport, sender] {
      if (isImport) {
        platform::NotificationCenter::defaultCenter().postNotificationName(
            success ? QVBackupDidImportNotification : QVBackupDidFailImportNotification, sender);
      }
      if (completionHandler) completionHandler(success);
    };
    if (auto main = platform::MainQueue::shared()) {
      main->post(std::move(report));
    } else {
      platform::log("No main queue to report a backup result on; reporting on the backup queue");
      report();
    }
  });
}

bool QVDataManager::actuallyExportToPath(const std::string& wantedPath, std::string* writtenPath,
                                         std::string* failure) const {
  std::string reason;
  const auto failed = [&](std::string why) {
    if (failure) *failure = std::move(why);
    return false;
  };
  const std::vector<std::string> items = pathsToExport();
  if (items.empty()) {
    platform::log("Nothing to export: none of the backed-up items exists");
    return failed("There is nothing to export.");
  }
  if (wantedPath.empty()) return failed("No place to export to was given.");
  const std::string path = zk_nextAvailablePath(wantedPath);
  auto archive = ZAZipArchive::initWithPath(path);
  platform::Error openError;
  if (!archive->open(&openError)) {
    platform::log("Could not create the backup archive at {}: {}", path, openError.description);
    // The folder's own failure names the folder and why; the zip library's names neither.
    return failed(openError.domain == platform::kPOSIXErrorDomain
                      ? openError.description
                      : "The backup archive could not be created at " + path + ": " + openError.description);
  }
  // Any failure below drops the writer without closing it, which leaves no file behind.
  for (const auto& item : items) {
    if (!addItemToBackup(*archive, item, fs::path(item).filename().string(), reason)) return failed(reason);
  }
  exportStep(ExportStep::writing, path);
  bool toldPartlyWritten = false;
  archive->setWriteProgressHandler([&](double fraction) {
    if (toldPartlyWritten || fraction <= 0) return;
    toldPartlyWritten = true;
    exportStep(ExportStep::partlyWritten, path);
  });
  platform::Error error;
  if (!archive->close(&error)) {
    // A file read that failed names the file met; anything else is the archive's own writing.
    reason = error.userInfo.contains("path")
                 ? readFailure(error)
                 : "The backup archive could not be written at " + path + ": " + error.description;
    platform::log("Could not write the backup archive at {}: {}", path, reason);
    return failed(reason);
  }
  for (const auto& gone : archive->leftOutFiles())
    platform::log("Not backing up {}: it was removed during the export", gone);
  if (writtenPath) *writtenPath = path;
  return true;
}

void QVDataManager::setExportHookForTesting(ExportHook hook) {
  auto shared = hook ? std::make_shared<const ExportHook>(std::move(hook)) : nullptr;
  std::lock_guard lock(gExportHookMutex);
  gExportHook = std::move(shared);
}

bool QVDataManager::actuallyImportWithPath(const std::string& path) const {
  const fs::path support = supportPathWithFolder(std::nullopt);
  auto finish = [&support](bool success) {
    platform::logDebug("{} - {}", success ? 1 : 0, support.string());
    return success;
  };

  std::error_code ec;
  if (path.empty() || !fs::is_regular_file(path, ec)) {
    platform::log("Cannot import {}: it is not a file", path);
    return finish(false);
  }

  // The entry list must show a backup before anything is written: an archive that holds none of the
  // backed-up items is refused without extracting a byte of it.
  {
    platform::Error listError;
    auto names = ZAZipArchive::entryNamesOfArchiveAtPath(path, &listError);
    if (!names) {
      platform::log("Could not read the backup archive {}: {}", path, listError.description);
      return finish(false);
    }
    const auto& items = backedUpItems();
    const bool listsAnItem = std::any_of(names->begin(), names->end(), [&](const std::string& name) {
      const std::string first = name.substr(0, name.find('/'));
      return std::find(items.begin(), items.end(), first) != items.end();
    });
    if (!listsAnItem) {
      platform::log("The archive {} holds none of the backed-up items", path);
      return finish(false);
    }
  }

  // Everything is unpacked beside the support folder first (the same file system, so the items can
  // be swapped in by renaming), and the user's files are touched only once the archive has been read
  // through.
  std::string pattern = support.string() + ".import-XXXXXX";
  if (!::mkdtemp(pattern.data())) {
    platform::log("Could not make a staging folder beside {}", support.string());
    return finish(false);
  }
  const fs::path staging = pattern;
  const fs::path incoming = staging / "incoming";
  const fs::path previous = staging / "previous";
  bool keepStaging = false;
  auto cleanUp = [&] {
    if (keepStaging) return;
    std::error_code ignored;
    fs::remove_all(staging, ignored);
  };
  if (!platform::files::createDirectory(incoming) || !platform::files::createDirectory(previous)) {
    cleanUp();
    return finish(false);
  }

  // Extracted on several threads: a failure part-way leaves only the staging folder half filled.
  platform::Error error;
  // A link that leads outside what is restored (a backup written while the link was changed) is left
  // out with a line naming it where it would have been restored; the rest is restored.
  auto linkLeftOut = [&support](const std::string& entry, const std::string& target) {
    platform::log("Not restoring {}: it is a link to \"{}\", which leads outside what is restored",
                  (support / entry).string(), target);
  };
  if (!ZAZipArchive::unzipFileAtPathOnThreads(path, incoming.string(), true, true, "", &error, 0,
                                              linkLeftOut)) {
    platform::log("Could not read the backup archive {}: {}", path, error.description);
    cleanUp();
    return finish(false);
  }
  const auto& items = backedUpItems();
  const bool holdsAnItem = std::any_of(
      items.begin(), items.end(), [&](const std::string& item) { return dataItemExists(incoming / item); });
  if (!holdsAnItem) {
    platform::log("The archive {} holds none of the backed-up items", path);
    cleanUp();
    return finish(false);
  }
  if (!stagedGroupsArchiveIsReadable(incoming / kGroupsArchiveItem)) {
    platform::log("The archive {} holds a groups archive that cannot be read", path);
    cleanUp();
    return finish(false);
  }

  // The four items are replaced whether or not the archive holds them (an item it lacks is removed);
  // anything else it holds is put in place as well.
  std::vector<std::string> names = items;
  std::set<std::string> known(items.begin(), items.end());
  if (auto extra = platform::files::contentsOfDirectory(incoming)) {
    for (const auto& name : *extra) {
      if (known.insert(name).second) names.push_back(name);
    }
  }
  Swap swap;
  bool swapped = true;
  for (const auto& name : names) {
    if (dataItemExists(support / name) && !swap.move(support / name, previous / name)) {
      swapped = false;
      break;
    }
    if (dataItemExists(incoming / name) && !swap.move(incoming / name, support / name)) {
      swapped = false;
      break;
    }
  }
  if (!swapped) {
    if (!swap.rollBack()) {
      // Some of the user's old items are still in the staging folder: it must not be deleted.
      keepStaging = true;
      platform::log("The previous data could not all be put back; what is missing is in {}",
                    previous.string());
    }
    cleanUp();
    return finish(false);
  }
  cleanUp();
  return finish(true);
}
