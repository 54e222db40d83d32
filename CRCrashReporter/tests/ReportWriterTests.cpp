// The report writer on this process: threads parked in a known recursion, the image list fed by the loader,
// the report decoded back with protobuf-c.

#include <crcrash.pb-c.h>
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <linux/futex.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <memory>
#include <sstream>
#include <thread>

#include "CRCrashProcessInfo.h"
#include "CRCrashReport.h"
#include "CrashTestSupport.h"
#include "Platform/CRLoader.h"
#include "Platform/CRSysctl.h"
#include "Platform/CRThreads.h"
#include "crcrash_log_writer.h"
#include "testing/TreePaths.h"

namespace pc = platform::crash;
using crash_test::CapturedStderr;

namespace {

// Counts the threads that have reached the bottom of park_deep; the ParkedThreads constructor
// waits until it equals the number of threads it started.
std::atomic<int> g_parked{0};

// Futex word for the parked threads: while it is 0 they keep waiting, and the ParkedThreads
// destructor sets it to 1 and wakes them.
std::atomic<std::uint32_t> g_release_word{0};

// Waits in a futex call made from this function itself, so that the stopped thread's frame chain starts
// in its own code and the waiting threads cost no processor time.
__attribute__((noinline)) void park_deep(int depth) {
  // Only the bottom level counts itself as parked, so a thread counts once its whole recursion is
  // on the stack.
  if (depth == 0) {
    g_parked++;
    // The word is checked again after every return from the futex call, because FUTEX_WAIT returns
    // at once when the word is no longer 0 and can also return early, for example when a signal
    // interrupts it.
    while (g_release_word.load() == 0) {
      long ret;
      // The fourth futex argument, the timeout, goes in r10; 0 means wait with no timeout. The
      // syscall instruction overwrites rcx and r11, hence the clobbers.
      register long r10 asm("r10") = 0;
      asm volatile("syscall"
                   : "=a"(ret)
                   : "0"(SYS_futex), "D"(&g_release_word), "S"(FUTEX_WAIT_PRIVATE), "d"(0), "r"(r10)
                   : "rcx", "r11", "memory");
    }
  } else {
    // Each level is a real call (noinline), so a thread parked at depth 8 holds nine park_deep
    // frames.
    park_deep(depth - 1);
  }
  // The empty asm after the call keeps the recursive call out of tail position, so the compiler
  // cannot turn it into a jump that would reuse the frame.
  asm volatile("" ::: "memory");
}

// Starts threads that park and wait, and on destruction releases and joins them; the globals are
// shared, so only one instance may exist at a time.
struct ParkedThreads {
  std::vector<std::thread> threads;
  ParkedThreads(int count, int depth) : ParkedThreads(count, [depth](int) { return depth; }) {}
  // Thread i parks at depth(i).
  ParkedThreads(int count, const std::function<int(int)>& depth) {
    // Both globals are reset before any thread starts, so a release word left at 1 by an earlier
    // instance cannot let the new threads fall straight through.
    g_release_word = 0;
    g_parked = 0;
    // depth(i) is evaluated on the calling thread and captured by value, so the lambda outlives
    // nothing it refers to.
    for (int i = 0; i < count; ++i) threads.emplace_back([d = depth(i)] { park_deep(d); });
    // With the 20 second deadline the constructor returns even if some threads never park; tests
    // then see fewer deep threads instead of hanging.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (g_parked.load() < count && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  }
  // The word is set before the wake, so every woken thread finds 1 and leaves its loop; a wake
  // count of 1 << 30 wakes all waiters.
  ~ParkedThreads() {
    g_release_word = 1;
    syscall(SYS_futex, &g_release_word, FUTEX_WAKE_PRIVATE, 1 << 30, nullptr, nullptr, 0);
    for (auto& t : threads) t.join();
  }
};

// Loader callback: context is the image list given at registration, and the header address is the
// key a later removal uses; the second argument is ignored.
void add_image(std::uint64_t header_addr, std::intptr_t, const char* name, void* context) {
  crcrash_nasync_image_list_append(static_cast<crcrash_async_image_list_t*>(context), header_addr, name);
}
void remove_image(std::uint64_t header_addr, std::intptr_t, const char*, void* context) {
  crcrash_nasync_image_list_remove(static_cast<crcrash_async_image_list_t*>(context), header_addr);
}

// Owns the decoded message and frees it with protobuf-c; message stays null when the bytes did not
// decode.
struct Report {
  std::vector<std::uint8_t> bytes;
  crcrash_error_t result = CRCRASH_ERR_UNKNOWN;
  Crcrash__CrashReport* message = nullptr;
  std::string log;
  ~Report() {
    if (message != nullptr) crcrash__crash_report__free_unpacked(message, nullptr);
  }
};

// Carries the writer's inputs through the void* context of the thread state callback and brings
// the result back.
struct WriteRequest {
  crcrash_log_writer_t* writer;
  crcrash_async_image_list_t* images;
  crcrash_async_file_t* file;
  const crcrash_log_signal_info_t* signal;
  crcrash_error_t result;
};

// Runs with the captured state of the calling thread, so that thread is the one the report shows
// as crashed.
int write_from_here(crcrash_async_thread_state_t* state, void* context) {
  auto* request = static_cast<WriteRequest*>(context);
  request->result = crcrash_log_writer_write(request->writer, pc::mach_thread_self(), request->images,
                                             request->file, request->signal, state);
  return 0;
}

// Writes a report of this process, crashed on the calling thread, and decodes it.
std::unique_ptr<Report> write_report(std::uint32_t strategy, int signo, int code,
                                     const std::function<void(crcrash_log_writer_t*)>& prepare = {}) {
  // Order matters: the image list is filled before the write, and callbacks are unregistered
  // before the list is freed so no callback reaches a freed list.
  auto report = std::make_unique<Report>();
  crcrash_async_image_list_t images;
  crcrash_nasync_image_list_init(&images, pc::mach_task_self());
  int handle = pc::dyld_register_image_callbacks(add_image, remove_image, &images);
  crcrash_log_writer_t writer;
  crcrash_log_writer_init(&writer, "com.quorvane.tests", "1.0", "1.0.0", strategy, false);
  // The hook runs after init and before the write, so tests can attach an exception to the writer.
  if (prepare) prepare(&writer);
  // mkstemp replaces the six X characters in place, and the same path is read back and unlinked
  // later.
  char path[] = "/tmp/qv-crash-report-XXXXXX";
  int fd = mkstemp(path);
  crcrash_async_file_t file;
  crcrash_async_file_init(&file, fd, CRCRASH_REPORT_FILE_LIMIT);
  // The fault address given here comes back as signal->address, which ReportOfThisProcess checks.
  crcrash_log_bsd_signal_info_t bsd{signo, code, reinterpret_cast<void*>(0x1234)};
  crcrash_log_signal_info_t signal_info{&bsd, nullptr};
  {
    // Everything written to stderr during the write and close lands in report->log, which tests
    // search for messages.
    CapturedStderr captured;
    WriteRequest request{&writer, &images, &file, &signal_info, CRCRASH_ERR_UNKNOWN};
    // Captures the current thread's registers and calls write_from_here with them.
    crcrash_async_thread_state_current(write_from_here, &request);
    report->result = request.result;
    // Closed inside the capture scope and before the file is read back below.
    crcrash_async_file_close(&file);
    report->log = captured.text();
  }
  report->bytes = crash_test::read_file(path);
  unlink(path);
  crcrash_log_writer_free(&writer);
  // Unregistered before the image list is freed.
  pc::dyld_unregister_image_callbacks(handle);
  crcrash_nasync_image_list_free(&images);
  // A report opens with an 8-byte header; only the bytes after it are decoded, and message stays
  // null if the header is absent, if there is nothing after it, or if protobuf-c rejects the data.
  if (report->bytes.size() > 8 && std::memcmp(report->bytes.data(), "crcrash\x01", 8) == 0) {
    report->message =
        crcrash__crash_report__unpack(nullptr, report->bytes.size() - 8, report->bytes.data() + 8);
  }
  return report;
}

// Lowercase hex with two digits per byte, e.g. {0x0a, 0xff} gives "0aff", the same form readelf
// prints.
std::string hex(const std::uint8_t* bytes, std::size_t n) {
  std::string out;
  char b[3];
  for (std::size_t i = 0; i < n; ++i) {
    // b holds two digits plus the terminator, so snprintf never truncates a byte.
    std::snprintf(b, sizeof b, "%02x", bytes[i]);
    out += b;
  }
  return out;
}

}  // namespace

TEST(CrashReportWriter, ReportOfThisProcess) {
  // 20 threads parked 8 levels deep plus this thread make at least 21 threads in the report.
  ParkedThreads parked(20, 8);
  auto report = write_report(CRCRASH_SYMBOL_STRATEGY_SYMBOL_TABLE, SIGABRT, 0);
  ASSERT_EQ(report->result, CRCRASH_ERR_NONE) << report->log;
  ASSERT_NE(report->message, nullptr) << "the report decodes";
  const Crcrash__CrashReport* m = report->message;
  EXPECT_LE(report->bytes.size(), CRCRASH_REPORT_FILE_LIMIT);

  EXPECT_EQ(m->system_info->operating_system, 0);
  EXPECT_EQ(m->system_info->architecture, 1);
  EXPECT_GT(m->system_info->timestamp, 1600000000);
  // The expected string is parseRelease's result for uname -r joined with dots; e.g.
  // "6.1.0-18-amd64" gives "6.1.0".
  auto version = CRCrashHostInfo::parseRelease(crash_test::run("uname -r"));
  EXPECT_EQ(std::string(m->system_info->os_version), std::to_string(version.major) + "." +
                                                         std::to_string(version.minor) + "." +
                                                         std::to_string(version.revision));
  EXPECT_STREQ(m->application_info->identifier, "com.quorvane.tests");
  EXPECT_STREQ(m->application_info->marketing_version, "1.0.0");
  ASSERT_NE(m->process_info, nullptr);
  EXPECT_EQ(m->process_info->process_id, static_cast<std::uint32_t>(getpid()));
  EXPECT_EQ(m->process_info->parent_process_id, static_cast<std::uint32_t>(getppid()));
  const auto process = CRCrashProcessInfo::currentProcessInfo();
  // Both the boot id and the start ticks must be known for the comparisons below to mean anything.
  ASSERT_TRUE(process && process->bootID() && process->startTicks());
  EXPECT_EQ(m->process_info->boot_id, *process->bootID());
  EXPECT_TRUE(m->process_info->has_start_ticks);
  EXPECT_EQ(m->process_info->start_ticks, *process->startTicks());
  ASSERT_NE(m->machine_info, nullptr);
  EXPECT_EQ(m->machine_info->processor->type, 0x1000007u);
  ASSERT_NE(m->report_info, nullptr);
  EXPECT_FALSE(m->report_info->user_requested);
  EXPECT_EQ(m->report_info->uuid.len, 16u);

  // Every thread is present, densely numbered; the crashed one (this one) has the 21 registers.
  ASSERT_GE(m->n_threads, 21u);
  int crashed = 0;
  std::size_t deep_threads = 0;
  for (std::size_t i = 0; i < m->n_threads; ++i) {
    const Crcrash__CrashReport__Thread* t = m->threads[i];
    // Thread numbers must run 0, 1, 2, … in report order, with no gaps.
    EXPECT_EQ(t->thread_number, i);
    // A thread parked at depth 8 has at least nine park_deep frames, so nine frames mark a walked
    // recursion.
    if (t->n_frames >= 9) ++deep_threads;
    if (!t->crashed) {
      // Only the crashed thread carries registers; every other thread must have none.
      EXPECT_EQ(t->n_registers, 0u);
      continue;
    }
    ++crashed;
    const char* names[] = {"rip", "rbp", "rsp", "rax", "rbx", "rcx", "rdx",    "rdi", "rsi", "r8", "r9",
                           "r10", "r11", "r12", "r13", "r14", "r15", "rflags", "cs",  "fs",  "gs"};
    ASSERT_EQ(t->n_registers, 21u);
    for (std::size_t r = 0; r < 21; ++r) EXPECT_STREQ(t->registers[r]->name, names[r]);
    ASSERT_GT(t->n_frames, 0u);
    // The walk's first frame is the crashed thread's instruction pointer, which is register 0
    // (rip).
    EXPECT_EQ(t->frames[0]->pc, t->registers[0]->value);
  }
  EXPECT_EQ(crashed, 1);
  // At least 20 rather than exactly 20, because the crashed thread may also reach nine frames.
  EXPECT_GE(deep_threads, 20u) << "the parked threads' recursions were walked";

  // The test executable is among the images, with the build-id readelf prints.
  char exe[4096];
  // readlink does not terminate the buffer, so n is used as the length.
  ssize_t n = readlink("/proc/self/exe", exe, sizeof exe);
  std::string exe_path(exe, static_cast<std::size_t>(n));
  std::string notes = crash_test::run("readelf -n '" + exe_path + "'");
  std::size_t at = notes.find("Build ID: ");
  ASSERT_NE(at, std::string::npos);
  // Takes 32 hex characters starting right after the 10-character "Build ID: " label.
  std::string build_id = notes.substr(at + 10, 32);
  bool found = false;
  for (std::size_t i = 0; i < m->n_binary_images; ++i) {
    const Crcrash__CrashReport__BinaryImage* image = m->binary_images[i];
    // Images are matched on their full path as the loader reported it.
    if (exe_path != image->name) continue;
    found = true;
    ASSERT_TRUE(image->has_uuid);
    EXPECT_EQ(hex(image->uuid.data, image->uuid.len), build_id);
    EXPECT_EQ(image->code_type->type, 0x1000007u);
    EXPECT_EQ(image->code_type->encoding,
              CRCRASH__CRASH_REPORT__PROCESSOR__TYPE_ENCODING__TYPE_ENCODING_MACH);
  }
  EXPECT_TRUE(found);

  // Symbols come only from the symbol table strategy; none is empty.
  std::size_t symbols = 0;
  for (std::size_t i = 0; i < m->n_threads; ++i) {
    for (std::size_t f = 0; f < m->threads[i]->n_frames; ++f) {
      const auto* symbol = m->threads[i]->frames[f]->symbol;
      // Frames the symbol table could not name carry no symbol and are skipped.
      if (symbol == nullptr) continue;
      ++symbols;
      EXPECT_GT(std::strlen(symbol->name), 0u);
      // A symbol starts at or below its frame's pc, and this strategy records no end address.
      EXPECT_LE(symbol->start_address, m->threads[i]->frames[f]->pc);
      EXPECT_FALSE(symbol->has_end_address);
    }
  }
  EXPECT_GT(symbols, 0u);
  EXPECT_STREQ(m->signal->name, "SIGABRT");
  // SIGABRT code 0 has no name, so it is written as "#" and the number.
  EXPECT_STREQ(m->signal->code, "#0");
  EXPECT_EQ(m->signal->address, 0x1234u);
  // No exception was set on the writer, so the report has none.
  EXPECT_EQ(m->exception, nullptr);
}

TEST(CrashReportWriter, NoSymbolsWithoutAStrategy) {
  // With no symbol strategy no frame may carry a symbol, even though frames are still walked.
  auto report = write_report(CRCRASH_SYMBOL_STRATEGY_NONE, SIGSEGV, 1);
  ASSERT_NE(report->message, nullptr);
  for (std::size_t i = 0; i < report->message->n_threads; ++i) {
    for (std::size_t f = 0; f < report->message->threads[i]->n_frames; ++f) {
      EXPECT_EQ(report->message->threads[i]->frames[f]->symbol, nullptr);
    }
  }
  EXPECT_STREQ(report->message->signal->name, "SIGSEGV");
  EXPECT_STREQ(report->message->signal->code, "SEGV_MAPERR");
}

// An unknown signal and an unnamed code both fall back to "#n"; e.g. signal 33 gives "#33" and
// SIGSEGV code 5 gives "#5".
TEST(CrashReportWriter, SignalNamesAndCodes) {
  struct Case {
    int signo, code;
    const char* name;
    const char* code_name;
  } cases[] = {{33, 0, "#33", "#0"},
               {6, 0, "SIGABRT", "#0"},
               {11, 5, "SIGSEGV", "#5"},
               {5, 2, "SIGTRAP", "TRAP_TRACE"}};
  for (const Case& c : cases) {
    auto report = write_report(CRCRASH_SYMBOL_STRATEGY_NONE, c.signo, c.code);
    ASSERT_NE(report->message, nullptr);
    EXPECT_STREQ(report->message->signal->name, c.name);
    EXPECT_STREQ(report->message->signal->code, c.code_name);
  }
}

// crcrash_async_signal_from_linux maps Linux numbers to the writer's own: e.g. Linux 10 becomes 30
// (SIGUSR1) and 12 becomes 31 (SIGUSR2). For code 0x80 the trap number chooses the code: SIGSEGV
// with trap 13 gives code 0 (SEGV_NOOP), SIGTRAP with trap 3 gives code 1 (TRAP_BRKPT).
TEST(CrashReportWriter, LinuxSignalsTranslate) {
  struct Case {
    int linux_signo, linux_code, trapno, signo, code;
    const char* name;
    const char* code_name;
  } cases[] = {
      {7, 2, 0, 10, 2, "SIGBUS", "BUS_ADRERR"},    {10, 0, 0, 30, 0, "SIGUSR1", nullptr},
      {31, 1, 0, 12, 1, "SIGSYS", nullptr},        {4, 2, 0, 4, 4, "SIGILL", "ILL_ILLOPN"},
      {8, 1, 0, 8, 7, "SIGFPE", "FPE_INTDIV"},     {8, 3, 0, 8, 1, "SIGFPE", "FPE_FLTDIV"},
      {11, 1, 0, 11, 1, "SIGSEGV", "SEGV_MAPERR"}, {11, 0x80, 13, 11, 0, "SIGSEGV", "SEGV_NOOP"},
      {5, 0x80, 3, 5, 1, "SIGTRAP", "TRAP_BRKPT"}, {6, -6, 0, 6, 0, "SIGABRT", "#0"},
      {12, 0, 0, 31, 0, "SIGUSR2", nullptr},
  };
  for (const Case& c : cases) {
    int signo = 0, code = 0;
    crcrash_async_signal_from_linux(c.linux_signo, c.linux_code, c.trapno, &signo, &code);
    EXPECT_EQ(signo, c.signo) << c.linux_signo;
    EXPECT_EQ(code, c.code) << c.linux_signo << "/" << c.linux_code;
    EXPECT_STREQ(crcrash_async_signal_signame(signo), c.name);
    // Cases with a null code name check only the number.
    if (c.code_name != nullptr) {
      EXPECT_STREQ(crcrash_async_signal_sigcode(signo, code), c.code_name);
    }
  }
}

TEST(CrashReportWriter, DeepStackIsCutAt512Frames) {
  std::unique_ptr<Report> report;
  // The std::function refers to itself through the reference capture, so every level is one more
  // real call.
  std::function<void(int)> recurse = [&](int depth) {
    if (depth == 0) {
      report = write_report(CRCRASH_SYMBOL_STRATEGY_NONE, SIGABRT, 0);
    } else {
      recurse(depth - 1);
    }
  };
  // 600 levels, each taking several frames, lie well past the 512-frame cut.
  recurse(600);
  ASSERT_NE(report->message, nullptr);
  bool seen = false;
  for (std::size_t i = 0; i < report->message->n_threads; ++i) {
    if (!report->message->threads[i]->crashed) continue;
    seen = true;
    // The crashed thread is cut at exactly 512 frames, and the log says the walk ended early.
    EXPECT_EQ(report->message->threads[i]->n_frames, 512u);
  }
  EXPECT_TRUE(seen);
  EXPECT_NE(report->log.find("Terminated stack walking early: No error"), std::string::npos);
}

// A report that would pass its limit leaves out whole threads and keeps what matters: the signal, the
// exception, the crashed thread and the images that name its frames and the executable, so that the
// reader takes it. Two shapes: 300 threads of 512 frames each, and threads of every size from a few frames
// to 512, which fill the room up to the last bytes; either may leave no room for images in some build.
TEST(CrashReportWriter, OversizedReportStaysDecodable) {
  // The second shape gives depth (i * 37) % 600, e.g. thread 17 parks at 629 % 600 = 29, so sizes
  // spread from 0 to 599.
  const std::pair<const char*, std::function<int(int)>> shapes[] = {
      {"300 threads of 512 frames", [](int) { return 600; }},
      {"threads of every size", [](int i) { return (i * 37) % 600; }},
  };
  for (const auto& [shape, depth] : shapes) {
    SCOPED_TRACE(shape);
    ParkedThreads parked(300, depth);
    std::vector<std::uint64_t> callstack(600);
    // 600 addresses from 0x400000 upward, more than the exception keeps: the exception comes back
    // with 512 frames.
    for (std::size_t i = 0; i < callstack.size(); ++i) callstack[i] = 0x400000 + i;
    auto report =
        write_report(CRCRASH_SYMBOL_STRATEGY_SYMBOL_TABLE, SIGSEGV, 1, [&](crcrash_log_writer_t* w) {
          crcrash_log_writer_set_exception(w, "NSInvalidArgumentException", "something broke",
                                           callstack.data(), callstack.size());
        });
    EXPECT_LE(report->bytes.size(), CRCRASH_REPORT_FILE_LIMIT);
    ASSERT_NE(report->message, nullptr) << "decodes";
    ASSERT_NE(report->message->signal, nullptr);
    EXPECT_STREQ(report->message->signal->name, "SIGSEGV");
    ASSERT_NE(report->message->exception, nullptr);
    EXPECT_EQ(report->message->exception->n_frames, 512u);
    // Fewer than 300 threads in the report shows that whole threads were left out, which the log
    // names.
    EXPECT_LT(report->message->n_threads, 300u);
    EXPECT_NE(report->log.find("Left out thread"), std::string::npos);

    platform::Error error;
    // The report is also read back through CRCrashReport, which must accept what was written.
    auto decoded = CRCrashReport::initWithData(report->bytes, &error);
    ASSERT_NE(decoded, nullptr) << "the reader refuses it: " << error.description;
    std::shared_ptr<const CRCrashReportThreadInfo> crashed;
    // If several threads were marked crashed the last one would be kept; the loop only needs one.
    for (const auto& thread : decoded->threads()) {
      if (thread->crashed) crashed = thread;
    }
    ASSERT_NE(crashed, nullptr);
    ASSERT_FALSE(crashed->stackFrames.empty());
    // Every frame of the crashed thread that lies in a loaded object lies in an image of the report.
    for (const auto& frame : crashed->stackFrames) {
      Dl_info info;
      // dladdr returns 0 for an address in no loaded object; such frames need no image.
      if (dladdr(reinterpret_cast<void*>(frame->instructionPointer), &info) == 0) continue;
      EXPECT_NE(decoded->imageForAddress(frame->instructionPointer), nullptr)
          << std::hex << frame->instructionPointer << " in " << info.dli_fname;
    }
    char exe[4096];
    const ssize_t n = readlink("/proc/self/exe", exe, sizeof exe);
    ASSERT_GT(n, 0);
    const std::string exe_path(exe, static_cast<std::size_t>(n));
    bool executable = false;
    // The executable must survive the trimming, matched by its full path.
    for (const auto& image : decoded->images()) executable |= image->imageName == exe_path;
    EXPECT_TRUE(executable) << "the executable's image is missing";
  }
}

// With every host fact missing the report still carries its required strings and decodes.
TEST(CrashReportWriter, MissingHostFactsStillDecode) {
  // Every host lookup is sent to a path that does not exist; the roots are restored right after
  // the write, before any assertion can return early and leave them redirected.
  pc::set_sysctl_roots("/nonexistent", "/nonexistent");
  CRCrashProcessInfo::setProcRoot("/nonexistent");
  auto report = write_report(CRCRASH_SYMBOL_STRATEGY_NONE, SIGABRT, 0);
  pc::set_sysctl_roots("/proc", "/sys");
  CRCrashProcessInfo::setProcRoot("/proc");
  ASSERT_NE(report->message, nullptr);
  // os_version falls back to "unknown", while optional strings are left out entirely.
  EXPECT_STREQ(report->message->system_info->os_version, "unknown");
  EXPECT_EQ(report->message->system_info->os_build, nullptr);
  EXPECT_EQ(report->message->machine_info->model, nullptr);
}

// A report written to a descriptor that fails reports the failure instead of a cut report.
TEST(CrashReportWriter, FailedOutputIsReported) {
  crcrash_log_writer_t writer;
  crcrash_log_writer_init(&writer, "id", "1", nullptr, 0, true);
  int fds[2];
  // With the read end closed, the write fails with EPIPE; SIGPIPE is ignored so the process
  // survives and the writer sees the error.
  ASSERT_EQ(pipe(fds), 0);
  close(fds[0]);
  signal(SIGPIPE, SIG_IGN);
  crcrash_async_file_t file;
  crcrash_async_file_init(&file, fds[1], CRCRASH_REPORT_FILE_LIMIT);
  crcrash_log_bsd_signal_info_t bsd{SIGTRAP, 2, nullptr};
  crcrash_log_signal_info_t signal_info{&bsd, nullptr};
  crcrash_error_t result;
  {
    CapturedStderr quiet;
    // No thread, no image list and no thread state: only the signal and host facts are written
    // before output fails.
    result = crcrash_log_writer_write(&writer, 0, nullptr, &file, &signal_info, nullptr);
    crcrash_async_file_close(&file);
  }
  EXPECT_EQ(result, CRCRASH_ERR_OUTPUT);
  crcrash_log_writer_free(&writer);
}

// Protobuf wire format: the key is field << 3 | wire type, so field 1 gives 0x08 for a varint,
// 0x0D for fixed32, 0x09 for fixed64 and 0x0A for a length. 300 gives varint AC 02; sint32 -2
// zigzags to 3; int32 -1 is sign-extended, giving nine 0xFF bytes and 0x01; MESSAGE writes only
// the key and the length 5.
TEST(CrashReportWriter, PackerEncodings) {
  struct Case {
    crcrash_pack_type_t type;
    std::uint64_t value;
    std::vector<std::uint8_t> expected;
  } cases[] = {
      {CRCRASH_PACK_UINT64, 300, {0x08, 0xAC, 0x02}},
      {CRCRASH_PACK_INT32,
       static_cast<std::uint64_t>(-1) & 0xFFFFFFFF,
       {0x08, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}},
      {CRCRASH_PACK_SINT32, static_cast<std::uint32_t>(-2), {0x08, 0x03}},
      {CRCRASH_PACK_FIXED32, 1, {0x0D, 1, 0, 0, 0}},
      {CRCRASH_PACK_FIXED64, 2, {0x09, 2, 0, 0, 0, 0, 0, 0, 0}},
      {CRCRASH_PACK_BOOL, 1, {0x08, 0x01}},
      {CRCRASH_PACK_MESSAGE, 5, {0x0A, 0x05}},
  };
  for (const Case& c : cases) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    crcrash_async_file_t file;
    crcrash_async_file_init(&file, fds[1], 0);
    // BOOL is packed from a bool, every other type from the uint64.
    bool b = c.value != 0;
    const void* value = c.type == CRCRASH_PACK_BOOL ? static_cast<const void*>(&b) : &c.value;
    // With a null file the packer writes nothing and returns the size, so both calls must agree.
    EXPECT_EQ(crcrash_writer_pack(nullptr, 1, c.type, value), c.expected.size()) << c.type;
    EXPECT_EQ(crcrash_writer_pack(&file, 1, c.type, value), c.expected.size()) << c.type;
    // Flushed so the bytes reach the pipe before the read.
    crcrash_async_file_flush(&file);
    std::vector<std::uint8_t> got(c.expected.size());
    ASSERT_EQ(read(fds[0], got.data(), got.size()), static_cast<ssize_t>(got.size()));
    EXPECT_EQ(got, c.expected) << c.type;
    close(fds[0]);
    close(fds[1]);
  }
  // A field number of 2^29 or more takes a long key.
  std::uint64_t v = 1;
  // Key (2^29 << 3) | 0 is 2^32, which needs five varint bytes; the value 1 adds one: 6.
  EXPECT_EQ(crcrash_writer_pack(nullptr, 1u << 29, CRCRASH_PACK_UINT64, &v), 6u);
}

