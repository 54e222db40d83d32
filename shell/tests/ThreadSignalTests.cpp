// The program's background threads and the crash reporter: a fault on any of them must reach the
// reporter's handler and leave a report naming that thread, which takes a thread mask that never blocks
// a fault signal. Each case runs this test program again as a child that starts the threads the
// program starts and faults on one of them (or lists every thread's mask). The child is started with
// the fault signals blocked, as a launcher may start the program, and begins as the program's main()
// does.

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <asio/post.hpp>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "CRCrashReport.h"
#include "CRCrashReporter.h"
#include "Telemetry/Internals/Ingestion/TLHttpClient.h"
#include "TelemetryCrashes/Internals/TLMemoryPressureSource.h"
#include "TelemetryCrashes/tests/ChildProcess.h"
#include "engine/QVModuleLog.h"
#include "httpserver/WebServerPortMapper.h"
#include "httpserver/WebServerThreadPool.h"
#include "platform/AsioMainQueue.h"
#include "platform/BackgroundFileWriter.h"
#include "platform/DispatchQueue.h"
#include "platform/ExitDeadline.h"
#include "platform/Log.h"
#include "platform/NetlinkRouteMonitor.h"
#include "platform/OperationQueue.h"
#include "platform/SettingsStore.h"
#include "platform/Task.h"
#include "platform/ThreadSignals.h"
#include "testing/Sandbox.h"
#include "ziparchive/ZACompressionPool.h"
#include "ziparchive/ZAZipArchive.h"

namespace fs = std::filesystem;

// The faulting instruction, labelled so that the child can tell the parent where it is.
extern "C" char qv_background_fault[];

