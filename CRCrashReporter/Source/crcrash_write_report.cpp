/*
 * Writes one crash report to the context's path while letting only one thread write at a time. A
 * compare-and-swap on `writer_thread` picks the writer. A thread that loses the race returns an
 * error if it already owns the slot; otherwise it blocks for good. The winner opens the file, runs
 * the log writer into a size-bounded buffered file, then closes the writer, flushes and closes the
 * file, and frees the slot.
 */
#include "crcrash_write_report.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "Platform/CRThreads.h"

namespace pc = platform::crash;

static crcrash_error_t crcrash_write_report_file(crcrash_handler_context_t* context, thread_t crashed_thread,
                                                 const crcrash_async_thread_state_t* state,
                                                 const crcrash_log_signal_info_t* signal_info);

namespace {

// Waits on a private word that nothing ever changes or wakes. The loop re-enters the wait after
// any return, such as one caused by a signal.
[[noreturn]] void block_for_good() {
  static std::uint32_t never = 0;
  for (;;) syscall(SYS_futex, &never, FUTEX_WAIT_PRIVATE, 0, nullptr, nullptr, 0);
}

}  // namespace

crcrash_error_t crcrash_write_report(crcrash_handler_context_t* context, thread_t crashed_thread,
                                     const crcrash_async_thread_state_t* state,
                                     const crcrash_log_signal_info_t* signal_info) {
  const thread_t self = pc::mach_thread_self();
  std::uint32_t owner = 0;
  // Zero means no writer. On failure, `compare_exchange_strong` loads the current owner's id into
  // `owner`.
  if (!context->writer_thread.compare_exchange_strong(owner, self, std::memory_order_acq_rel)) {
    if (owner == self) {
      // The writer's own fault comes back here; so does, on the exception server (which writes for the
      // thread that crashed), the crash of a second thread after the first one's.
      if (crashed_thread == self) {
        CRCRASH_DEBUG("A crash occurred while writing the report");
      } else {
        CRCRASH_DEBUG(
            "Another thread crashed while the first crash was being reported; the report is the "
            "first one's");
      }
      return CRCRASH_ERR_INTERNAL;
    }
    // A crashed thread that lost the race passes its saved exception and thread state to
    // `thread_park_state` before it blocks.
    if (crashed_thread == self && state != nullptr) {
      pc::thread_park_state(&state->exception.ues.es64, &state->thread.uts.ts64);
    }
    block_for_good();
  }
  crcrash_error_t result = crcrash_write_report_file(context, crashed_thread, state, signal_info);
  // Freeing the slot lets a later crash or live report write. With `one_report` set, the slot
  // stays taken, so every later caller blocks or gets an error.
  if (!context->one_report) context->writer_thread.store(0, std::memory_order_release);
  return result;
}

static crcrash_error_t crcrash_write_report_file(crcrash_handler_context_t* context, thread_t crashed_thread,
                                                 const crcrash_async_thread_state_t* state,
                                                 const crcrash_log_signal_info_t* signal_info) {
  // `O_TRUNC` makes each report replace whatever the file held before.
  int fd = open(context->path, O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) {
    CRCRASH_DEBUG("Could not open the crashlog output file: %s", crcrash_async_errno_text(errno));
    return CRCRASH_ERR_INTERNAL;
  }
  crcrash_async_file_t file;
  crcrash_async_file_init(&file, fd, CRCRASH_REPORT_FILE_LIMIT);
  crcrash_error_t result = crcrash_log_writer_write(&context->writer, crashed_thread, context->image_list,
                                                    &file, signal_info, state);
  // The writer is closed even when the write failed. The write's result is returned only if
  // closing, flushing and closing the file all succeed.
  if (crcrash_log_writer_close(&context->writer) != CRCRASH_ERR_NONE) {
    CRCRASH_DEBUG("Failed to close the log writer");
    crcrash_async_file_close(&file);
    return CRCRASH_ERR_INTERNAL;
  }
  // Buffered bytes reach the file only here. Each failure path still closes the descriptor.
  if (!crcrash_async_file_flush(&file)) {
    CRCRASH_DEBUG("Failed to flush output file");
    crcrash_async_file_close(&file);
    return CRCRASH_ERR_INTERNAL;
  }
  if (!crcrash_async_file_close(&file)) {
    CRCRASH_DEBUG("Failed to close output file");
    return CRCRASH_ERR_INTERNAL;
  }
  return result;
}
