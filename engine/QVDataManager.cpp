#include "engine/QVDataManager.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <system_error>

#include "engine/NSString+NextAvailable.h"
#include "engine/NSString+QVPathConversions.h"
#include "engine/QVDashboardGroup.h"
#include "engine/QVDashboardModule.h"
#include "engine/QVModuleLog.h"
#include "platform/DispatchQueue.h"
#include "platform/FileTree.h"
#include "platform/Files.h"
#include "platform/Log.h"
#include "platform/MainQueue.h"
#include "platform/NotificationCenter.h"
#include "platform/Task.h"
#include "platform/ThreadChecks.h"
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
        exportStep(QVDataManager::ExportStep::fileListed, full);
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
// unable to start. Its modules are decoded only as far as the archive goes: their packages are not in
// place yet, and nothing of the support folder is touched.
bool stagedGroupsArchiveIsReadable(const fs::path& path) {
  if (!dataItemExists(path)) return true;
  std::error_code ec;
  if (!fs::is_regular_file(fs::symlink_status(path, ec))) return false;
  platform::Error error;
  auto data = platform::files::readFile(path, &error, kMaximumDataGroupsArchiveBytes);
  if (!data) return false;
  try {
    QVDashboardModule::ArchiveCheckScope checking;
    if (QVDashboardGroup::groupsWithArchiveData(*data, &error)) return true;
  } catch (const std::exception& exception) {
    error.description = exception.what();
  }
  platform::log("The groups archive {} cannot be read: {}", path.string(), error.description);
  return false;
}

// ---- The swap of an import and its journal ----
//
// A staging folder ".import-XXXXXX" (made by mkdtemp: the user's own, mode 0700) lies inside the real
// support folder, so that its renames stay on one file system and need no place beside it; earlier
// builds put theirs beside the folder ("<real name>.import-XXXXXX"), where a start still finishes
// them. It holds "incoming" (the backup, extracted), "previous" (the items it replaces, moved there)
// and, from just after it is made until just before it is removed, the journal: the import's state,
// the folder's own inode and, once the swap begins, the swapped items, with whether each was there
// before and whether the backup holds it. Each change of state reaches the disk (written atomically,
// the folder flushed) before the steps it announces, so that a start that finds the folder goes on
// from where the import, or an earlier start, was cut short, however often:
// - "extracting": nothing of the user's has moved; the folder goes.
// - "swapping": the renames are under way. From the staging folder alone the start tells whether every
//   one was done (the journal then says "settled" on the new data) or not ("rollingBack"): an import
//   whose "settled" could not be written has answered that it was done, and whatever the program did
//   with the data folder since is kept.
// - "rollingBack": the old items go back in place, last item first, what of the backup's stands in
//   their place back into "incoming"; once every old item is back the journal says "settled". Putting
//   back never waits on the journal: with "swapping" still written, the staging folder shows a swap
//   not done, and the next start puts back the rest.
// - "settled": the data folder is whole, the new data or the old as the journal says. Only now is
//   anything removed: "previous" (the old data, with the new in place), "incoming", the journal, the
//   folder.
// So nothing of the user's is removed unless the journal shows its counterpart whole in place, and
// what stands where an old item goes back, and cannot be told apart, is kept aside in the data folder
// (".kept-XXXXXX"), named in a log line, and by every start after.

constexpr const char* kStagingInfix = ".import-";
constexpr const char* kKeptInfix = ".kept-";
constexpr const char* kIncomingName = "incoming";
constexpr const char* kPreviousName = "previous";
constexpr const char* kJournalName = "journal";
// The journal's name, once every rename was done, in earlier builds.
constexpr const char* kSwappedName = "swapped";
// In the data folder: the lock the running instance holds. A backup never brings one in.
constexpr const char* kInstanceLockName = "Instance.lock";
// A journal is a few lines; anything larger is not ours.
constexpr std::uint64_t kMaximumJournalBytes = 1u << 20;
// How long a module run has between the TERM and the KILL when an import stops it.
constexpr double kRunStopGracePeriod = 0.5;

std::mutex gImportHookMutex;
std::shared_ptr<const QVDataManager::ImportHook> gImportHook;
// Negative: QVDataManager::kRunStopWaitLimit.
std::atomic<double> gRunStopWaitLimit{-1};

double runStopWaitLimit() {
  const double limit = gRunStopWaitLimit.load();
  return limit < 0 ? QVDataManager::kRunStopWaitLimit : limit;
}

using ImportPhase = QVDataManager::ImportPhase;
using ImportStep = QVDataManager::ImportStep;
using StepOutcome = QVDataManager::StepOutcome;

// The steps of one import's swap, or of one start's recovery of one staging folder, as a test sees
// them: a step is taken, or the process stops before it (as a kill would: nothing further is done),
// or the step fails (EIO), as a refusing file system would make it.
class Steps {
 public:
  // A step refused: the place the user knows it by (an item of the data folder, or the data folder
  // itself for the staging folder's own files) and the errno value.
  struct Refusal {
    fs::path place;
    int error = 0;
  };

