/*
 * Stops the process's other threads and captures their registers through one signal picked by
 * threads_arm, which must run first, since threads_suspend does nothing while no signal is chosen.
 * The global slot table carries each request: threads_suspend claims a slot, marks it requested
 * and signals the thread; suspend_handler, on that thread, stores its registers, marks the slot
 * stopped and sleeps on the state word until threads_resume asks it to resume. A thread inside a
 * crash handler instead parks its own registers in a slot, and thread_get_state serves either
 * kind. task_threads lists the thread ids, translating /proc's numbering when /proc belongs to
 * another pid namespace.
 */
#include "CRThreads.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/futex.h>
#include <signal.h>
#include <sys/syscall.h>
#include <time.h>
#include <ucontext.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <mutex>

#include "platform/ThreadSignals.h"

namespace platform::crash {

namespace {

// Request cycle: kFree, kClaimed by claim_slot, kRequested by threads_suspend, kStopped by the
// handler, kResume by threads_resume, then kFree again from the handler. A parked slot goes from
// kFree or kParked to kParked and back to kFree through thread_unpark.
enum SlotState : std::uint32_t { kFree = 0, kClaimed, kRequested, kStopped, kResume, kParked };

// One preallocated slot per thread being stopped; the state word doubles as the futex both sides wait on.
struct Slot {
  std::atomic<std::uint32_t> state;
  // 0 while the slot is free; it is stored before the release-store of state, so a reader that
  // acquires the state also sees the right id.
  std::atomic<std::uint32_t> tid;
  x86_exception_state64_t es;
  x86_thread_state64_t ss;
};

// Bounds the requests and parks in flight at once; once every slot is taken, claim_slot returns
// null.
constexpr std::size_t kSlots = 2048;
// Zero-initialised at compile time: a dynamic initialiser would write, and so make resident, every
// page of the table in every process at start-up.
constinit Slot g_slots[kSlots]{};
// 0 until threads_arm has installed suspend_handler on a signal.
std::atomic<int> g_signal{0};

long futex(std::atomic<std::uint32_t>* word, int op, std::uint32_t value, const timespec* timeout) {
  return syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(word), op, value, timeout, nullptr, 0);
}

// Monotonic time in nanoseconds, e.g. 2 s and 5 ns give 2'000'000'005.
std::uint64_t now_ns() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::uint64_t>(ts.tv_sec) * 1'000'000'000ULL + static_cast<std::uint64_t>(ts.tv_nsec);
}

void fill_states(const ucontext_t* uc, x86_exception_state64_t* es, x86_thread_state64_t* ss) {
  const greg_t* g = uc->uc_mcontext.gregs;
  auto r = [g](int index) { return static_cast<std::uint64_t>(g[index]); };
  ss->rax = r(REG_RAX);
  ss->rbx = r(REG_RBX);
  ss->rcx = r(REG_RCX);
  ss->rdx = r(REG_RDX);
  ss->rdi = r(REG_RDI);
  ss->rsi = r(REG_RSI);
  ss->rbp = r(REG_RBP);
  ss->rsp = r(REG_RSP);
  ss->r8 = r(REG_R8);
  ss->r9 = r(REG_R9);
  ss->r10 = r(REG_R10);
  ss->r11 = r(REG_R11);
  ss->r12 = r(REG_R12);
  ss->r13 = r(REG_R13);
  ss->r14 = r(REG_R14);
  ss->r15 = r(REG_R15);
  ss->rip = r(REG_RIP);
  ss->rflags = r(REG_EFL);
  // REG_CSGSFS packs the 16-bit selectors cs, gs and fs from the low end.
  std::uint64_t selectors = r(REG_CSGSFS);
  // E.g. selectors 0x0000000100020033 give cs 0x33, gs 2 and fs 1.
  ss->cs = selectors & 0xFFFF;
  ss->gs = (selectors >> 16) & 0xFFFF;
  ss->fs = (selectors >> 32) & 0xFFFF;
  es->trapno = static_cast<std::uint16_t>(r(REG_TRAPNO));
  es->cpu = 0;
  es->err = static_cast<std::uint32_t>(r(REG_ERR));
  es->faultvaddr = r(REG_CR2);
}

