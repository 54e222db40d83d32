/*
 * Implements the extraction destination by reaching every item through descriptors opened one
 * component at a time from a root descriptor with O_NOFOLLOW, so a symbolic link on the way makes
 * the operation fail instead of leading elsewhere. openRoot opens the destination once, creating
 * it when asked. openFolder walks from the root to a parent folder and keeps the last folder it
 * reached in a one-entry cache, which exists, isFolder, removeItem, beginFile, createSymbolicLink
 * and setModificationDate reuse. Files are written by PendingFile under a unique temporary name in
 * their parent and only renamed over the final name by commit. PendingFile holds its own duplicate
 * of the parent descriptor, so later changes to the cache never close it.
 */
#include "ziparchive/ZAExtractionFolder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <filesystem>
#include <string>

namespace {

namespace fs = std::filesystem;
using platform::Error;

constexpr const char* kErrorDomain = "ZAZipArchiveErrorDomain";
// Error code reported in the domain above when a folder on the way turns out to be a symbolic
// link.
constexpr std::int64_t kSymbolicLinkInPath = -8;

// A negative descriptor means "not open" throughout this file, so callers may pass -1 without
// checking.
void closeQuietly(int fd) {
  if (fd >= 0) ::close(fd);
}

// time_t holds whole seconds here, so the nanosecond field is always zero.
timespec timesFor(std::time_t date) { return timespec{date, 0}; }

// Numbers the files being written, process-wide: extractions on several threads write side by side
// into the same folders.
std::atomic<unsigned> temporaryCounter{0};

}  // namespace

// Trailing slashes are stripped so that pathOf does not double them: "/tmp/out//" becomes
// "/tmp/out". A lone "/" is kept because of the size > 1 test.
ZAExtractionFolder::ZAExtractionFolder(std::string path) : path_(std::move(path)) {
  while (path_.size() > 1 && path_.back() == '/') path_.pop_back();
}

// The cached descriptor is never the root one, because openFolder returns the root for count 0
// without caching it, so closing both here closes nothing twice.
ZAExtractionFolder::~ZAExtractionFolder() {
  forgetCache();
  closeQuietly(rootFd_);
}

// Adds one slash before each component unless the path already ends in one, which after the
// constructor only "/" can: {"a","b"} gives "/out/a/b" under "/out" and "/a/b" under "/".
std::string ZAExtractionFolder::pathOf(const Components& components) const {
  std::string path = path_;
  for (const auto& component : components) {
    if (path.empty() || path.back() != '/') path += '/';
    path += component;
  }
  return path;
}

// Splits on '/' and drops empty and "." segments, so "a//./b/" gives {"a","b"}. A name made only
// of such segments, like "./", yields an empty list rather than nullopt. Because the loop runs
// while start <= size, the segment after the last slash is also examined.
std::optional<ZAExtractionFolder::Components> ZAExtractionFolder::componentsOfEntryName(
    std::string_view name) {
  if (name.find('\0') != std::string_view::npos || name.empty() || name.front() == '/') return std::nullopt;
  Components components;
  std::size_t start = 0;
  while (start <= name.size()) {
    std::size_t end = name.find('/', start);
    if (end == std::string_view::npos) end = name.size();
    std::string_view part = name.substr(start, end - start);
    if (part == "..") return std::nullopt;
    if (!part.empty() && part != ".") components.emplace_back(part);
    start = end + 1;
  }
  return components;
}

bool ZAExtractionFolder::isContainedLinkTarget(const Components& linkComponents, std::string_view target) {
  if (target.find('\0') != std::string_view::npos) return false;
  if (!target.empty() && target.front() == '/') return false;
  // Climbing is allowed only through the link's own folders, which are real folders (links are
  // never walked through), so it cannot pass the destination. A ".." after a descent could climb
  // out of a linked folder and is refused.
  std::size_t climbs = 0;
  bool descended = false;
  std::size_t start = 0;
  while (start <= target.size()) {
    std::size_t end = target.find('/', start);
    if (end == std::string_view::npos) end = target.size();
    std::string_view part = target.substr(start, end - start);
    if (part == "..") {
      if (descended) return false;
      ++climbs;
    } else if (!part.empty() && part != ".") {
      descended = true;
    }
    start = end + 1;
  }
  // Depth counts the link's folders, not the link itself. For {"a","b","l"} it is 2, so "../../x"
  // (2 climbs) is accepted and "../../../x" is refused. A link at the top has depth 0 and may not
  // climb at all. An empty target climbs nothing and passes.
  const std::size_t depth = linkComponents.empty() ? 0 : linkComponents.size() - 1;
  return climbs <= depth;
}