  explicit Steps(ImportPhase phase) : phase_(phase) {}
  // True when the step is to be taken; false when it is cut short (cut()) or made to fail (errno).
  bool take(ImportStep step, const fs::path& path) {
    if (cut_) return false;
    std::shared_ptr<const QVDataManager::ImportHook> hook;
    {
      std::lock_guard lock(gImportHookMutex);
      hook = gImportHook;
    }
    if (!hook) return true;
    switch ((*hook)(QVDataManager::ImportPoint{phase_, step, index_++, path.string()})) {
      case StepOutcome::proceed:
        return true;
      case StepOutcome::cut:
        cut_ = true;
        return false;
      case StepOutcome::fail:
        errno = EIO;
        return false;
    }
    return true;
  }
  bool cut() const { return cut_; }
  // Notes a refused step; the first one is what the user is told.
  void refused(const fs::path& place, int error) {
    if (!refusal_) refusal_ = Refusal{place, error};
  }
  const std::optional<Refusal>& refusal() const { return refusal_; }

 private:
  ImportPhase phase_;
  std::size_t index_ = 0;
  bool cut_ = false;
  std::optional<Refusal> refusal_;
};

// One item of a swap: its name in the support folder, whether it was there before the import (and
// goes to "previous"), and whether the backup holds it (and comes from "incoming").
struct SwapItem {
  std::string name;
  bool hadOld = false;
  bool hasNew = false;
};

// A name the journal may hold: one item directly inside the support folder.
bool isItemName(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
         name.find('\0') == std::string::npos;
}

// A name the program keeps for its own work in or beside the data folder (the instance's lock, an
// import's staging and journal, what a recovery kept aside, a save's temporary file): never taken
// from a backup.
bool isOwnWorkName(const std::string& name) {
  return name == kInstanceLockName || name == kJournalName || name == kSwappedName ||
         name.find(kStagingInfix) != std::string::npos || name.find(kKeptInfix) != std::string::npos ||
         platform::files::isAtomicWriteTemporary(name);
}

enum class JournalState { extracting, swapping, rollingBack, settled };

struct Journal {
  JournalState state = JournalState::extracting;
  // Settled: whether the data folder holds the new data (else the old).
  bool keptNew = false;
  std::vector<SwapItem> items;
  // The inode of the staging folder it was written in (0 in journals of earlier builds): a folder
  // restored from somewhere else into the data folder is not the one its journal names.
  std::uint64_t folder = 0;
};

constexpr std::pair<JournalState, const char*> kStateNames[] = {
    {JournalState::extracting, "extracting"},
    {JournalState::swapping, "swapping"},
    {JournalState::rollingBack, "rollingBack"},
    {JournalState::settled, "settled"},
};

std::string journalText(const Journal& journal) {
  nlohmann::json list = nlohmann::json::array();
  for (const auto& item : journal.items)
    list.push_back({{"name", item.name}, {"old", item.hadOld}, {"new", item.hasNew}});
  nlohmann::json text{{"items", std::move(list)}, {"folder", journal.folder}};
  for (const auto& [state, name] : kStateNames)
    if (state == journal.state) text["state"] = name;
  if (journal.state == JournalState::settled) text["kept"] = journal.keptNew ? "new" : "old";
  return text.dump() + "\n";
}

bool isOwnedByUs(const struct stat& info) { return info.st_uid == ::geteuid(); }

enum class JournalFound { none, unreadable, read };

// The journal of a staging folder of ours; unreadable when it is not a journal of ours (not a
// regular file of the user's own, or not what we write). A journal of an earlier build that tells
// no state tells of a swap under way, and its "swapped" one of a swap done.
JournalFound readJournal(const fs::path& staging, Journal& journal) {
  fs::path path = staging / kJournalName;
  bool earlierSwapped = false;
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) {
    path = staging / kSwappedName;
    if (::lstat(path.c_str(), &info) != 0)
      return errno == ENOENT ? JournalFound::none : JournalFound::unreadable;
    earlierSwapped = true;
  }
  if (!S_ISREG(info.st_mode) || !isOwnedByUs(info)) return JournalFound::unreadable;
  auto text = platform::files::readTextFile(path, nullptr, kMaximumJournalBytes);
  if (!text) return JournalFound::unreadable;
  const auto parsed = nlohmann::json::parse(*text, nullptr, false);
  const auto list = parsed.is_object() ? parsed.find("items") : parsed.end();
  if (!parsed.is_object() || list == parsed.end() || !list->is_array()) return JournalFound::unreadable;
  journal = Journal{};
  if (const auto folder = parsed.find("folder"); folder != parsed.end()) {
    if (!folder->is_number_unsigned()) return JournalFound::unreadable;
    journal.folder = folder->get<std::uint64_t>();
  }
  journal.state = earlierSwapped ? JournalState::settled : JournalState::swapping;
  journal.keptNew = earlierSwapped;
  if (!earlierSwapped && parsed.contains("state")) {
    const auto& state = parsed["state"];
    const auto known = std::find_if(std::begin(kStateNames), std::end(kStateNames), [&](const auto& entry) {
      return state.is_string() && state.get<std::string>() == entry.second;
    });
    if (known == std::end(kStateNames)) return JournalFound::unreadable;
    journal.state = known->first;
    if (journal.state == JournalState::settled) {
      const auto kept = parsed.find("kept");
      if (kept == parsed.end() || !kept->is_string() || (*kept != "new" && *kept != "old"))
        return JournalFound::unreadable;
      journal.keptNew = *kept == "new";
    }
  }
  for (const auto& entry : *list) {
    if (!entry.is_object() || !entry.contains("name") || !entry["name"].is_string() ||
        !entry.contains("old") || !entry["old"].is_boolean() || !entry.contains("new") ||
        !entry["new"].is_boolean())
      return JournalFound::unreadable;
    SwapItem item{entry["name"].get<std::string>(), entry["old"].get<bool>(), entry["new"].get<bool>()};
    if (!isItemName(item.name)) return JournalFound::unreadable;
    journal.items.push_back(std::move(item));
  }
  // An earlier build removed "previous" first once its swap was done or put back: without it, nothing
  // of the user's is left in the folder, and the data folder stays as it is.
  if (!earlierSwapped && !parsed.contains("state") && !dataItemExists(staging / kPreviousName))
    journal.state = JournalState::settled;
  return JournalFound::read;
}

