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
//
// A busy machine slows an orderly end without stopping it. Past the limit, the process goes on while a
// save is under way (a Hold, whenever it began: a busy machine may hold the main thread back until
// after the limit) or while its main thread makes progress, at most the saving limit longer. Progress
// is read from the main thread every quarter of a second: it used processor time, or it is ready to
// run and waits for a processor. A main thread that waits for a blocked worker (or in any blocked
// call) makes none and is cut at the first reading.
//
// Whichever way the deadline ends the process, the process groups of the module runs
// (Task::killAllProcessGroups) are killed first: a module deaf to TERM would otherwise outlive it.
class ExitDeadline {
 public:
  // Starts the watching thread (once; later calls change nothing). Call it early, before the first
  // termination signal can arrive. The calling thread is the one whose processor time tells a slow end
  // from a stuck one (the program calls it from its main thread). A Hold, or that thread still working
  // through the end, may keep the process up to `savingLimit` past the deadline.
  static void install(Seconds limit, Seconds savingLimit = Seconds(0));
  // Termination begins: the process ends at the latest `limit` after the first call, with the status
  // of the latest call. Async-signal-safe (a signal handler may call it); nothing before install().
  static void begin(int status = 0);

  // Kept while the orderly end saves the user's data. A deadline that comes while a hold lives, or
  // sees one begin before it has ended the process, waits for it to end, at most the saving limit
  // longer: a save that a busy machine slows down or holds back is not cut short, and one that is
  // stuck still cannot keep the process. A hold that begins once the deadline is ending the process
  // waits for that end. Not for signal handlers.
  class Hold {
   public:
    Hold();
    ~Hold();
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;

   private:
    void* state_ = nullptr;  // the deadline it holds; none before install()
  };
};

}  // namespace platform
