// Module runs through QVNodeOperation against the same script started bare (posix_spawn, its output
// read to the end, the child reaped): the parent's CPU time, wall time, system calls and thread
// wake-ups per run, over sequential runs and over runs on a queue of 3 (as the run queues run
// them, the bare side then three at a time on three threads), the two sides interleaved in blocks
// so that a drift of the machine's load touches both alike. Then descriptors, threads and zombie
// children before and after, and once the queue's idle threads have left.
//
// System calls are counted by the kernel's raw_syscalls:sys_enter tracepoint over this process's
// threads (not its children; "n/a" where tracefs is not mounted or perf events are not allowed);
// wake-ups are the voluntary context switches of its threads (each time one blocked and was woken
// again). The sequential runs also print what each kind of thread (by name) spent per run, from the
// scheduler's own count (/proc/self/task/*/schedstat), so that the cost can be told apart by the
// thread that pays it. A run's log is written 0.1 s after its last line: when runs come further apart
// than that (a loaded machine), every run also pays for writing its log, as it does in the
// application; runs closer together write it once: each block of runs writes it at its end and pays
// for it (the wall time stops before that write).
//
// usage: bench_module_runs [sequential runs (1000)] [queued runs (1500)]
#include <fcntl.h>
#include <linux/perf_event.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "engine/QVDashboardModule.h"
#include "engine/QVEngineEnvironment.h"
#include "engine/QVModuleLog.h"
#include "engine/QVNodeOperation.h"
#include "platform/AsioMainQueue.h"
#include "platform/OperationQueue.h"
#include "platform/ProcessTable.h"
#include "platform/SecretStore.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

// System calls made by this process's threads, from the moment it was opened: a counter on the
// raw_syscalls:sys_enter tracepoint, passed on to every thread started afterwards but not to child
// processes. -1 when the kernel does not offer it.
class SystemCallCounter {
 public:
  SystemCallCounter() {
    std::uint64_t id = 0;
    bool found = false;
    for (const char* tracing : {"/sys/kernel/tracing", "/sys/kernel/debug/tracing"}) {
      std::ifstream idFile(std::string(tracing) + "/events/raw_syscalls/sys_enter/id");
      if ((found = static_cast<bool>(idFile >> id))) break;
    }
    if (!found) return;
    perf_event_attr attributes{};
    attributes.type = PERF_TYPE_TRACEPOINT;
    attributes.size = sizeof attributes;
    attributes.config = id;
    attributes.inherit = 1;
    attributes.inherit_thread = 1;
    attributes.exclude_kernel = 0;
    fd_ = static_cast<int>(::syscall(SYS_perf_event_open, &attributes, 0, -1, -1, PERF_FLAG_FD_CLOEXEC));
  }
  ~SystemCallCounter() {
    if (fd_ >= 0) ::close(fd_);
  }
  long long count() const {
    long long value = 0;
    if (fd_ < 0 || ::read(fd_, &value, sizeof value) != static_cast<ssize_t>(sizeof value)) return -1;
    return value;
  }

 private:
  int fd_ = -1;
};

// What the process has used so far.
struct Usage {
  double cpu = 0;   // seconds of CPU, every thread
  double wall = 0;  // seconds
  long long systemCalls = 0;
  long long wakeUps = 0;  // voluntary context switches, every thread

  static Usage now(const SystemCallCounter& counter) {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
    Usage result;
    result.cpu = seconds(usage.ru_utime) + seconds(usage.ru_stime);
    result.wall = std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
    result.systemCalls = counter.count();
    result.wakeUps = usage.ru_nvcsw;
    return result;
  }
};

// Usage summed over blocks of runs.
struct Tally {
  Usage total;
  int runs = 0;
  int failures = 0;
  bool countsSystemCalls = true;