// Writes the journal (atomically; the file and the folder reach the disk before it answers). A refusal
// is told to the user as one of the folder that holds the staging folder.
bool writeJournal(Steps& steps, const fs::path& staging, const Journal& journal) {
  const fs::path path = staging / kJournalName;
  platform::Error error;
  if (!steps.take(ImportStep::journal, path)) {
    if (!steps.cut()) {
      steps.refused(staging.parent_path(), errno);
      platform::log("Could not write the journal of the import {}: {}", path.string(), std::strerror(errno));
    }
    return false;
  }
  if (!platform::files::writeAtomically(path, journalText(journal), &error, 0600)) {
    steps.refused(staging.parent_path(),
                  error.domain == platform::kPOSIXErrorDomain ? static_cast<int>(error.code) : EIO);
    platform::log("Could not write the journal of the import {}: {}", path.string(), error.description);
    return false;
  }
  return true;
}

// rename() that never replaces what stands at `to`: 0, or the error.
int renameWithoutReplacing(const fs::path& from, const fs::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS) return errno;
  // A file system without the flag: both folders are the user's own, their writers held.
  if (dataItemExists(to)) return EEXIST;
  return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}

// Moves `from` to `to`; a refusal is told to the user as one of `place`, the item of the data folder
// that moves.
bool moveItem(Steps& steps, const fs::path& from, const fs::path& to, const fs::path& place) {
  int error = 0;
  if (!steps.take(ImportStep::rename, from)) {
    if (steps.cut()) return false;
    error = errno;
  } else {
    error = renameWithoutReplacing(from, to);
  }
  if (error == 0) return true;
  steps.refused(place, error);
  platform::log("Could not move {} to {}: {}", from.string(), to.string(), std::strerror(error));
  return false;
}

// Keeps what stands at `path` (which cannot be told apart from the user's data) in a new folder of its
// own in the data folder (".kept-XXXXXX", a name never restored from a backup), named in a log line;
// false when it could not be moved there. A start cut short before that line leaves the folder for
// the next start to name (nameKeptFolders).
bool keepAside(Steps& steps, const fs::path& support, const fs::path& path, const char* why) {
  std::string pattern = (support / kKeptInfix).string() + "XXXXXX";
  if (!::mkdtemp(pattern.data())) {
    steps.refused(support, errno);
    platform::log("Could not make a folder in {} to keep {} in: {}", support.string(), path.string(),
                  std::strerror(errno));
    return false;
  }
  const fs::path kept = fs::path(pattern) / path.filename();
  if (!moveItem(steps, path, kept, path)) {
    if (!steps.cut()) ::rmdir(pattern.c_str());
    return false;
  }
  platform::files::syncFolder(pattern);
  platform::log("Kept {} aside as {}: {}", path.string(), kept.string(), why);
  return true;
}

// True when every rename of the swap is done: each old item in "previous", each new one gone from
// "incoming" (into place). Told from the staging folder alone: while the journal tells of a swap,
// nothing but the swap's renames takes an item out of "incoming" or puts one into "previous", whereas
// the data folder holds whatever came after an import that answered, with its journal refused.
bool everyItemSwapped(const fs::path& staging, const std::vector<SwapItem>& items) {
  return std::all_of(items.begin(), items.end(), [&](const SwapItem& item) {
    return (!item.hadOld || dataItemExists(staging / kPreviousName / item.name)) &&
           (!item.hasNew || !dataItemExists(staging / kIncomingName / item.name));
  });
}

