#include "ziparchive/ZACompressionPool.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <string_view>

#include "platform/FileTree.h"
#include "platform/ThreadSignals.h"

namespace {
constexpr std::size_t kReadChunk = 256 * 1024;

// Opens `relative` below the open folder `top` one name at a time without following any link, so the
// file opened lies inside the folder whatever was put on its way; a link met, in the file's place or in
// a folder's on its way, is EXDEV (it would lead elsewhere). `met` receives the relative path of the
// item that failed the open. Any depth: no call sees more than one name.
int openBeneath(int top, std::string_view relative, int flags, std::string* met) {
  int folder = top;
  int fd = -1;
  std::string reached;
  for (;;) {
    const auto slash = relative.find('/');
    const std::string name(relative.substr(0, slash));
    relative = slash == std::string_view::npos ? std::string_view() : relative.substr(slash + 1);
    const bool last = slash == std::string_view::npos;
    if (name.empty() || name == "." || name == "..") {
      if (!last && name.empty()) continue;  // a doubled slash
      errno = EXDEV;
      break;
    }
    reached += reached.empty() ? name : "/" + name;
    fd = ::openat(folder, name.c_str(),
                  last ? flags | O_NOFOLLOW : O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0 && (errno == ELOOP || errno == ENOTDIR)) {
      // A link answers ELOOP in the file's place and ENOTDIR in a folder's: both are a link met.
      const int saved = errno;
      struct stat info {};
      const bool link =
          ::fstatat(folder, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(info.st_mode);
      errno = link || saved == ELOOP ? EXDEV : saved;
    }
    if (fd < 0) {
      if (met) *met = reached;
      break;
    }
    if (last) break;
    if (folder != top) ::close(folder);
    folder = fd;
    fd = -1;
  }
  const int saved = errno;
  if (folder != top) ::close(folder);
  errno = saved;
  return fd;
}

}  // namespace

std::size_t ZAFileOrigin::prefixLength() const {
  return within.empty() || within.back() == '/' ? within.size() : within.size() + 1;
}

bool ZAFileOrigin::holds(const std::string& path) const {
  const std::size_t prefix = prefixLength();
  return within.empty() ||
         (path.size() > prefix && path.compare(0, within.size(), within) == 0 && path[prefix - 1] == '/');
}

int ZAFileOrigin::open(const std::string& path, std::string* met) const {
  // Paths of any length; a pipe or device put in the file's place is neither waited on nor read.
  constexpr int kFlags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY;
  int fd = -1;
  std::string reached;
  if (within.empty()) {
    fd = platform::files::openAnyPath(path, kFlags);
  } else if (!holds(path)) {
    errno = EXDEV;
  } else if (folder) {
    fd = openBeneath(folder->get(), std::string_view(path).substr(prefixLength()), kFlags, &reached);
  } else {
    platform::files::Descriptor top(platform::files::openAnyPath(within, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    fd = top.valid() ? openBeneath(top.get(), std::string_view(path).substr(prefixLength()), kFlags, &reached)
                     : -1;
  }
  if (fd < 0) {
    const int saved = errno;
    if (met) *met = reached.empty() ? path : path.substr(0, prefixLength()) + reached;
    errno = saved;
    return -1;
  }
  if (struct stat info{}; ::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    ::close(fd);
    if (met) *met = path;
    errno = EINVAL;
    return -1;
  }
  return fd;
}

ZACompressionPool::ZACompressionPool(unsigned threads, std::uint64_t windowBytes)
    : windowBytes_(windowBytes) {
  for (unsigned i = 0; i < threads; ++i)
    threads_.push_back(platform::startBackgroundThread("qv-zip-deflate", [this] { work(); }));
}

ZACompressionPool::~ZACompressionPool() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  for (auto& thread : threads_) thread.join();
}

void ZACompressionPool::add(const std::shared_ptr<Job>& job) {
  struct stat info {};
  job->scheduledSize =
      platform::files::statAnyPath(job->path, &info, true) ? static_cast<std::uint64_t>(info.st_size) : 0;
  {
    std::lock_guard lock(mutex_);
    job->queued = true;
    queue_.push_back(job);
  }
  changed_.notify_all();
}

bool ZACompressionPool::mayStartNext() const {
  if (queue_.empty()) return false;
  // The oldest waiting job may always start when nothing is ahead, so a file larger than the
  // window still goes through.
  return bytesAhead_ == 0 || bytesAhead_ + queue_.front()->scheduledSize <= windowBytes_;
}

void ZACompressionPool::work() {
  std::unique_lock lock(mutex_);
  for (;;) {
    changed_.wait(lock, [this] { return stopping_ || mayStartNext(); });
    if (stopping_) return;
    std::shared_ptr<Job> job = queue_.front();
    queue_.pop_front();
    if (job->released) continue;  // its entry went away before its turn
    job->started = true;
    bytesAhead_ += job->scheduledSize;
    ++running_;
    lock.unlock();
    deflateFile(*job);
    lock.lock();
    --running_;
    job->done = true;
    if (job->released) dropBytes(*job);
    changed_.notify_all();
  }
}

void ZACompressionPool::wait(Job& job) {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] { return job.done; });
}

void ZACompressionPool::release(Job& job) {
  {
    std::lock_guard lock(mutex_);
    if (job.released) return;
    job.released = true;
    // A job still being deflated drops its bytes when its worker is done with it.
    if (job.done) dropBytes(job);
  }
  changed_.notify_all();
}

// Called with the lock held, once the job is both done and released.
void ZACompressionPool::dropBytes(Job& job) {
  bytesAhead_ -= job.scheduledSize;
  std::vector<std::uint8_t>().swap(job.compressed);
}

void ZACompressionPool::deflateFile(Job& job) {
  int fd = job.origin.open(job.path, &job.failedItem);
  if (fd < 0) {
    job.error = errno;
    return;
  }
  z_stream stream{};
  if (deflateInit2(&stream, job.level, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    ::close(fd);
    job.error = -1;
    return;
  }
  struct stat info {};
  if (::fstat(fd, &info) == 0)
    job.compressed.reserve(deflateBound(&stream, static_cast<uLong>(info.st_size)));
  std::vector<std::uint8_t> input(kReadChunk);
  std::uint8_t output[64 * 1024];
  uLong crc = crc32(0, nullptr, 0);
  bool ok = true;
  for (bool end = false; ok && !end;) {
    if (stopping_) {
      job.error = ECANCELED;
      ok = false;
      break;
    }
    ssize_t got = ::read(fd, input.data(), input.size());
    if (got < 0) {
      if (errno == EINTR) continue;
      job.error = errno;
      job.failedItem = job.path;
      ok = false;
      break;
    }
    end = got == 0;
    crc = crc32(crc, input.data(), static_cast<uInt>(got));
    job.size += static_cast<std::uint64_t>(got);
    stream.next_in = input.data();
    stream.avail_in = static_cast<uInt>(got);
    do {
      stream.next_out = output;
      stream.avail_out = sizeof output;
      int result = deflate(&stream, end ? Z_FINISH : Z_NO_FLUSH);
      if (result == Z_STREAM_ERROR) {
        job.error = -1;
        ok = false;
        break;
      }
      job.compressed.insert(job.compressed.end(), output, output + (sizeof output - stream.avail_out));
    } while (stream.avail_out == 0);
  }
  deflateEnd(&stream);
  ::close(fd);
  job.crc = static_cast<std::uint32_t>(crc);
  if (!ok) std::vector<std::uint8_t>().swap(job.compressed);
  job.compressedSize = job.compressed.size();
}
