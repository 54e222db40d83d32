#include "platform/FreeMemory.h"

#include <malloc.h>

#include <atomic>

namespace platform {

bool releaseFreeMemory(std::chrono::steady_clock::duration interval) {
  static std::atomic<std::chrono::steady_clock::rep> last{0};
  const auto now = std::chrono::steady_clock::now().time_since_epoch().count();
  auto previous = last.load();
  // One caller wins each interval; the others leave it to that one.
  do {
    if (previous != 0 && now - previous < interval.count()) return false;
  } while (!last.compare_exchange_weak(previous, now));
  // Every arena's free pages, not only the main heap's top (glibc releases whole free pages inside
  // each arena too).
  ::malloc_trim(0);
  return true;
}

bool shareAllocatorArenas() { return ::mallopt(M_ARENA_MAX, kSharedAllocatorArenas) == 1; }

}  // namespace platform