// Puts the old items back in place, last item first, from wherever the swap or an earlier rollback
// left them (each step tells from the items' places whether it was taken already, so that a rollback
// cut short is finished by the next). The backup's item in place goes back into "incoming" first;
// anything else there is kept aside. False when some old item is not back (it is still in
// "previous"), or when cut short. The items whose old one is in neither place (left so by an earlier
// build's clean-up cut short) stay as found, named in `leftAsFound`.
bool putItemsBack(Steps& steps, const fs::path& support, const fs::path& staging,
                  const std::vector<SwapItem>& items, std::vector<std::string>* leftAsFound = nullptr) {
  bool complete = true;
  for (auto it = items.rbegin(); it != items.rend(); ++it) {
    const fs::path current = support / it->name;
    const fs::path incoming = staging / kIncomingName / it->name;
    const fs::path previous = staging / kPreviousName / it->name;
    const bool oldAside = it->hadOld && dataItemExists(previous);
    if (it->hadOld && !oldAside && leftAsFound &&
        (!dataItemExists(current) || (it->hasNew && !dataItemExists(incoming))))
      leftAsFound->push_back(it->name);
    // The new item left "incoming" only after the old one went to "previous": with the old one not
    // there (an earlier build's clean-up cut short), what stands in place is left where it is.
    if (it->hasNew && !dataItemExists(incoming) && dataItemExists(current) && (!it->hadOld || oldAside)) {
      if (!moveItem(steps, current, incoming, current)) {
        if (steps.cut()) return false;
        complete = false;
        continue;
      }
    }
    if (!oldAside) continue;
    if (dataItemExists(current) &&
        !keepAside(steps, support, current,
                   "it stood where an import that did not finish was putting the previous data back")) {
      if (steps.cut()) return false;
      complete = false;
      continue;
    }
    if (!moveItem(steps, previous, current, current)) {
      if (steps.cut()) return false;
      complete = false;
    }
  }
  return complete;
}

// Removes a staging folder whose journal says the data folder is settled (or that nothing was
// swapped yet): "previous" only once the new data is in place (what it holds otherwise is kept
// aside), "incoming", the journal, the folder. True when it is gone; false when cut short or when
// something could not be removed (logged).
bool removeSettledStaging(Steps& steps, const fs::path& support, const fs::path& staging, bool keptNew) {
  for (const char* name : {kPreviousName, kIncomingName}) {
    const fs::path folder = staging / name;
    if (!dataItemExists(folder)) continue;
    platform::Error error;
    auto entries = platform::files::contentsOfDirectory(folder, &error);
    if (!entries) {
      platform::log("Could not remove the import's staging folder {}: {}", staging.string(),
                    error.description);
      return false;
    }
    for (const auto& entry : *entries) {
      const fs::path path = folder / entry;
      if (name == std::string_view(kPreviousName) && !keptNew) {
        if (!keepAside(steps, support, path, "an import left it in its staging folder")) return false;
        continue;
      }
      std::error_code ec;
      if (!steps.take(ImportStep::removal, path)) {
        if (steps.cut()) return false;
        ec.assign(errno, std::generic_category());
      } else {
        fs::remove_all(path, ec);
      }
      if (ec) {
        platform::log("Could not remove the import's staging folder {}: {}", staging.string(), ec.message());
        return false;
      }
    }
    if (!steps.take(ImportStep::removal, folder) || ::rmdir(folder.c_str()) != 0) {
      if (steps.cut()) return false;
      platform::log("Could not remove the import's staging folder {}: {}", staging.string(),
                    std::strerror(errno));
      return false;
    }
  }
  // A journal write cut short leaves its temporary file.
  platform::files::removeAtomicWriteTemporaries(staging);
  for (const fs::path& path : {staging / kJournalName, staging / kSwappedName}) {
    if (!dataItemExists(path)) continue;
    if (!steps.take(ImportStep::removal, path) || ::unlink(path.c_str()) != 0) {
      if (steps.cut()) return false;
      platform::log("Could not remove the import's staging folder {}: {}", staging.string(),
                    std::strerror(errno));
      return false;
    }
  }
  if (!steps.take(ImportStep::removal, staging) || ::rmdir(staging.c_str()) != 0) {
    if (steps.cut()) return false;
    platform::log("Could not remove the import's staging folder {}: {}", staging.string(),
                  std::strerror(errno));
    return false;
  }
  return true;
}

// A staging folder in use, locked by its import for as long as it lives: the recovery of a start never
// takes it for one left behind.
struct StagingFolder {
  fs::path path;
  platform::files::Descriptor lock;
  std::uint64_t inode = 0;
};