  void add(const Usage& before, const Usage& after, int count) {
    total.cpu += after.cpu - before.cpu;
    total.wall += after.wall - before.wall;
    total.systemCalls += after.systemCalls - before.systemCalls;
    total.wakeUps += after.wakeUps - before.wakeUps;
    countsSystemCalls = countsSystemCalls && before.systemCalls >= 0;
    runs += count;
  }
  double cpuMicroseconds() const { return total.cpu / runs * 1e6; }
  double wallMilliseconds() const { return total.wall / runs * 1e3; }
  double systemCalls() const { return static_cast<double>(total.systemCalls) / runs; }
  double wakeUps() const { return static_cast<double>(total.wakeUps) / runs; }
};

// CPU time (from the scheduler, in nanoseconds) and wake-ups of each thread of this process, by
// thread id, so that the operation side's cost can be told apart by the thread that pays it.
struct ThreadSample {
  std::string name;
  double cpu = 0;  // microseconds
  long long wakeUps = 0;
};

std::map<long, ThreadSample> sampleThreads() {
  std::map<long, ThreadSample> threads;
  std::error_code ec;
  for (fs::directory_iterator it("/proc/self/task", ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path folder = it->path();
    ThreadSample sample;
    std::ifstream comm(folder / "comm");
    std::getline(comm, sample.name);
    unsigned long long nanoseconds = 0;
    if (!(std::ifstream(folder / "schedstat") >> nanoseconds)) continue;
    sample.cpu = static_cast<double>(nanoseconds) / 1e3;
    std::ifstream status(folder / "status");
    for (std::string line; std::getline(status, line);) {
      if (line.rfind("voluntary_ctxt_switches:", 0) == 0) sample.wakeUps = std::atoll(line.c_str() + 24);
    }
    threads[std::atol(folder.filename().c_str())] = sample;
  }
  return threads;
}

// What each kind of thread (by name) spent between two samples, summed over the blocks measured.
struct ThreadTally {
  std::map<std::string, ThreadSample> byName;

  void add(const std::map<long, ThreadSample>& before, const std::map<long, ThreadSample>& after) {
    for (const auto& [id, sample] : after) {
      auto earlier = before.find(id);
      ThreadSample& total = byName[sample.name];
      total.name = sample.name;
      total.cpu += sample.cpu - (earlier == before.end() ? 0 : earlier->second.cpu);
      total.wakeUps += sample.wakeUps - (earlier == before.end() ? 0 : earlier->second.wakeUps);
    }
  }

  void print(const char* title, int runs) const {
    std::printf("  %s, per run and thread:\n", title);
    for (const auto& [name, sample] : byName) {
      std::printf("    %-24s %10.1f us %8.2f wake-ups\n", name.c_str(), sample.cpu / runs,
                  static_cast<double>(sample.wakeUps) / runs);
    }
  }
};

void printComparison(const char* title, const Tally& operation, const Tally& bare, const char* bareLabel) {
  std::printf("%s\n", title);
  std::printf("  %-26s %14s %12s %14s %13s %9s\n", "", "parent CPU us", "wall ms", "system calls", "wake-ups",
              "failures");
  for (const auto& [label, tally] : {std::pair{"QVNodeOperation", &operation}, std::pair{bareLabel, &bare}}) {
    if (tally->countsSystemCalls) {
      std::printf("  %-26s %14.1f %12.2f %14.1f %13.1f %9d\n", label, tally->cpuMicroseconds(),
                  tally->wallMilliseconds(), tally->systemCalls(), tally->wakeUps(), tally->failures);
    } else {
      std::printf("  %-26s %14.1f %12.2f %14s %13.1f %9d\n", label, tally->cpuMicroseconds(),
                  tally->wallMilliseconds(), "n/a", tally->wakeUps(), tally->failures);
    }
  }
  std::printf("  %-26s %14.2f %12.2f %14.2f %13.2f   (per run; goal: parent CPU at most 1.5)\n", "ratio",
              operation.cpuMicroseconds() / bare.cpuMicroseconds(),
              operation.wallMilliseconds() / bare.wallMilliseconds(),
              operation.systemCalls() / bare.systemCalls(), operation.wakeUps() / bare.wakeUps());
}

std::size_t countEntries(const char* folder) {
  std::size_t count = 0;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) ++count;
  return count;
}

