#include "ziparchive/ZAArchiveTarget.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>

#include "platform/FileTree.h"
#include "platform/Files.h"
#include "platform/UUID.h"

namespace {

using platform::Error;

bool writeAll(int fd, const void* data, std::size_t size) {
  const auto* bytes = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t written = ::write(fd, bytes, size);
    if (written < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes += written;
    size -= static_cast<std::size_t>(written);
  }
  return true;
}

// An unnamed file is given its name through its entry in /proc (linkat with AT_EMPTY_PATH needs a
// privilege); without /proc it could never be named.
bool canNameUnnamedFiles() {
  static const bool available = ::access("/proc/self/fd", X_OK) == 0;
  return available;
}

}  // namespace

std::unique_ptr<ZAArchiveTarget> ZAArchiveTarget::open(const std::string& path, Error* error,
                                                       bool unnamedFiles) {
  namespace fs = std::filesystem;
  std::unique_ptr<ZAArchiveTarget> target(new ZAArchiveTarget());
  zip_error_init(&target->error_);
  target->path_ = path;
  target->unnamedFiles_ = unnamedFiles;
  const fs::path asPath(path);
  target->name_ = asPath.filename().string();
  target->folder_ = asPath.parent_path().string();
  if (target->folder_.empty()) target->folder_ = ".";
  if (target->name_.empty() || target->name_ == "." || target->name_ == "..") {
    platform::fail(error, Error::fromErrno(EINVAL, "No archive name is given in " + path));
    return nullptr;
  }
  target->folderFd_ = platform::files::openAnyPath(target->folder_, O_PATH | O_DIRECTORY | O_CLOEXEC);
  struct stat info {};
  if (target->folderFd_ < 0 || ::fstat(target->folderFd_, &info) != 0) {
    platform::fail(error, Error::fromErrno(errno, "The folder " + target->folder_ + " cannot be used"));
    return nullptr;
  }
  target->folderDevice_ = info.st_dev;
  target->folderInode_ = info.st_ino;
  if (::faccessat(target->folderFd_, ".", W_OK | X_OK, 0) != 0) {
    platform::fail(error, Error::fromErrno(errno, "The folder " + target->folder_ + " cannot hold files"));
    return nullptr;
  }
  if (::fstatat(target->folderFd_, target->name_.c_str(), &info, 0) == 0 && S_ISDIR(info.st_mode)) {
    platform::fail(error, Error::fromErrno(EISDIR, "A folder is at " + path));
    return nullptr;
  }
  // What an archive of this name left when its process was killed while writing under a temporary
  // name (the temporaries of writes under way are locked and stay).
  platform::files::removeAtomicWriteTemporaries(target->folder_, target->name_);
  return target;
}

ZAArchiveTarget::~ZAArchiveTarget() {
  dropFile(writeFd_, writeName_);
  dropFile(contentFd_, contentName_);
  if (folderFd_ >= 0) ::close(folderFd_);
  zip_error_fini(&error_);
}

int ZAArchiveTarget::createFile(std::string& temporaryName) {
  temporaryName.clear();
  if (unnamedFiles_ && canNameUnnamedFiles()) {
    const int fd = ::openat(folderFd_, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0666);
    if (fd >= 0) return fd;
    // Any other failure is the folder's own, and a named file meets it too.
    if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) return -1;
  }
  // Named as writeAtomically names its temporaries, and locked from creation on, so that a clean-up of
  // those a killed process left (here at the next start of this archive, or by any such sweep) tells
  // this write under way from a dead one.
  for (int attempt = 0; attempt < 64; ++attempt) {
    std::string name = "." + name_ + "." + platform::makeUUIDString() + ".tmp";
    const int fd = ::openat(folderFd_, name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0) return -1;
    while (::flock(fd, LOCK_EX) != 0 && errno == EINTR) {
    }
    struct stat created {};
    if (::fstat(fd, &created) == 0 && created.st_nlink > 0) {
      temporaryName = std::move(name);
      return fd;
    }
    // Swept away between its creation and its lock: another name.
    ::close(fd);
  }
  errno = EAGAIN;
  return -1;
}

void ZAArchiveTarget::dropFile(int& fd, std::string& temporaryName) {
  if (!temporaryName.empty()) ::unlinkat(folderFd_, temporaryName.c_str(), 0);
  temporaryName.clear();
  if (fd >= 0) ::close(fd);
  fd = -1;
}

