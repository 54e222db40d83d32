/*
 * Mounts a read-only FUSE file system at a folder and serves it from one thread that speaks the
 * kernel protocol directly over /dev/fuse: one root folder holding the given files with their
 * contents. Reads of the file named stalledFile are never answered; they are held until the kernel
 * interrupts them, so tests can see how code copes with a read that does not return. The
 * constructor records why setup failed in error_, and in unavailable_ whether the device or the
 * mount was missing or forbidden. The destructor detaches the mount, wakes the thread through an
 * eventfd and joins it.
 */
#include "testing/StalledFileSystem.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/fuse.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <set>
#include <string_view>
#include <system_error>
#include <vector>

namespace qvtesting {

namespace fs = std::filesystem;

namespace {

std::string describe(const char* what, int error) {
  return std::string(what) + ": " + std::error_code(error, std::generic_category()).message();
}

// The request's argument of type T after its header, or nothing when the request is too short.
template <typename T>
bool argument(const std::vector<char>& request, std::size_t length, T* out) {
  if (length < sizeof(fuse_in_header) + sizeof(T)) return false;
  std::memcpy(out, request.data() + sizeof(fuse_in_header), sizeof(T));
  return true;
}

}  // namespace

StalledFileSystem::StalledFileSystem(fs::path mountPoint, std::map<std::string, std::string> files,
                                     std::string stalledFile)
    : mountPoint_(std::move(mountPoint)), files_(std::move(files)), stalledFile_(std::move(stalledFile)) {
  std::error_code ignored;
  fs::create_directories(mountPoint_, ignored);
  device_ = ::open("/dev/fuse", O_RDWR | O_CLOEXEC);
  if (device_ < 0) {
    // A missing device or a lack of permission marks the facility unavailable, as opposed to other
    // failures.
    unavailable_ = errno == ENOENT || errno == ENXIO || errno == EACCES || errno == EPERM;
    error_ = describe(errno == EACCES || errno == EPERM ? "cannot open /dev/fuse (only root may open it here)"
                                                        : "cannot open /dev/fuse",
                      errno);
    return;
  }
  wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake_ < 0) {
    error_ = describe("cannot make an eventfd", errno);
    return;
  }
  // The mount is handed the open device descriptor and the caller's ids; allow_other opens it to
  // processes of any user.
  const std::string options = "fd=" + std::to_string(device_) +
                              ",rootmode=40555,user_id=" + std::to_string(::getuid()) +
                              ",group_id=" + std::to_string(::getgid()) + ",allow_other";
  if (::mount("qvstalled", mountPoint_.c_str(), "fuse.qvstalled", MS_NOSUID | MS_NODEV | MS_RDONLY,
              options.c_str()) != 0) {
    unavailable_ = errno == EPERM || errno == ENODEV;
    error_ = describe(errno == EPERM ? "cannot mount a FUSE file system (mounting needs root: CAP_SYS_ADMIN)"
                                     : "cannot mount a FUSE file system",
                      errno);
    return;
  }
  // The thread starts only after a successful mount, so a joinable serving_ in the destructor
  // means there is a mount to undo.
  serving_ = std::thread([this] { serve(); });
}

StalledFileSystem::~StalledFileSystem() {
  if (serving_.joinable()) {
    ::umount2(mountPoint_.c_str(), MNT_DETACH);
    const std::uint64_t one = 1;
    [[maybe_unused]] auto written = ::write(wake_, &one, sizeof one);
    serving_.join();
  }
  // The last descriptor of the connection: the reads still waiting fail.
  if (device_ >= 0) ::close(device_);
  if (wake_ >= 0) ::close(wake_);
}