TEST(CrashHostInfo, ReleaseStrings) {
  struct Case {
    const char* release;
    std::uint64_t major, minor, revision;
  } cases[] = {{"6.1.0-18-amd64", 6, 1, 0}, {"5.10.201", 5, 10, 201}, {"6.8", 6, 8, 0}, {"x", 0, 0, 0}};
  CapturedStderr quiet;
  for (const Case& c : cases) {
    auto v = CRCrashHostInfo::parseRelease(c.release);
    EXPECT_EQ(v.major, c.major) << c.release;
    EXPECT_EQ(v.minor, c.minor) << c.release;
    EXPECT_EQ(v.revision, c.revision) << c.release;
  }
}

TEST(CrashProcessInfo, ThisProcessAndAMissingOne) {
  auto info = CRCrashProcessInfo::currentProcessInfo();
  ASSERT_NE(info, nullptr);
  EXPECT_EQ(info->processID(), getpid());
  EXPECT_EQ(info->parentProcessID(), getppid());
  ASSERT_TRUE(info->processName().has_value());
  std::string comm = crash_test::read_text("/proc/self/comm");
  // comm ends in a line feed, which processName does not include.
  EXPECT_EQ(*info->processName() + "\n", comm);
  EXPECT_GT(info->startTime().tv_sec, 1600000000);
  EXPECT_LE(info->startTime().tv_sec, time(nullptr));
  // The kernel's start: the 22nd field of the process's stat line (after the name, which ends at the last
  // ')'), and the boot it counts from.
  const std::string stat = crash_test::read_text("/proc/self/stat");
  // After the last ')' the first token is field 3, so reading fields 3 to 22 leaves field 22, the
  // start time in clock ticks, in field.
  std::istringstream fields(stat.substr(stat.rfind(')') + 1));
  std::string field;
  for (int i = 3; i <= 22; ++i) fields >> field;
  EXPECT_EQ(info->startTicks(), std::stoull(field));
  std::string boot = crash_test::read_text("/proc/sys/kernel/random/boot_id");
  while (!boot.empty() && boot.back() == '\n') boot.pop_back();
  EXPECT_EQ(info->bootID(), boot);
  // The boot id is the 36-character text form of a UUID.
  EXPECT_EQ(boot.size(), 36u);
  CapturedStderr captured;
  errno = 0;
  // No process has this id, so the lookup fails with ENOENT.
  EXPECT_EQ(CRCrashProcessInfo::initWithProcessID(0x3FFFFFFF), nullptr);
  EXPECT_EQ(errno, ENOENT);
  EXPECT_EQ(captured.text(), "") << "a missing process is not logged";
}