void snapshot(const char* label) {
  std::printf("%-28s descriptors %zu, threads %zu, zombie children %zu\n", label,
              countEntries("/proc/self/fd"), countEntries("/proc/self/task"),
              platform::processes::zombieChildren());
}

// One run of the script as the bare comparison starts it: only NODE_PATH in the environment, output
// read to its end, the child reaped.
bool runBare(const std::string& node, const std::string& script, const std::string& nodePath) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return false;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  std::string environment = "NODE_PATH=" + nodePath;
  char* envp[] = {environment.data(), nullptr};
  std::string nodeArgument = node;
  std::string scriptArgument = script;
  char* argv[] = {nodeArgument.data(), scriptArgument.data(), nullptr};
  pid_t pid = 0;
  int err = posix_spawn(&pid, node.c_str(), &actions, nullptr, argv, envp);
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  if (err != 0) {
    ::close(fds[0]);
    return false;
  }
  char buffer[4096];
  std::size_t total = 0;
  for (ssize_t count; (count = ::read(fds[0], buffer, sizeof buffer)) != 0;) {
    if (count < 0 && errno == EINTR) continue;
    if (count < 0) break;
    total += static_cast<std::size_t>(count);
  }
  ::close(fds[0]);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return total > 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  // Counted from here, before any thread starts, so that every thread of the process is counted.
  const SystemCallCounter systemCalls;
  const int sequentialRuns = argc > 1 ? std::atoi(argv[1]) : 1000;
  const int queuedRuns = argc > 2 ? std::atoi(argv[2]) : 1500;
  if (sequentialRuns < 1 || queuedRuns < 3) {
    std::fprintf(stderr, "usage: %s [sequential runs, at least 1] [queued runs, at least 3]\n", argv[0]);
    return 2;
  }

  // Everything the runs write (logs, databases, arguments files) goes to a folder of our own.
  std::string pattern = (fs::temp_directory_path() / "qv-bench-runs-XXXXXX").string();
  if (!mkdtemp(pattern.data())) return 1;
  const fs::path root = pattern;
  for (const char* name :
       {"XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_RUNTIME_DIR", "TMPDIR"}) {
    fs::path folder = root / name;
    fs::create_directories(folder);
    fs::permissions(folder, fs::perms::owner_all, fs::perm_options::replace);
    setenv(name, folder.c_str(), 1);
  }
  platform::SecretStore::setShared(platform::SecretStore::memoryStore());

  const fs::path package = root / "Bench.quorvanemodule";
  fs::create_directories(package);
  std::ofstream(package / "package.json")
      << R"({"name": "Bench", "author": "Q", "bundleID": "com.example.bench", "version": "1", "description": "D"})";
  std::ofstream(package / "main.js")
      << "console.log(JSON.stringify({type: 'finished', options: {result: 'ok', success: true}}));\n";
  auto module = QVDashboardModule::moduleWithPath(package.string());
  if (!module) {
    std::fprintf(stderr, "cannot read the bench module\n");
    return 1;
  }
  const fs::path resources = QVEngineEnvironment::resourceBundle().resourcePath();
  const std::string node = (resources / "node" / "node").string();
  const std::string nodePath = (resources / "node" / "app" / "node_modules").string();
  const std::string script = (package / "main.js").string();

  // The main queue runs on a thread of its own, as the application's event loop does.
  auto mainQueue = platform::AsioMainQueue::make();
  platform::MainQueue::install(mainQueue);
  std::thread mainThread([&] {
    pthread_setname_np(pthread_self(), "main queue");
    mainQueue->run();
  });

  platform::OperationQueue queue;
  queue.setMaxConcurrentOperationCount(3);
  auto succeeded = [&](const QVNodeOperation::Pointer& operation) {
    auto result = module->lastResult();
    return result && result->success() && operation->retryCount() == 0;
  };
  // The log write that a block's runs asked for, made at once (rather than 0.1 s later, in the
  // block that follows) so that the block pays for it, once for all its runs.
  auto writeTheLog = [&] {
    if (auto log = module->log()) log->actuallySave();
  };
  auto runThroughOperation = [&] {
    auto operation = QVNodeOperation::operationWithModule(module);
    queue.addOperation(operation);
    operation->waitUntilFinished();
    return succeeded(operation);
  };

  // Warm-up: starts the reactor, the workers and the page cache.
  for (int i = 0; i < 20; ++i) {
    runThroughOperation();
    runBare(node, script, nodePath);
  }

  // Interleaved in blocks, so that a drift of the machine's load touches both sides alike.
  const int block = 50;
  Tally operationRuns, bareRuns;
  ThreadTally operationThreads, bareThreads;
  for (int done = 0; done < sequentialRuns; done += block) {
    const int count = std::min(block, sequentialRuns - done);
    auto threadsBefore = sampleThreads();
    Usage before = Usage::now(systemCalls);
    for (int i = 0; i < count; ++i) {
      if (!runThroughOperation()) ++operationRuns.failures;
    }
    const double runsEnded = Usage::now(systemCalls).wall;
    writeTheLog();
    Usage after = Usage::now(systemCalls);
    after.wall = runsEnded;
    operationThreads.add(threadsBefore, sampleThreads());
    operationRuns.add(before, after, count);
    threadsBefore = sampleThreads();
    before = Usage::now(systemCalls);
    for (int i = 0; i < count; ++i) {
      if (!runBare(node, script, nodePath)) ++bareRuns.failures;
    }
    after = Usage::now(systemCalls);
    bareThreads.add(threadsBefore, sampleThreads());
    bareRuns.add(before, after, count);
  }
  printComparison((std::to_string(sequentialRuns) +
                   " sequential runs of a module printing one \"finished\" line, per run:")
                      .c_str(),
                  operationRuns, bareRuns, "bare posix_spawn");
  operationThreads.print("QVNodeOperation", operationRuns.runs);
  bareThreads.print("bare posix_spawn", bareRuns.runs);

  snapshot("before queued runs:");
  // Batches of 150 through the queue of 3, against the same number started bare three at a time.
  Tally queuedOperations, queuedBare;
  for (int done = 0; done < queuedRuns; done += 150) {
    const int count = std::min(150, queuedRuns - done);
    std::vector<QVNodeOperation::Pointer> operations;
    std::vector<std::shared_ptr<platform::Operation>> batch;
    for (int i = 0; i < count; ++i) {
      auto operation = QVNodeOperation::operationWithModule(module);
      operations.push_back(operation);
      batch.push_back(operation);
    }
    Usage before = Usage::now(systemCalls);
    queue.addOperations(batch, true);
    const double runsEnded = Usage::now(systemCalls).wall;
    writeTheLog();
    Usage after = Usage::now(systemCalls);
    after.wall = runsEnded;
    queuedOperations.add(before, after, count);
    for (const auto& operation : operations) {
      if (operation->retryCount() != 0) ++queuedOperations.failures;
    }
    std::atomic<int> next{0};
    std::atomic<int> bareFailures{0};
    before = Usage::now(systemCalls);
    std::vector<std::thread> starters;
    for (int t = 0; t < 3; ++t) {
      starters.emplace_back([&] {
        while (next++ < count) {
          if (!runBare(node, script, nodePath)) ++bareFailures;
        }
      });
    }
    for (auto& starter : starters) starter.join();
    after = Usage::now(systemCalls);
    queuedBare.add(before, after, count);
    queuedBare.failures += bareFailures;
  }
  printComparison((std::to_string(queuedRuns) + " runs on a queue of 3, per run:").c_str(), queuedOperations,
                  queuedBare, "bare, 3 at a time");
  snapshot("after queued runs:");
  // The queue's idle worker threads leave after their idle timeout (5 s).
  std::this_thread::sleep_for(std::chrono::seconds(6));
  snapshot("after 6 s idle:");

  mainQueue->stop();
  mainThread.join();
  platform::MainQueue::install(nullptr);
  module.reset();
  std::error_code ec;
  fs::remove_all(root, ec);
  return operationRuns.failures == 0 && queuedOperations.failures == 0 ? 0 : 1;
}
