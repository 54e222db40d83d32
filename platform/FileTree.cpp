#include "platform/FileTree.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <vector>

namespace platform::files {

namespace fs = std::filesystem;

void Descriptor::reset(int fd) {
  // Closing keeps errno: a failed call's code is read after its descriptor has been put somewhere.
  if (fd_ >= 0) {
    const int saved = errno;
    ::close(fd_);
    errno = saved;
  }
  fd_ = fd;
}

namespace {

// The longest stretch of a path handed to one openat call: below the system's limit, with room.
constexpr std::size_t kLongestStretch = PATH_MAX - 256;
constexpr int kFolderPathFlags = O_PATH | O_DIRECTORY | O_CLOEXEC;

bool isShortPath(const fs::path& path) { return path.native().size() < PATH_MAX; }

// The names in an open folder ("." and ".." left out), sorted; nullopt with errno set when it cannot
// be read.
std::optional<std::vector<std::string>> namesInFolder(int folder) {
  const int copy = ::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (copy < 0) return std::nullopt;
  DIR* stream = ::fdopendir(copy);
  if (!stream) {
    const int saved = errno;
    ::close(copy);
    errno = saved;
    return std::nullopt;
  }
  std::vector<std::string> names;
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(stream);
    if (!entry) break;
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  const int saved = errno;
  ::closedir(stream);
  if (saved != 0) {
    errno = saved;
    return std::nullopt;
  }
  std::sort(names.begin(), names.end());
  return names;
}

// One folder on the way down.
struct Level {
  std::string name;                // its name in the folder above ("" for the walked folder)
  std::vector<std::string> names;  // its items, sorted
  std::size_t next = 0;            // the next item to visit
  std::size_t pathLength = 0;      // the length of its path below the walked folder
  struct stat info {};
};

bool sameItem(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

}  // namespace

Descriptor openBelow(int folder, std::string_view relative, int flags, unsigned mode) {
  while (!relative.empty() && relative.front() == '/') relative.remove_prefix(1);
  if (relative.empty()) return Descriptor(::openat(folder, ".", flags, mode));
  Descriptor held;  // the stretch opened so far
  int from = folder;
  while (relative.size() > kLongestStretch) {
    // Cut at the last "/" that keeps the stretch short enough; one name longer than that is tried
    // whole, and the call says it is too long.
    std::size_t cut = relative.rfind('/', kLongestStretch);
    if (cut == std::string_view::npos || cut == 0) cut = relative.find('/');
    if (cut == std::string_view::npos) break;
    const std::string stretch(relative.substr(0, cut));
    Descriptor next(::openat(from, stretch.c_str(), kFolderPathFlags));
    if (!next.valid()) return next;
    held = std::move(next);
    from = held.get();
    relative.remove_prefix(cut);
    while (!relative.empty() && relative.front() == '/') relative.remove_prefix(1);
  }
  const std::string last(relative.empty() ? std::string_view(".") : relative);
  return Descriptor(::openat(from, last.c_str(), flags, mode));
}

Descriptor openContainingFolder(const fs::path& path, std::string* name) {
  std::string_view text = path.native();
  while (text.size() > 1 && text.back() == '/') text.remove_suffix(1);
  if (text.empty()) {
    errno = ENOENT;
    return Descriptor();
  }
  if (text == "/") {
    if (name) *name = ".";
    return Descriptor(::open("/", kFolderPathFlags));
  }
  const std::size_t slash = text.rfind('/');
  if (name) *name = std::string(slash == std::string_view::npos ? text : text.substr(slash + 1));
  if (slash == std::string_view::npos) return Descriptor(::open(".", kFolderPathFlags));
  const std::string_view parent = slash == 0 ? std::string_view("/") : text.substr(0, slash);
  if (parent.size() < PATH_MAX) return Descriptor(::open(std::string(parent).c_str(), kFolderPathFlags));
  Descriptor start(::open(parent.front() == '/' ? "/" : ".", kFolderPathFlags));
  if (!start.valid()) return start;
  return openBelow(start.get(), parent, kFolderPathFlags);
}

int openAnyPath(const fs::path& path, int flags, unsigned mode) {
  if (isShortPath(path)) return ::open(path.c_str(), flags, mode);
  std::string name;
  Descriptor folder = openContainingFolder(path, &name);
  if (!folder.valid()) return -1;
  return ::openat(folder.get(), name.c_str(), flags, mode);
}

bool statAnyPath(const fs::path& path, struct stat* info, bool followLinks) {
  if (isShortPath(path)) return (followLinks ? ::stat(path.c_str(), info) : ::lstat(path.c_str(), info)) == 0;
  std::string name;
  Descriptor folder = openContainingFolder(path, &name);
  if (!folder.valid()) return false;
  return ::fstatat(folder.get(), name.c_str(), info, followLinks ? 0 : AT_SYMLINK_NOFOLLOW) == 0;
}

ssize_t readLinkAnyPath(const fs::path& path, char* buffer, std::size_t size) {
  if (isShortPath(path)) return ::readlink(path.c_str(), buffer, size);
  std::string name;
  Descriptor folder = openContainingFolder(path, &name);
  if (!folder.valid()) return -1;
  return ::readlinkat(folder.get(), name.c_str(), buffer, size);
}

std::string pathBelow(const fs::path& folder, std::string_view relative) {
  std::string path = folder.string();
  if (relative.empty()) return path;
  if (path.empty() || path.back() != '/') path += '/';
  path += relative;
  return path;
}

namespace {

constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;

// One walk of a tree, depth first in name order. Only the walked folder and the folder being read
// are open: the way back up is opened again from the walked folder by its path, and checked to be
// the folder that was left.
class TreeWalker {
 public:
  TreeWalker(const fs::path& folder, const TreeWalk& walk, Error* error)
      : folder_(folder), walk_(walk), error_(error) {}