// The start time is the instant the process began, to the second: a child's reported start second is
// the second in which this process spawned it. The child is spawned 40 ms into a second, so that a
// start reported any earlier than the clock ticks of /proc allow falls in the second before.
TEST(CrashProcessInfo, AChildStartsInTheSecondItWasSpawnedIn) {
  bool checked = false;
  for (int attempt = 0; attempt < 5 && !checked; ++attempt) {
    timespec target{};
    // Aims 40 ms into the next whole second.
    clock_gettime(CLOCK_REALTIME, &target);
    target.tv_sec += 1;
    target.tv_nsec = 40'000'000;
    // clock_nanosleep returns its error instead of setting errno, so EINTR is compared with the
    // return value.
    while (clock_nanosleep(CLOCK_REALTIME, TIMER_ABSTIME, &target, nullptr) == EINTR) {
    }
    timespec before{};
    timespec after{};
    pid_t child = 0;
    // posix_spawn takes char* arguments, hence writable arrays instead of literals.
    char sleepPath[] = "/bin/sleep";
    char seconds[] = "30";
    char* arguments[] = {sleepPath, seconds, nullptr};
    // before and after bracket the spawn, so the spawn second is known when both match.
    clock_gettime(CLOCK_REALTIME, &before);
    ASSERT_EQ(posix_spawn(&child, sleepPath, nullptr, nullptr, arguments, environ), 0);
    clock_gettime(CLOCK_REALTIME, &after);
    auto info = CRCrashProcessInfo::initWithProcessID(child);
    // The child is killed and reaped before any assertion, so a failure leaves no process behind.
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    ASSERT_NE(info, nullptr);
    // A spawn that took the clock into the next second says nothing; the next attempt does.
    if (before.tv_sec != after.tv_sec) continue;
    EXPECT_EQ(info->startTime().tv_sec, before.tv_sec)
        << "spawned at " << before.tv_sec << "." << before.tv_nsec / 1'000'000 << ", reported "
        << info->startTime().tv_sec << "." << info->startTime().tv_usec / 1000;
    checked = true;
  }
  EXPECT_TRUE(checked) << "every spawn crossed into the next second";
}

