// The process entry of Quorvane Dashboard: the platform's choices before the application object, one
// running instance per user, then the application delegate's start-up on the Qt event loop.
#include <fcntl.h>
#include <malloc.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QtCore/QSocketNotifier>
#include <QtCore/QTimer>
#include <QtGui/QIcon>
#include <QtGui/QSessionManager>
#include <QtGui/QWindow>
#include <QtWidgets/QApplication>
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <string_view>
#include <utility>

#include "Telemetry/Internals/DelegateForwarder/TLAppDelegateForwarder.h"
#include "app/AppDelegate.h"
#include "app/QVApplicationWindows.h"
#include "app/QVRelaunch.h"
#include "app/QVSingleInstance.h"
#include "engine/QVDashboardModuleManager.h"
#include "engine/QVNotificationCenter.h"
#include "engine/desktop/QVDesktopNotificationSink.h"
#include "engine/desktop/QVSleepWakeMonitor.h"
#include "platform/Bundle.h"
#include "platform/ExitDeadline.h"
#include "platform/FreeMemory.h"
#include "platform/ProcessLimits.h"
#include "platform/ThreadSignals.h"
#include "platform/desktop/DesktopPlatform.h"
#include "platform/desktop/QtMainQueue.h"
#include "uikit/ZKApplicationFont.h"

namespace {

// How long quitting may take, from the request (Quit, a termination signal) to the end of the
// process: saving takes a fraction of it; a worker thread that cannot be stopped (blocked in a read
// that never returns) is left behind after it.
constexpr platform::Seconds kQuitTimeLimit{1.5};
// How much longer the saving of the user's data may keep a quitting process: it stops the module
// processes (under 2 s), then waits for the dashboard's files and for the logs, each at most
// QVDashboardModuleManager::kFileWriteWaitLimit.
constexpr platform::Seconds kSavingTimeLimit{2 * QVDashboardModuleManager::kFileWriteWaitLimit + 3.0};

// The write end of the pipe the termination signals are reported through.
int signalPipe[2] = {-1, -1};

void reportSignal(int) {
  const int saved = errno;
  const char byte = 1;
  [[maybe_unused]] auto written = ::write(signalPipe[1], &byte, 1);
  errno = saved;
  // Also when the main thread cannot take the request (it is blocked).
  platform::ExitDeadline::begin();
}

// Whether the application became active only because a menu popped up: the tray icon's menu takes
// the keyboard while it is open, which the desktop reports as the application's activation. A
// status item's menu opens over whatever application is active without activating this one, so the
// dashboard must not come forward with it.
bool aMenuTookTheFocus() {
  if (QApplication::activePopupWidget()) return true;
  const QWindow* focus = QGuiApplication::focusWindow();
  return focus && focus->type() == Qt::Popup;
}

// Set on each window of the program once it has had the focus.
constexpr char kHadTheFocus[] = "qvHadTheFocus";

// Whether the application became active only because a window it has just opened itself took the
// focus for the first time: the module configuration chosen in the tray menu (on a busy desktop the
// application may lose the active state between the menu and the window), the question about a
// package handed over. The user did not come back to the application, so the dashboard stays as it
// is. A window the user had before, clicked again, is the application's activation. The application
// turns active before the focus window's change is announced, so a first focus is still unmarked.
bool aNewWindowTookTheFocus() {
  const QWindow* focus = QGuiApplication::focusWindow();
  return focus && !focus->property(kHadTheFocus).toBool();
}

void installTerminationHandlers(QApplication& application) {
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, signalPipe) != 0) return;
  auto* notifier = new QSocketNotifier(signalPipe[0], QSocketNotifier::Read, &application);
  QObject::connect(notifier, &QSocketNotifier::activated, &application, [] {
    char bytes[16];
    while (::read(signalPipe[0], bytes, sizeof bytes) > 0) {
    }
    platform::terminateApplication();
  });
  struct sigaction action {};
  action.sa_handler = reportSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  for (int signal : {SIGTERM, SIGINT, SIGHUP}) ::sigaction(signal, &action, nullptr);
}

// The icon theme's application icon when installed; in the build tree, the icons drawn beside it.
QIcon applicationIcon() {
  auto icon = QIcon::fromTheme(QStringLiteral("com.quorvane.dashboard"));
  if (!icon.isNull()) return icon;
  const auto built = platform::Bundle::executablePath().parent_path().parent_path() / "icons" / "hicolor";
  for (int size : {16, 32, 48, 128, 256}) {
    const auto file =
        built / (std::to_string(size) + "x" + std::to_string(size)) / "apps" / "com.quorvane.dashboard.png";
    icon.addFile(QString::fromStdString(file.string()), QSize(size, size));
  }
  return icon;
}

