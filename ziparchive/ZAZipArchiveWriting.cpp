#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <memory>
#include <set>
#include <stdexcept>
#include <thread>

#include "platform/FileTree.h"
#include "platform/Files.h"
#include "platform/Log.h"
#include "ziparchive/ZAArchiveTarget.h"
#include "ziparchive/ZACompressionPool.h"
#include "ziparchive/ZAZipArchive.h"
#include "ziparchive/ZAZipArchiveParts.h"

// Writing: archives built entry by entry or from a folder, written out when they are closed.

namespace {

namespace fs = std::filesystem;
using namespace za;
using platform::Error;

// Compression level used for -1: zlib's default, a good balance of speed and size.
constexpr int kDefaultCompressionLevel = 6;
// An archive without entries: its end record alone (the library writes nothing for one).
constexpr char kEmptyArchive[22] = {'P', 'K', 5, 6};

// Lists every item below a folder (hidden ones too), folders before their contents, without
// following links to folders. False when some folder could not be read.
struct FolderItem {
  std::string relativePath;
  bool isFolder = false;
  bool isEmptyFolder = false;
};

bool listFolder(const fs::path& root, const std::string& prefix, std::vector<FolderItem>& items) {
  std::error_code ec;
  std::vector<std::pair<std::string, bool>> children;
  for (fs::directory_iterator it(root / prefix, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code typeError;
    bool isFolder = it->is_directory(typeError) && !it->is_symlink(typeError);
    children.emplace_back(it->path().filename().string(), isFolder);
  }
  if (ec) return false;
  std::sort(children.begin(), children.end());
  bool ok = true;
  for (const auto& [name, isFolder] : children) {
    std::string relative = prefix.empty() ? name : prefix + "/" + name;
    items.push_back({relative, isFolder, false});
    if (isFolder) {
      std::size_t at = items.size() - 1;
      std::size_t before = items.size();
      bool listed = listFolder(root, relative, items);
      ok = listed && ok;
      items[at].isEmptyFolder = listed && items.size() == before;
    }
  }
  return ok;
}

// Registers a progress callback on a libzip handle that forwards to a std::function.
void forwardProgress(zip_t* archive, double fraction, void* context) {
  (void)archive;
  auto* handler = static_cast<std::function<void(double)>*>(context);
  if (handler && *handler) (*handler)(fraction);
}

int libraryLevel(int compressionLevel) {
  if (compressionLevel < 0) return kDefaultCompressionLevel;
  return std::min(compressionLevel, 9);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Writing: whole archives

bool ZAZipArchive::createZipFileAtPathWithFilesAtPaths(const std::string& path,
                                                       const std::vector<std::string>& paths) {
  return createZipFileAtPathWithFilesAtPaths(path, paths, "");
}

bool ZAZipArchive::createZipFileAtPathWithFilesAtPaths(const std::string& path,
                                                       const std::vector<std::string>& paths,
                                                       const std::string& password) {
  auto archive = initWithPath(path);
  if (!archive->open()) return false;
  bool ok = true;
  for (const auto& file : paths) ok = archive->writeFile(file, password) && ok;
  return archive->close() && ok;
}

bool ZAZipArchive::createZipFileAtPathWithContentsOfDirectory(const std::string& path,
                                                              const std::string& directoryPath) {
  return createZipFileAtPathWithContentsOfDirectory(path, directoryPath, std::string());
}

bool ZAZipArchive::createZipFileAtPathWithContentsOfDirectory(const std::string& path,
                                                              const std::string& directoryPath,
                                                              const std::string& password) {
  return createZipFileAtPathWithContentsOfDirectory(path, directoryPath, false, password);
}

bool ZAZipArchive::createZipFileAtPathWithContentsOfDirectory(const std::string& path,
                                                              const std::string& directoryPath,
                                                              const char* password) {
  return createZipFileAtPathWithContentsOfDirectory(path, directoryPath, false,
                                                    std::string(password ? password : ""));
}

bool ZAZipArchive::createZipFileAtPathWithContentsOfDirectory(const std::string& path,
                                                              const std::string& directoryPath,
                                                              bool keepParentDirectory) {
  return createZipFileAtPathWithContentsOfDirectory(path, directoryPath, keepParentDirectory, std::string());
}

bool ZAZipArchive::createZipFileAtPathWithContentsOfDirectory(const std::string& path,
                                                              const std::string& directoryPath,
                                                              bool keepParentDirectory,
                                                              const std::string& password) {
  return createZipFileAtPathWithContentsOfDirectory(path, directoryPath, keepParentDirectory, password,
                                                    nullptr);
}

bool ZAZipArchive::createZipFileAtPathWithContentsOfDirectory(const std::string& path,
                                                              const std::string& directoryPath,
                                                              bool keepParentDirectory,
                                                              const std::string& password,
                                                              CreateProgressHandler progressHandler) {
  return createZipFileAtPathWithContentsOfDirectory(path, directoryPath, keepParentDirectory, -1, password,
                                                    true, std::move(progressHandler));
}

bool ZAZipArchive::createZipFileAtPathWithContentsOfDirectory(const std::string& path,
                                                              const std::string& directoryPath,
                                                              bool keepParentDirectory, int compressionLevel,
                                                              const std::string& password, bool aes,
                                                              CreateProgressHandler progressHandler) {
  auto archive = initWithPath(path);
  if (!archive->open()) return false;
  std::string folder = directoryPath;
  while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
  const std::string parentName = fs::path(folder).filename().string();

  std::vector<FolderItem> items;
  bool ok = listFolder(folder, "", items);
  const std::uint64_t total = items.size();
  // The items handled once each written entry is done: entries are written by `close`, so that is
  // when progress is told.
  std::vector<std::uint64_t> handledAfterEntry;
  for (std::size_t i = 0; i < items.size(); ++i) {
    const FolderItem& item = items[i];
    const std::string fullPath = folder + "/" + item.relativePath;
    const std::string entryName =
        keepParentDirectory ? parentName + "/" + item.relativePath : item.relativePath;
    bool added = false;
    if (item.isFolder) {
      if (item.isEmptyFolder) {
        added = archive->writeFolderAtPath(fullPath, entryName, password);
        ok = added && ok;
      }
    } else {
      added = archive->writeFileAtPath(fullPath, entryName, compressionLevel, password, aes);
      ok = added && ok;
    }
    if (added) handledAfterEntry.push_back(i + 1);
  }

  std::uint64_t reported = 0;
  if (progressHandler) {
    archive->setWriteProgressHandler([&](double fraction) {
      const std::size_t entries = handledAfterEntry.size();
      auto done = static_cast<std::size_t>(std::floor(fraction * static_cast<double>(entries) + 1e-9));
      done = std::min(done, entries);
      std::uint64_t handled = done == 0 ? 0 : handledAfterEntry[done - 1];
      if (done == entries) handled = total;
      if (handled > reported) {
        reported = handled;
        progressHandler(handled, total);
      }
    });
  }
  const bool closed = archive->close();
  if (progressHandler && closed && reported < total) progressHandler(total, total);
  return closed && ok;
}

// ---------------------------------------------------------------------------------------------
// Writing: one archive, entry by entry

std::shared_ptr<ZAZipArchive> ZAZipArchive::initWithPath(const std::string& path) {
  if (path.empty()) throw std::invalid_argument("ZAZipArchive needs an archive path");
  return std::shared_ptr<ZAZipArchive>(new ZAZipArchive(path));
}

ZAZipArchive::ZAZipArchive(std::string path) : path_(std::move(path)) {}

ZAZipArchive::~ZAZipArchive() {
  // An archive that was never closed is dropped: nothing was written to its path.
  if (handle_) zip_discard(handle_);
  target_.reset();
}

bool ZAZipArchive::open() { return open(nullptr); }

bool ZAZipArchive::open(Error* error) {
  if (handle_) {
    zip_discard(handle_);
    handle_ = nullptr;
  }
  leftOutFiles_.clear();
  // The archive is written when it is closed, into the folder opened now; make sure now that it can be.
  target_ = ZAArchiveTarget::open(path_, error);
  if (!target_) return false;
  zip_error_t openError;
  zip_error_init(&openError);
  zip_source_t* source = target_->makeSource(&openError);
  handle_ = source ? zip_open_from_source(source, ZIP_CREATE | ZIP_TRUNCATE, &openError) : nullptr;
  precompression_ = std::make_shared<Precompression>();
  if (!handle_) {
    if (source) zip_source_free(source);
    Error failure = zipError(ZAZipArchiveErrorCodeFailedOpenZipFile, zip_error_strerror(&openError));
    zip_error_fini(&openError);
    target_.reset();
    return platform::fail(error, std::move(failure));
  }
  zip_error_fini(&openError);
  return true;
}

// Files deflated ahead of the writer on worker threads (see ZACompressionPool). Entries without a
// password, deflated, and not larger than kPrecompressLimit take part; the others are compressed
// by the library as it writes them, while the workers go on ahead.
struct ZAZipArchive::Precompression {
  struct Entry {
    zip_uint64_t index;
    std::shared_ptr<ZACompressionPool::Job> job;
  };
  std::vector<Entry> entries;
  std::unique_ptr<ZACompressionPool> pool;  // present while the archive is being written
  // The first file whose read failed the writing (the item met: the file, or a link on its way) and
  // errno; set on the writing thread.
  std::optional<std::pair<std::string, int>> failedRead;
  void noteFailedRead(const std::string& item, int code) {
    if (!failedRead) failedRead.emplace(item, code);
  }
  // The entries of files that may be gone when the archive is written (index, path), and those found
  // gone, read as empty then; set on the writing thread.
  std::vector<std::pair<zip_uint64_t, std::string>> mayVanish;
  std::set<std::string> vanished;
};

namespace {

// Files up to this size are deflated ahead on worker threads; larger ones stream through the
// library so that memory stays flat.
constexpr std::uint64_t kPrecompressLimit = 16 * 1024 * 1024;
// How far (in source bytes) the workers may run ahead of the writer.
constexpr std::uint64_t kPrecompressWindow = 64 * 1024 * 1024;

unsigned precompressThreads() {
  const unsigned cores = std::thread::hardware_concurrency();
  return std::clamp(cores, 1u, 4u);
}

// The content of one entry, read when the archive is written: a file (opened only then, so that a
// large tree never holds many descriptors) or bytes held in memory. It reports the entry's date as
// its own modification time, which the library uses for the entry header and for the check byte of
// the traditional encryption; both must agree.
class EntrySource {
 public:
  // `mayVanish`: a file gone when the archive is written is read as empty and noted among the
  // precompression's vanished files, for the archive to leave it out.
  static zip_source_t* fromFile(const std::string& path, std::time_t mtime, ZAFileOrigin origin,
                                bool mayVanish, std::shared_ptr<ZAZipArchive::Precompression> precompression,
                                std::shared_ptr<ZACompressionPool::Job> job = nullptr) {
    auto* source = new EntrySource(mtime);
    source->path_ = path;
    source->origin_ = std::move(origin);
    source->fromFile_ = true;
    source->mayVanish_ = mayVanish;
    source->precompression_ = std::move(precompression);
    source->job_ = std::move(job);
    return source->create();
  }
  static zip_source_t* fromBytes(const void* bytes, std::size_t size, std::time_t mtime) {
    auto* source = new EntrySource(mtime);
    const auto* begin = static_cast<const std::uint8_t*>(bytes);
    source->bytes_.assign(begin, begin + size);
    return source->create();
  }

 private:
  explicit EntrySource(std::time_t mtime) : mtime_(mtime) { zip_error_init(&error_); }
  ~EntrySource() {
    closeFile();
    releaseJob();
    zip_error_fini(&error_);
  }

  // The worker's result, when the file was deflated ahead: only while the archive is written.
  ZACompressionPool::Job* readyJob() {
    if (!job_ || !precompression_ || !precompression_->pool || !job_->queued) return nullptr;
    precompression_->pool->wait(*job_);
    return job_.get();
  }

  void releaseJob() {
    if (!job_) return;
    if (precompression_ && precompression_->pool) {
      precompression_->pool->release(*job_);
    } else {
      job_->released = true;
    }
  }

  zip_source_t* create() {
    zip_source_t* source = zip_source_function_create(&EntrySource::callback, this, nullptr);
    if (!source) delete this;
    return source;
  }

  void closeFile() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  zip_int64_t fail(int zipCode, int systemCode) {
    zip_error_set(&error_, zipCode, systemCode);
    return -1;
  }
  void noteFailedRead(const std::string& item, int code) {
    if (precompression_) precompression_->noteFailedRead(item, code);
  }

  // True when the failure `code` means that a file which may vanish is gone (it, or a folder on its
  // way, was removed): it is then read as empty, once noted for the archive to leave it out.
  bool vanishes(int code) {
    if (!mayVanish_ || code != ENOENT) return false;
    if (!vanished_) {
      vanished_ = true;
      if (precompression_) precompression_->vanished.insert(path_);
      releaseJob();
      job_.reset();
    }
    size_ = 0;
    return true;
  }

  // The size as it is now: a file is read up to the size it has when the archive is written. 0, or the
  // errno of the failure.
  int measure() {
    if (!fromFile_) {
      size_ = bytes_.size();
      return 0;
    }
    struct stat info {};
    if (fd_ >= 0) {
      if (::fstat(fd_, &info) != 0) return errno;
    } else {
      // Before the file is opened: the file its origin allows, never what a path now leads to.
      platform::files::Descriptor file(origin_.open(path_));
      if (!file.valid() || ::fstat(file.get(), &info) != 0) return errno;
    }
    size_ = static_cast<std::uint64_t>(info.st_size);
    return 0;
  }

  zip_int64_t handle(void* data, zip_uint64_t length, zip_source_cmd_t command) {
    switch (command) {
      case ZIP_SOURCE_OPEN:
        offset_ = 0;
        if (vanished_) return 0;
        if (auto* job = readyJob()) {
          if (job->error != 0) {
            if (vanishes(job->error)) return 0;
            noteFailedRead(job->failedItem.empty() ? path_ : job->failedItem,
                           job->error > 0 ? job->error : 0);
            return fail(ZIP_ER_READ, job->error > 0 ? job->error : 0);
          }
          // The bytes are kept only until they were copied once.
          if (job->released) return fail(ZIP_ER_INTERNAL, 0);
          precompressed_ = true;
          size_ = job->compressedSize;
        } else if (fromFile_) {
          // Something else put in the file's place since it was added (a pipe, a device, a link that
          // leads out of where it was added from) is not read.
          std::string met;
          fd_ = origin_.open(path_, &met);
          if (fd_ < 0) {
            const int code = errno;
            if (vanishes(code)) return 0;
            noteFailedRead(met, code);
            return fail(ZIP_ER_OPEN, code);
          }
          if (const int code = measure()) {
            noteFailedRead(path_, code);
            return fail(ZIP_ER_READ, code);
          }
        } else {
          size_ = bytes_.size();
        }
        return 0;
      case ZIP_SOURCE_READ: {
        const std::uint64_t wanted = std::min<std::uint64_t>(length, size_ - offset_);
        if (wanted == 0) return 0;
        if (precompressed_ || !fromFile_) {
          const std::uint8_t* from = precompressed_ ? job_->compressed.data() : bytes_.data();
          std::memcpy(data, from + offset_, static_cast<std::size_t>(wanted));
          offset_ += wanted;
          return static_cast<zip_int64_t>(wanted);
        }
        for (;;) {
          ssize_t got = ::read(fd_, data, static_cast<std::size_t>(wanted));
          if (got < 0 && errno == EINTR) continue;
          if (got < 0) {
            noteFailedRead(path_, errno);
            return fail(ZIP_ER_READ, errno);
          }
          // A file that shrank while it was read ends early; the entry holds what was there.
          if (got == 0) size_ = offset_;
          offset_ += static_cast<std::uint64_t>(got);
          return got;
        }
      }
      case ZIP_SOURCE_CLOSE:
        closeFile();
        // Deflated bytes are dropped once they were copied whole, to keep memory flat.
        if (precompressed_ && offset_ == size_) releaseJob();
        precompressed_ = false;
        return 0;
      case ZIP_SOURCE_STAT: {
        if (length < sizeof(zip_stat_t)) return fail(ZIP_ER_INVAL, 0);
        auto* stat = static_cast<zip_stat_t*>(data);
        zip_stat_init(stat);
        stat->mtime = mtime_;
        stat->valid |= ZIP_STAT_MTIME;
        auto* job = vanished_ ? nullptr : readyJob();
        if (job && job->error != 0 && vanishes(job->error)) job = nullptr;
        if (job) {
          if (job->error != 0) {
            noteFailedRead(job->failedItem.empty() ? path_ : job->failedItem,
                           job->error > 0 ? job->error : 0);
            return fail(ZIP_ER_READ, job->error > 0 ? job->error : 0);
          }
          // Already deflated: the library copies these bytes as they are.
          stat->size = job->size;
          stat->comp_size = job->compressedSize;
          stat->crc = job->crc;
          stat->comp_method = ZIP_CM_DEFLATE;
          stat->valid |= ZIP_STAT_SIZE | ZIP_STAT_COMP_SIZE | ZIP_STAT_CRC | ZIP_STAT_COMP_METHOD;
        } else if (const int code = vanished_ ? 0 : measure(); code == 0 || vanishes(code)) {
          stat->size = size_;
          stat->valid |= ZIP_STAT_SIZE;
        }
        return sizeof(zip_stat_t);
      }
      case ZIP_SOURCE_ERROR:
        return zip_error_to_data(&error_, data, length);
      case ZIP_SOURCE_FREE:
        delete this;
        return 0;
      case ZIP_SOURCE_SUPPORTS:
        return zip_source_make_command_bitmap(ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE,
                                              ZIP_SOURCE_STAT, ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE, -1);
      default:
        return fail(ZIP_ER_OPNOTSUPP, 0);
    }
  }

  static zip_int64_t callback(void* userdata, void* data, zip_uint64_t length, zip_source_cmd_t command) {
    return static_cast<EntrySource*>(userdata)->handle(data, length, command);
  }

  std::string path_;
  ZAFileOrigin origin_;
  std::vector<std::uint8_t> bytes_;
  bool fromFile_ = false;
  bool mayVanish_ = false;
  bool vanished_ = false;
  std::shared_ptr<ZAZipArchive::Precompression> precompression_;
  std::shared_ptr<ZACompressionPool::Job> job_;
  bool precompressed_ = false;
  std::time_t mtime_;
  int fd_ = -1;
  std::uint64_t size_ = 0;
  std::uint64_t offset_ = 0;
  zip_error_t error_;
};

// The date an entry gets: the DOS date's own moment, so that the library, which converts the
// moment back to a DOS date, stores exactly this DOS date.
std::time_t entryTime(const zip_fileinfo& info) {
  return static_cast<std::time_t>(ZAZipArchive::_dateWithMSDOSFormat(info.dosDate).timeIntervalSince1970());
}

// Applies what every entry gets besides its date: attributes from a Unix host, compression and
// encryption.
bool configureEntry(zip_t* archive, zip_int64_t index, const zip_fileinfo& info, int compressionLevel,
                    const std::string& password, bool aes) {
  const auto i = static_cast<zip_uint64_t>(index);
  const int level = libraryLevel(compressionLevel);
  if (zip_set_file_compression(archive, i, level == 0 ? ZIP_CM_STORE : ZIP_CM_DEFLATE,
                               static_cast<zip_uint32_t>(level)) != 0) {
    return false;
  }
  if (zip_file_set_external_attributes(archive, i, 0, kZAHostUnix, info.externalAttributes) != 0)
    return false;
  if (!password.empty() &&
      zip_file_set_encryption(archive, i, aes ? ZIP_EM_AES_256 : ZIP_EM_TRAD_PKWARE, password.c_str()) != 0) {
    return false;
  }
  return true;
}

// Adds a prepared source under `name`; the source is consumed either way.
bool addEntry(zip_t* archive, const std::string& name, zip_source_t* source, const zip_fileinfo& info,
              int compressionLevel, const std::string& password, bool aes,
              zip_uint64_t* addedIndex = nullptr) {
  if (!source) return false;
  if (name.size() > ZAZipArchive::kMaximumEntryNameBytes) {
    zip_source_free(source);
    return false;
  }
  zip_int64_t index = zip_file_add(archive, name.c_str(), source, ZIP_FL_ENC_GUESS | ZIP_FL_OVERWRITE);
  if (index < 0) {
    zip_source_free(source);
    return false;
  }
  if (!configureEntry(archive, index, info, compressionLevel, password, aes)) {
    zip_delete(archive, static_cast<zip_uint64_t>(index));
    return false;
  }
  if (addedIndex) *addedIndex = static_cast<zip_uint64_t>(index);
  return true;
}

}  // namespace

bool ZAZipArchive::writeFileAtPath(const std::string& path, const std::string& fileName, int compressionLevel,
                                   const std::string& password, bool aes) {
  return writeItemAtPath(path, fileName, compressionLevel, password, aes, false, nullptr, nullptr, nullptr);
}

bool ZAZipArchive::writeContentsOfFileAtPath(const std::string& path, const std::string& fileName,
                                             const std::string& password, Error* error) {
  return writeItemAtPath(path, fileName, -1, password, true, true, nullptr, nullptr, error);
}

bool ZAZipArchive::writeItemAtPath(const std::string& path, const std::string& fileName,
                                   const std::string& password, const std::string& within, Error* error) {
  return writeItemAtPath(path, fileName, -1, password, true, false, &within, nullptr, error);
}

bool ZAZipArchive::writeItemAtPath(const std::string& path, const std::string& fileName,
                                   const std::string& password, const std::string& within,
                                   std::shared_ptr<const platform::files::Descriptor> withinFolder,
                                   Error* error) {
  return writeItemAtPath(path, fileName, -1, password, true, false, &within, std::move(withinFolder), error);
}

namespace {

// Why a file could not be opened through its origin: the error names the file, and its user info the
// item met ("path": the link met on its way, or the file).
Error originError(int code, const std::string& path, const std::string& met, const std::string& within) {
  Error error = code == EXDEV
                    ? Error::fromErrno(EXDEV, "Could not open " + path + ": it does not lie inside " +
                                                  within + " without a link on its way")
                    : Error::fromErrno(code, "Could not open " + path);
  error.userInfo["path"] = met.empty() ? path : met;
  return error;
}

}  // namespace

bool ZAZipArchive::writeItemAtPath(const std::string& path, const std::string& fileName, int compressionLevel,
                                   const std::string& password, bool aes, bool followLinks,
                                   const std::string* within,
                                   std::shared_ptr<const platform::files::Descriptor> withinFolder,
                                   Error* error) {
  if (!handle_ || path.empty()) {
    return platform::fail(error,
                          zipError(ZAZipArchiveErrorCodeInvalidArguments, "received invalid argument(s)"));
  }
  ZAFileOrigin origin;
  if (within) {
    origin.within = *within;
    origin.folder = std::move(withinFolder);
  }
  // A file of a folder that others keep changing (a module's temporary files) may be gone by then.
  const bool mayVanish = within != nullptr;
  // Paths of any length: a file deep in a tree is reached a folder at a time. A file below a folder
  // is opened through its origin now, so that one that cannot be read is refused here; its content is
  // read when the archive is written.
  struct stat info {};
  if (within) {
    std::string met;
    platform::files::Descriptor file(origin.open(path, &met));
    if (!file.valid()) return platform::fail(error, originError(errno, path, met, origin.within));
    if (::fstat(file.get(), &info) != 0)
      return platform::fail(error, Error::fromErrno(errno, "Could not read " + path));
  } else if (!platform::files::statAnyPath(path, &info, followLinks)) {
    return platform::fail(error, Error::fromErrno(errno, "Could not read " + path));
  }
  const std::string name = fileName.empty() ? fs::path(path).filename().string() : fileName;
  if (name.empty()) {
    return platform::fail(error,
                          zipError(ZAZipArchiveErrorCodeInvalidArguments, "received invalid argument(s)"));
  }
  if (name.size() > kMaximumEntryNameBytes) {
    return platform::fail(error,
                          zipError(ZAZipArchiveErrorCodeNameTooLong,
                                   "the entry name for " + path + " is longer than a zip archive holds"));
  }
  zip_fileinfo zipInfo;
  zipInfoSetAttributes(zipInfo, info);
  const auto failedToAdd = [&] {
    return platform::fail(
        error, zipError(ZAZipArchiveErrorCodeFailedToWriteFile, "Could not add " + path + " to the archive"));
  };

  zip_source_t* source = nullptr;
  if (S_ISLNK(info.st_mode)) {
    // A link is stored as a link: its target is the entry's content.
    char target[kMaxLinkTargetSize + 1];
    ssize_t length = platform::files::readLinkAnyPath(path, target, sizeof target);
    if (length < 0) return platform::fail(error, Error::fromErrno(errno, "Could not read the link " + path));
    if (static_cast<std::size_t>(length) > kMaxLinkTargetSize) {
      return platform::fail(error, Error::fromErrno(ENAMETOOLONG, "Could not read the link " + path));
    }
    source = EntrySource::fromBytes(target, static_cast<std::size_t>(length), entryTime(zipInfo));
  } else if (S_ISREG(info.st_mode)) {
    if (!within) {
      std::string met;
      int fd = origin.open(path, &met);
      if (fd < 0) return platform::fail(error, originError(errno, path, met, origin.within));
      ::close(fd);
    }
    const int level = libraryLevel(compressionLevel);
    if (password.empty() && level > 0 && static_cast<std::uint64_t>(info.st_size) <= kPrecompressLimit) {
      auto job = std::make_shared<ZACompressionPool::Job>(path, level, origin);
      source =
          EntrySource::fromFile(path, entryTime(zipInfo), std::move(origin), mayVanish, precompression_, job);
      zip_uint64_t index = 0;
      if (!addEntry(handle_, name, source, zipInfo, compressionLevel, password, aes, &index))
        return failedToAdd();
      precompression_->entries.push_back({index, std::move(job)});
      if (mayVanish) precompression_->mayVanish.emplace_back(index, path);
      return true;
    }
    source = EntrySource::fromFile(path, entryTime(zipInfo), std::move(origin), mayVanish, precompression_);
    zip_uint64_t index = 0;
    if (!addEntry(handle_, name, source, zipInfo, compressionLevel, password, aes, &index))
      return failedToAdd();
    if (mayVanish) precompression_->mayVanish.emplace_back(index, path);
    return true;
  } else {
    return platform::fail(error, Error::make(platform::kPOSIXErrorDomain, EINVAL,
                                             path + " is neither a file nor a symbolic link"));
  }
  return addEntry(handle_, name, source, zipInfo, compressionLevel, password, aes) || failedToAdd();
}

bool ZAZipArchive::writeSymbolicLink(const std::string& target, const std::string& fileName,
                                     const struct stat& info, const std::string& password, Error* error) {
  if (!handle_ || fileName.empty()) {
    return platform::fail(error,
                          zipError(ZAZipArchiveErrorCodeInvalidArguments, "received invalid argument(s)"));
  }
  if (fileName.size() > kMaximumEntryNameBytes) {
    return platform::fail(error,
                          zipError(ZAZipArchiveErrorCodeNameTooLong,
                                   "the entry name " + fileName + " is longer than a zip archive holds"));
  }
  if (target.size() > kMaxLinkTargetSize) {
    return platform::fail(error, Error::fromErrno(ENAMETOOLONG, "Could not store the link " + fileName));
  }
  zip_fileinfo zipInfo;
  struct stat link = info;
  link.st_mode = S_IFLNK | (info.st_mode & 07777);
  zipInfoSetAttributes(zipInfo, link);
  if (addEntry(handle_, fileName, EntrySource::fromBytes(target.data(), target.size(), entryTime(zipInfo)),
               zipInfo, -1, password, true))
    return true;
  return platform::fail(error, zipError(ZAZipArchiveErrorCodeFailedToWriteFile,
                                        "Could not add the link " + fileName + " to the archive"));
}

bool ZAZipArchive::writeFileAtPath(const std::string& path, const std::string& fileName,
                                   const std::string& password) {
  return writeFileAtPath(path, fileName, -1, password, true);
}

bool ZAZipArchive::writeFile(const std::string& path, const std::string& password) {
  return writeFileAtPath(path, "", -1, password, true);
}

bool ZAZipArchive::writeData(const platform::Data& data, const std::string& filename, int compressionLevel,
                             const std::string& password, bool aes) {
  if (!handle_ || filename.empty()) return false;
  zip_fileinfo zipInfo;
  zipInfoSetDate(zipInfo, platform::Date::now());
  zipInfo.externalAttributes = static_cast<std::uint32_t>(S_IFREG | 0644) << 16;
  return addEntry(handle_, filename, EntrySource::fromBytes(data.data(), data.size(), entryTime(zipInfo)),
                  zipInfo, compressionLevel, password, aes);
}

bool ZAZipArchive::writeData(const platform::Data& data, const std::string& filename,
                             const std::string& password) {
  return writeData(data, filename, -1, password, true);
}

bool ZAZipArchive::writeFolderAtPath(const std::string& path, const std::string& folderName,
                                     const std::string& password) {
  if (!handle_ || folderName.empty()) return false;
  zip_fileinfo zipInfo;
  zipInfoSetAttributesOfItemAtPath(zipInfo, path);
  // A folder entry carries the folder type and the MS-DOS folder attribute.
  std::uint32_t permissions = (zipInfo.externalAttributes >> 16) & 07777;
  if (permissions == 0) permissions = 0755;
  zipInfo.externalAttributes = (static_cast<std::uint32_t>(S_IFDIR | permissions) << 16) | 0x10;
  std::string name = folderName;
  if (name.back() != '/') name += '/';
  return addEntry(handle_, name, EntrySource::fromBytes("", 0, entryTime(zipInfo)), zipInfo, 0, password,
                  false);
}

bool ZAZipArchive::close() { return close(nullptr); }

bool ZAZipArchive::close(Error* error) {
  if (!handle_) {
    return platform::fail(error, zipError(ZAZipArchiveErrorCodeInvalidArguments, "the archive is not open"));
  }
  const auto failed = [&](Error failure) {
    platform::log("[ZAZipArchive] Failed to write {}: {}", path_, failure.description);
    // Nothing of the failed archive stays: it was written into a file that has no name yet.
    if (handle_) zip_discard(handle_);
    handle_ = nullptr;
    target_.reset();
    return platform::fail(error, std::move(failure));
  };
  const zip_int64_t entries = zip_get_num_entries(handle_, 0);
  if (entries == 0) {
    zip_discard(handle_);
    handle_ = nullptr;
    Error failure;
    if (!target_->setContent(std::string_view(kEmptyArchive, sizeof kEmptyArchive), &failure))
      return failed(std::move(failure));
  } else {
    if (writeProgressHandler_) {
      zip_register_progress_callback_with_state(handle_, 0.001, forwardProgress, nullptr,
                                                &writeProgressHandler_);
    }
    // Deflate ahead, in the order the library writes the entries (by index).
    auto& ahead = precompression_->entries;
    std::erase_if(ahead, [](const Precompression::Entry& entry) { return entry.job->released; });
    std::stable_sort(ahead.begin(), ahead.end(),
                     [](const auto& a, const auto& b) { return a.index < b.index; });
    if (!ahead.empty()) {
      precompression_->pool = std::make_unique<ZACompressionPool>(
          static_cast<unsigned>(std::min<std::size_t>(precompressThreads(), ahead.size())),
          kPrecompressWindow);
      for (const auto& entry : ahead) precompression_->pool->add(entry.job);
    }
    const int result = zip_close(handle_);
    precompression_->pool.reset();
    precompression_->entries.clear();
    if (result != 0) {
      // A file that could not be read is named, with the item met on its way when that was the cause.
      if (const auto& failedRead = precompression_->failedRead) {
        Error failure = Error::fromErrno(failedRead->second, "Could not read " + failedRead->first);
        failure.userInfo["path"] = failedRead->first;
        return failed(std::move(failure));
      }
      return failed(zipError(ZAZipArchiveErrorCodeFailedToWriteFile, zip_strerror(handle_)));
    }
    handle_ = nullptr;
    if (!precompression_->vanished.empty()) {
      if (auto failure = leaveOutVanishedFiles(entries)) return failed(std::move(*failure));
    }
  }
  Error failure;
  if (!target_->publish(&failure)) return failed(std::move(failure));
  target_.reset();
  return true;
}

std::optional<Error> ZAZipArchive::leaveOutVanishedFiles(std::int64_t entries) {
  // The archive as written holds those files as empty entries; written again without them. The other
  // entries are copied as they are, neither read from their files nor compressed again.
  zip_error_t openError;
  zip_error_init(&openError);
  zip_source_t* source = target_->makeSource(&openError);
  handle_ = source ? zip_open_from_source(source, 0, &openError) : nullptr;
  if (!handle_) {
    if (source) zip_source_free(source);
    Error failure = zipError(ZAZipArchiveErrorCodeFailedToWriteFile, zip_error_strerror(&openError));
    zip_error_fini(&openError);
    return failure;
  }
  zip_error_fini(&openError);
  std::int64_t left = entries;
  for (const auto& [index, path] : precompression_->mayVanish) {
    if (!precompression_->vanished.contains(path)) continue;
    if (zip_delete(handle_, index) == 0) --left;
  }
  leftOutFiles_.assign(precompression_->vanished.begin(), precompression_->vanished.end());
  if (left == 0) {
    zip_discard(handle_);
    handle_ = nullptr;
    Error failure;
    if (!target_->setContent(std::string_view(kEmptyArchive, sizeof kEmptyArchive), &failure)) return failure;
    return std::nullopt;
  }
  if (zip_close(handle_) != 0) return zipError(ZAZipArchiveErrorCodeFailedToWriteFile, zip_strerror(handle_));
  handle_ = nullptr;
  return std::nullopt;
}

void ZAZipArchive::setWriteProgressHandler(std::function<void(double)> handler) {
  writeProgressHandler_ = std::move(handler);
}

// ---------------------------------------------------------------------------------------------
// Entry attributes

void ZAZipArchive::zipInfoSetDate(zip_fileinfo& zipInfo, const platform::Date& date) {
  zipInfo.dosDate = dosDateWithDate(date);
}

void ZAZipArchive::zipInfoSetAttributesOfItemAtPath(zip_fileinfo& zipInfo, const std::string& path) {
  struct stat info {};
  if (!platform::files::statAnyPath(path, &info, false)) return;
  zipInfoSetAttributes(zipInfo, info);
}

void ZAZipArchive::zipInfoSetAttributes(zip_fileinfo& zipInfo, const struct stat& info) {
  zipInfoSetDate(zipInfo,
                 platform::Date::fromTimeIntervalSince1970(static_cast<double>(info.st_mtim.tv_sec)));
  std::uint32_t type = S_ISLNK(info.st_mode) ? S_IFLNK : S_IFREG;
  zipInfo.externalAttributes = (type | (info.st_mode & 07777)) << 16;
}