// Made inside the folder the support path leads to, so that the swap renames on one file system
// whatever that folder is (a mount point of its own, a folder whose parent cannot be written, the
// target of a link); false with errno set when it cannot be made.
std::optional<StagingFolder> makeStagingFolder(const fs::path& realSupport) {
  std::string pattern = (realSupport / kStagingInfix).string() + "XXXXXX";
  if (!::mkdtemp(pattern.data())) {
    const int saved = errno;
    platform::log("Could not make a staging folder in {}: {}", realSupport.string(), std::strerror(saved));
    errno = saved;
    return std::nullopt;
  }
  StagingFolder staging{pattern, platform::files::Descriptor(::open(
                                     pattern.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC))};
  struct stat info {};
  if (!staging.lock.valid() || ::flock(staging.lock.get(), LOCK_EX) != 0 ||
      ::fstat(staging.lock.get(), &info) != 0) {
    const int saved = errno;
    platform::log("Could not lock the staging folder {}: {}", pattern, std::strerror(saved));
    ::rmdir(pattern.c_str());
    errno = saved;
    return std::nullopt;
  }
  staging.inode = info.st_ino;
  return staging;
}

// The folder the support path leads to (itself when it is no link); nullopt with `error` set when
// there is none.
std::optional<fs::path> realSupportFolder(const fs::path& support, int* error = nullptr) {
  std::error_code ec;
  fs::path real = fs::canonical(support, ec);
  if (ec) {
    platform::log("Cannot find the folder that {} leads to: {}", support.string(), ec.message());
    if (error) *error = ec.value();
    return std::nullopt;
  }
  return real;
}

// Why a folder found in or beside the data folder is not a staging folder of ours (empty when it is one):
// ours are folders (not links) of the user's own, mode 0700, as mkdtemp makes them.
std::string untrustedBecause(const struct stat& info) {
  if (S_ISLNK(info.st_mode)) return "it is a link";
  if (!S_ISDIR(info.st_mode)) return "it is not a folder";
  if (!isOwnedByUs(info)) return "it belongs to another user";
  if ((info.st_mode & 07777) != 0700)
    return fmt::format("its mode is {:04o}, not 0700", info.st_mode & 07777);
  return {};
}

enum class Recovered { removed, kept, cut };

// Finishes one staging folder left behind, if it is ours; one `inside` the data folder only when its
// journal names that very folder.
Recovered recoverStagingFolder(const fs::path& support, const fs::path& staging, bool inside) {
  struct stat found {};
  if (::lstat(staging.c_str(), &found) != 0) return Recovered::kept;
  if (auto why = untrustedBecause(found); !why.empty()) {
    platform::log("Leaving {} alone: {}, so no import of yours made it", staging.string(), why);
    return Recovered::kept;
  }
  platform::files::Descriptor folder(
      ::open(staging.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  struct stat opened {};
  if (!folder.valid() || ::fstat(folder.get(), &opened) != 0 || opened.st_dev != found.st_dev ||
      opened.st_ino != found.st_ino || !untrustedBecause(opened).empty()) {
    platform::log("Leaving {} alone: it changed while it was looked at", staging.string());
    return Recovered::kept;
  }
  // Held by an import under way (of another process on the same folder): not left behind.
  if (::flock(folder.get(), LOCK_EX | LOCK_NB) != 0) return Recovered::kept;
  for (const char* name : {kIncomingName, kPreviousName}) {
    struct stat inner {};
    if (::lstat((staging / name).c_str(), &inner) != 0) continue;
    if (!S_ISDIR(inner.st_mode) || !isOwnedByUs(inner)) {
      platform::log("Leaving {} alone: its {} is not a folder of yours", staging.string(), name);
      return Recovered::kept;
    }
  }
  Journal journal;
  switch (readJournal(staging, journal)) {
    case JournalFound::unreadable:
      platform::log("Leaving {} alone: its journal cannot be read, and it may hold data of yours",
                    staging.string());
      return Recovered::kept;
    case JournalFound::none: {
      // Made and not yet journalled (its first journal write cut short, perhaps), or its journal
      // removed last: nothing else in it then.
      platform::files::removeAtomicWriteTemporaries(staging);
      auto left = platform::files::contentsOfDirectory(staging);
      if (left && left->empty() && ::rmdir(staging.c_str()) == 0) return Recovered::removed;
      platform::log("Leaving {} alone: it holds no journal of an import, and it may hold data of yours",
                    staging.string());
      return Recovered::kept;
    }
    case JournalFound::read:
      break;
  }
  if (inside && journal.folder != opened.st_ino) {
    platform::log("Leaving {} alone: its journal was not written in it, and it may hold data of yours",
                  staging.string());
    return Recovered::kept;
  }
  Steps steps(ImportPhase::recovery);
  if (journal.state == JournalState::swapping) {
    if (everyItemSwapped(staging, journal.items)) {
      platform::files::syncFolder(support);
      journal.state = JournalState::settled;
      journal.keptNew = true;
      if (!writeJournal(steps, staging, journal)) return steps.cut() ? Recovered::cut : Recovered::kept;
      platform::log("An import cut short had swapped every item in: keeping the restored data in {}",
                    support.string());
    } else {
      journal.state = JournalState::rollingBack;
      // The put-back needs no journal of its own: with the journal still telling of the swap, the
      // next start tells from the staging folder again that not every rename was done.
      if (!writeJournal(steps, staging, journal) && steps.cut()) return Recovered::cut;
    }
  }
  if (journal.state == JournalState::rollingBack) {
    std::vector<std::string> leftAsFound;
    if (!putItemsBack(steps, support, staging, journal.items, &leftAsFound)) {
      if (steps.cut()) return Recovered::cut;
      platform::log("An import cut short could not be rolled back yet; what is not back is in {}",
                    (staging / kPreviousName).string());
      return Recovered::kept;
    }
    platform::files::syncFolder(support);
    journal.state = JournalState::settled;
    journal.keptNew = false;
    if (!writeJournal(steps, staging, journal)) return steps.cut() ? Recovered::cut : Recovered::kept;
    if (leftAsFound.empty()) {
      platform::log("Rolled back an import cut short: {} holds the data it held before", support.string());
    } else {
      std::string names;
      for (const auto& name : leftAsFound) names += (names.empty() ? "" : ", ") + name;
      platform::log(
          "Rolled back an import cut short as far as its staging folder allowed: in {}, {} stay as found",
          support.string(), names);
    }
  }
  // Extracting (nothing swapped) or settled.
  if (removeSettledStaging(steps, support, staging,
                           journal.state == JournalState::settled && journal.keptNew))
    return Recovered::removed;
  return steps.cut() ? Recovered::cut : Recovered::kept;
}

// The folders of `folder` named `prefix` and six more characters, as mkdtemp makes them.
std::vector<fs::path> madeFolders(const fs::path& folder, const std::string& prefix) {
  std::vector<fs::path> found;
  auto names = platform::files::contentsOfDirectory(folder);
  if (!names) return found;
  for (const auto& name : *names) {
    if (name.size() == prefix.size() + 6 && name.compare(0, prefix.size(), prefix) == 0)
      found.push_back(folder / name);
  }
  return found;
}

// Names, at every start, the folders of ours in which something was kept aside, so that one whose
// start (or import) was killed between keeping it aside and its log line is named all the same; an
// empty one (cut short before anything was moved in) goes.
void nameKeptFolders(const std::vector<fs::path>& kept) {
  for (const auto& folder : kept) {
    struct stat info {};
    if (::lstat(folder.c_str(), &info) != 0 || !untrustedBecause(info).empty()) continue;
    auto names = platform::files::contentsOfDirectory(folder);
    if (names && names->empty() && ::rmdir(folder.c_str()) == 0) continue;
    platform::log(
        "{} holds data kept aside where an import that did not finish put the previous data back; "
        "remove it once you no longer need it",
        folder.string());
  }
}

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
           });
}

