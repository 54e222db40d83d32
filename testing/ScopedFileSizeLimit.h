#pragma once

#include <sys/resource.h>

#include <csignal>
#include <cstdint>

namespace qvtesting {

// While alive, writes of this process past `bytes` into any regular file fail with EFBIG (SIGXFSZ
// ignored), as they would on a full disk. The limit is the whole process's: keep the scope short.
class ScopedFileSizeLimit {
 public:
  explicit ScopedFileSizeLimit(std::uint64_t bytes) : oldHandler_(::signal(SIGXFSZ, SIG_IGN)) {
    ::getrlimit(RLIMIT_FSIZE, &old_);
    rlimit limited = old_;
    limited.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &limited);
  }
  ~ScopedFileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &old_);
    ::signal(SIGXFSZ, oldHandler_);
  }
  ScopedFileSizeLimit(const ScopedFileSizeLimit&) = delete;
  ScopedFileSizeLimit& operator=(const ScopedFileSizeLimit&) = delete;

 private:
  sighandler_t oldHandler_;
  rlimit old_{};
};

}  // namespace qvtesting