// A symbol name past 255 bytes is written cut before the character that straddles the limit.
TEST(CrashReportWriter, LongSymbolNamesAreCutAtACharacterBoundary) {
  void* plugin = dlopen(QV_CRASH_TEST_PLUGIN, RTLD_NOW);
  ASSERT_NE(plugin, nullptr) << dlerror();
  // 18 + 236 = 254 bytes; the two-byte character after it spans bytes 255 and 256, so a 255-byte
  // cut must drop it and leave exactly prefix.
  const std::string prefix = "crash_test_plugin_" + std::string(236, 'a');
  const std::string full = prefix + "\xc3\xa9_and_more";
  void* function = dlsym(plugin, full.c_str());
  ASSERT_NE(function, nullptr);
  const std::uint64_t address = reinterpret_cast<std::uint64_t>(function);
  // One past the entry, so the pc lies inside the function and the symbol's start is the entry
  // itself.
  std::uint64_t callstack[] = {address + 1};
  auto report = write_report(CRCRASH_SYMBOL_STRATEGY_SYMBOL_TABLE, SIGABRT, 0, [&](crcrash_log_writer_t* w) {
    crcrash_log_writer_set_exception(w, "Exception", "reason", callstack, 1);
  });
  // The report already holds the name, so the plugin can be closed before the checks.
  dlclose(plugin);
  ASSERT_NE(report->message, nullptr);
  ASSERT_NE(report->message->exception, nullptr);
  ASSERT_EQ(report->message->exception->n_frames, 1u);
  const auto* symbol = report->message->exception->frames[0]->symbol;
  ASSERT_NE(symbol, nullptr);
  EXPECT_EQ(std::string(symbol->name), prefix);
  EXPECT_EQ(symbol->start_address, address);
}