void QVDataManager::importWithPath(const std::string& path, AfterImport after,
                                   CompletionHandler completionHandler) {
  importWithPath(path, after,
                 ImportCompletionHandler(
                     [completionHandler = std::move(completionHandler)](bool success, const ImportFailure&) {
                       if (completionHandler) completionHandler(success);
                     }));
}

void QVDataManager::importWithPath(const std::string& path, AfterImport after,
                                   ImportCompletionHandler completionHandler) {
  QV_ASSERT_MAIN_THREAD();
  // Every writer of the support folder is held before anything is replaced: the module logs here
  // (a log write handed over before is waited for below), the module manager's saves and the module
  // runs by the notification, which its observers take on this thread.
  QVModuleLog::holdFileWrites();
  platform::NotificationCenter::defaultCenter().postNotificationName(QVBackupWillImportNotification,
                                                                     static_cast<const void*>(this));
  auto self = shared_from_this();
  const void* sender = this;
  const bool reloads = after == AfterImport::reloadInPlace;
  auto failure = std::make_shared<ImportFailure>();
  runAsync(
      [self, path, failure] {
        // The runs were cancelled: their processes (which write the module databases) end before a file
        // is replaced, and so do the log writes handed over before the hold.
        const double limit = std::max(runStopWaitLimit(), kRunStopGracePeriod);
        if (!platform::Task::stopAllProcessGroups(platform::Seconds(kRunStopGracePeriod),
                                                  platform::Seconds(limit), &failure->names)) {
          platform::log("Cannot import {}: module runs are still running", path);
          failure->reason = ImportFailure::Reason::runsDidNotEnd;
          return false;
        }
        if (!QVModuleLog::fileWriter()->waitUntilIdle(platform::Seconds(limit))) {
          platform::log("Cannot import {}: module logs are still being written", path);
          failure->reason = ImportFailure::Reason::logsDidNotEnd;
          failure->place = supportPathWithFolder("Logs");
          return false;
        }
        return self->actuallyImportWithPath(path, failure.get());
      },
      [sender, reloads, failure, completionHandler = std::move(completionHandler)](bool success) {
        // The logs of the running session never write over the restored files, nor where the next
        // start puts the previous data back; those read from them afterwards write as usual.
        QVModuleLog::endFileWriteHold(success || failure->changed);
        auto& center = platform::NotificationCenter::defaultCenter();
        if (success) {
          center.postNotificationName(QVBackupDidImportNotification, sender, {},
                                      nlohmann::json{{QVBackupImportReloadsInPlaceKey, reloads}});
        } else {
          center.postNotificationName(QVBackupDidFailImportNotification, sender, {},
                                      nlohmann::json{{QVBackupImportChangedDataKey, failure->changed}});
        }
        if (completionHandler) completionHandler(success, *failure);
      });
}

