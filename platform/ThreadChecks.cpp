#include "platform/ThreadChecks.h"

#include <cxxabi.h>
#include <dlfcn.h>
#include <execinfo.h>
#include <fmt/format.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

#include "platform/Log.h"
#include "platform/MainQueue.h"

// Keeps the call before it from becoming a jump that would take the caller's frame away.
#define QV_KEEP_FRAME() asm volatile("" ::: "memory")

namespace platform {

namespace {

// -1 until the first failed check (or setThreadCheckFailure) decides.
std::atomic<int> gThreadCheckFailure{-1};

std::mutex gReportedThreadChecksMutex;
// The checks already logged, as "function|rule": each is logged once per process.
std::set<std::string>& reportedThreadChecks() {
  static auto* sites = new std::set<std::string>;  // never destroyed: a check may fail during exit
  return *sites;
}

std::string callingThreadName() {
  char name[32] = "?";
  pthread_getname_np(pthread_self(), name, sizeof name);
  return name;
}

// Names the calling thread and the broken rule on standard error, then stops the process. Written
// with stdio alone: the check may fail anywhere, also inside the logging it would otherwise use.
[[noreturn]] void abortForThreadCheck(const char* function, const char* rule) {
  std::fprintf(stderr, "Thread check failed: %s runs %s; called on thread %ld \"%s\"\n", function, rule,
               static_cast<long>(gettid()), callingThreadName().c_str());
  std::fflush(stderr);
  std::abort();
}

// The caller's frames below the check, one per line: the file they are in, the offset there (for
// addr2line) and, where the file exports it, the function. The list starts at `caller`, the return
// address into the code whose check failed, wherever that is on the stack: how many frames this file
// and the runtime put above it differs between builds (inlining, sanitizer interceptors).
[[gnu::noinline]] std::string shortBacktrace(const void* caller) {
  constexpr int kLooked = 32;
  constexpr int kShown = 10;
  void* frames[kLooked];
  const int found = backtrace(frames, kLooked);
  int first = 0;
  while (first < found && frames[first] != caller) ++first;
  if (first == found) first = 0;
  const int count = std::min(found, first + kShown);
  std::string text;
  for (int i = first; i < count; ++i) {
    Dl_info info{};
    std::string where = "?";
    std::string function;
    if (dladdr(frames[i], &info) && info.dli_fname) {
      const std::string_view file = info.dli_fname;
      const auto slash = file.rfind('/');
      where = fmt::format(
          "{}+{:#x}", slash == std::string_view::npos ? file : file.substr(slash + 1),
          reinterpret_cast<std::uintptr_t>(frames[i]) - reinterpret_cast<std::uintptr_t>(info.dli_fbase));
      if (info.dli_sname) {
        int status = 0;
        std::unique_ptr<char, decltype(&std::free)> demangled(
            abi::__cxa_demangle(info.dli_sname, nullptr, nullptr, &status), &std::free);
        function = status == 0 && demangled ? demangled.get() : info.dli_sname;
      }
    }
    text += fmt::format("\n  #{} {}{}{}", i - first, where, function.empty() ? "" : " ", function);
  }
  return text;
}

// Logs the broken rule once per function and rule, with the thread and a short backtrace.
[[gnu::noinline]] void logThreadCheck(const char* function, const char* rule, const void* caller) {
  // A check that fails while this one is being logged (inside the log's own code) is left alone.
  thread_local bool logging = false;
  if (logging) return;
  {
    std::lock_guard lock(gReportedThreadChecksMutex);
    if (!reportedThreadChecks().insert(std::string(function) + "|" + rule).second) return;
  }
  logging = true;
  logLine(
      fmt::format("Error: thread check failed: {} runs {}; called on thread {} \"{}\". The program goes on; "
                  "this check is not reported again. Backtrace:{}",
                  function, rule, static_cast<long>(gettid()), callingThreadName(), shortBacktrace(caller)));
  logging = false;
}

[[gnu::noinline]] void failThreadCheck(const char* function, const char* rule, const void* caller) {
  if (threadCheckFailure() == ThreadCheckFailure::abort) abortForThreadCheck(function, rule);
  logThreadCheck(function, rule, caller);
  QV_KEEP_FRAME();
}

}  // namespace

ThreadCheckFailure threadCheckFailure() {
  int failure = gThreadCheckFailure.load();
  if (failure < 0) {
    const char* asked = std::getenv(kThreadChecksVariable);
    const bool abort = QV_THREAD_CHECKS_ALWAYS_ABORT || (asked && std::strcmp(asked, "abort") == 0);
    failure = static_cast<int>(abort ? ThreadCheckFailure::abort : ThreadCheckFailure::log);
    // A concurrent first failure decides the same, or an override came first and stays.
    int undecided = -1;
    if (!gThreadCheckFailure.compare_exchange_strong(undecided, failure)) failure = undecided;
  }
  return static_cast<ThreadCheckFailure>(failure);
}

void setThreadCheckFailure(ThreadCheckFailure failure) {
  gThreadCheckFailure.store(static_cast<int>(failure));
}

void checkMainThread(const char* function) {
  if (!MainQueue::mayRunMainThreadCode()) {
    failThreadCheck(function, "on the main thread only", __builtin_return_address(0));
    QV_KEEP_FRAME();
  }
}

void checkNotMainThread(const char* function) {
  // What matters here is a blocked loop: the thread running the main queue is the one refused.
  if (MainQueue::isMainThread()) {
    failThreadCheck(function, "off the main thread only", __builtin_return_address(0));
    QV_KEEP_FRAME();
  }
}

}  // namespace platform

#undef QV_KEEP_FRAME
