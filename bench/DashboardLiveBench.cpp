// The dashboard receiving results: 300 modules in 20 groups, a run thread setting 100 results per
// second for 10 s (each result a new text and colour), the outline shown in a window. Prints the GUI
// thread's processor time as a share of one core and the longest piece of GUI-thread work (one event
// with everything it sets off: a bridge signal, a timer, a repaint, a save of "output.json"), which
// is what holds a frame back, with the 99th percentile of them. The figures start once the window
// has had its first paint (under X that comes when the server exposes the window, well after show()).
// Target: under 25 % of one core, no frame over 16 ms.
// Usage: qv_bench_dashboard_live [seconds] [results per second] [light|dark]   (offscreen unless told)
// bench/dashboard_live runs it offscreen and under X, on a plain and on a slow disk.
#include <sys/resource.h>
#include <time.h>

#include <QtCore/QElapsedTimer>
#include <QtCore/QEventLoop>
#include <QtCore/QTimer>
#include <QtGui/QWindow>
#include <QtWidgets/QApplication>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "BenchScratch.h"
#include "engine/QVDashboardModuleManager.h"
#include "platform/desktop/QtMainQueue.h"
#include "shell/QVUserDefaults.h"
#include "uikit/ZKThemeManager.h"
#include "windows/QVDashboardServices.h"
#include "windows/QVDashboardViewController.h"

namespace {

// The GUI thread's context switches so far: those where it blocked (on the disk, a lock, a reply) and
// those where the scheduler took the processor away (a busy machine).
struct Switches {
  long blocked = 0;
  long preempted = 0;
};

Switches threadSwitches() {
  rusage usage{};
  getrusage(RUSAGE_THREAD, &usage);
  return {usage.ru_nvcsw, usage.ru_nivcsw};
}

double threadSeconds() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return double(now.tv_sec) + double(now.tv_nsec) / 1e9;
}

// The application that times the delivery of each event on the GUI thread.
class TimedApplication : public QApplication {
 public:
  using QApplication::QApplication;
  std::vector<double>* timing = nullptr;
  double worst = 0;
  // The part of the longest event that the GUI thread spent on the processor: the rest is waiting
  // (on the disk, a lock, or for a processor on a busy machine).
  double worstCpu = 0;
  Switches worstSwitches;
  std::string worstWhat;

  bool notify(QObject* receiver, QEvent* event) override {
    if (!timing || depth_ > 0) {
      ++depth_;
      const bool result = QApplication::notify(receiver, event);
      --depth_;
      return result;
    }
    // Read before delivery: the event may delete its receiver.
    const char* className = receiver->metaObject()->className();
    const int type = int(event->type());
    QElapsedTimer clock;
    const double cpuStart = threadSeconds();
    const Switches switchesStart = threadSwitches();
    clock.start();
    ++depth_;
    const bool result = QApplication::notify(receiver, event);
    --depth_;
    const double ms = double(clock.nsecsElapsed()) / 1e6;
    timing->push_back(ms);
    if (ms > worst) {
      worst = ms;
      worstCpu = (threadSeconds() - cpuStart) * 1000;
      const Switches switches = threadSwitches();
      worstSwitches = {switches.blocked - switchesStart.blocked,
                       switches.preempted - switchesStart.preempted};
      worstWhat = std::string(className) + " event " + std::to_string(type);
    }
    return result;
  }

 private:
  int depth_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
  if (!std::getenv("QT_QPA_PLATFORM")) ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
  // Files of the run ("output.json" among them) go to a folder of its own, below $TMPDIR.
  qvbench::ScratchHome scratch("dashboard");
  TimedApplication app(argc, argv);
  platform::QtMainQueue::install();
  const double seconds = argc > 1 ? std::max(1.0, std::atof(argv[1])) : 10.0;
  const int rate = argc > 2 ? std::max(1, std::atoi(argv[2])) : 100;
  const bool dark = argc > 3 && std::string(argv[3]) == "dark";
  ZKThemeManager::sharedManager().changeTheme(dark ? QStringLiteral("DDDarkTheme")
                                                   : QStringLiteral("DDLightTheme"));
  QVUserDefaults::setStandardUserDefaults(
      QVUserDefaults::make(platform::SettingsStore::inMemoryStore(), nullptr));