void QVDataManager::runAsync(std::function<bool()> body, std::function<void(bool success)> report) {
  queue_->async([body = std::move(body), report = std::move(report)] {
    const bool success = body();
    auto reportNow = [report, success] {
      if (report) report(success);
    };
    if (auto main = platform::MainQueue::shared()) {
      main->post(std::move(reportNow));
    } else {
      platform::log("No main queue to report a backup result on; reporting on the backup queue");
      reportNow();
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

void QVDataManager::setRunStopWaitLimitForTesting(double seconds) { gRunStopWaitLimit.store(seconds); }

void QVDataManager::setImportHookForTesting(ImportHook hook) {
  auto shared = hook ? std::make_shared<const ImportHook>(std::move(hook)) : nullptr;
  std::lock_guard lock(gImportHookMutex);
  gImportHook = std::move(shared);
}

std::size_t QVDataManager::recoverUnfinishedImports() {
  const fs::path support = supportPathWithFolder(std::nullopt);
  const auto real = realSupportFolder(support);
  if (!real) return 0;
  // Ours lie inside the real folder; earlier builds put them beside it, and before that beside the
  // path they were given.
  struct Place {
    fs::path folder;
    std::string prefix;
    bool inside;
  };
  std::vector<Place> places{{*real, "", true}, {real->parent_path(), real->filename().string(), false}};
  if (support.lexically_normal() != *real)
    places.push_back({support.lexically_normal().parent_path(), support.filename().string(), false});
  for (const auto& place : places) nameKeptFolders(madeFolders(place.folder, place.prefix + kKeptInfix));
  std::size_t removed = 0;
  for (const auto& place : places) {
    for (const auto& staging : madeFolders(place.folder, place.prefix + kStagingInfix)) {
      switch (recoverStagingFolder(*real, staging, place.inside)) {
        case Recovered::removed:
          ++removed;
          break;
        case Recovered::kept:
          break;
        case Recovered::cut:
          return removed;
      }
    }
  }
  return removed;
}

bool QVDataManager::actuallyImportWithPath(const std::string& path, ImportFailure* failure) const {
  const fs::path support = supportPathWithFolder(std::nullopt);
  ImportFailure why;
  auto finish = [&](bool success) {
    platform::logDebug("{} - {}", success ? 1 : 0, support.string());
    if (!success && failure) *failure = why;
    return success;
  };
  auto cannotWrite = [&](const fs::path& place, int error) {
    why.reason = ImportFailure::Reason::cannotWrite;
    why.place = place.string();
    why.error = error;
  };
  // What the user is told of a step refused (or of `place` and `error` when none was).
  auto refused = [&](const Steps& steps, const fs::path& place, int error) {
    if (const auto& refusal = steps.refusal()) {
      cannotWrite(refusal->place, refusal->error);
    } else {
      cannotWrite(place, error);
    }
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

  // Everything is unpacked inside the folder the support path leads to first (the same file system,
  // so the items can be swapped in by renaming, wherever that folder lies), and the user's files are
  // touched only once the archive has been read through.
  int realError = 0;
  const auto real = realSupportFolder(support, &realError);
  if (!real) {
    cannotWrite(support, realError);
    return finish(false);
  }
  auto made = makeStagingFolder(*real);
  if (!made) {
    cannotWrite(*real, errno);
    return finish(false);
  }
  const fs::path staging = made->path;
  const fs::path incoming = staging / kIncomingName;
  const fs::path previous = staging / kPreviousName;
  Steps steps(ImportPhase::import);
  Journal journal;
  journal.folder = made->inode;
  // Nothing of the user's in it yet: whatever stops the import now, the folder goes.
  auto discard = [&] {
    if (!steps.cut()) removeSettledStaging(steps, *real, staging, false);
    return finish(false);
  };
  if (!writeJournal(steps, staging, journal)) {
    refused(steps, *real, EIO);
    if (!steps.cut()) ::rmdir(staging.c_str());
    return finish(false);
  }
  if (!platform::files::createDirectory(incoming) || !platform::files::createDirectory(previous)) {
    cannotWrite(*real, errno);
    return discard();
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
    // The folder's own failures (a full disk) are the writing's; the archive's are the backup's.
    if (error.domain == platform::kPOSIXErrorDomain) {
      cannotWrite(*real, static_cast<int>(error.code));
    } else if (error.domain == ZAZipArchiveErrorDomain &&
               error.code == ZAZipArchiveErrorCodeFailedToWriteFile) {
      const auto code = error.userInfo.find("errno");
      cannotWrite(*real, code != error.userInfo.end() && code->is_number_integer() ? code->get<int>() : EIO);
    }
    return discard();
  }
  const auto& items = backedUpItems();
  const bool holdsAnItem = std::any_of(
      items.begin(), items.end(), [&](const std::string& item) { return dataItemExists(incoming / item); });
  if (!holdsAnItem) {
    platform::log("The archive {} holds none of the backed-up items", path);
    return discard();
  }
  if (!stagedGroupsArchiveIsReadable(incoming / kGroupsArchiveItem)) {
    platform::log("The archive {} holds a groups archive that cannot be read", path);
    return discard();
  }

  // The four items are replaced whether or not the archive holds them (an item it lacks is removed);
  // anything else it holds is put in place as well, but for the names the program keeps for its own
  // work: a lock from a backup would stand in for the running instance's.
  std::vector<std::string> names = items;
  std::set<std::string> known(items.begin(), items.end());
  if (auto extra = platform::files::contentsOfDirectory(incoming)) {
    for (const auto& name : *extra) {
      if (!known.insert(name).second) continue;
      if (isOwnWorkName(name)) {
        platform::log("Not restoring {}: the program keeps that name for its own work",
                      (support / name).string());
        continue;
      }
      names.push_back(name);
    }
  }
  for (const auto& name : names) {
    SwapItem item{name, dataItemExists(*real / name), dataItemExists(incoming / name)};
    if (item.hadOld || item.hasNew) journal.items.push_back(std::move(item));
  }

  // The extracted files and the journal reach the disk before the first rename: whatever stops the
  // swap, the next start finds it and puts the old items back.
  platform::files::syncFolder(incoming);
  platform::files::syncFolder(previous);
  journal.state = JournalState::swapping;
  if (!writeJournal(steps, staging, journal)) {
    // The journal on disk says "extracting" still, or "swapping" with nothing moved yet.
    if (steps.cut()) return finish(false);
    refused(steps, *real, EIO);
    journal.state = JournalState::extracting;
    if (!writeJournal(steps, staging, journal)) return finish(false);
    return discard();
  }
  bool swapped = true;
  for (const auto& item : journal.items) {
    if (item.hadOld && !moveItem(steps, *real / item.name, previous / item.name, *real / item.name)) {
      swapped = false;
      break;
    }
    if (item.hasNew && !moveItem(steps, incoming / item.name, *real / item.name, *real / item.name)) {
      swapped = false;
      break;
    }
  }
  if (steps.cut()) return finish(false);
  if (!swapped) {
    refused(steps, *real, EIO);
    // The old items go back whether or not the journal can tell so: with the journal still telling of
    // the swap, the next start finds in the staging folder that not every rename was done, and puts
    // back whatever is not back yet. Renames need no space, so a full disk does not stop them.
    journal.state = JournalState::rollingBack;
    writeJournal(steps, staging, journal);
    if (steps.cut()) return finish(false);
    if (!putItemsBack(steps, *real, staging, journal.items)) {
      // Some of the user's old items are still in the staging folder: it stays, with its journal, for
      // the next start to put them back, and nothing of this session writes meanwhile.
      if (!steps.cut()) {
        platform::log("The previous data could not all be put back; what is not back is in {}",
                      previous.string());
        why.changed = true;
        why.previous = previous.string();
      }
      return finish(false);
    }
    platform::files::syncFolder(*real);
    journal.state = JournalState::settled;
    journal.keptNew = false;
    if (writeJournal(steps, staging, journal)) removeSettledStaging(steps, *real, staging, false);
    return finish(false);
  }
  // The renames reach the disk before the journal says the data folder is settled.
  platform::files::syncFolder(*real);
  platform::files::syncFolder(incoming);
  platform::files::syncFolder(previous);
  journal.state = JournalState::settled;
  journal.keptNew = true;
  if (!writeJournal(steps, staging, journal)) {
    // The journal still tells of the swap, and the staging folder shows every rename done: the next
    // start keeps the restored data, whatever the program does with it meanwhile, and removes the
    // staging folder. The import is done.
    return finish(!steps.cut());
  }
  removeSettledStaging(steps, *real, staging, true);
  return finish(!steps.cut());
}

std::string QVDataManager::ImportFailure::why() const {
  switch (reason) {
    case Reason::unreadable:
      return "The backup could not be read.";
    case Reason::runsDidNotEnd: {
      std::string list;
      for (const auto& name : names) list += (list.empty() ? "" : ", ") + name;
      return list.empty() ? "Module runs did not end." : "Module runs did not end: " + list + ".";
    }
    case Reason::logsDidNotEnd:
      return "Module logs were still being written to " + place + ".";
    case Reason::cannotWrite:
      if (error == ENOSPC || error == EDQUOT) return "The disk is full: " + place + " could not be written.";
      return place + " could not be written: " + std::strerror(error) + ".";
  }
  return {};
}

std::string QVDataManager::ImportFailure::outcome() const {
  if (!changed) return "Nothing was changed.";
  return "Some of the previous data could not be put back yet; it is kept in " + previous +
         ". Quit Quorvane Dashboard and start it again to put it back.";
}