namespace {

const char* childRow() { return std::getenv("QV_THREAD_CHILD_ROW"); }

FILE* gSide = nullptr;

std::string threadName() {
  char name[16] = {};
  pthread_getname_np(pthread_self(), name, sizeof name);
  return name;
}

// Notes the thread it runs on in the side file, then reads address 0.
[[gnu::noinline, gnu::noclone]] void faultOnThisThread() {
  std::fprintf(gSide, "crashed %s %ld\n", threadName().c_str(), static_cast<long>(::syscall(SYS_gettid)));
  std::fflush(gSide);
  void* address = nullptr;
  asm volatile("nop\n.globl qv_background_fault\nqv_background_fault: movq (%0), %%rax" ::"r"(address)
               : "rax", "memory");
}

// Runs `fn` once on the dispatch queues' timer thread, as the program's deferred saves do.
void onTimerThread(std::function<void()> fn) {
  static std::vector<std::shared_ptr<platform::DeferredCall>> calls;
  calls.push_back(platform::DeferredCall::make(platform::Seconds(0.01), std::move(fn)));
  calls.back()->request();
}

// Faults on the first log line written on the exit deadline's thread.
void faultOnDeadlineLine(std::string_view line, void*) {
  std::fprintf(stderr, "%.*s\n", static_cast<int>(line.size()), line.data());
  if (threadName() == "qv-exit") faultOnThisThread();
}

std::shared_ptr<platform::NetlinkRouteMonitor> gRouteMonitor;
std::shared_ptr<platform::Task> gTask;
std::shared_ptr<platform::SettingsStore> gSettings;
std::unique_ptr<TLHttpClient> gHttpClient;

// The id of this process's thread named `name`, once it runs (0 when none does within 10 s).
pid_t threadNamed(const std::string& name) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    for (const auto& entry : fs::directory_iterator("/proc/self/task")) {
      std::ifstream comm(entry.path() / "comm");
      std::string seen;
      std::getline(comm, seen);
      if (seen == name) return static_cast<pid_t>(std::stol(entry.path().filename().string()));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return 0;
}

void faultInHandler(int) { faultOnThisThread(); }

// For threads that run none of the caller's code: the fault comes from a handler of SIGURG (a signal
// no thread of the program blocks), sent to that thread alone, which then faults with its own mask.
void faultOnThreadNamed(const std::string& name) {
  struct sigaction action {};
  action.sa_handler = faultInHandler;
  sigaction(SIGURG, &action, nullptr);
  if (const pid_t thread = threadNamed(name); thread != 0) ::syscall(SYS_tgkill, getpid(), thread, SIGURG);
}

void launchEcho(std::function<void()> onOutput) {
  gTask = platform::Task::make();
  gTask->setLaunchPath("/bin/echo");
  gTask->setArguments({"output"});
  gTask->setStandardOutputHandler([onOutput](const platform::Data&) { onOutput(); });
  gTask->launch();
}

// Each kind of background thread, started as the program starts it, with `fault` run on it (an empty
// `fault`: only started). The name is the one the thread carries (the kernel keeps 15 characters of a
// queue's label).
struct ThreadKind {
  const char* row;
  const char* threadName;
  void (*start)(const std::function<void()>& fault);
};

const ThreadKind kThreadKinds[] = {
    {"route_monitor", "qv-netlink",
     [](const std::function<void()>& fault) {
       gRouteMonitor = platform::NetlinkRouteMonitor::make();
       gRouteMonitor->start([fault](const platform::NetlinkRouteTable&) { fault(); });
     }},
    {"exit_deadline", "qv-exit",
     [](const std::function<void()>& fault) {
       platform::ExitDeadline::install(platform::Seconds(0.01));
       if (fault) {
         platform::setLogSink(faultOnDeadlineLine, nullptr);
         platform::ExitDeadline::begin(3);
       }
     }},
    {"dispatch_timer", "qv-dispatch-tmr", [](const std::function<void()>& fault) { onTimerThread(fault); }},
    {"task_reactor", "qv-tasks", [](const std::function<void()>& fault) { launchEcho(fault); }},
    // The module logs' writer, first handed a file from a deferred save on the timer thread.
    {"module_log_writer", "Module logs",
     [](const std::function<void()>& fault) {
       onTimerThread([fault] {
         const fs::path path = fs::path(std::getenv("TMPDIR")) / "module.log";
         QVModuleLog::fileWriter()->write(
             path, platform::BackgroundFileWriter::Contents([fault]() -> std::optional<std::string> {
               fault();
               return "line\n";
             }),
             "a module log");
       });
     }},
    // A queue's worker first started by a timer's callback.
    {"queue_from_timer", "qv-fresh-queue",
     [](const std::function<void()>& fault) {
       onTimerThread([fault] {
         static auto queue = platform::DispatchQueue::serial("qv-fresh-queue");
         queue->async(fault);
       });
     }},
    {"global_queue_from_timer", "com.quorvane.gl",
     [](const std::function<void()>& fault) {
       onTimerThread([fault] { platform::DispatchQueue::global()->async(fault); });
     }},
    // The web server's threads, first asked for by a timer's callback.
    {"web_server", "qv-http",
     [](const std::function<void()>& fault) {
       onTimerThread([fault] { asio::post(WebServerThreadPool::shared().context(), fault); });
     }},
    // The settings store's writer, started by the first change.
    {"settings_writer", "qv-settings",
     [](const std::function<void()>& fault) {
       gSettings = platform::SettingsStore::storeWithPath(fs::path(std::getenv("TMPDIR")) / "settings.plist");
       gSettings->setBool(true, "written");
       if (fault) faultOnThreadNamed("qv-settings");
     }},
    // An operation queue's worker (module runs are started on them).
    {"operation_queue", "OperationQueue",
     [](const std::function<void()>& fault) {
       static auto* queue = new platform::OperationQueue();
       queue->addOperationWithBlock(fault);
     }},
    // The telemetry sender's HTTP worker, started by the first request (from the logs' queue).
    {"telemetry_http", "qv-telemetry",
     [](const std::function<void()>& fault) {
       auto queue = platform::DispatchQueue::serial("qv-test-logs");
       gHttpClient = std::make_unique<TLHttpClient>(4, queue, [] { return false; });
       queue->async([] {
         TLHttpRequest request;
         request.url = "http://127.0.0.1:9/logs";
         gHttpClient->start(request, [](const auto&, const auto&, const auto&) {});
       });
       if (fault) faultOnThreadNamed("qv-telemetry");
     }},
};

// The other threads the program starts (they need no crash row): the masks run starts each as the
// program does and keeps it alive, or holds it at work, until the masks are read.
std::unique_ptr<ZACompressionPool> gDeflatePool;
std::unique_ptr<WebServerPortMapper> gPortMapper;
std::unique_ptr<TLMemoryPressureSource> gPressureSource;
std::thread gExtraction;
std::atomic<bool> gExtractionHeld{false};
std::atomic<bool> gExtractionReleased{false};

// Waits, polling, until the flag is set (false when 10 s pass first).
bool waitFor(const std::atomic<bool>& flag) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!flag.load()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

struct HeldThreadKind {
  const char* threadName;
  void (*start)();
};

const HeldThreadKind kHeldThreadKinds[] = {
    // The backup writer's deflate workers.
    {"qv-zip-deflate", [] { gDeflatePool = std::make_unique<ZACompressionPool>(2, 1 << 20); }},
    // A backup import's extraction workers, held at their first entry.
    {"qv-zip-extract",
     [] {
       const fs::path tmp = std::getenv("TMPDIR");
       fs::create_directories(tmp / "tree");
       for (const char* name : {"a.txt", "b.txt", "c.txt", "d.txt"})
         std::ofstream(tmp / "tree" / name) << name;
       ASSERT_TRUE(ZAZipArchive::createZipFileAtPathWithContentsOfDirectory((tmp / "tree.zip").string(),
                                                                            (tmp / "tree").string()));
       ZAZipArchive::_setThreadedEntryHookForTesting([](std::uint64_t) {
         // The calling thread's share waits until the worker holds an entry, so that one is left for it.
         if (threadName() != "qv-zip-extract") {
           waitFor(gExtractionHeld);
           return;
         }
         gExtractionHeld = true;
         waitFor(gExtractionReleased);
       });
       gExtraction = std::thread([tmp] {
         platform::Error error;
         ZAZipArchive::unzipFileAtPathOnThreads((tmp / "tree.zip").string(), (tmp / "out").string(), false,
                                                true, "", &error, 2);
       });
       ASSERT_TRUE(waitFor(gExtractionHeld));
     }},
    // Web sharing's port mapper, asking a gateway that never answers.
    {"qv-port-map",
     [] {
       WebServerPortMapper::NATPMPOptions options;
       options.gateway = "127.0.0.1";
       options.responseTimeout = 60;
       gPortMapper = WebServerPortMapper::makeNATPMPMapper(options);
       ASSERT_EQ(gPortMapper->start(8080, [](int, const std::string&, std::uint16_t) {}), 0);
     }},
    // The crash service's memory-pressure watcher, over a file that takes its trigger on any system.
    {"qv-mem-pressure",
     [] {
       const fs::path file = fs::path(std::getenv("TMPDIR")) / "pressure";
       std::ofstream{file};
       gPressureSource = std::make_unique<TLMemoryPressureSource>([] {}, file);
       gPressureSource->resume();
       ASSERT_TRUE(gPressureSource->isWatching());
     }},
    // The crash reporter's exception server, started when the reporter is armed as the program arms it.
    {"qv-crash-server", [] {}},
};

void releaseHeldThreads() {
  gExtractionReleased = true;
  if (gExtraction.joinable()) gExtraction.join();
}

void PrintTo(const ThreadKind& kind, std::ostream* out) { *out << kind.row; }

const ThreadKind* kindOf(const std::string& row) {
  for (const ThreadKind& kind : kThreadKinds)
    if (row == kind.row) return &kind;
  return nullptr;
}

struct TaskMask {
  std::string name;
  std::uint64_t blocked = 0;
};

// Each thread's name and the signals it keeps blocked. A thread may block more for a moment (a launch
// blocks every signal while its child starts on the thread's memory, and the thread waits for it), so
// the set is read a few times and what counts is what every read shows.
std::vector<TaskMask> threadMasks() {
  std::map<std::string, TaskMask> kept;
  for (int read = 0; read < 5; ++read) {
    if (read > 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    std::map<std::string, TaskMask> now;
    for (const auto& entry : fs::directory_iterator("/proc/self/task")) {
      TaskMask mask;
      std::ifstream comm(entry.path() / "comm");
      std::getline(comm, mask.name);
      std::ifstream status(entry.path() / "status");
      std::string line;
      bool found = false;
      while (std::getline(status, line)) {
        if (line.starts_with("SigBlk:")) {
          mask.blocked = std::stoull(line.substr(7), nullptr, 16);
          found = true;
        }
      }
      if (found) now[entry.path().filename().string()] = mask;
    }
    if (read == 0) {
      kept = std::move(now);
      continue;
    }
    // A thread that ended between reads is left out; one that began is not yet among them.
    for (auto it = kept.begin(); it != kept.end();) {
      const auto later = now.find(it->first);
      if (later == now.end()) {
        it = kept.erase(it);
      } else {
        it->second.blocked &= later->second.blocked;
        ++it;
      }
    }
  }
  std::vector<TaskMask> masks;
  for (auto& [id, mask] : kept) masks.push_back(std::move(mask));
  return masks;
}

std::uint64_t bits(std::initializer_list<int> signals) {
  std::uint64_t out = 0;
  for (int signal : signals) out |= std::uint64_t{1} << (signal - 1);
  return out;
}

}  // namespace

// ---- Child side ----

// Arms the crash reporter, starts the row's thread and faults on it; or, for the row "masks", starts
// every kind of thread and writes each thread's name and blocked set.
TEST(ThreadSignalsChild, Run) {
  if (childRow() == nullptr) GTEST_SKIP();
  // As the program's main() begins.
  platform::unblockMainThreadSignals();
  const std::string row = childRow();
  gSide = std::fopen(std::getenv("QV_THREAD_CHILD_SIDE"), "w");
  ASSERT_NE(gSide, nullptr);
  auto mainQueue = platform::AsioMainQueue::make();
  platform::MainQueue::install(mainQueue);
  // The masks run arms the reporter as the program does, with its exception server.
  const std::uint64_t handlerType =
      row == "masks" ? CRCrashSignalHandlerTypeMach : CRCrashSignalHandlerTypeBSD;
  auto reporter = CRCrashReporter::initWithApplicationIdentifier(
      "com.quorvane/thread-child", "1", "1.0",
      CRCrashReporterConfig::initWithSignalHandlerType(handlerType, CRCrashSymbolicationStrategySymbolTable,
                                                       true));
  platform::Error error;
  ASSERT_TRUE(reporter->enableCrashReporter(&error)) << error.description;
  std::fprintf(gSide, "report %s\nfault %#lx\n", reporter->crashReportPath().c_str(),
               reinterpret_cast<unsigned long>(qv_background_fault));
  std::fflush(gSide);

  if (row != "masks") {
    const ThreadKind* kind = kindOf(row);
    ASSERT_NE(kind, nullptr) << row;
    kind->start(faultOnThisThread);
    mainQueue->runUntil([] { return false; }, platform::Seconds(30));
    FAIL() << "no fault on " << kind->threadName;
  }

  // Every kind, each doing nothing on its thread but note that it ran, plus the settings writer.
  std::atomic<int> ran{0};
  int expected = 0;
  std::vector<std::string> named;
  for (const ThreadKind& kind : kThreadKinds) {
    const std::string row = kind.row;
    if (row == "exit_deadline" || row == "settings_writer" || row == "telemetry_http") {
      kind.start({});
      named.push_back(kind.threadName);
      continue;
    }
    ++expected;
    kind.start([&ran] { ++ran; });
  }
  ASSERT_TRUE(mainQueue->runUntil([&] { return ran.load() >= expected; }, platform::Seconds(20)))
      << ran.load() << " of " << expected;
  for (const std::string& name : named) ASSERT_NE(threadNamed(name), 0) << name;
  for (const HeldThreadKind& kind : kHeldThreadKinds) {
    kind.start();
    ASSERT_NE(threadNamed(kind.threadName), 0) << kind.threadName;
  }
  for (const TaskMask& mask : threadMasks())
    std::fprintf(gSide, "mask %016lx %s\n", mask.blocked, mask.name.c_str());
  std::fclose(gSide);
  releaseHeldThreads();
}

// ---- Parent side ----

namespace {

struct ChildSide {
  std::string reportPath;
  std::uint64_t fault = 0;
  std::string crashedName;
  std::vector<TaskMask> masks;
};

class ThreadSignals : public qvtesting::SandboxTest {
 protected:
  crtesting::ChildResult runChild(const std::string& row, ChildSide* side) {
    const fs::path sidePath = root() / ("side-" + row + ".txt");
    std::map<std::string, std::string> environment{{"QV_THREAD_CHILD_ROW", row},
                                                   {"QV_THREAD_CHILD_SIDE", sidePath.string()}};
    // Under AddressSanitizer the crash reporter, not the sanitizer, handles the child's faults.
    environment["ASAN_OPTIONS"] =
        "handle_segv=0:handle_sigbus=0:handle_abort=0:handle_sigill=0:handle_sigfpe=0:allow_user_segv_"
        "handler=1:use_sigaltstack=0:detect_leaks=0";
    // Started with the fault signals blocked.
    auto result = crtesting::runTestChild("ThreadSignalsChild.Run", environment, root(), {}, {},
                                          &platform::faultSignals());
    std::ifstream in(sidePath);
    std::string line;
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string key;
      fields >> key;
      if (key == "report") {
        fields >> side->reportPath;
      } else if (key == "fault") {
        std::string value;
        fields >> value;
        side->fault = std::stoull(value, nullptr, 0);
      } else if (key == "crashed") {
        // The name may hold spaces; the thread id ends the line.
        side->crashedName = line.substr(8, line.rfind(' ') - 8);
      } else if (key == "mask") {
        TaskMask mask;
        std::string value;
        fields >> value;
        mask.blocked = std::stoull(value, nullptr, 16);
        std::getline(fields >> std::ws, mask.name);
        side->masks.push_back(mask);
      }
    }
    return result;
  }
};

class ThreadCrash : public ThreadSignals, public ::testing::WithParamInterface<ThreadKind> {};

}  // namespace