// More Mach codes than the reader takes: the report keeps the first 255 and stays readable.
TEST(CrashReportWriter, MachCodesAreCappedAtWhatTheReaderTakes) {
  crcrash_log_writer_t writer;
  crcrash_log_writer_init(&writer, "id", "1", nullptr, 0, true);
  // Codes 1 to 300: the first 255 are kept, so codes[254] is 255, and 300 - 255 = 45 are left out.
  std::vector<std::uint64_t> codes(300);
  for (std::size_t i = 0; i < codes.size(); ++i) codes[i] = i + 1;
  crcrash_log_mach_signal_info_t mach{1, codes.data(), static_cast<std::uint32_t>(codes.size())};
  crcrash_log_bsd_signal_info_t bsd{SIGSEGV, 1, nullptr};
  crcrash_log_signal_info_t signal_info{&bsd, &mach};
  char path[] = "/tmp/qv-crash-codes-XXXXXX";
  crcrash_async_file_t file;
  crcrash_async_file_init(&file, mkstemp(path), CRCRASH_REPORT_FILE_LIMIT);
  std::string log;
  {
    CapturedStderr captured;
    EXPECT_EQ(crcrash_log_writer_write(&writer, 0, nullptr, &file, &signal_info, nullptr), CRCRASH_ERR_NONE);
    crcrash_async_file_close(&file);
    log = captured.text();
  }
  std::vector<std::uint8_t> bytes = crash_test::read_file(path);
  unlink(path);
  crcrash_log_writer_free(&writer);
  EXPECT_NE(log.find("Left out 45 Mach exception codes past 255"), std::string::npos) << log;
  // The 8-byte header is skipped without being checked.
  Crcrash__CrashReport* m = crcrash__crash_report__unpack(nullptr, bytes.size() - 8, bytes.data() + 8);
  ASSERT_NE(m, nullptr);
  ASSERT_NE(m->signal->mach_exception, nullptr);
  EXPECT_EQ(m->signal->mach_exception->n_codes, 255u);
  EXPECT_EQ(m->signal->mach_exception->codes[254], 255u);
  crcrash__crash_report__free_unpacked(m, nullptr);
}