zip_source_t* ZAArchiveTarget::makeSource(zip_error_t* error) {
  return zip_source_function_create(&ZAArchiveTarget::callback, this, error);
}

zip_int64_t ZAArchiveTarget::callback(void* userdata, void* data, zip_uint64_t length,
                                      zip_source_cmd_t command) {
  return static_cast<ZAArchiveTarget*>(userdata)->handle(data, length, command);
}

zip_int64_t ZAArchiveTarget::fail(int zipCode, int systemCode) {
  zip_error_set(&error_, zipCode, systemCode);
  return -1;
}

zip_int64_t ZAArchiveTarget::handle(void* data, zip_uint64_t length, zip_source_cmd_t command) {
  switch (command) {
    case ZIP_SOURCE_OPEN:
      if (contentFd_ < 0) return fail(ZIP_ER_OPEN, ENOENT);
      readOffset_ = 0;
      return 0;
    case ZIP_SOURCE_READ:
      for (;;) {
        const ssize_t got =
            ::pread(contentFd_, data, static_cast<std::size_t>(length), static_cast<off_t>(readOffset_));
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return fail(ZIP_ER_READ, errno);
        readOffset_ += static_cast<zip_uint64_t>(got);
        return got;
      }
    case ZIP_SOURCE_CLOSE:
      return 0;
    case ZIP_SOURCE_STAT: {
      // No archive yet: the library starts a new one.
      if (contentFd_ < 0) return fail(ZIP_ER_READ, ENOENT);
      auto* stat = ZIP_SOURCE_GET_ARGS(zip_stat_t, data, length, &error_);
      if (!stat) return -1;
      struct stat info {};
      if (::fstat(contentFd_, &info) != 0) return fail(ZIP_ER_READ, errno);
      zip_stat_init(stat);
      stat->size = static_cast<zip_uint64_t>(info.st_size);
      stat->mtime = info.st_mtim.tv_sec;
      stat->valid |= ZIP_STAT_SIZE | ZIP_STAT_MTIME;
      return sizeof(zip_stat_t);
    }
    case ZIP_SOURCE_SEEK: {
      struct stat info {};
      if (::fstat(contentFd_, &info) != 0) return fail(ZIP_ER_SEEK, errno);
      const zip_int64_t offset = zip_source_seek_compute_offset(
          readOffset_, static_cast<zip_uint64_t>(info.st_size), data, length, &error_);
      if (offset < 0) return -1;
      readOffset_ = static_cast<zip_uint64_t>(offset);
      return 0;
    }
    case ZIP_SOURCE_TELL:
      return static_cast<zip_int64_t>(readOffset_);
    case ZIP_SOURCE_BEGIN_WRITE:
      dropFile(writeFd_, writeName_);
      writeFd_ = createFile(writeName_);
      if (writeFd_ < 0) return fail(ZIP_ER_TMPOPEN, errno);
      return 0;
    case ZIP_SOURCE_WRITE:
      if (!writeAll(writeFd_, data, static_cast<std::size_t>(length))) return fail(ZIP_ER_WRITE, errno);
      return static_cast<zip_int64_t>(length);
    case ZIP_SOURCE_SEEK_WRITE: {
      auto* args = ZIP_SOURCE_GET_ARGS(zip_source_args_seek_t, data, length, &error_);
      if (!args) return -1;
      if (::lseek(writeFd_, static_cast<off_t>(args->offset), args->whence) < 0)
        return fail(ZIP_ER_SEEK, errno);
      return 0;
    }
    case ZIP_SOURCE_TELL_WRITE: {
      const off_t at = ::lseek(writeFd_, 0, SEEK_CUR);
      if (at < 0) return fail(ZIP_ER_TELL, errno);
      return static_cast<zip_int64_t>(at);
    }
    case ZIP_SOURCE_COMMIT_WRITE:
      // The new version becomes the content; it is put at the path only by `publish`.
      dropFile(contentFd_, contentName_);
      contentFd_ = writeFd_;
      contentName_ = std::move(writeName_);
      writeFd_ = -1;
      writeName_.clear();
      return 0;
    case ZIP_SOURCE_ROLLBACK_WRITE:
      dropFile(writeFd_, writeName_);
      return 0;
    case ZIP_SOURCE_REMOVE:
      dropFile(contentFd_, contentName_);
      return 0;
    case ZIP_SOURCE_ERROR:
      return zip_error_to_data(&error_, data, length);
    case ZIP_SOURCE_FREE:
      // The target belongs to its archive, not to the library's source.
      return 0;
    case ZIP_SOURCE_SUPPORTS:
      return zip_source_make_command_bitmap(
          ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE, ZIP_SOURCE_STAT, ZIP_SOURCE_ERROR,
          ZIP_SOURCE_FREE, ZIP_SOURCE_SEEK, ZIP_SOURCE_TELL, ZIP_SOURCE_BEGIN_WRITE, ZIP_SOURCE_COMMIT_WRITE,
          ZIP_SOURCE_ROLLBACK_WRITE, ZIP_SOURCE_WRITE, ZIP_SOURCE_SEEK_WRITE, ZIP_SOURCE_TELL_WRITE,
          ZIP_SOURCE_REMOVE, ZIP_SOURCE_SUPPORTS, -1);
    default:
      return fail(ZIP_ER_OPNOTSUPP, 0);
  }
}