// Runs on the signalled thread. The registers are written before the compare-exchange publishes
// kStopped, so the waiter sees them. If threads_resume withdrew the request meanwhile, the
// exchange fails and the thread goes on at once. The loop absorbs spurious wakes and leaves only
// when the state is no longer kStopped. errno is saved and restored because the syscalls here may
// change it under the interrupted code.
void suspend_handler(int, siginfo_t*, void* context) {
  int saved_errno = errno;
  auto tid = static_cast<std::uint32_t>(syscall(SYS_gettid));
  Slot* slot = nullptr;
  for (Slot& s : g_slots) {
    if (s.state.load(std::memory_order_acquire) == kRequested &&
        s.tid.load(std::memory_order_relaxed) == tid) {
      slot = &s;
      break;
    }
  }
  // A signal that arrives after its suspension was given up finds no slot and changes nothing.
  if (slot != nullptr) {
    fill_states(static_cast<const ucontext_t*>(context), &slot->es, &slot->ss);
    std::uint32_t expected = kRequested;
    if (slot->state.compare_exchange_strong(expected, kStopped, std::memory_order_acq_rel)) {
      futex(&slot->state, FUTEX_WAKE_PRIVATE, 1, nullptr);
      while (slot->state.load(std::memory_order_acquire) == kStopped) {
        futex(&slot->state, FUTEX_WAIT_PRIVATE, kStopped, nullptr);
      }
      slot->tid.store(0, std::memory_order_relaxed);
      slot->state.store(kFree, std::memory_order_release);
    }
  }
  errno = saved_errno;
}

// Linear scan for the first slot with both this state and this thread id.
Slot* find_slot(thread_t thread, std::uint32_t state) {
  for (Slot& s : g_slots) {
    if (s.state.load(std::memory_order_acquire) == state && s.tid.load(std::memory_order_relaxed) == thread)
      return &s;
  }
  return nullptr;
}

// The compare-exchange keeps two concurrent claimers from ever getting the same slot.
Slot* claim_slot() {
  for (Slot& s : g_slots) {
    std::uint32_t expected = kFree;
    if (s.state.compare_exchange_strong(expected, kClaimed, std::memory_order_acq_rel)) return &s;
  }
  return nullptr;
}

}  // namespace

int threads_arm() {
  static std::mutex arm_mutex;
  std::lock_guard lock(arm_mutex);
  // Repeated calls return the signal already chosen, so only one suspension signal is ever
  // installed.
  if (int chosen = g_signal.load(); chosen != 0) return chosen;
  // Chosen from the range the platform's own background threads leave open, and recorded, so that
  // threads started from now on leave exactly this one open.
  for (int sig = platform::firstThreadStopSignal(); sig <= platform::lastThreadStopSignal(); ++sig) {
    struct sigaction current;
    if (sigaction(sig, nullptr, &current) != 0) continue;
    // Skips a signal whose action is SIG_IGN or someone else's handler; the next check skips one
    // with an SA_SIGINFO handler.
    if ((current.sa_flags & SA_SIGINFO) == 0 && current.sa_handler != SIG_DFL) continue;
    if ((current.sa_flags & SA_SIGINFO) != 0 && current.sa_sigaction != nullptr) continue;
    struct sigaction action;
    std::memset(&action, 0, sizeof action);
    action.sa_sigaction = suspend_handler;
    action.sa_flags = SA_SIGINFO | SA_RESTART | SA_ONSTACK;
    // A full mask keeps other signals from running while a stopped thread sleeps in the handler.
    sigfillset(&action.sa_mask);
    if (sigaction(sig, &action, nullptr) != 0) continue;
    g_signal.store(sig);
    platform::setThreadStopSignal(sig);
    return sig;
  }
  // 0 when every candidate is taken; suspension is then unavailable.
  return 0;
}

int threads_signal() { return g_signal.load(); }

// Commits a finished number; a later number replaces an earlier one, so for a line
// "NSpid:\t812\t3" last_ ends as 3.
void StatusIdScanner::end_number() {
  if (!in_number_) return;
  if (number_ > 0xFFFFFFFFull) {
    bad_ = true;
  } else {
    last_ = static_cast<std::uint32_t>(number_);
    have_ = true;
  }
  number_ = 0;
  in_number_ = false;
}