// The program's arguments without those the Qt application takes for itself ("-platform offscreen",
// "-style Fusion", ...), as QApplication::arguments() has them, for a start that hands them over
// before any application object is made.
QStringList argumentsOf(int argc, char** argv) {
  static constexpr std::string_view withValue[] = {
      "-platform",    "-platformpluginpath", "-platformtheme", "-plugin", "-qwindowgeometry",
      "-qwindowicon", "-qwindowtitle",       "-session",       "-style",  "-stylesheet",
      "-display",     "-geometry",           "-title",         "-name"};
  static constexpr std::string_view alone[] = {"-reverse", "-widgetcount", "-nograb", "-dograb", "-sync"};
  QStringList arguments;
  for (int i = 1; i < argc; ++i) {
    std::string_view option = argv[i];
    if (option.starts_with("--") && option.size() > 2) option.remove_prefix(1);
    if (std::find(std::begin(withValue), std::end(withValue), option) != std::end(withValue) &&
        i + 1 < argc) {
      ++i;
      continue;
    }
    if (std::find(std::begin(alone), std::end(alone), option) != std::end(alone) ||
        option.starts_with("-style=") || option.starts_with("-qmljsdebugger=")) {
      continue;
    }
    arguments << QString::fromLocal8Bit(argv[i]);
  }
  return arguments;
}

void printUsage() {
  std::printf(
      "Usage: quorvane-dashboard [--confirmed] [PACKAGE.quorvanemodule | BACKUP.dashboardexport]...\n"
      "Starts Quorvane Dashboard, or hands the paths to the one already running: packages are installed,\n"
      "a backup is imported (each once the running one has asked); without paths the dashboard is shown.\n"
      "  --confirmed  the user has agreed to the installs and imports already: the running one takes the\n"
      "               paths without asking, and this start waits until it has; when one failed, it says\n"
      "               why and exits with 1. Only hands over: where none runs, it starts none (exit 1).\n");
}

}  // namespace

