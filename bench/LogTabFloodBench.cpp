// The log tab of a module that floods its log: the Flood module (bench/FloodModule.h, 3,000 lines of
// 6 KB and 3,000 lines on standard error a run) run by the engine every 5 s as its interval queue runs
// it, first with no log tab open, then with its log tab shown in a window of the edit sheet's size.
// For each 10 s: the GUI thread's processor ticks (1/100 s) and the process's resident memory, and the
// longest the GUI thread was busy between two turns of its loop (what a key such as Escape waits
// for). Then how long closing the tab takes.
// Target: the GUI thread under a few percent of a core with the tab open, memory level.
// Usage: qv_bench_log_tab_flood [seconds with the tab open (60)]   (offscreen unless told)
#include <time.h>

#include <QtCore/QElapsedTimer>
#include <QtCore/QEventLoop>
#include <QtCore/QTimer>
#include <QtWidgets/QApplication>
#include <QtWidgets/QVBoxLayout>
#include <QtWidgets/QWidget>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "BenchScratch.h"
#include "FloodModule.h"
#include "engine/QVDashboardModule.h"
#include "engine/QVModuleLog.h"
#include "engine/QVNodeOperation.h"
#include "engine/desktop/EngineBridge.h"
#include "platform/OperationQueue.h"
#include "platform/desktop/QtMainQueue.h"
#include "windows/QVLogsViewController.h"

namespace {

namespace fs = std::filesystem;

double threadSeconds() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return double(now.tv_sec) + double(now.tv_nsec) / 1e9;
}

double residentMegabytes() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("VmRSS:", 0) == 0) return std::atof(line.c_str() + 6) / 1024;
  return 0;
}

// Runs the event loop for the seconds; the longest gap between two turns of a 10 ms timer beyond
// its interval, in milliseconds.
double runMeasuringLag(double seconds) {
  QElapsedTimer clock;
  clock.start();
  qint64 last = 0;
  qint64 worst = 0;
  QTimer tick;
  tick.setTimerType(Qt::PreciseTimer);
  QObject::connect(&tick, &QTimer::timeout, [&] {
    const qint64 now = clock.elapsed();
    worst = std::max(worst, now - last - 10);
    last = now;
  });
  tick.start(10);
  QEventLoop loop;
  QTimer::singleShot(int(seconds * 1000), &loop, &QEventLoop::quit);
  loop.exec();
  return double(std::max<qint64>(0, worst));
}

void measure(const char* phase, double seconds) {
  for (double done = 0; done < seconds; done += 10) {
    const double cpu = threadSeconds();
    const double lag = runMeasuringLag(10);
    std::printf("  %-16s %8.0f %9.1f %12.0f\n", phase, (threadSeconds() - cpu) * 100, residentMegabytes(),
                lag);
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  if (!std::getenv("QT_QPA_PLATFORM")) ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
  qvbench::ScratchHome scratch("log-tab");
  QApplication app(argc, argv);
  platform::QtMainQueue::install();
  const double seconds = argc > 1 ? std::max(10.0, std::atof(argv[1])) : 60.0;

  const fs::path package = scratch.root() / "Flood.quorvanemodule";
  fs::create_directories(package);
  std::ofstream(package / "package.json") << qvbench::kFloodPackage;
  std::ofstream(package / "main.js") << qvbench::kFloodScript;
  auto module = QVDashboardModule::moduleWithPath(package.string());
  if (!module) {
    std::fprintf(stderr, "cannot read the flood module\n");
    return 1;
  }

  // A run every 5 s, as the module's interval queue starts it (one at a time).
  platform::OperationQueue queue;
  queue.setMaxConcurrentOperationCount(1);
  QTimer runs;
  QObject::connect(&runs, &QTimer::timeout, [&] {
    if (queue.operationCount() == 0) queue.addOperation(QVNodeOperation::operationWithModule(module));
  });
  runs.start(5000);
  queue.addOperation(QVNodeOperation::operationWithModule(module));

  EngineBridge bridge;
  std::printf("the Flood module's log tab, runs every 5 s (%s):\n", qgetenv("QT_QPA_PLATFORM").constData());
  std::printf("  %-16s %8s %9s %12s\n", "10 s of", "GUI ticks", "RSS MiB", "longest ms");
  measure("warming up", 10);
  measure("no log tab", 20);

  auto* window = new QWidget;
  window->resize(580, 420);
  auto* layout = new QVBoxLayout(window);
  auto* logs = QVLogsViewController::controllerWithModule(module, &bridge, window);
  layout->addWidget(logs->view());
  window->show();
  measure("log tab open", seconds);
  const std::size_t shown = logs->lines().size();
  const std::size_t held = module->log()->logLines().size();

  QElapsedTimer closing;
  closing.start();
  delete window;
  QCoreApplication::processEvents();
  const double closed = double(closing.nsecsElapsed()) / 1e6;
  measure("closed", 10);
  std::printf("lines shown at the end: %zu (the log holds %zu); closing the tab took %.1f ms\n", shown, held,
              closed);

  runs.stop();
  queue.cancelAllOperations();
  queue.waitUntilAllOperationsAreFinished();
  module->log()->actuallySave();
  QVModuleLog::fileWriter()->waitUntilIdle(platform::Seconds(30));
  platform::MainQueue::install(nullptr);
  return 0;
}
