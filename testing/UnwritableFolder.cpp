/*
 * Tries the mode first: sets 0555 and probes by making a directory in the folder. When the probe
 * still succeeds, as for root, it puts the mode back and sets the immutable attribute through the
 * FS_IOC flags ioctls instead. The destructor undoes whichever was applied: the saved flags in the
 * immutable case, else the saved mode.
 */
#include "testing/UnwritableFolder.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace qvtesting {

namespace {

// Whether this process can make an entry in `folder`.
bool canMakeEntryIn(const std::filesystem::path& folder) {
  const auto probe = folder / ".qv-write-probe";
  // mkdir needs write permission on the folder, so it tells whether the mode stops this process; a
  // probe that was made is removed at once.
  if (::mkdir(probe.c_str(), 0700) != 0) return false;
  ::rmdir(probe.c_str());
  return true;
}

}  // namespace

UnwritableFolder::UnwritableFolder(std::filesystem::path path) : path_(std::move(path)) {
  std::error_code ec;
  // Saved before the change, because the destructor and the fallback below both put this mode
  // back.
  oldMode_ = std::filesystem::status(path_, ec).permissions();
  std::filesystem::permissions(path_, std::filesystem::perms(0555), std::filesystem::perm_options::replace,
                               ec);
  if (!canMakeEntryIn(path_)) {
    applied_ = true;
    return;
  }
  std::filesystem::permissions(path_, oldMode_, std::filesystem::perm_options::replace, ec);
  // Root is not stopped by the mode: the immutable flag stops everyone.
  const int fd = ::open(path_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  int flags = 0;
  if (fd >= 0 && ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0) {
    int immutable = flags | FS_IMMUTABLE_FL;
    if (::ioctl(fd, FS_IOC_SETFLAGS, &immutable) == 0) {
      // The flags saved are those before the immutable bit was added, so the destructor restores
      // exactly them.
      oldFlags_ = flags;
      immutable_ = applied_ = true;
    }
  }
  if (!applied_)
    why_ = std::string("this process writes a folder of mode 0555 and cannot mark it immutable: ") +
           std::strerror(errno);
  if (fd >= 0) ::close(fd);
}

UnwritableFolder::~UnwritableFolder() {
  if (immutable_) {
    const int fd = ::open(path_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
      ::ioctl(fd, FS_IOC_SETFLAGS, &oldFlags_);
      ::close(fd);
    }
    return;
  }
  std::error_code ec;
  if (applied_) std::filesystem::permissions(path_, oldMode_, std::filesystem::perm_options::replace, ec);
}

}  // namespace qvtesting