// Works across read chunks. matched_ counts how many characters of key_ a line has matched from
// its start, and -1 means the line cannot match; only key_ followed directly by ':' opens the
// value, so "NSpidX:" is ignored. In the value, any character other than a digit, space, tab or
// newline marks the input bad, and the value's newline ends the scan.
void StatusIdScanner::feed(const char* bytes, std::size_t length) {
  for (std::size_t i = 0; i < length && !done_ && !bad_; ++i) {
    const char c = bytes[i];
    if (in_value_) {
      if (c >= '0' && c <= '9') {
        number_ = number_ * 10 + static_cast<std::uint64_t>(c - '0');
        if (number_ > 0xFFFFFFFFull) bad_ = true;
        in_number_ = true;
      } else if (c == ' ' || c == '\t') {
        end_number();
      } else if (c == '\n') {
        end_number();
        done_ = true;
      } else {
        bad_ = true;
      }
    } else if (c == '\n') {
      matched_ = 0;
    } else if (matched_ >= 0) {
      if (key_[matched_] == '\0' && c == ':') {
        in_value_ = true;
      } else if (key_[matched_] != '\0' && c == key_[matched_]) {
        ++matched_;
      } else {
        matched_ = -1;
      }
    }
  }
}

// A value still open at end of input, with no final newline, is accepted. False when the key never
// appeared, no digits followed it, or the input was bad.
bool StatusIdScanner::finish(std::uint32_t* id) {
  if (in_value_ && !done_ && !bad_) {
    end_number();
    done_ = true;
  }
  if (!done_ || bad_ || !have_) return false;
  *id = last_;
  return true;
}

namespace {

// Parses a decimal id that makes up the whole of `text`; 0 when it is not one.
std::uint32_t parse_id(const char* text) {
  // E.g. "123" gives 123, while "", "12a" and "4294967296" all give 0.
  std::uint64_t id = 0;
  if (*text == '\0') return 0;
  for (const char* p = text; *p != '\0'; ++p) {
    if (*p < '0' || *p > '9') return 0;
    id = id * 10 + static_cast<std::uint64_t>(*p - '0');
    if (id > 0xFFFFFFFFull) return 0;
  }
  return static_cast<std::uint32_t>(id);
}

// The last id on the `key` line of the status file at `path`: the id in this process's own namespace.
bool own_id_from_status(const char* path, const char* key, std::uint32_t* id) {
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  StatusIdScanner scanner(key);
  char buffer[512];
  for (;;) {
    // 512-byte chunks; the scanner keeps its state, so a key or number split between two reads
    // still parses.
    ssize_t n = read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    scanner.feed(buffer, static_cast<std::size_t>(n));
  }
  close(fd);
  return scanner.finish(id);
}

// The status path of the thread that /proc/self/task lists as `name` (digits only).
void task_status_path(const char* name, char* path, std::size_t size) {
  // Output is cut to size minus one; e.g. "1234" gives "/proc/self/task/1234/status", 27
  // characters.
  static const char prefix[] = "/proc/self/task/";
  static const char suffix[] = "/status";
  std::size_t at = 0;
  for (const char* p = prefix; *p != '\0' && at + 1 < size; ++p) path[at++] = *p;
  for (const char* p = name; *p >= '0' && *p <= '9' && at + 1 < size; ++p) path[at++] = *p;
  for (const char* p = suffix; *p != '\0' && at + 1 < size; ++p) path[at++] = *p;
  path[at] = '\0';
}

}  // namespace

ProcNumbering proc_numbering() {
  // /proc/self names this process by /proc's number for it.
  char link[32];
  // One byte is kept free for the terminator.
  const ssize_t n = readlink("/proc/self", link, sizeof link - 1);
  if (n <= 0) return ProcNumbering::unreadable;
  link[n] = '\0';
  const auto pid = static_cast<std::uint32_t>(getpid());
  // /proc names us by our own pid, so it was mounted for our namespace.
  if (parse_id(link) == pid) return ProcNumbering::own;
  std::uint32_t own = 0;
  // Otherwise NStgid's last field is our id as seen in our namespace; matching getpid means
  // /proc's numbers can be mapped through each thread's NSpid.
  if (own_id_from_status("/proc/self/status", "NStgid", &own) && own == pid) return ProcNumbering::translated;
  return ProcNumbering::untranslatable;
}

