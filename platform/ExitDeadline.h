#pragma once

#include "platform/MainQueue.h"

namespace platform {

// Ends the process at the latest a fixed time after its termination began, whatever its threads are
// doing. An orderly end waits for worker threads (a thread pool's destructor, a queue's join); a
// worker blocked in a read that never returns (a FIFO nobody writes, a stalled file system) would
// hold the process forever, deaf to further termination signals. With the deadline, the orderly end
// (saves, destructors) gets that long; then the process ends with _exit and the status given.
//
// One deadline per process: a thread of its own sleeps in a read until termination begins, then
// waits out the limit. Every write it could cut short is atomic, so an early end loses only what was
// not yet saved.
class ExitDeadline {
 public:
  // Starts the watching thread (once; later calls change nothing). Call it early, before the first
  // termination signal can arrive.
  static void install(Seconds limit);
  // Termination begins: the process ends at the latest `limit` after the first call, with the status
  // of the latest call. Async-signal-safe (a signal handler may call it); nothing before install().
  static void begin(int status = 0);
};

}  // namespace platform