  bool run() {
    if (!openWalkedFolder()) return false;
    while (!levels_.empty()) {
      const Level& level = levels_.back();
      if (!(level.next == level.names.size() ? leaveFolder() : visitNextItem())) return false;
    }
    return true;
  }

 private:
  // Opens the walked folder and reads its names.
  bool openWalkedFolder() {
    // An opened folder is opened again through itself: the same folder, read from its own start.
    root_ = Descriptor(walk_.openedFolder >= 0 ? ::openat(walk_.openedFolder, ".", kFolderFlags)
                                               : openAnyPath(folder_, kFolderFlags));
    struct stat rootInfo {};
    if (!root_.valid() || ::fstat(root_.get(), &rootInfo) != 0) return failFolder(errno, "");
    auto rootNames = namesInFolder(root_.get());
    if (!rootNames) return failFolder(errno, "");
    levels_.push_back(Level{"", std::move(*rootNames), 0, 0, rootInfo});
    current_ = Descriptor(::fcntl(root_.get(), F_DUPFD_CLOEXEC, 0));
    if (!current_.valid()) return failFolder(errno, "");
    return true;
  }

  // The current folder has no items left: back up to the folder above (unless it was the walked
  // one) and tell the walk it was left.
  bool leaveFolder() {
    const Level done = std::move(levels_.back());
    levels_.pop_back();
    if (levels_.empty()) return true;
    const std::string donePath = relative_;
    relative_.resize(levels_.back().pathLength);
    current_ = openBelow(root_.get(), relative_, kFolderFlags);
    struct stat info {};
    if (!current_.valid() || ::fstat(current_.get(), &info) != 0) return failFolder(errno, relative_);
    if (!sameItem(info, levels_.back().info)) return failChanged(relative_);
    if (walk_.leave) {
      const TreeItem item{current_.get(), done.name, donePath, done.info, TreeItemKind::folder};
      if (!walk_.leave(item, error_)) return false;
    }
    return true;
  }