int main(int argc, char** argv) {
  // A launcher may leave signals blocked (the mask survives exec): the termination signals, which end
  // the application the way quitting does (through the event loop, so that the delegate saves the
  // groups and the output), and the fault signals, without which a crash leaves no report. First
  // thing, before any thread exists, so that every thread that inherits the mask has them too.
  platform::unblockMainThreadSignals();
  // Threads share a bounded number of allocator arenas: modules that flood their output on many run
  // threads would otherwise leave the process holding the peak of every arena they passed through.
  platform::shareAllocatorArenas();
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
      printUsage();
      return 0;
    }
    if (std::strcmp(argv[i], "--version") == 0) {
      std::printf("Quorvane Dashboard %s\n", platform::Bundle::shortVersionString().c_str());
      return 0;
    }
  }
  // The telemetry SDK's process-wide set-up comes before any other thread exists.
  TLTelemetryBootstrap();
  platform::ExitDeadline::install(kQuitTimeLimit, kSavingTimeLimit);
  // Module runs, saves and the telemetry store share the descriptor table with web sharing.
  platform::raiseDescriptorLimit();
  // A relaunch after a backup import: the old process ends before this one takes over its lock.
  if (const pid_t previous = QVRelaunch::pidToWaitFor(argc, argv))
    QVRelaunch::waitForProcessToEnd(previous, 30);
  // X11, whatever the session names (a Wayland session's QT_QPA_PLATFORM): XWayland gives the display.
  platform::prepareDesktopPlatform(argc, argv);

  // A start that finds the running instance hands its arguments over and ends before anything needs
  // a display: from a shell without one (su, ssh, cron, a file manager's helper), too. A start that
  // has none at all only hands over.
  QStringList arguments = argumentsOf(argc, argv);
  // The relaunch's own argument is no path to open.
  if (const auto at = arguments.indexOf(QString::fromLatin1(QVRelaunch::kWaitForPidArgument)); at >= 0)
    arguments.remove(at, std::min<qsizetype>(2, arguments.size() - at));
  const auto noDisplay = platform::displayProblem(argc, argv, false);
  QVSingleInstance instance;
  const bool confirmed = arguments.contains(QLatin1String(AppDelegate::kConfirmedArgument));
  switch (instance.start(arguments, 120000,
                         confirmed || noDisplay ? QVSingleInstance::Becoming::HandingOverOnly
                                                : QVSingleInstance::Becoming::RunningOrHandingOver)) {
    case QVSingleInstance::Role::HandedOff:
      return 0;
    case QVSingleInstance::Role::Refused:
      for (const auto& refusal : instance.refusals())
        std::fprintf(stderr, "quorvane-dashboard: %s\n", refusal.toLocal8Bit().constData());
      return 1;
    case QVSingleInstance::Role::Failed:
      if (!instance.failure().isEmpty()) {
        std::fprintf(stderr, "quorvane-dashboard: %s\n", instance.failure().toLocal8Bit().constData());
      } else if (confirmed) {
        std::fprintf(stderr, "quorvane-dashboard: no running instance took the paths\n");
      } else if (noDisplay) {
        std::fprintf(stderr,
                     "quorvane-dashboard: cannot start: %s, and no running instance took this start\n",
                     noDisplay->c_str());
      } else {
        std::fprintf(stderr, "quorvane-dashboard: could not reach or become the running instance\n");
      }
      return 1;
    case QVSingleInstance::Role::Primary:
      break;
  }
  // This start is the running instance: now it needs its display.
  if (const auto problem = platform::displayProblem(argc, argv, true)) {
    std::fprintf(stderr, "quorvane-dashboard: cannot start: %s\n", problem->c_str());
    return 1;
  }
  QApplication application(argc, argv);
  QApplication::setApplicationName(QStringLiteral("Quorvane Dashboard"));
  QApplication::setOrganizationName(QStringLiteral("Quorvane"));
  QApplication::setApplicationVersion(QString::fromStdString(platform::Bundle::shortVersionString()));
  QGuiApplication::setDesktopFileName(QStringLiteral("com.quorvane.dashboard"));
  QGuiApplication::setQuitOnLastWindowClosed(false);
  QApplication::setWindowIcon(applicationIcon());
  // Starts that came while the application was made wait in the socket's queue until now.
  instance.acceptStarts();
  installTerminationHandlers(application);

  platform::QtMainQueue::install();
  // One family for the whole program: menus, tooltips and plain controls take the themed views' font.
  zk_useThemeTextFontForApplication();
  auto notificationSink = std::make_shared<QVDesktopNotificationSink>();
  QVNotificationCenter::setSharedSink(notificationSink);
  QVSleepWakeMonitor sleepWakeMonitor;

  QVInstallApplicationWindows();
  AppDelegate delegate;
  // Quitting has begun, whatever asked for it: the process ends within the limit from now on.
  QObject::connect(&application, &QCoreApplication::aboutToQuit, [] { platform::ExitDeadline::begin(); });
  QObject::connect(&application, &QCoreApplication::aboutToQuit, &delegate,
                   [&delegate] { delegate.applicationWillTerminate(); });
  // Logging out: the session manager asks for the data to be saved before it ends the process.
  QObject::connect(&application, &QGuiApplication::commitDataRequest, &delegate, [](QSessionManager&) {
    auto manager = QVDashboardModuleManager::sharedInstance();
    if (manager->isLoaded()) {
      manager->saveToFile();
      manager->actuallySaveOutput();
    }
  });
  QObject::connect(&application, &QGuiApplication::applicationStateChanged, &delegate,
                   [&delegate](Qt::ApplicationState state) {
                     // The first activation is the launch's own, whatever window took the focus.
                     static bool wasActive = false;
                     if (state != Qt::ApplicationActive || aMenuTookTheFocus()) return;
                     if (std::exchange(wasActive, true) && aNewWindowTookTheFocus()) return;
                     delegate.applicationDidBecomeActive();
                   });
  QObject::connect(&application, &QGuiApplication::focusWindowChanged, &delegate, [](QWindow* window) {
    if (window) window->setProperty(kHadTheFocus, true);
  });
  QObject::connect(&delegate, &AppDelegate::launchDidComplete, &instance, [&](bool success) {
    if (!success) return;
    // Loading (archives, property lists, the first runs' output) leaves freed memory behind that the
    // allocator would keep for the life of the process: once the first runs are through it goes back.
    QTimer::singleShot(3000, &delegate, [] { ::malloc_trim(0); });
    // Paths given to this start are opened like those of a later start.
    if (!arguments.isEmpty()) delegate.handleArguments(arguments);
    instance.setReady([&delegate](const QStringList& handed, const QVSingleInstance::Answer& answer) {
      delegate.handleArguments(handed, answer);
    });
  });

  delegate.applicationWillFinishLaunching();
  QTimer::singleShot(0, &delegate, [&delegate] { delegate.applicationDidFinishLaunching(); });
  const int status = QApplication::exec();
  // What is left (worker threads the application object waits for) ends with this status.
  platform::ExitDeadline::begin(status);
  // The sink's QObject dies with the application; the centre goes back to logging.
  QVNotificationCenter::setSharedSink(nullptr);
  return status;
}