// A fault on the thread leaves a whole report whose crashed thread is the one that faulted, with the
// signal the fault raised; the process then ends by that signal.
TEST_P(ThreadCrash, FaultLeavesAReportNamingTheThread) {
  if (childRow() != nullptr) GTEST_SKIP();
  const ThreadKind& kind = GetParam();
  ChildSide side;
  const auto result = runChild(kind.row, &side);
  EXPECT_TRUE(result.signalled(SIGSEGV)) << result.status << "\n" << result.output;
  EXPECT_EQ(side.crashedName, kind.threadName);
  ASSERT_FALSE(side.reportPath.empty()) << result.output;
  std::ifstream file(side.reportPath, std::ios::binary);
  ASSERT_TRUE(file) << "no report at " << side.reportPath << "\n" << result.output;
  platform::Data data((std::istreambuf_iterator<char>(file)), {});
  platform::Error error;
  auto report = CRCrashReport::initWithData(data, &error);
  ASSERT_TRUE(report) << error.description;
  ASSERT_TRUE(report->signalInfo());
  EXPECT_EQ(report->signalInfo()->name, "SIGSEGV");
  EXPECT_EQ(report->signalInfo()->code, "SEGV_MAPERR");
  int crashed = 0;
  for (const auto& thread : report->threads()) {
    if (!thread->crashed) continue;
    ++crashed;
    ASSERT_FALSE(thread->stackFrames.empty());
    EXPECT_EQ(thread->stackFrames.front()->instructionPointer, side.fault)
        << "the crashed thread is not the one that faulted on " << kind.threadName;
  }
  EXPECT_EQ(crashed, 1);
  EXPECT_GE(report->threads().size(), 2u) << "the main thread is missing";
}