  // Visits the next item of the current folder, and goes down into it when it is a folder the walk
  // wants to see the inside of.
  bool visitNextItem() {
    Level& level = levels_.back();
    const std::string name = level.names[level.next++];
    const std::string path = relative_.empty() ? name : relative_ + "/" + name;
    struct stat info {};
    TreeItemKind kind = TreeItemKind::other;
    if (::fstatat(current_.get(), name.c_str(), &info, walk_.followLinks ? 0 : AT_SYMLINK_NOFOLLOW) != 0) {
      const int saved = errno;
      if (isDanglingLink(name, info)) {
        kind = TreeItemKind::dangling;
      } else if (saved == ENOENT) {
        return true;  // gone since the folder was read
      } else {
        return fail(error_, Error::fromErrno(saved, "Could not read " + pathBelow(folder_, path)));
      }
    } else {
      kind = kindOf(info);
    }
    const TreeItem item{current_.get(), name, path, info, kind};
    const TreeStep step = walk_.visit ? walk_.visit(item, error_) : TreeStep::proceed;
    if (step == TreeStep::stop) return false;
    if (kind != TreeItemKind::folder || step == TreeStep::skip) return true;
    return enterFolder(name, path, info);
  }

  // A link followed to nothing: the followed status failed, the link's own status is there.
  bool isDanglingLink(const std::string& name, struct stat& info) const {
    return walk_.followLinks && ::fstatat(current_.get(), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 &&
           S_ISLNK(info.st_mode);
  }

  // What an item is by its status; a folder that is one of those above (a link followed back up)
  // is a loop.
  TreeItemKind kindOf(const struct stat& info) const {
    if (S_ISDIR(info.st_mode)) {
      if (walk_.followLinks && std::any_of(levels_.begin(), levels_.end(),
                                           [&](const Level& above) { return sameItem(above.info, info); })) {
        return TreeItemKind::loop;
      }
      return TreeItemKind::folder;
    }
    if (S_ISREG(info.st_mode)) return TreeItemKind::file;
    if (S_ISLNK(info.st_mode)) return TreeItemKind::link;
    return TreeItemKind::other;
  }

  // Opens the visited folder (checked to be the item visited) and makes it the current one.
  bool enterFolder(const std::string& name, const std::string& path, const struct stat& info) {
    Descriptor child(
        ::openat(current_.get(), name.c_str(), kFolderFlags | (walk_.followLinks ? 0 : O_NOFOLLOW)));
    struct stat childInfo {};
    if (!child.valid() || ::fstat(child.get(), &childInfo) != 0) {
      if (errno == ENOENT) return true;
      return failFolder(errno, path);
    }
    if (!sameItem(childInfo, info)) return failChanged(path);
    auto names = namesInFolder(child.get());
    if (!names) return failFolder(errno, path);
    levels_.push_back(Level{name, std::move(*names), 0, path.size(), info});
    relative_ = path;
    current_ = std::move(child);
    return true;
  }

  bool failFolder(int code, const std::string& relative) {
    return fail(error_, Error::fromErrno(code, "Could not read the folder " + pathBelow(folder_, relative)));
  }

  bool failChanged(const std::string& relative) {
    return fail(error_, Error::fromErrno(ESTALE, "The folder " + pathBelow(folder_, relative) +
                                                     " changed while it was being read"));
  }

  const fs::path& folder_;
  const TreeWalk& walk_;
  Error* error_;
  Descriptor root_;
  Descriptor current_;         // the folder being read
  std::vector<Level> levels_;  // the folders from the walked one down to the current one
  std::string relative_;       // the path of the current folder below the walked one
};

}  // namespace

bool walkTree(const fs::path& folder, const TreeWalk& walk, Error* error) {
  return TreeWalker(folder, walk, error).run();
}

}  // namespace platform::files