// Fails unless proc_numbering is own or translated. Ids past capacity are dropped with
// KERN_RESOURCE_SHORTAGE, while the scan still runs to the end.
kern_return_t task_threads(thread_t* threads, std::size_t capacity, std::size_t* count) {
  *count = 0;
  const ProcNumbering numbering = proc_numbering();
  if (numbering != ProcNumbering::own && numbering != ProcNumbering::translated) return KERN_FAILURE;
  int fd = open("/proc/self/task", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return KERN_FAILURE;
  alignas(8) char buffer[4096];
  kern_return_t result = KERN_SUCCESS;
  for (;;) {
    long n = syscall(SYS_getdents64, fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      result = KERN_FAILURE;
      break;
    }
    if (n == 0) break;
    for (long offset = 0; offset < n;) {
      // struct linux_dirent64: d_ino (8), d_off (8), d_reclen (2), d_type (1), d_name.
      std::uint16_t reclen;
      // Reads the fields at fixed offsets in the raw getdents64 record.
      std::memcpy(&reclen, buffer + offset + 16, sizeof reclen);
      const char* name = buffer + offset + 19;
      // A zero record length would never advance the offset.
      if (reclen == 0) break;
      offset += reclen;
      // Leaves out "." and "..".
      if (name[0] < '0' || name[0] > '9') continue;
      std::uint32_t tid = parse_id(name);
      if (tid == 0) continue;
      if (numbering == ProcNumbering::translated) {
        // /proc's name for the thread is another namespace's; its status tells the one in ours. A
        // thread that ended meanwhile has no status any more and is left out.
        char path[64];
        task_status_path(name, path, sizeof path);
        if (!own_id_from_status(path, "NSpid", &tid)) continue;
      }
      if (*count < capacity) {
        threads[(*count)++] = tid;
      } else {
        result = KERN_RESOURCE_SHORTAGE;
      }
    }
  }
  close(fd);
  return result;
}

std::size_t threads_suspend(const thread_t* threads, std::size_t count, std::uint64_t deadline_ns) {
  const int sig = g_signal.load();
  if (sig == 0) return 0;
  const thread_t self = mach_thread_self();
  const auto pid = static_cast<pid_t>(mach_task_self());
  // Signal every thread first, so that they all stop in parallel.
  for (std::size_t i = 0; i < count; ++i) {
    // Threads already stopped or parked are not asked again; their registers are available
    // already.
    if (threads[i] == self || find_slot(threads[i], kStopped) != nullptr ||
        find_slot(threads[i], kParked) != nullptr)
      continue;
    Slot* slot = claim_slot();
    // With the table full, the remaining threads are not signalled.
    if (slot == nullptr) break;
    slot->tid.store(threads[i], std::memory_order_relaxed);
    slot->state.store(kRequested, std::memory_order_release);
    // When tgkill fails, e.g. because the thread ended, its slot is given back.
    if (syscall(SYS_tgkill, pid, threads[i], sig) != 0) {
      slot->tid.store(0, std::memory_order_relaxed);
      slot->state.store(kFree, std::memory_order_release);
    }
  }
  // Then wait for them under one deadline.
  const std::uint64_t deadline = now_ns() + deadline_ns;
  std::size_t stopped = 0;
  for (std::size_t i = 0; i < count; ++i) {
    if (threads[i] == self) continue;
    for (;;) {
      Slot* slot = find_slot(threads[i], kRequested);
      if (slot == nullptr) break;
      // A thread that entered a crash handler parks instead of answering (the handler blocks the
      // suspension signal); its parked registers serve.
      if (find_slot(threads[i], kParked) != nullptr) break;
      std::uint64_t now = now_ns();
      if (now >= deadline) break;
      std::uint64_t left = deadline - now;
      timespec timeout{static_cast<time_t>(left / 1'000'000'000ULL),
                       static_cast<long>(left % 1'000'000'000ULL)};
      // Wake at least every millisecond to notice a thread that parked.
      if (timeout.tv_sec > 0 || timeout.tv_nsec > 1'000'000) timeout = {0, 1'000'000};
      futex(&slot->state, FUTEX_WAIT_PRIVATE, kRequested, &timeout);
    }
    // Counts only answered requests; parked threads are not included, although thread_get_state
    // still serves them.
    if (find_slot(threads[i], kStopped) != nullptr) ++stopped;
  }
  return stopped;
}

// Acts on every slot carrying each thread's id, so a withdrawn request and a stop for the same
// thread are both handled; parked slots are left alone.
void threads_resume(const thread_t* threads, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) {
    for (Slot& s : g_slots) {
      if (s.tid.load(std::memory_order_relaxed) != threads[i]) continue;
      std::uint32_t expected = kRequested;
      // A request that was never answered is withdrawn; its late signal then finds no slot.
      if (s.state.compare_exchange_strong(expected, kFree, std::memory_order_acq_rel)) continue;
      expected = kStopped;
      // The handler, woken, sees kResume, leaves its loop and frees the slot itself.
      if (s.state.compare_exchange_strong(expected, kResume, std::memory_order_acq_rel)) {
        futex(&s.state, FUTEX_WAKE_PRIVATE, 1, nullptr);
      }
    }
  }
}

// A stopped slot is preferred to a parked one. *count gives the capacity on entry and the number
// of words written on return.
kern_return_t thread_get_state(thread_t thread, std::int32_t flavor, void* state,
                               mach_msg_type_number_t* count) {
  Slot* slot = find_slot(thread, kStopped);
  if (slot == nullptr) slot = find_slot(thread, kParked);
  if (slot == nullptr) return KERN_FAILURE;
  switch (flavor) {
    case x86_THREAD_STATE: {
      if (*count < static_cast<mach_msg_type_number_t>(x86_THREAD_STATE_COUNT)) return KERN_INVALID_ARGUMENT;
      auto* out = static_cast<x86_thread_state_t*>(state);
      out->tsh = {x86_THREAD_STATE64, x86_THREAD_STATE64_COUNT};
      std::memcpy(&out->uts.ts64, &slot->ss, sizeof slot->ss);
      *count = x86_THREAD_STATE_COUNT;
      return KERN_SUCCESS;
    }
    case x86_THREAD_STATE64:
      if (*count < static_cast<mach_msg_type_number_t>(x86_THREAD_STATE64_COUNT))
        return KERN_INVALID_ARGUMENT;
      std::memcpy(state, &slot->ss, sizeof slot->ss);
      *count = x86_THREAD_STATE64_COUNT;
      return KERN_SUCCESS;
    case x86_EXCEPTION_STATE: {
      if (*count < static_cast<mach_msg_type_number_t>(x86_EXCEPTION_STATE_COUNT))
        return KERN_INVALID_ARGUMENT;
      auto* out = static_cast<x86_exception_state_t*>(state);
      out->esh = {x86_EXCEPTION_STATE64, x86_EXCEPTION_STATE64_COUNT};
      std::memcpy(&out->ues.es64, &slot->es, sizeof slot->es);
      *count = x86_EXCEPTION_STATE_COUNT;
      return KERN_SUCCESS;
    }
    case x86_EXCEPTION_STATE64:
      if (*count < static_cast<mach_msg_type_number_t>(x86_EXCEPTION_STATE64_COUNT))
        return KERN_INVALID_ARGUMENT;
      std::memcpy(state, &slot->es, sizeof slot->es);
      *count = x86_EXCEPTION_STATE64_COUNT;
      return KERN_SUCCESS;
    default:
      return KERN_INVALID_ARGUMENT;
  }
}

bool thread_park_state(const x86_exception_state64_t* es, const x86_thread_state64_t* ss) {
  const thread_t self = mach_thread_self();
  Slot* slot = find_slot(self, kParked);
  // A thread that crashes again while parked reuses its slot, so its registers are overwritten
  // instead of filling a second slot.
  if (slot == nullptr) slot = claim_slot();
  // Returns false with the table full; the dispatcher then skips thread_unpark.
  if (slot == nullptr) return false;
  slot->es = *es;
  slot->ss = *ss;
  slot->tid.store(self, std::memory_order_relaxed);
  // Registers are written before this release-store, so a reader that sees kParked also sees them.
  slot->state.store(kParked, std::memory_order_release);
  return true;
}

bool thread_park(const void* ucontext) {
  x86_exception_state64_t es;
  x86_thread_state64_t ss;
  fill_states(static_cast<const ucontext_t*>(ucontext), &es, &ss);
  return thread_park_state(&es, &ss);
}

void thread_unpark() {
  Slot* slot = find_slot(mach_thread_self(), kParked);
  if (slot == nullptr) return;
  slot->tid.store(0, std::memory_order_relaxed);
  slot->state.store(kFree, std::memory_order_release);
}

bool thread_is_parked(thread_t thread) { return find_slot(thread, kParked) != nullptr; }

void mcontext_from_ucontext(const void* ucontext, cr_mcontext64* out) {
  const auto* uc = static_cast<const ucontext_t*>(ucontext);
  // Zeroing first leaves any state not filled here at 0.
  std::memset(out, 0, sizeof *out);
  fill_states(uc, &out->es, &out->ss);
  // With no floating-point context, the fxsave area stays zero.
  if (uc->uc_mcontext.fpregs != nullptr)
    std::memcpy(out->fs.fxsave, uc->uc_mcontext.fpregs, sizeof out->fs.fxsave);
}

}  // namespace platform::crash