bool ZAArchiveTarget::setContent(std::string_view bytes, Error* error) {
  std::string name;
  int fd = createFile(name);
  if (fd < 0) return platform::fail(error, Error::fromErrno(errno, "Could not write " + path_));
  if (!writeAll(fd, bytes.data(), bytes.size())) {
    const int saved = errno;
    dropFile(fd, name);
    return platform::fail(error, Error::fromErrno(saved, "Could not write " + path_));
  }
  dropFile(contentFd_, contentName_);
  contentFd_ = fd;
  contentName_ = std::move(name);
  return true;
}

Error ZAArchiveTarget::folderError(int code, const std::string& why) const {
  Error error = Error::make(platform::kPOSIXErrorDomain, code, "The folder " + folder_ + " " + why);
  error.userInfo["folder"] = folder_;
  return error;
}

bool ZAArchiveTarget::publish(Error* error) {
  if (contentFd_ < 0)
    return platform::fail(error, Error::fromErrno(EINVAL, "Nothing was written for " + path_));
  if (::fsync(contentFd_) != 0)
    return platform::fail(error, Error::fromErrno(errno, "Could not write " + path_));
  // The archive goes where the user asked for it, or nowhere: into the folder opened, and only while its
  // path still leads there.
  struct stat now {};
  if (!platform::files::statAnyPath(folder_, &now, true)) {
    const int code = errno;
    return platform::fail(error,
                          folderError(code, code == ENOENT || code == ENOTDIR
                                                ? "was moved or removed while the archive was being written"
                                                : "cannot be reached any more"));
  }
  if (now.st_dev != folderDevice_ || now.st_ino != folderInode_) {
    return platform::fail(
        error, folderError(EXDEV,
                           "was replaced while the archive was being written (by a link or another "
                           "folder)"));
  }
  // A file replaced keeps its permissions, as writeAtomically keeps them.
  struct stat existing {};
  if (::fstatat(folderFd_, name_.c_str(), &existing, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(existing.st_mode))
    ::fchmod(contentFd_, existing.st_mode & 07777);
  const auto failed = [&](int code) {
    return platform::fail(error, Error::fromErrno(code, "Could not create " + path_));
  };
  if (contentName_.empty()) {
    char unnamed[64];
    std::snprintf(unnamed, sizeof unnamed, "/proc/self/fd/%d", contentFd_);
    if (::linkat(AT_FDCWD, unnamed, folderFd_, name_.c_str(), AT_SYMLINK_FOLLOW) != 0) {
      if (errno != EEXIST) return failed(errno);
      // Something is at the path: named aside first, then renamed over it, so that it is replaced whole.
      contentName_ = "." + name_ + "." + platform::makeUUIDString() + ".tmp";
      if (::linkat(AT_FDCWD, unnamed, folderFd_, contentName_.c_str(), AT_SYMLINK_FOLLOW) != 0) {
        const int code = errno;
        contentName_.clear();
        return failed(code);
      }
    }
  }
  if (!contentName_.empty()) {
    if (::renameat(folderFd_, contentName_.c_str(), folderFd_, name_.c_str()) != 0) return failed(errno);
    contentName_.clear();
  }
  ::close(contentFd_);
  contentFd_ = -1;
  // The folder's new entry, so that it survives a power loss.
  const int folder = ::openat(folderFd_, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folder >= 0) {
    ::fsync(folder);
    ::close(folder);
  }
  return true;
}
