#pragma once
// Threads of the own process: listing them, stopping them in a signal handler that parks them on a
// futex, and reading the registers they were stopped with. Everything but arming is async-signal-safe.

#include <cstddef>
#include <cstdint>

#include "CRMach.h"

namespace platform::crash {

// Chooses the suspension signal (the first real-time signal from SIGRTMIN+4 that nobody handles) and
// installs its handler. Normal context, once; later calls return the chosen signal. 0 when none is free.
int threads_arm();
int threads_signal();

// The ids of the own threads, read from /proc/self/task with getdents64 into the caller's buffer.
// KERN_RESOURCE_SHORTAGE when there are more than `capacity` (the first `capacity` are given).
// The ids are those of the process's own pid namespace, the ones gettid() answers and tgkill() takes:
// where /proc was mounted for another namespace (a launcher that gives the program a pid namespace of
// its own and keeps the host's /proc), each listed thread is named by the last id of the "NSpid" line
// of its own status (/proc/self/task/<tid>/status). KERN_FAILURE where the threads cannot be listed so (see
// proc_numbering).
kern_return_t task_threads(thread_t* threads, std::size_t capacity, std::size_t* count);

// How /proc names this process's threads:
enum class ProcNumbering {
  own,             // by the ids of the process's own pid namespace
  translated,      // by those of another namespace, and each thread's status tells its id in ours
  untranslatable,  // by those of another namespace, and the kernel does not tell ours (before 4.1)
  unreadable,      // not at all: no /proc, or one of a namespace that does not hold this process
};
// Async-signal-safe.
ProcNumbering proc_numbering();

// Reads, from a /proc status text given in pieces, the last id of the line that starts with `key` and a
// colon ("NSpid", "NStgid"): the id in the innermost pid namespace, the process's own. Async-signal-safe.
class StatusIdScanner {
 public:
  explicit StatusIdScanner(const char* key) : key_(key) {}
  void feed(const char* bytes, std::size_t length);
  // The id, once the text has ended; false when the line is missing or malformed.
  bool finish(std::uint32_t* id);

 private:
  void end_number();
  const char* key_;
  int matched_ = 0;  // bytes of the key matched at the start of this line; -1: another line
  bool in_value_ = false;
  bool in_number_ = false;
  bool done_ = false;
  bool bad_ = false;
  bool have_ = false;
  std::uint64_t number_ = 0;
  std::uint32_t last_ = 0;
};

// Stops every listed thread but the caller: all are signalled first, then awaited under one deadline.
// A thread that does not answer in time stays unsuspended and reading its state fails. The default
// leaves room for a loaded machine, where a thread may wait well over 100 ms for a core before its
// signal handler runs; only a thread that cannot answer at all makes the crash wait that long.
// Returns the number of threads that stopped.
std::size_t threads_suspend(const thread_t* threads, std::size_t count,
                            std::uint64_t deadline_ns = 500'000'000);
// Lets the listed threads go again (those that never stopped are skipped).
void threads_resume(const thread_t* threads, std::size_t count);

// The registers a suspended thread was stopped with (flavors x86_THREAD_STATE and x86_EXCEPTION_STATE,
// or their 64-bit flavors). KERN_FAILURE for a thread that is not stopped.
kern_return_t thread_get_state(thread_t thread, std::int32_t flavor, void* state,
                               mach_msg_type_number_t* count);

// Parking: a thread inside a crash handler leaves the registers it faulted with in a slot of its own, so
// that a report written by another thread (or by this one) shows where it faulted. A parked thread is not
// signalled by threads_suspend, and thread_get_state answers its parked registers. Async-signal-safe.
// `ucontext` is the signal's ucontext_t. Returns false when no slot is free.
bool thread_park(const void* ucontext);
bool thread_park_state(const x86_exception_state64_t* es, const x86_thread_state64_t* ss);
// Gives the calling thread's slot back (nothing when it is not parked).
void thread_unpark();
// Whether `thread` is parked.
bool thread_is_parked(thread_t thread);

// A 64-bit machine context from a signal's ucontext_t.
void mcontext_from_ucontext(const void* ucontext, cr_mcontext64* out);

}  // namespace platform::crash
