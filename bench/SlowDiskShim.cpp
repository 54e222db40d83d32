// A slow disk for one folder, loaded with LD_PRELOAD into a benchmark: each write(), pwrite(),
// writev(), fsync() and fdatasync() on a file (or the folder itself) below QV_SLOW_DISK_FOLDER
// sleeps QV_SLOW_DISK_DELAY_MS milliseconds (50 by default) before it is done, as on a busy or
// networked disk. Everything else passes straight through. At exit it prints to standard error how
// many calls it slowed down and how many of them were made on the main thread (the GUI thread of a
// Qt program), so a run shows both that it took effect and who waited.
//
//   QV_SLOW_DISK_FOLDER=/tmp/slow LD_PRELOAD=build/bench/libqv_slow_disk.so PROGRAM ...
#include <dlfcn.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

char gFolder[PATH_MAX];
std::size_t gFolderLength = 0;
long gDelayMs = 50;
std::atomic<long> gSlowWrites{0};
std::atomic<long> gSlowSyncs{0};
std::atomic<long> gOnMainThread{0};

__attribute__((constructor)) void configure() {
  const char* folder = std::getenv("QV_SLOW_DISK_FOLDER");
  if (!folder || !*folder || !::realpath(folder, gFolder)) return;
  gFolderLength = std::strlen(gFolder);
  if (const char* delay = std::getenv("QV_SLOW_DISK_DELAY_MS")) gDelayMs = std::atol(delay);
}

__attribute__((destructor)) void report() {
  if (gFolderLength == 0) return;
  std::fprintf(
      stderr,
      "slow disk: %ld writes and %ld syncs under %s waited %ld ms each, %ld of them on the main thread\n",
      gSlowWrites.load(), gSlowSyncs.load(), gFolder, gDelayMs, gOnMainThread.load());
}

bool isSlow(int fd) {
  if (gFolderLength == 0 || fd < 0) return false;
  char link[32];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  char target[PATH_MAX];
  const int saved = errno;
  const ssize_t length = ::readlink(link, target, sizeof target - 1);
  errno = saved;
  if (length < ssize_t(gFolderLength)) return false;
  return std::memcmp(target, gFolder, gFolderLength) == 0 &&
         (length == ssize_t(gFolderLength) || target[gFolderLength] == '/');
}

void wait(std::atomic<long>& counter) {
  ++counter;
  if (::syscall(SYS_gettid) == ::getpid()) ++gOnMainThread;
  timespec delay{gDelayMs / 1000, (gDelayMs % 1000) * 1'000'000};
  const int saved = errno;
  while (::nanosleep(&delay, &delay) != 0 && errno == EINTR) {
  }
  errno = saved;
}

template <typename Function>
Function next(const char* name) {
  return reinterpret_cast<Function>(::dlsym(RTLD_NEXT, name));
}

}  // namespace

extern "C" {

ssize_t write(int fd, const void* bytes, size_t count) {
  static const auto real = next<ssize_t (*)(int, const void*, size_t)>("write");
  if (isSlow(fd)) wait(gSlowWrites);
  return real(fd, bytes, count);
}

ssize_t pwrite(int fd, const void* bytes, size_t count, off_t offset) {
  static const auto real = next<ssize_t (*)(int, const void*, size_t, off_t)>("pwrite");
  if (isSlow(fd)) wait(gSlowWrites);
  return real(fd, bytes, count, offset);
}

ssize_t pwrite64(int fd, const void* bytes, size_t count, off64_t offset) {
  static const auto real = next<ssize_t (*)(int, const void*, size_t, off64_t)>("pwrite64");
  if (isSlow(fd)) wait(gSlowWrites);
  return real(fd, bytes, count, offset);
}

ssize_t writev(int fd, const struct iovec* vector, int count) {
  static const auto real = next<ssize_t (*)(int, const struct iovec*, int)>("writev");
  if (isSlow(fd)) wait(gSlowWrites);
  return real(fd, vector, count);
}

int fsync(int fd) {
  static const auto real = next<int (*)(int)>("fsync");
  if (isSlow(fd)) wait(gSlowSyncs);
  return real(fd);
}

int fdatasync(int fd) {
  static const auto real = next<int (*)(int)>("fdatasync");
  if (isSlow(fd)) wait(gSlowSyncs);
  return real(fd);
}

}  // extern "C"