  auto manager = QVDashboardModuleManager::make();
  if (!manager->configure()) return 1;
  manager->updateGroups({});
  std::vector<QVDashboardModule::Pointer> modules;
  const auto package = std::string(QV_ENGINE_FIXTURES) + "/packages/Minimal.quorvanemodule";
  for (int g = 0; g < 20; ++g) {
    auto group = QVDashboardGroup::groupWithName("Group " + std::to_string(g + 1));
    for (int m = 0; m < 15; ++m) {
      auto module = QVDashboardModule::moduleWithPath(package);
      module->setName("Module " + std::to_string(g + 1) + "." + std::to_string(m + 1));
      module->setLastResult(std::make_shared<QVModuleResult>(true, platform::Date::now(), "0", std::nullopt));
      group->addModule(module, false);
      modules.push_back(module);
    }
    manager->addGroup(group);
  }
  QVDashboardServices services;
  services.manager = manager;
  services.runModule = [](const QVDashboardModule::Pointer&) {};
  QVDashboardServices::setCurrent(std::move(services));

  auto* controller = ZKViewController::controller<QVDashboardViewController>();
  QWidget* view = controller->view();
  int repaints = 0;
  struct PaintCounter : QObject {
    int* count;
    explicit PaintCounter(int* c) : count(c) {}
    bool eventFilter(QObject*, QEvent* event) override {
      if (event->type() == QEvent::Paint) ++*count;
      return false;
    }
  } counter(&repaints);
  controller->outlineView()->viewport()->installEventFilter(&counter);
  view->resize(450, view->height());
  view->show();
  // Settle: the first layout and paint are not part of the figures. Under X the first paint waits
  // for the server to expose the window; then the window manager's placement may ask for more.
  QElapsedTimer settle;
  settle.start();
  while (!(repaints > 0 && view->windowHandle() && view->windowHandle()->isExposed()) &&
         settle.elapsed() < 10000) {
    QApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 50);
  }
  if (repaints == 0) {
    std::fprintf(stderr, "the dashboard was never painted\n");
    return 1;
  }
  const double firstPaintMs = double(settle.nsecsElapsed()) / 1e6;
  {
    QEventLoop rest;
    QTimer::singleShot(500, &rest, &QEventLoop::quit);
    rest.exec();
  }
  repaints = 0;

  // Frames: every piece of work the GUI thread does at once (an event with everything it sets off:
  // a bridge signal, a timer, a repaint of the window), timed at the outermost delivery.
  std::vector<double> frames;
  frames.reserve(100000);
  app.timing = &frames;

  std::atomic<bool> stop{false};
  std::atomic<int> sent{0};
  const double cpuStart = threadSeconds();
  QElapsedTimer wall;
  wall.start();
  std::thread run([&] {
    std::mt19937 random(42);
    std::uniform_int_distribution<size_t> pick(0, modules.size() - 1);
    const auto step = std::chrono::nanoseconds(1'000'000'000 / rate);
    auto next = std::chrono::steady_clock::now();
    const char* colors[] = {"#D0021B", "#417505", "#4A90E2", "#F5A623"};
    while (!stop) {
      const auto& module = modules[pick(random)];
      nlohmann::json options = {{"color", colors[sent % 4]}};
      module->setLastResult(std::make_shared<QVModuleResult>(
          true, platform::Date::now(), std::to_string(sent.load() * 7 % 1000) + " units",
          QVModuleResultOptions::optionsWithDictionary(options)));
      ++sent;
      next += step;
      std::this_thread::sleep_until(next);
    }
  });
  QEventLoop loop;
  QTimer::singleShot(int(seconds * 1000), &loop, &QEventLoop::quit);
  loop.exec();
  stop = true;
  run.join();
  const double cpu = threadSeconds() - cpuStart;
  const double elapsed = double(wall.nsecsElapsed()) / 1e9;
  app.timing = nullptr;
  std::sort(frames.begin(), frames.end());
  const double worst = frames.empty() ? 0 : frames.back();
  const double p99 = frames.empty() ? 0 : frames[frames.size() * 99 / 100];
  std::printf(
      "dashboard of %zu modules in 20 groups (%s, %s), first paint %.0f ms after show, then "
      "%d results sent in %.1f s (%.0f per second):\n"
      "  GUI thread CPU %.1f %% of one core (target < 25 %%): %s\n"
      "  events %zu, p99 %.2f ms, worst %.2f ms (target: none over 16 ms): %s\n"
      "  outline repaints %d; the longest: %s, %.2f ms of it on the processor, blocked %ld times, "
      "preempted %ld times\n",
      modules.size(), dark ? "dark" : "light", qPrintable(QGuiApplication::platformName()), firstPaintMs,
      sent.load(), elapsed, sent.load() / elapsed, 100.0 * cpu / elapsed,
      cpu / elapsed < 0.25 ? "met" : "NOT met", frames.size(), p99, worst, worst <= 16.0 ? "met" : "NOT met",
      repaints, app.worstWhat.c_str(), app.worstCpu, app.worstSwitches.blocked, app.worstSwitches.preempted);
  delete controller;
  QVDashboardServices::setCurrent({});
  return 0;
}
