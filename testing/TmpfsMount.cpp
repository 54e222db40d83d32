/*
 * Mounts a size-limited tmpfs with mount(2) in the constructor, detaches it lazily in the
 * destructor only when the mount took, and fills it by appending to one file until writes fail.
 */
#include "testing/TmpfsMount.h"

#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace qvtesting {

TmpfsMount::TmpfsMount(std::filesystem::path path, std::uint64_t bytes) : path_(std::move(path)) {
  std::error_code ec;
  std::filesystem::create_directories(path_, ec);
  // Example: bytes of 1048576 gives the options "size=1048576,mode=0700", so only the owner may
  // enter the mount's top.
  const std::string options = "size=" + std::to_string(bytes) + ",mode=0700";
  if (::mount("tmpfs", path_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) == 0) {
    mounted_ = true;
    return;
  }
  why_ =
      std::string("mounting a tmpfs needs root (CAP_SYS_ADMIN), and it was refused: ") + std::strerror(errno);
}

TmpfsMount::~TmpfsMount() {
  if (mounted_) ::umount2(path_.c_str(), MNT_DETACH);
}

void TmpfsMount::fill(const std::string& name) {
  const int fd = ::open((path_ / name).c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return;
  const std::vector<char> chunk(4096, 'x');
  // Whole chunks go on until a write fails or writes nothing (ENOSPC once full); a partial write
  // still counts and the loop goes on.
  while (::write(fd, chunk.data(), chunk.size()) > 0) {
  }
  // What is left is less than a page: a last byte or so.
  while (::write(fd, chunk.data(), 1) > 0) {
  }
  ::close(fd);
}

void TmpfsMount::removeFiller(const std::string& name) { ::unlink((path_ / name).c_str()); }

}  // namespace qvtesting