// Run before the cached descriptor is replaced or the tree under it changes. Afterwards the next
// openFolder walks again from the root.
void ZAExtractionFolder::forgetCache() {
  closeQuietly(cachedFd_);
  cachedFd_ = -1;
  cachedComponents_.clear();
}

// Opened once and kept until destruction. The root path itself is opened by name, so links in it
// are followed; the checks apply only below it. Only ENOENT with create makes the folder, together
// with any missing parents, and then opens it again.
int ZAExtractionFolder::openRoot(bool create, Error* error) {
  if (rootFd_ >= 0) return rootFd_;
  int fd = ::open(path_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0 && errno == ENOENT && create) {
    std::error_code ec;
    fs::create_directories(path_, ec);
    if (ec) {
      platform::fail(error, Error::fromErrno(ec.value(), "Could not create folder " + path_));
      return -1;
    }
    fd = ::open(path_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  }
  if (fd < 0) {
    platform::fail(error, Error::fromErrno(errno, "Could not open folder " + path_));
    return -1;
  }
  rootFd_ = fd;
  return rootFd_;
}

// A count past the end is clamped, so npos means all components. Count 0 yields the root, which is
// never cached. A cache hit needs the same first count components: with {"a","b"} cached, a
// request for {"a","b","f"} with count 2 reuses it. Otherwise the walk starts again from the root.
// Each step closes the previous intermediate descriptor once the next one is open, and never
// closes the root.
int ZAExtractionFolder::openFolder(const Components& components, std::size_t count, bool create,
                                   const std::optional<std::time_t>& date, Error* error) {
  if (count > components.size()) count = components.size();
  int root = openRoot(create, error);
  if (root < 0 || count == 0) return root;
  if (cachedFd_ >= 0 && cachedComponents_.size() == count &&
      std::equal(cachedComponents_.begin(), cachedComponents_.end(), components.begin())) {
    return cachedFd_;
  }
  int current = root;
  for (std::size_t i = 0; i < count; ++i) {
    const std::string& name = components[i];
    bool created = false;
    int next = ::openat(current, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    // A missing folder is made only when create is set. EEXIST from mkdirat means something
    // appeared there in between, and the openat that follows decides whether it is a usable
    // folder.
    if (next < 0 && errno == ENOENT && create) {
      if (::mkdirat(current, name.c_str(), 0777) == 0) {
        created = true;
      } else if (errno != EEXIST) {
        int saved = errno;
        if (current != root) ::close(current);
        Components prefix(components.begin(), components.begin() + static_cast<std::ptrdiff_t>(i) + 1);
        platform::fail(error, Error::fromErrno(saved, "Could not create folder " + pathOf(prefix)));
        return -1;
      }
      next = ::openat(current, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    }
    // errno is saved before fstatat and close can change it. The fstatat call, which does not
    // follow links, tells a link apart from other failures, so the caller gets the dedicated link
    // error instead of a bare ELOOP or ENOTDIR.
    if (next < 0) {
      int saved = errno;
      struct stat info {};
      bool isLink =
          ::fstatat(current, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(info.st_mode);
      if (current != root) ::close(current);
      Components prefix(components.begin(), components.begin() + static_cast<std::ptrdiff_t>(i) + 1);
      if (isLink) {
        platform::fail(
            error, Error::make(kErrorDomain, kSymbolicLinkInPath,
                               "refused to write through the symbolic link at \"" + pathOf(prefix) + "\""));
      } else {
        platform::fail(error, Error::fromErrno(saved, "Could not open folder " + pathOf(prefix)));
      }
      return -1;
    }
    // Only folders made by this call get the date; existing folders keep theirs.
    if (created && date) {
      timespec times[2] = {timesFor(*date), timesFor(*date)};
      ::futimens(next, times);
    }
    if (current != root) ::close(current);
    current = next;
  }
  // The previously cached descriptor is closed only now, because the walk starts from the root and
  // never uses it.
  forgetCache();
  cachedComponents_.assign(components.begin(), components.begin() + static_cast<std::ptrdiff_t>(count));
  cachedFd_ = current;
  return current;
}

bool ZAExtractionFolder::createFolders(const Components& components, std::size_t count,
                                       const std::optional<std::time_t>& date, Error* error) {
  return openFolder(components, count, true, date, error) >= 0;
}

// Looks at the last component without following it, so a dangling link counts as existing. A
// parent that cannot be reached or is a link gives false, with no error.
bool ZAExtractionFolder::exists(const Components& components) {
  if (components.empty()) return openRoot(false, nullptr) >= 0;
  int parent = openFolder(components, components.size() - 1, false, std::nullopt, nullptr);
  struct stat info {};
  return parent >= 0 && ::fstatat(parent, components.back().c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0;
}

// Like exists, but only a real folder counts; a link to a folder gives false.
bool ZAExtractionFolder::isFolder(const Components& components) {
  if (components.empty()) return openRoot(false, nullptr) >= 0;
  int parent = openFolder(components, components.size() - 1, false, std::nullopt, nullptr);
  struct stat info {};
  return parent >= 0 && ::fstatat(parent, components.back().c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 &&
         S_ISDIR(info.st_mode);
}

bool ZAExtractionFolder::removeItem(const Components& components, Error* error) {
  // An empty path would be the destination itself, so it is refused with EINVAL.
  if (components.empty()) return platform::fail(error, Error::fromErrno(EINVAL, "Will not remove " + path_));
  // The parents are real folders (checked here), so the path below cannot lead elsewhere; the
  // removal itself does not follow links.
  if (openFolder(components, components.size() - 1, false, std::nullopt, error) < 0) return false;
  // The cache is dropped before removing, because the item may be the cached folder or contain it.
  forgetCache();
  std::error_code ec;
  fs::remove_all(pathOf(components), ec);
  // An empty path is not an error here: remove_all then removes nothing and sets no error code.
  if (ec)
    return platform::fail(error, Error::fromErrno(ec.value(), "Could not remove " + pathOf(components)));
  return true;
}

// The parent is opened without create, so its folders must already exist. Temporary names join the
// process id and the process-wide counter, for example ".za-1234-7.part", so writers in other
// threads and processes do not collide. With O_EXCL a leftover of the same name only triggers a
// retry, for up to 100 attempts, and then EEXIST is reported.
std::unique_ptr<ZAExtractionFolder::PendingFile> ZAExtractionFolder::beginFile(const Components& components,
                                                                               Error* error) {
  if (components.empty()) {
    platform::fail(error, Error::fromErrno(EISDIR, "Could not create file " + path_));
    return nullptr;
  }
  int parent = openFolder(components, components.size() - 1, false, std::nullopt, error);
  if (parent < 0) return nullptr;
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string temporary =
        ".za-" + std::to_string(::getpid()) + "-" + std::to_string(++temporaryCounter) + ".part";
    int fd = ::openat(parent, temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd >= 0) {
      // The parent descriptor is duplicated because the one returned by openFolder belongs to the
      // cache and may be closed by the next walk; the PendingFile owns the copy. If duplicating
      // fails, the just-created empty temporary is removed.
      int parentCopy = ::fcntl(parent, F_DUPFD_CLOEXEC, 0);
      if (parentCopy < 0) {
        int saved = errno;
        ::unlinkat(parent, temporary.c_str(), 0);
        ::close(fd);
        platform::fail(error, Error::fromErrno(saved, "Could not create file " + pathOf(components)));
        return nullptr;
      }
      return std::unique_ptr<PendingFile>(
          new PendingFile(parentCopy, std::move(temporary), components.back(), fd));
    }
    if (errno != EEXIST) {
      int saved = errno;
      // Running out of space is told by its code alone.
      platform::fail(error, saved == ENOSPC
                                ? Error::make(platform::kPOSIXErrorDomain, ENOSPC, "")
                                : Error::fromErrno(saved, "Could not create file " + pathOf(components)));
      return nullptr;
    }
  }
  platform::fail(error, Error::fromErrno(EEXIST, "Could not create file " + pathOf(components)));
  return nullptr;
}

ZAExtractionFolder::PendingFile::PendingFile(int parentFd, std::string temporaryName, std::string finalName,
                                             int fd)
    : parentFd_(parentFd),
      temporaryName_(std::move(temporaryName)),
      finalName_(std::move(finalName)),
      fd_(fd) {}

// After commit fd_ is -1, so abandon does nothing. An uncommitted file is closed and its temporary
// unlinked. The parent copy is closed in both cases.
ZAExtractionFolder::PendingFile::~PendingFile() {
  abandon();
  closeQuietly(parentFd_);
}

void ZAExtractionFolder::PendingFile::abandon() {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
    ::unlinkat(parentFd_, temporaryName_.c_str(), 0);
  }
}

// Loops over short writes and retries on EINTR, so true means all size bytes were written; a size
// of zero writes nothing.
bool ZAExtractionFolder::PendingFile::write(const void* bytes, std::size_t size, Error* error) {
  const char* p = static_cast<const char*>(bytes);
  while (size > 0) {
    ssize_t written = ::write(fd_, p, size);
    if (written < 0) {
      if (errno == EINTR) continue;
      return platform::fail(error, Error::fromErrno(errno, "Could not write " + finalName_));
    }
    p += written;
    size -= static_cast<std::size_t>(written);
  }
  return true;
}

// The mode is applied to the open temporary, so it is in place before the rename makes the file
// visible.
bool ZAExtractionFolder::PendingFile::setPermissions(unsigned mode) { return ::fchmod(fd_, mode) == 0; }

// UTIME_OMIT leaves the access time as it is. Call this after the last write, since writing moves
// the modification time again.
bool ZAExtractionFolder::PendingFile::setModificationDate(std::time_t date) {
  timespec times[2] = {timespec{0, UTIME_OMIT}, timesFor(date)};
  return ::futimens(fd_, times) == 0;
}

// fd_ is cleared first so the destructor neither closes nor unlinks again. If close (which can
// report a delayed write error) or the rename fails, the temporary is removed and any file already
// at the final name stays as it was. renameat replaces a link at the final name itself, not its
// target.
bool ZAExtractionFolder::PendingFile::commit(Error* error) {
  int fd = fd_;
  fd_ = -1;
  if (::close(fd) != 0) {
    int saved = errno;
    ::unlinkat(parentFd_, temporaryName_.c_str(), 0);
    return platform::fail(error, Error::fromErrno(saved, "Could not write " + finalName_));
  }
  if (::renameat(parentFd_, temporaryName_.c_str(), parentFd_, finalName_.c_str()) != 0) {
    int saved = errno;
    ::unlinkat(parentFd_, temporaryName_.c_str(), 0);
    return platform::fail(error, Error::fromErrno(saved, "Could not create file " + finalName_));
  }
  return true;
}

bool ZAExtractionFolder::createSymbolicLink(const Components& components, const std::string& target,
                                            Error* error) {
  // With no components there is no name for a link, so the call fails.
  if (components.empty()) return platform::fail(error, Error::fromErrno(EEXIST, "Could not create link"));
  int parent = openFolder(components, components.size() - 1, false, std::nullopt, error);
  if (parent < 0) return false;
  // symlinkat does not replace anything: an item already at the name makes it fail with EEXIST.
  if (::symlinkat(target.c_str(), parent, components.back().c_str()) != 0) {
    return platform::fail(error, Error::fromErrno(errno, "Could not create link " + pathOf(components)));
  }
  return true;
}

// The root is dated through its own descriptor. Other items are dated through utimensat with
// AT_SYMLINK_NOFOLLOW, so a link gets the date itself and its target is left untouched.
bool ZAExtractionFolder::setModificationDate(const Components& components, std::time_t date, Error* error) {
  timespec times[2] = {timespec{0, UTIME_OMIT}, timesFor(date)};
  if (components.empty()) {
    int root = openRoot(false, error);
    if (root < 0) return false;
    if (::futimens(root, times) != 0)
      return platform::fail(error, Error::fromErrno(errno, "Could not date " + path_));
    return true;
  }
  int parent = openFolder(components, components.size() - 1, false, std::nullopt, error);
  if (parent < 0) return false;
  if (::utimensat(parent, components.back().c_str(), times, AT_SYMLINK_NOFOLLOW) != 0) {
    return platform::fail(error, Error::fromErrno(errno, "Could not date " + pathOf(components)));
  }
  return true;
}
