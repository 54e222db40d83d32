#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "platform/Error.h"

// Folders of any depth, reached through descriptors: a path longer than the system's limit (PATH_MAX)
// is opened a stretch at a time below an open folder, and a walk holds two descriptors whatever the
// depth, so neither the depth of a tree nor the length of its paths is a limit, and memory grows with
// the depth (the path and the names of each folder on the way), never with the size of the tree.
namespace platform::files {

// An open file descriptor, closed when it goes.
class Descriptor {
 public:
  Descriptor() = default;
  explicit Descriptor(int fd) : fd_(fd) {}
  ~Descriptor() { reset(); }
  Descriptor(Descriptor&& other) noexcept : fd_(other.release()) {}
  Descriptor& operator=(Descriptor&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

// Opens `relative` ("a/b/c", any length; empty for the folder itself) below the open folder `folder`
// with openat(2) and these flags. Links on the way are followed as a path lookup follows them. An
// invalid descriptor with errno set when it cannot be opened.
Descriptor openBelow(int folder, std::string_view relative, int flags, unsigned mode = 0);
// The folder that holds the last component of `path` (any length), opened for the *at calls, and that
// component's name ("." for "/"). An invalid descriptor with errno set when the folder cannot be
// reached.
Descriptor openContainingFolder(const std::filesystem::path& path, std::string* name);

// open(2), stat(2) or lstat(2), and readlink(2) for paths of any length: a short path goes straight to
// the call, a longer one through openContainingFolder. They answer and set errno as the calls do.
int openAnyPath(const std::filesystem::path& path, int flags, unsigned mode = 0);
bool statAnyPath(const std::filesystem::path& path, struct stat* info, bool followLinks);
ssize_t readLinkAnyPath(const std::filesystem::path& path, char* buffer, std::size_t size);

// What a walk meets.
enum class TreeItemKind {
  file,      // a regular file (or, where links are followed, a link to one)
  folder,    // a folder (or, where links are followed, a link to one)
  link,      // a symbolic link, where links are not followed
  loop,      // a link back to a folder that holds it, where links are followed: not entered
  dangling,  // a link that leads nowhere, where links are followed
  other,     // anything else: a pipe, a socket, a device
};

struct TreeItem {
  int folder;               // the open folder that holds the item
  const std::string& name;  // its name there
  const std::string& path;  // its path below the walked folder, "/"-separated
  const struct stat& info;  // lstat, or stat where links are followed (lstat for a dangling link)
  TreeItemKind kind;
};

enum class TreeStep {
  proceed,  // go on (into a folder's content)
  skip,     // leave this folder's content out
  stop,     // end the walk: it answers false
};

struct TreeWalk {
  bool followLinks = false;
  // The walked folder as the caller already opened it (walked through it), so that the walk and
  // the caller's own reads below it see one folder whatever is put at its path meanwhile; -1 opens it
  // by its path.
  int openedFolder = -1;
  // Every item below the folder, each folder's items in name order, a folder before its content. A
  // visit that stops sets the error itself (the walk passes its own error out-argument).
  std::function<TreeStep(const TreeItem& item, Error* error)> visit;
  // Each folder entered, after its content; false stops the walk (setting the error).
  std::function<bool(const TreeItem& item, Error* error)> leave;
};

// Walks the tree below `folder` (which is opened as named, a link to a folder included). Items that
// vanish during the walk are passed over. False when a visit stopped the walk or a folder could not be
// read or changed under the walk; the error then names the item and the cause.
bool walkTree(const std::filesystem::path& folder, const TreeWalk& walk, Error* error = nullptr);

// The path of an item below a walked folder, for messages.
std::string pathBelow(const std::filesystem::path& folder, std::string_view relative);

}  // namespace platform::files
