#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "platform/Log.h"
#include "platform/ProcessTable.h"
#include "platform/ThreadSignals.h"
#include "ziparchive/ZACentralDirectory.h"
#include "ziparchive/ZAExtractionFolder.h"
#include "ziparchive/ZAZipArchive.h"
#include "ziparchive/ZAZipArchiveParts.h"

// Extraction: an archive written out into a folder, on one thread or several.

namespace {

namespace fs = std::filesystem;
using namespace za;
using platform::Error;

// Extraction copies each entry through one buffer of this size, reused for every entry.
constexpr std::size_t kExtractBufferSize = 256 * 1024;

// Set by the base implementation of the fileInfo form of the did-unzip call, so that the caller can
// tell whether the delegate overrides it.
thread_local bool tDidUnzipFileInfoFormOverridden = true;

std::string lowercase(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

Error longNameError(const std::string& name) {
  Error error = zipError(ZAZipArchiveErrorCodeNameTooLong,
                         "refused entry \"" + name + "\": its name is too long for the file system");
  error.userInfo["entryName"] = name;
  return error;
}

// A file of the destination that could not be written; the system's reason, when it gave one, under
// "errno" (ENOSPC for a full disk), so that a caller can tell the user what to fix.
Error failedToWrite(const Error& cause) {
  Error error =
      zipError(ZAZipArchiveErrorCodeFailedToWriteFile, "Failed to write file (check your free space)");
  if (cause.domain == platform::kPOSIXErrorDomain && cause.code > 0) error.userInfo["errno"] = cause.code;
  return error;
}

// Where one entry goes, from its raw name alone.
struct EntryPlan {
  std::string name;      // decoded, "\\" read as "/", an empty name replaced by the entry number
  bool skipped = false;  // under "__MACOSX/": not extracted
  bool isFolder = false;
  bool isSymbolicLink = false;
  ZAExtractionFolder::Components components;
};

// Plans the entry numbered `entryNumber`; the error when its name is refused (it would leave the
// destination, or a part of it is too long for any file system).
std::optional<Error> planEntry(const ZACentralDirectory::Record& record, std::int64_t entryNumber,
                               EntryPlan& plan) {
  const std::string& raw = record.rawName;
  const bool fromUnix = (record.info.versionMadeBy >> 8) == kZAHostUnix;
  plan.isSymbolicLink = fromUnix && (record.info.externalAttributes & 0xF0000000u) == 0xA0000000u;
  plan.name = ZAZipArchive::_entryNameWithBytes(raw.data(), raw.size(),
                                                static_cast<std::uint8_t>(record.info.versionMadeBy >> 8));
  if (plan.name.rfind("__MACOSX/", 0) == 0) {
    plan.skipped = true;
    return std::nullopt;
  }
  if (plan.name.empty()) plan.name = std::to_string(entryNumber);
  plan.isFolder = !raw.empty() && (raw.back() == '/' || raw.back() == '\\');
  std::replace(plan.name.begin(), plan.name.end(), '\\', '/');
  auto components = ZAExtractionFolder::componentsOfEntryName(plan.name);
  if (raw.find('\0') != std::string::npos || !components || (!plan.isFolder && components->empty())) {
    Error error = zipError(ZAZipArchiveErrorCodeUnsafeEntryName,
                           "refused entry \"" + plan.name + "\": its name leads outside the destination");
    error.userInfo["entryName"] = plan.name;
    return error;
  }
  plan.components = std::move(*components);
  // Names are made one part at a time: a part longer than any file system takes cannot be written.
  for (const auto& component : plan.components) {
    if (component.size() > NAME_MAX) return longNameError(plan.name);
  }
  return std::nullopt;
}

// True when two entries of the plans meet: the same path twice (the later one would replace the
// earlier), or a path below a file or link entry. Their order then decides the outcome, so they
// are extracted one after the other.
// The plans are sorted by their components, compared part by part: every path below a path then
// follows it directly, after its own copies, so only neighbours need comparing. Beyond the plans it
// takes one pointer per entry: the names are compared where they are, never copied or cut into
// prefixes (a hostile name of tens of thousands of parts costs no more than its own bytes).
bool entriesMeet(const std::vector<EntryPlan>& plans) {
  std::vector<const EntryPlan*> sorted;
  sorted.reserve(plans.size());
  for (const auto& plan : plans) {
    if (!plan.skipped) sorted.push_back(&plan);
  }
  std::sort(sorted.begin(), sorted.end(), [](const EntryPlan* a, const EntryPlan* b) {
    return std::lexicographical_compare(a->components.begin(), a->components.end(), b->components.begin(),
                                        b->components.end());
  });
  const auto isAtOrBelow = [](const EntryPlan& below, const EntryPlan& above) {
    return below.components.size() >= above.components.size() &&
           std::equal(above.components.begin(), above.components.end(), below.components.begin());
  };
  for (std::size_t i = 1; i < sorted.size(); ++i) {
    const EntryPlan& earlier = *sorted[i - 1];
    const EntryPlan& later = *sorted[i];
    // A file met by anything at or below its path; a folder met by a file at its own path.
    if (!earlier.isFolder && isAtOrBelow(later, earlier)) return true;
    if (!later.isFolder && earlier.components == later.components) return true;
  }
  return false;
}

// What tests hold an entry back with (ZAZipArchive::_setThreadedEntryHookForTesting).
using ThreadedEntryHook = std::function<void(std::uint64_t entryIndex)>;
std::mutex threadedEntryHookMutex;
std::shared_ptr<const ThreadedEntryHook> threadedEntryHook;

std::shared_ptr<const ThreadedEntryHook> currentThreadedEntryHook() {
  std::lock_guard lock(threadedEntryHookMutex);
  return threadedEntryHook;
}

// The entries shared out among the threads of one extraction, largest first so that the last one
// to start is a small one.
struct SharedEntries {
  const std::vector<ZACentralDirectory::Record>& records;
  std::vector<std::uint64_t> order;
  std::atomic<std::size_t> next{0};
  std::atomic<bool> stop{false};
};

// One extraction: the state of a single call of the full extraction method, or of one thread of an
// extraction on several threads.
class Extraction {
 public:
  Extraction(const std::string& path, const std::string& destination, bool preserveAttributes, bool overwrite,
             int nestedZipLevel, const std::string& password, ZAZipArchiveDelegate* delegate,
             const ZAZipArchive::ProgressHandler& progressHandler, unsigned threads = 1)
      : path_(path),
        folder_(destination),
        destination_(destination),
        preserveAttributes_(preserveAttributes),
        overwrite_(overwrite),
        nestedZipLevel_(nestedZipLevel),
        password_(password),
        delegate_(delegate),
        progressHandler_(progressHandler),
        threads_(std::max(threads, 1u)) {}

  // Runs the extraction; `reachedEntries` tells whether the archive was opened and walked far
  // enough for the completion to name it.
  bool run(std::optional<Error>& runError, bool& reachedEntries);
  void setLinkLeftOutHandler(ZAZipArchive::LinkLeftOutHandler handler) { linkLeftOut_ = std::move(handler); }

 private:
  enum class EntryOutcome { next, skipped, stop };
  // The steps of run(). Opens the archive at the path (a regular file only), reads its entry count
  // and comment length and locates its central directory (none when it has no entries); the error
  // to report when it cannot.
  std::optional<Error> openArchive(struct stat& info, ZipHandle& archive,
                                   std::unique_ptr<ZACentralDirectory>& directory);
  void readGlobalInfo();
  // Every entry, in archive order on this thread or shared out among threads.
  void extractEntries(ZACentralDirectory* directory, const struct stat& archiveInfo);
  // Gives the folders the dates their entries carry, once everything was written.
  void setFolderDates();
  // The failure the run reports: the first error recorded, else a failed CRC check.
  std::optional<Error> reportedError() const;
  EntryOutcome extractEntry(std::uint64_t index, const ZACentralDirectory::Record& record);
  // With more than one thread: every entry planned first, then shared out among threads that
  // each extract with their own handle on the archive (opened from `archiveInfo`'s file).
  void extractOnThreads(ZACentralDirectory& directory, const struct stat& archiveInfo);
  // One of those threads: extracts entries from `shared` until none is left or a thread failed,
  // with `archive` when given, else with a handle of its own.
  void extractShare(SharedEntries& shared, const struct stat& archiveInfo, zip_t* archive = nullptr);
  // The entry's content as a file; `kept` false when it was a nested archive opened in its place.
  bool writeFileEntry(zip_file_t* file, const ZAExtractionFolder::Components& components,
                      const std::string& outputPath, const unz_file_info& info, bool hasSize, bool hasDate,
                      std::time_t date, bool& kept);
  // The entry's target as a link; `made` false when the link was left out.
  bool writeLinkEntry(zip_file_t* file, const ZAExtractionFolder::Components& components,
                      const std::string& outputPath, const zip_stat_t& stat, bool& made);
  void fail(Error error) {
    success_ = false;
    error_ = std::move(error);
  }
  // Records a read failure of the current entry's content.
  void failRead(zip_file_t* file) {
    success_ = false;
    if (zipFileErrorCode(file) == ZIP_ER_CRC) {
      crcFailed_ = true;
    } else {
      error_ = zipError(ZAZipArchiveErrorCodeFileContentNotReadable, "failed to read contents of file entry");
    }
  }

  // Fails the entry for a name the file system cannot hold; true when `error` said so.
  bool failForLongName(const Error& error, const std::string& name) {
    if (error.domain != platform::kPOSIXErrorDomain || error.code != ENAMETOOLONG) return false;
    failLongName(name);
    return true;
  }
  void failLongName(const std::string& name) { failRefused(longNameError(name)); }
  void failRefused(Error error) {
    platform::log("[ZAZipArchive] {}", error.description);
    fail(std::move(error));
  }

  const std::string& path_;
  ZAExtractionFolder folder_;
  std::string destination_;
  bool preserveAttributes_;
  bool overwrite_;
  int nestedZipLevel_;
  const std::string& password_;
  ZAZipArchiveDelegate* delegate_;
  const ZAZipArchive::ProgressHandler& progressHandler_;
  unsigned threads_;
  // When set, a link entry whose target leads outside the destination is left out and told to it
  // rather than failing the archive.
  ZAZipArchive::LinkLeftOutHandler linkLeftOut_;
  zip_t* archive_ = nullptr;
  zip_uint64_t currentIndex_ = 0;
  unz_global_info globalInfo_;
  std::vector<std::uint8_t> buffer_;
  bool success_ = true;
  bool cancelled_ = false;
  bool crcFailed_ = false;
  std::optional<Error> error_;
  std::int64_t entryNumber_ = -1;
  std::uint64_t position_ = 0;
  std::uint64_t archiveSize_ = 0;
  struct DateRecord {
    std::uint64_t index;  // the entry's, so that the records of several threads go back in order
    ZAExtractionFolder::Components components;
    std::time_t date;
  };
  std::vector<DateRecord> dates_;
  // On one thread of several: the entry that failed.
  std::optional<std::uint64_t> failedIndex_;
};

bool Extraction::run(std::optional<Error>& runError, bool& reachedEntries) {
  reachedEntries = false;
  struct stat info {};
  ZipHandle archive;
  std::unique_ptr<ZACentralDirectory> directory;
  if (auto openError = openArchive(info, archive, directory)) {
    runError = std::move(openError);
    return false;
  }
  reachedEntries = true;

  if (delegate_) delegate_->zipArchiveWillUnzipArchiveAtPath(path_, globalInfo_);
  if (delegate_) delegate_->zipArchiveProgressEvent(0, archiveSize_);
  extractEntries(directory.get(), info);
  archive.reset();
  archive_ = nullptr;
  buffer_ = {};

  if (preserveAttributes_ && success_) setFolderDates();
  if (success_ && delegate_) delegate_->zipArchiveDidUnzipArchiveAtPath(path_, globalInfo_, destination_);
  if (!cancelled_ && delegate_) delegate_->zipArchiveProgressEvent(archiveSize_, archiveSize_);

  if (auto failure = reportedError()) runError = std::move(failure);
  return success_;
}

std::optional<Error> Extraction::openArchive(struct stat& info, ZipHandle& archive,
                                             std::unique_ptr<ZACentralDirectory>& directory) {
  // Opened without blocking: a pipe in the archive's place is refused below instead of waited on.
  int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0 || ::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    if (fd >= 0) ::close(fd);
    return zipError(ZAZipArchiveErrorCodeFailedOpenZipFile, "failed to open zip file");
  }
  archiveSize_ = static_cast<std::uint64_t>(info.st_size);
  int libraryFd = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  int openError = 0;
  archive.reset(libraryFd >= 0 ? zip_fdopen(libraryFd, 0, &openError) : nullptr);
  if (!archive) {
    if (libraryFd >= 0) ::close(libraryFd);
    ::close(fd);
    return zipError(ZAZipArchiveErrorCodeFailedOpenZipFile, "failed to open zip file");
  }
  archive_ = archive.get();
  readGlobalInfo();
  if (globalInfo_.numberOfEntries > 0) {
    directory = ZACentralDirectory::locate(fd, globalInfo_.numberOfEntries);
    if (!directory) {
      ::close(fd);
      return zipError(ZAZipArchiveErrorCodeFailedOpenFileInZip, "failed to open first file in zip file");
    }
  }
  ::close(fd);
  return std::nullopt;
}

void Extraction::readGlobalInfo() {
  zip_int64_t count = zip_get_num_entries(archive_, 0);
  globalInfo_.numberOfEntries = count > 0 ? static_cast<std::uint64_t>(count) : 0;
  int commentLength = 0;
  zip_get_archive_comment(archive_, &commentLength, ZIP_FL_ENC_RAW);
  globalInfo_.commentLength = static_cast<std::uint16_t>(std::clamp(commentLength, 0, 0xFFFF));
}

void Extraction::extractEntries(ZACentralDirectory* directory, const struct stat& archiveInfo) {
  buffer_.resize(kExtractBufferSize);
  if (threads_ > 1 && globalInfo_.numberOfEntries > 1) {
    extractOnThreads(*directory, archiveInfo);
    return;
  }
  for (std::uint64_t index = 0; index < globalInfo_.numberOfEntries; ++index) {
    ZACentralDirectory::Record record;
    if (!directory->next(record)) {
      // The library's list and the directory disagree: the entry list is broken.
      fail(zipError(ZAZipArchiveErrorCodeFileInfoNotLoadable, "failed to retrieve info for file"));
      break;
    }
    EntryOutcome outcome = extractEntry(index, record);
    if (outcome == EntryOutcome::stop || !success_) break;
  }
}

void Extraction::setFolderDates() {
  // Folders get their dates after their contents were written.
  for (const auto& record : dates_) {
    Error dateError;
    if (!folder_.setModificationDate(record.components, record.date, &dateError)) {
      platform::log("[ZAZipArchive] Set attributes failed for directory: {}.",
                    folder_.pathOf(record.components));
      platform::log("[ZAZipArchive] Error setting directory file modification date attribute: {}",
                    dateError.description);
    }
  }
}

std::optional<Error> Extraction::reportedError() const {
  if (error_) return error_;
  if (crcFailed_) return zipError(ZAZipArchiveErrorCodeFileInfoNotLoadable, "crc check failed for file");
  return std::nullopt;
}

void Extraction::extractOnThreads(ZACentralDirectory& directory, const struct stat& archiveInfo) {
  std::vector<ZACentralDirectory::Record> records(globalInfo_.numberOfEntries);
  for (auto& record : records) {
    if (!directory.next(record)) {
      fail(zipError(ZAZipArchiveErrorCodeFileInfoNotLoadable, "failed to retrieve info for file"));
      return;
    }
  }
  // Every name is checked before anything is written: a refused one refuses the whole archive.
  std::vector<EntryPlan> plans(records.size());
  for (std::size_t index = 0; index < records.size(); ++index) {
    if (auto refusal = planEntry(records[index], static_cast<std::int64_t>(index), plans[index])) {
      failRefused(std::move(*refusal));
      return;
    }
  }
  if (entriesMeet(plans)) {
    for (std::uint64_t index = 0; index < records.size(); ++index) {
      EntryOutcome outcome = extractEntry(index, records[index]);
      if (outcome == EntryOutcome::stop || !success_) break;
    }
    return;
  }
  plans.clear();

  SharedEntries shared{records, {}, {}, {}};
  shared.order.resize(records.size());
  for (std::size_t index = 0; index < records.size(); ++index) shared.order[index] = index;
  std::stable_sort(shared.order.begin(), shared.order.end(), [&](std::uint64_t a, std::uint64_t b) {
    return records[a].info.compressedSize > records[b].info.compressedSize;
  });
  const auto count = static_cast<unsigned>(std::min<std::uint64_t>(threads_, records.size()));
  std::vector<std::unique_ptr<Extraction>> shares;
  for (unsigned i = 0; i < count; ++i) {
    shares.push_back(std::make_unique<Extraction>(path_, destination_, preserveAttributes_, overwrite_, 0,
                                                  password_, nullptr, progressHandler_));
    shares.back()->setLinkLeftOutHandler(linkLeftOut_);
  }
  std::vector<std::thread> threads;
  for (unsigned i = 1; i < count; ++i) {
    threads.push_back(platform::startBackgroundThread(
        "qv-zip-extract", [&, share = shares[i].get()] { share->extractShare(shared, archiveInfo); }));
  }
  // This thread's share reads through the handle it has open already.
  shares[0]->extractShare(shared, archiveInfo, archive_);
  for (auto& thread : threads) thread.join();

  // The failure told is that of the first failing entry in archive order.
  const Extraction* failed = nullptr;
  for (const auto& share : shares) {
    if (share->failedIndex_ && (!failed || *share->failedIndex_ < *failed->failedIndex_))
      failed = share.get();
    dates_.insert(dates_.end(), share->dates_.begin(), share->dates_.end());
  }
  std::stable_sort(dates_.begin(), dates_.end(),
                   [](const DateRecord& a, const DateRecord& b) { return a.index < b.index; });
  if (failed) {
    success_ = false;
    error_ = failed->error_;
    crcFailed_ = failed->crcFailed_;
  }
}

void Extraction::extractShare(SharedEntries& shared, const struct stat& archiveInfo, zip_t* archive) {
  // Else a handle of its own: the library reads through a stream whose position is not to be shared.
  ZipHandle ownArchive;
  if (!archive) {
    int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat info {};
    int openError = 0;
    if (fd >= 0 && ::fstat(fd, &info) == 0 && info.st_dev == archiveInfo.st_dev &&
        info.st_ino == archiveInfo.st_ino) {
      ownArchive.reset(zip_fdopen(fd, 0, &openError));
    }
    if (!ownArchive) {
      if (fd >= 0) ::close(fd);
      fail(zipError(ZAZipArchiveErrorCodeFailedOpenZipFile, "failed to open zip file"));
      failedIndex_ = 0;
      shared.stop = true;
      return;
    }
    archive = ownArchive.get();
  }
  archive_ = archive;
  buffer_.resize(kExtractBufferSize);
  const auto hook = currentThreadedEntryHook();
  while (!shared.stop) {
    const std::size_t at = shared.next++;
    if (at >= shared.order.size()) break;
    const std::uint64_t index = shared.order[at];
    if (hook) (*hook)(index);
    extractEntry(index, shared.records[index]);
    if (!success_) {
      failedIndex_ = index;
      shared.stop = true;
    }
  }
  archive_ = nullptr;
}

Extraction::EntryOutcome Extraction::extractEntry(std::uint64_t index,
                                                  const ZACentralDirectory::Record& record) {
  currentIndex_ = index;
  ZipFileHandle file(openEntry(archive_, index, password_));
  if (!file) {
    fail(zipError(ZAZipArchiveErrorCodeFailedOpenFileInZip, "failed to open file in zip file"));
    return EntryOutcome::stop;
  }
  // Entries are numbered by their place in the archive.
  entryNumber_ = static_cast<std::int64_t>(index);
  zip_stat_t stat;
  zip_stat_init(&stat);
  const char* libraryName = zip_get_name(archive_, index, ZIP_FL_ENC_RAW);
  std::string expectedName = record.rawName;
  // The library shows a NUL in a name as a space.
  std::replace(expectedName.begin(), expectedName.end(), '\0', ' ');
  if (zip_stat_index(archive_, index, ZIP_FL_ENC_RAW, &stat) != 0 || !libraryName ||
      expectedName != libraryName) {
    fail(zipError(ZAZipArchiveErrorCodeFileInfoNotLoadable, "failed to retrieve info for file"));
    return EntryOutcome::stop;
  }
  unz_file_info info = record.info;
  if (stat.valid & ZIP_STAT_SIZE) info.uncompressedSize = stat.size;
  if (stat.valid & ZIP_STAT_COMP_SIZE) info.compressedSize = stat.comp_size;
  if (stat.valid & ZIP_STAT_CRC) info.crc = stat.crc;
  position_ += info.compressedSize;

  const auto total = static_cast<std::int64_t>(globalInfo_.numberOfEntries);
  if (delegate_ && !delegate_->zipArchiveShouldUnzipFileAtIndex(entryNumber_, total, path_, info)) {
    success_ = false;
    cancelled_ = true;
    return EntryOutcome::stop;
  }
  if (delegate_) {
    delegate_->zipArchiveWillUnzipFileAtIndex(entryNumber_, total, path_, info);
    delegate_->zipArchiveProgressEvent(position_, archiveSize_);
  }

  EntryPlan plan;
  if (auto refusal = planEntry(record, entryNumber_, plan)) {
    failRefused(std::move(*refusal));
    return EntryOutcome::stop;
  }
  if (plan.skipped) return EntryOutcome::skipped;
  const std::string& name = plan.name;
  const bool isFolder = plan.isFolder;
  const bool isSymbolicLink = plan.isSymbolicLink;
  const auto* components = &plan.components;
  std::string outputPath = (fs::path(destination_) / name).string();
  while (outputPath.size() > 1 && outputPath.back() == '/') outputPath.pop_back();

  // Dated again once everything is written (folders change as their contents are written), unless
  // nothing was made at its path: a link left out, an archive opened in its place.
  std::optional<std::time_t> date;
  if (preserveAttributes_ && info.dosDate != 0) {
    date = static_cast<std::time_t>(ZAZipArchive::_dateWithMSDOSFormat(info.dosDate).timeIntervalSince1970());
  }

  Error folderError;
  if (!folder_.createFolders(*components, isFolder ? components->size() : components->size() - 1, date,
                             &folderError)) {
    if (failForLongName(folderError, name)) return EntryOutcome::stop;
    platform::log("[ZAZipArchive] Error: {}", folderError.description);
    fail(std::move(folderError));
    return EntryOutcome::stop;
  }
  if (!isFolder && !overwrite_ && folder_.exists(*components)) {
    // What is there stays, dated as the entry.
    if (date) dates_.push_back({index, *components, *date});
    return EntryOutcome::skipped;
  }

  // A failed entry ends the run without the did-unzip calls.
  bool made = true;
  if (isSymbolicLink) {
    if (!writeLinkEntry(file.get(), *components, outputPath, stat, made)) return EntryOutcome::stop;
  } else if (!isFolder) {
    if (!writeFileEntry(file.get(), *components, outputPath, info, (stat.valid & ZIP_STAT_SIZE) != 0,
                        date.has_value(), date.value_or(0), made)) {
      return EntryOutcome::stop;
    }
  }
  file.reset();
  if (made && date) dates_.push_back({index, *components, *date});

  if (delegate_) {
    tDidUnzipFileInfoFormOverridden = true;
    delegate_->zipArchiveDidUnzipFileAtIndex(entryNumber_, total, path_, info);
    if (!tDidUnzipFileInfoFormOverridden) {
      delegate_->zipArchiveDidUnzipFileAtIndex(entryNumber_, total, path_, outputPath);
    }
  }
  if (progressHandler_) progressHandler_(name, info, entryNumber_, total);
  return EntryOutcome::next;
}

bool Extraction::writeLinkEntry(zip_file_t* file, const ZAExtractionFolder::Components& components,
                                const std::string& outputPath, const zip_stat_t& stat, bool& made) {
  made = false;
  if ((stat.valid & ZIP_STAT_SIZE) && stat.size > kMaxLinkTargetSize) {
    fail(zipError(ZAZipArchiveErrorCodeUnsafeSymbolicLink,
                  "refused symbolic link at \"" + outputPath + "\": its target is too long"));
    return false;
  }
  std::string target;
  char chunk[kMaxLinkTargetSize + 1];
  for (;;) {
    zip_int64_t got = zip_fread(file, chunk, sizeof chunk);
    if (got < 0 && isSpuriousCRCFailure(archive_, currentIndex_, file, target.size(), password_)) break;
    if (got < 0) {
      failRead(file);
      return false;
    }
    if (got == 0) break;
    target.append(chunk, static_cast<std::size_t>(got));
    if (target.size() > kMaxLinkTargetSize) {
      fail(zipError(ZAZipArchiveErrorCodeUnsafeSymbolicLink,
                    "refused symbolic link at \"" + outputPath + "\": its target is too long"));
      return false;
    }
  }
  if (!ZAExtractionFolder::isContainedLinkTarget(components, target) && linkLeftOut_) {
    std::string name;
    for (const auto& component : components) name += (name.empty() ? "" : "/") + component;
    linkLeftOut_(name, target);
    return success_;
  }
  made = true;
  if (!ZAExtractionFolder::isContainedLinkTarget(components, target)) {
    Error error = zipError(ZAZipArchiveErrorCodeUnsafeSymbolicLink,
                           "refused symbolic link at \"" + outputPath + "\" to \"" + target +
                               "\": its target leads outside the destination");
    platform::log("[ZAZipArchive] {}", error.description);
    fail(std::move(error));
    return false;
  }
  if (overwrite_ && folder_.exists(components)) {
    Error removeError;
    if (!folder_.removeItem(components, &removeError)) {
      std::string message = "Failed to delete existing symbolic link at \"" + outputPath + "\"";
      platform::log("[ZAZipArchive] {}", message);
      fail(zipError(removeError.code, message));
    }
  }
  Error linkError;
  if (!folder_.createSymbolicLink(components, target, &linkError)) {
    if (failForLongName(linkError, outputPath)) return false;
    std::string message = "Failed to create symbolic link at \"" + outputPath + "\" to \"" + target +
                          "\" - symlink() error code: " + std::to_string(linkError.code);
    platform::log("[ZAZipArchive] {}", message);
    fail(Error::make(platform::kPOSIXErrorDomain, -1, message));
  }
  return success_;
}

bool Extraction::writeFileEntry(zip_file_t* file, const ZAExtractionFolder::Components& components,
                                const std::string& outputPath, const unz_file_info& info, bool hasSize,
                                bool hasDate, std::time_t date, bool& kept) {
  kept = false;
  Error createError;
  auto pending = folder_.beginFile(components, &createError);
  if (!pending) {
    if (failForLongName(createError, outputPath)) return false;
    platform::log("[ZAZipArchive] Error: {}",
                  createError.description.empty() ? outputPath : createError.description);
    fail(std::move(createError));
    return false;
  }
  // The content is held to the size the entry declares: a lying entry (10 bytes declared, a
  // mebibyte inflated) writes no more than it declared and fails, as does one that ends short.
  const std::uint64_t declared = info.uncompressedSize;
  auto sizeMismatch = [&](const char* how) {
    Error error = zipError(ZAZipArchiveErrorCodeSizeMismatch,
                           "refused entry \"" + outputPath + "\": its content is " + how + " than the " +
                               std::to_string(declared) + " bytes it declares");
    platform::log("[ZAZipArchive] {}", error.description);
    fail(std::move(error));
    return false;
  };
  std::uint64_t delivered = 0;
  for (;;) {
    std::size_t want = buffer_.size();
    // One byte past the declared end is asked for, to tell a longer content.
    if (hasSize) want = static_cast<std::size_t>(std::min<std::uint64_t>(want, declared - delivered + 1));
    zip_int64_t got = zip_fread(file, buffer_.data(), want);
    if (got < 0 && isSpuriousCRCFailure(archive_, currentIndex_, file, delivered, password_)) break;
    if (got < 0) {
      failRead(file);
      return false;
    }
    if (got == 0) break;
    if (hasSize && delivered + static_cast<std::uint64_t>(got) > declared) return sizeMismatch("longer");
    delivered += static_cast<std::uint64_t>(got);
    Error writeError;
    if (!pending->write(buffer_.data(), static_cast<std::size_t>(got), &writeError)) {
      platform::log("[ZAZipArchive] {}", "Failed to write file (check your free space)");
      fail(failedToWrite(writeError));
      return false;
    }
  }
  if (hasSize && delivered != declared) return sizeMismatch("shorter");
  if (preserveAttributes_) {
    if (hasDate && !pending->setModificationDate(date)) {
      platform::log("[ZAZipArchive] Failed to set attributes - whilst setting modification date");
    }
    // Only the permission bits of entries made on Unix; set-id and sticky bits are never applied,
    // and the owner can always read and write what was extracted.
    const std::uint32_t mode = info.externalAttributes >> 16;
    if ((info.versionMadeBy >> 8) == kZAHostUnix && mode != 0 &&
        !pending->setPermissions((mode & 0777) | 0600)) {
      platform::log("[ZAZipArchive] Failed to set attributes - whilst setting permissions");
    }
  }
  Error commitError;
  if (!pending->commit(&commitError)) {
    if (failForLongName(commitError, outputPath)) return false;
    platform::log("[ZAZipArchive] Error: {}", commitError.description);
    if (folder_.isFolder(components)) {
      fail(std::move(commitError));
    } else {
      fail(failedToWrite(commitError));
    }
    return false;
  }

  if (nestedZipLevel_ > 0 && lowercase(fs::path(outputPath).extension().string()) == ".zip") {
    const std::string containing = fs::path(outputPath).parent_path().string();
    if (ZAZipArchive::unzipFileAtPath(outputPath, containing, preserveAttributes_, overwrite_,
                                      nestedZipLevel_ - 1, password_, nullptr, nullptr, nullptr, nullptr)) {
      folder_.removeItem(components, nullptr);
      return true;
    }
  }
  kept = true;
  return true;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Delegate

void ZAZipArchiveDelegate::zipArchiveDidUnzipFileAtIndex(std::int64_t fileIndex, std::int64_t totalFiles,
                                                         const std::string& archivePath,
                                                         const unz_file_info& fileInfo) {
  (void)fileIndex, (void)totalFiles, (void)archivePath, (void)fileInfo;
  tDidUnzipFileInfoFormOverridden = false;
}

// ---------------------------------------------------------------------------------------------
// Extraction entry points

bool ZAZipArchive::unzipFileAtPath(const std::string& path, const std::string& destination) {
  return unzipFileAtPath(path, destination, true, true, 0, "", nullptr, nullptr, nullptr, nullptr);
}

bool ZAZipArchive::unzipFileAtPath(const std::string& path, const std::string& destination,
                                   ZAZipArchiveDelegate* delegate) {
  return unzipFileAtPath(path, destination, true, true, 0, "", nullptr, delegate, nullptr, nullptr);
}

bool ZAZipArchive::unzipFileAtPath(const std::string& path, const std::string& destination, bool overwrite,
                                   const std::string& password, Error* error) {
  return unzipFileAtPath(path, destination, true, overwrite, 0, password, error, nullptr, nullptr, nullptr);
}

bool ZAZipArchive::unzipFileAtPath(const std::string& path, const std::string& destination, bool overwrite,
                                   const std::string& password, Error* error,
                                   ZAZipArchiveDelegate* delegate) {
  return unzipFileAtPath(path, destination, true, overwrite, 0, password, error, delegate, nullptr, nullptr);
}

bool ZAZipArchive::unzipFileAtPath(const std::string& path, const std::string& destination, bool overwrite,
                                   const std::string& password, ProgressHandler progressHandler,
                                   CompletionHandler completionHandler) {
  return unzipFileAtPath(path, destination, true, overwrite, 0, password, nullptr, nullptr,
                         std::move(progressHandler), std::move(completionHandler));
}

bool ZAZipArchive::unzipFileAtPath(const std::string& path, const std::string& destination,
                                   ProgressHandler progressHandler, CompletionHandler completionHandler) {
  return unzipFileAtPath(path, destination, true, true, 0, "", nullptr, nullptr, std::move(progressHandler),
                         std::move(completionHandler));
}

bool ZAZipArchive::unzipFileAtPath(const std::string& path, const std::string& destination,
                                   bool preserveAttributes, bool overwrite, const std::string& password,
                                   Error* error, ZAZipArchiveDelegate* delegate) {
  return unzipFileAtPath(path, destination, preserveAttributes, overwrite, 0, password, error, delegate,
                         nullptr, nullptr);
}

bool ZAZipArchive::unzipFileAtPath(const std::string& path, const std::string& destination,
                                   bool preserveAttributes, bool overwrite, const std::string& password,
                                   Error* error, ZAZipArchiveDelegate* delegate,
                                   ProgressHandler progressHandler, CompletionHandler completionHandler) {
  return unzipFileAtPath(path, destination, preserveAttributes, overwrite, 0, password, error, delegate,
                         std::move(progressHandler), std::move(completionHandler));
}

bool ZAZipArchive::unzipFileAtPath(const std::string& path, const std::string& destination,
                                   bool preserveAttributes, bool overwrite, int nestedZipLevel,
                                   const std::string& password, Error* error, ZAZipArchiveDelegate* delegate,
                                   ProgressHandler progressHandler, CompletionHandler completionHandler) {
  std::optional<Error> runError;
  bool reachedEntries = false;
  bool success = false;
  if (path.empty() || destination.empty()) {
    runError = zipError(ZAZipArchiveErrorCodeInvalidArguments, "received invalid argument(s)");
  } else {
    Extraction extraction(path, destination, preserveAttributes, overwrite, nestedZipLevel, password,
                          delegate, progressHandler);
    success = extraction.run(runError, reachedEntries);
  }
  if (error && runError) *error = *runError;
  if (completionHandler) {
    completionHandler(reachedEntries ? std::optional<std::string>(path) : std::nullopt, success, runError);
  }
  return success;
}

bool ZAZipArchive::unzipFileAtPathOnThreads(const std::string& path, const std::string& destination,
                                            bool preserveAttributes, bool overwrite,
                                            const std::string& password, Error* error, unsigned threads,
                                            LinkLeftOutHandler linkLeftOut) {
  if (threads == 0) {
    threads = static_cast<unsigned>(
        std::min<std::size_t>(platform::processes::availableProcessors(), kMaximumExtractionThreads));
  }
  std::optional<Error> runError;
  bool success = false;
  if (path.empty() || destination.empty()) {
    runError = zipError(ZAZipArchiveErrorCodeInvalidArguments, "received invalid argument(s)");
  } else {
    const ProgressHandler noProgress;
    Extraction extraction(path, destination, preserveAttributes, overwrite, 0, password, nullptr, noProgress,
                          threads);
    extraction.setLinkLeftOutHandler(std::move(linkLeftOut));
    bool reachedEntries = false;
    success = extraction.run(runError, reachedEntries);
  }
  if (error && runError) *error = *runError;
  return success;
}

void ZAZipArchive::_setThreadedEntryHookForTesting(std::function<void(std::uint64_t entryIndex)> hook) {
  auto shared = hook ? std::make_shared<const ThreadedEntryHook>(std::move(hook)) : nullptr;
  std::lock_guard lock(threadedEntryHookMutex);
  threadedEntryHook = std::move(shared);
}

bool ZAZipArchive::_entriesMeet(const std::vector<std::string>& entryNames) {
  std::vector<EntryPlan> plans(entryNames.size());
  for (std::size_t index = 0; index < entryNames.size(); ++index) {
    ZACentralDirectory::Record record{};
    record.rawName = entryNames[index];
    if (planEntry(record, static_cast<std::int64_t>(index), plans[index])) {
      throw std::invalid_argument("refused entry name: " + entryNames[index]);
    }
  }
  return entriesMeet(plans);
}