INSTANTIATE_TEST_SUITE_P(Table, ThreadCrash, ::testing::ValuesIn(kThreadKinds),
                         [](const auto& info) { return std::string(info.param.row); });

// In a process running every kind of background thread, no thread blocks a fault signal, and each
// background thread blocks the background set, whichever thread started it.
TEST_F(ThreadSignals, NoThreadBlocksAFaultSignal) {
  if (childRow() != nullptr) GTEST_SKIP();
  ChildSide side;
  const auto result = runChild("masks", &side);
  ASSERT_TRUE(result.exited(0)) << result.output;
  const std::uint64_t faults = bits({SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGTRAP, SIGSYS, SIGABRT});
  // What a background thread must keep away from itself: the signals meant for the application.
  const std::uint64_t asynchronous = bits({SIGTERM, SIGINT, SIGHUP, SIGUSR1, SIGUSR2});
  // What it must leave open besides the faults: a child's exit goes to the thread that started it.
  const std::uint64_t child = bits({SIGCHLD});
  // The real-time signals, among them the crash reporter's stop signal.
  std::uint64_t realTime = 0;
  for (int signal = SIGRTMIN; signal <= SIGRTMAX; ++signal) realTime |= bits({signal});
  std::set<std::string> seen;
  std::set<std::uint64_t> backgroundMasks;
  for (const TaskMask& mask : side.masks) {
    seen.insert(mask.name);
    EXPECT_EQ(mask.blocked & faults, 0u) << mask.name << " blocks " << std::hex << (mask.blocked & faults);
  }
  std::vector<std::string> backgroundNames;
  for (const ThreadKind& kind : kThreadKinds) backgroundNames.push_back(kind.threadName);
  for (const HeldThreadKind& kind : kHeldThreadKinds) backgroundNames.push_back(kind.threadName);
  for (const std::string& name : backgroundNames) {
    EXPECT_TRUE(seen.contains(name)) << name;
    for (const TaskMask& mask : side.masks) {
      if (mask.name != name) continue;
      backgroundMasks.insert(mask.blocked);
      EXPECT_EQ(mask.blocked & asynchronous, asynchronous)
          << mask.name << " blocks " << std::hex << mask.blocked;
      EXPECT_EQ(mask.blocked & realTime, 0u) << mask.name << " blocks " << std::hex << mask.blocked;
      EXPECT_EQ(mask.blocked & child, 0u) << mask.name << " blocks SIGCHLD";
    }
  }
  // One mask, chosen for background threads, whichever thread started each.
  EXPECT_EQ(backgroundMasks.size(), 1u);
  EXPECT_GE(side.masks.size(), backgroundNames.size() + 2);
}