void StalledFileSystem::serve() {
  // Node 1 is the folder; its files are nodes 2, 3, ... in the order of their names.
  std::vector<std::pair<std::string, std::string>> nodes(files_.begin(), files_.end());
  // Maps a node id to its file. Node 2 is the first name in sorted order, so with files "a" and
  // "b" node 3 is "b". Node 1, or an id past the end, yields null.
  const auto fileAt = [&](std::uint64_t node) -> const std::pair<std::string, std::string>* {
    return node >= FUSE_ROOT_ID + 1 && node - FUSE_ROOT_ID - 1 < nodes.size()
               ? &nodes[node - FUSE_ROOT_ID - 1]
               : nullptr;
  };
  const auto now = static_cast<std::uint64_t>(std::time(nullptr));
  const auto attributes = [&](std::uint64_t node) {
    fuse_attr attr{};
    attr.ino = node;
    attr.atime = attr.mtime = attr.ctime = now;
    attr.uid = ::getuid();
    attr.gid = ::getgid();
    attr.blksize = 4096;
    if (const auto* file = fileAt(node)) {
      attr.mode = S_IFREG | 0444;
      attr.nlink = 1;
      attr.size = file->second.size();
      attr.blocks = (attr.size + 511) / 512;
    } else {
      attr.mode = S_IFDIR | 0555;
      attr.nlink = 2;
    }
    return attr;
  };
  const auto reply = [&](std::uint64_t unique, int error, const void* data = nullptr, std::size_t size = 0) {
    fuse_out_header header{};
    header.len = static_cast<std::uint32_t>(sizeof header + size);
    // The protocol carries errors negated: EIO goes out as -EIO and success as 0.
    header.error = -error;
    header.unique = unique;
    iovec parts[2] = {{&header, sizeof header}, {const_cast<void*>(data), size}};
    // A request that was interrupted meanwhile is answered to no one (ENOENT): nothing to do.
    [[maybe_unused]] auto written = ::writev(device_, parts, size > 0 ? 2 : 1);
  };
  // Unique ids of reads on the stalled file that are still unanswered; only the serving thread
  // touches this set.
  std::set<std::uint64_t> held;
  std::vector<char> request(256 * 1024);
  for (;;) {
    pollfd waits[2] = {{device_, POLLIN, 0}, {wake_, POLLIN, 0}};
    if (::poll(waits, 2, -1) < 0 && errno != EINTR) return;
    // Any event on the eventfd means the destructor asked to stop. It is checked before the
    // device, so stopping wins even with requests waiting.
    if (waits[1].revents != 0) return;
    if (waits[0].revents & (POLLERR | POLLHUP)) return;
    if (!(waits[0].revents & POLLIN)) continue;
    const ssize_t got = ::read(device_, request.data(), request.size());
    if (got < 0) {
      // Interrupted before it was read (ENOENT), or nothing after all: the next one.
      if (errno == ENOENT || errno == EINTR || errno == EAGAIN) continue;
      return;  // ENODEV: unmounted
    }
    const auto length = static_cast<std::size_t>(got);
    if (length < sizeof(fuse_in_header)) continue;
    fuse_in_header in{};
    std::memcpy(&in, request.data(), sizeof in);
    const char* tail = request.data() + sizeof in;
    switch (in.opcode) {
      case FUSE_INIT: {
        fuse_init_in init{};
        fuse_init_out out{};
        out.major = FUSE_KERNEL_VERSION;
        if (argument(request, length, &init)) {
          // Agrees on the lower of the kernel's minor version and the one compiled in. If the
          // argument is short, the minor stays 0.
          out.minor = std::min<std::uint32_t>(init.minor, FUSE_KERNEL_MINOR_VERSION);
          out.max_readahead = init.max_readahead;
        }
        out.max_background = 16;
        out.congestion_threshold = 12;
        out.max_write = 65536;
        out.time_gran = 1;
        reply(in.unique, 0, &out, sizeof out);
        break;
      }
      case FUSE_LOOKUP: {
        const std::string_view name(tail, ::strnlen(tail, length - sizeof in));
        const auto found =
            std::find_if(nodes.begin(), nodes.end(), [&](const auto& file) { return file.first == name; });
        // Only the root folder has entries, so a lookup under a file node or of an unknown name
        // gives ENOENT.
        if (in.nodeid != FUSE_ROOT_ID || found == nodes.end()) {
          reply(in.unique, ENOENT);
          break;
        }
        fuse_entry_out out{};
        out.nodeid = FUSE_ROOT_ID + 1 + static_cast<std::uint64_t>(found - nodes.begin());
        out.entry_valid = out.attr_valid = 3600;
        out.attr = attributes(out.nodeid);
        reply(in.unique, 0, &out, sizeof out);
        break;
      }
      case FUSE_GETATTR: {
        fuse_attr_out out{};
        out.attr_valid = 3600;
        out.attr = attributes(in.nodeid);
        reply(in.unique, 0, &out, sizeof out);
        break;
      }
      case FUSE_OPEN:
      case FUSE_OPENDIR: {
        fuse_open_out out{};
        // Every read reaches this process, none is answered from the page cache.
        if (in.opcode == FUSE_OPEN) out.open_flags = FOPEN_DIRECT_IO;
        reply(in.unique, 0, &out, sizeof out);
        break;
      }
      case FUSE_READ: {
        fuse_read_in read{};
        const auto* file = fileAt(in.nodeid);
        if (!argument(request, length, &read) || !file) {
          reply(in.unique, EIO);
        } else if (file->first == stalledFile_) {
          // No reply is written, so the caller stays blocked until an interrupt arrives or the
          // connection closes. readsCome_ counts every such read, and readsHeld_ counts the ones
          // still waiting.
          held.insert(in.unique);
          ++readsCome_;
          readsHeld_ = static_cast<int>(held.size());
        } else {
          const std::string& content = file->second;
          const std::size_t from = std::min<std::size_t>(read.offset, content.size());
          // Offsets past the end clamp to an empty reply. With 10 bytes, offset 8 and size 4096,
          // bytes 8 and 9 come back.
          reply(in.unique, 0, content.data() + from, std::min<std::size_t>(read.size, content.size() - from));
        }
        break;
      }
      case FUSE_INTERRUPT: {
        // The reading thread got a signal: a held read fails with EINTR, so that its process can end.
        fuse_interrupt_in interrupt{};
        // The reply goes to the interrupted read's id, not the interrupt's own, and only while
        // that read is held. Interrupts for other requests are dropped.
        if (argument(request, length, &interrupt) && held.erase(interrupt.unique) > 0) {
          reply(interrupt.unique, EINTR);
          readsHeld_ = static_cast<int>(held.size());
        }
        break;
      }
      case FUSE_READDIR: {
        fuse_read_in read{};
        if (!argument(request, length, &read)) {
          reply(in.unique, EIO);
          break;
        }
        std::vector<std::pair<std::string, unsigned>> entries{{".", DT_DIR}, {"..", DT_DIR}};
        for (const auto& file : nodes) entries.emplace_back(file.first, DT_REG);
        std::vector<char> out;
        for (std::size_t at = read.offset; at < entries.size(); ++at) {
          const auto& [name, type] = entries[at];
          // Each record is the fixed header plus the name, padded to the protocol's alignment.
          // When the next record would pass the requested size, the reply stops, and the kernel
          // asks again from the last off.
          const std::size_t size = FUSE_DIRENT_ALIGN(FUSE_NAME_OFFSET + name.size());
          if (out.size() + size > read.size) break;
          std::vector<char> record(size, 0);
          fuse_dirent entry{};
          // Both dot entries report the root node. The entry at index at is node at, so index 2 is
          // node 2, as in LOOKUP.
          entry.ino = at < 2 ? FUSE_ROOT_ID : FUSE_ROOT_ID + at - 1;
          entry.off = at + 1;
          entry.namelen = static_cast<std::uint32_t>(name.size());
          entry.type = type;
          std::memcpy(record.data(), &entry, FUSE_NAME_OFFSET);
          std::memcpy(record.data() + FUSE_NAME_OFFSET, name.data(), name.size());
          out.insert(out.end(), record.begin(), record.end());
        }
        reply(in.unique, 0, out.data(), out.size());
        break;
      }
      case FUSE_STATFS: {
        fuse_statfs_out out{};
        out.st.bsize = out.st.frsize = 4096;
        out.st.namelen = 255;
        reply(in.unique, 0, &out, sizeof out);
        break;
      }
      case FUSE_RELEASE:
      case FUSE_RELEASEDIR:
      case FUSE_FLUSH:
      case FUSE_ACCESS:
      case FUSE_DESTROY:
        reply(in.unique, 0);
        break;
      case FUSE_FORGET:
      case FUSE_BATCH_FORGET:
        break;  // never answered
      default:
        // Any other operation, such as a write on this read-only mount, gets ENOSYS.
        reply(in.unique, ENOSYS);
    }
  }
}

}  // namespace qvtesting
