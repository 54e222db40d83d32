/*
 * Builds and drives the run queue of one refresh interval. The factory creates the queue,
 * subscribes it to desktop and dashboard notifications, and starts its repeating timer with an
 * immediate tick. Each tick asks the weakly held manager for the interval's modules and queues one
 * node operation per module. Handlers, timer ticks and direct calls all run on the main thread,
 * where they move the queue between ticking, resting (no timer until its interval gets a module),
 * held (suspended) and cancelled. When a run completes, the manager is asked to save its output.
 */
#include "engine/QVTimerQueue.h"

#include <fmt/format.h>

#include "engine/QVDashboardModuleManager.h"
#include "engine/QVNetworkReachability.h"
#include "engine/QVRunNotifications.h"
#include "engine/ZKTimer.h"
#include "platform/Log.h"
#include "platform/MainQueue.h"
#include "platform/Task.h"
#include "platform/ThreadChecks.h"

namespace {

// Runs the handler on the main thread: at once when already there, else queued.
void onMain(std::function<void()> fn) {
  // With no main queue the handler is dropped and never runs.
  auto main = platform::MainQueue::shared();
  if (!main) return;
  if (main->isCurrent()) {
    fn();
  } else {
    main->post(std::move(fn));
  }
}

}  // namespace

// Observing and the timer are set up here and not in the constructor, because both need
// weak_from_this or shared_from_this, which only work once make_shared has produced an owner.
QVTimerQueue::Pointer QVTimerQueue::timerQueueWithInterval(double interval,
                                                           std::weak_ptr<QVDashboardModuleManager> manager) {
  QV_ASSERT_MAIN_THREAD();
  auto queue = std::make_shared<QVTimerQueue>(interval, std::move(manager));
  queue->registerObservers();
  queue->configureTimer();
  return queue;
}

QVTimerQueue::QVTimerQueue(double interval, std::weak_ptr<QVDashboardModuleManager> manager)
    : interval_(interval), manager_(std::move(manager)) {
  // Caps parallel runs at kMaximumConcurrentRuns (3). The queue name carries the interval, so an
  // interval of 300 gives "Run queue 300".
  setMaxConcurrentOperationCount(kMaximumConcurrentRuns);
  setName(fmt::format("Run queue {}", interval));
}

QVTimerQueue::~QVTimerQueue() {
  // Tokens are dropped first, so no notification can reach the queue while it is being torn down.
  observers_.clear();
  if (timer_) timer_->invalidate();
  // A queue that goes away leaves no process running for nobody, and waits (bounded) until they
  // are gone: the process may be about to exit.
  std::vector<std::shared_ptr<platform::Task>> tasks;
  // The tasks are collected while each operation is cancelled silently, and then all their process
  // groups are stopped together under one bounded wait instead of one wait per run.
  for (const auto& operation : nodeOperations()) {
    if (auto helper = operation->taskHelper()) {
      if (auto task = helper->task()) tasks.push_back(std::move(task));
    }
    operation->cancelSilently(true);
  }
  if (!tasks.empty()) {
    platform::Task::stopProcessGroups(tasks, platform::Seconds(kStopGracePeriod),
                                      platform::Seconds(kStopWaitLimit));
  }
}

void QVTimerQueue::registerObservers() {
  std::weak_ptr<QVTimerQueue> weakSelf = weak_from_this();
  // Turns a member function into a notification callback that moves to the main thread and does
  // nothing once the queue is gone, because the queue is held weakly.
  auto handler = [weakSelf](void (QVTimerQueue::*method)()) {
    return [weakSelf, method](const platform::Notification&) {
      onMain([weakSelf, method] {
        if (auto self = weakSelf.lock()) ((*self).*method)();
      });
    };
  };
  auto& center = platform::NotificationCenter::defaultCenter();
  auto& workspace = platform::NotificationCenter::workspaceCenter();
  observers_.push_back(workspace.addObserverForName(QVWorkspaceWillSleepNotification, nullptr,
                                                    handler(&QVTimerQueue::computerWillSleep)));
  observers_.push_back(workspace.addObserverForName(QVWorkspaceDidWakeNotification, nullptr,
                                                    handler(&QVTimerQueue::computerDidWake)));
  observers_.push_back(center.addObserverForName(QVDockableWindowDidHideNotification, nullptr,
                                                 handler(&QVTimerQueue::windowDidHide)));
  observers_.push_back(center.addObserverForName(QVDockableWindowWillShowNotification, nullptr,
                                                 handler(&QVTimerQueue::windowWillShow)));
  observers_.push_back(center.addObserverForName(QVApplicationWillTerminateNotification, nullptr,
                                                 handler(&QVTimerQueue::cancel)));
  observers_.push_back(center.addObserverForName(QVReachabilityChangedNotification, nullptr,
                                                 [weakSelf](const platform::Notification& notification) {
                                                   // The notification is copied into the closure
                                                   // because it is read later on the main thread, after
                                                   // the callback has returned.
                                                   onMain([weakSelf, notification] {
                                                     if (auto self = weakSelf.lock())
                                                       self->reachabilityChanged(notification);
                                                   });
                                                 }));
  observers_.push_back(center.addObserverForName(QVDashboardOutputDidChangeNotification, nullptr,
                                                 handler(&QVTimerQueue::wakeIfNeeded)));
}

bool QVTimerQueue::isTicking() const {
  QV_ASSERT_MAIN_THREAD();
  return timer_ != nullptr || resting_;
}

void QVTimerQueue::stopTimer() {
  // Clearing resting_ here means a queue stopped by sleep, hide, cancel or hold stays stopped:
  // wakeIfNeeded only acts while resting_ is set.
  resting_ = false;
  if (timer_) {
    timer_->invalidate();
    timer_.reset();
  }
}

void QVTimerQueue::configureTimer() {
  QV_ASSERT_MAIN_THREAD();
  // cancel() drops the old runs and the old timer, so calling this twice leaves only one timer.
  // The tick right after means a restart runs at once instead of waiting a full interval.
  cancel();
  timer_ = ZKTimer::timerWithInterval(interval_, true, shared_from_this(),
                                      [](QVTimerQueue& queue) { queue.timerDidFire(); });
  timerDidFire();
}

void QVTimerQueue::cancel() {
  QV_ASSERT_MAIN_THREAD();
  cancelAllOperations();
  stopTimer();
}

void QVTimerQueue::holdRuns() {
  QV_ASSERT_MAIN_THREAD();
  // Suspended first: a run that a stop frees a place for must not start in it.
  setSuspended(true);
  stopTimer();
  // stopTimer also clears resting_, so a dashboard change during the hold cannot set the timer
  // again through wakeIfNeeded.
  for (const auto& operation : nodeOperations()) operation->cancelSilently(true);
}

void QVTimerQueue::resumeRuns() {
  QV_ASSERT_MAIN_THREAD();
  // Unsuspended before the tick, so the runs that tick queues can start.
  setSuspended(false);
  computerDidWake();
}

std::vector<QVNodeOperation::Pointer> QVTimerQueue::nodeOperations() const {
  std::vector<QVNodeOperation::Pointer> result;
  // Only module runs are returned; any other kind of operation in the queue is skipped.
  for (const auto& operation : operations()) {
    if (auto node = std::dynamic_pointer_cast<QVNodeOperation>(operation)) result.push_back(std::move(node));
  }
  return result;
}

QVNodeOperation::Pointer QVTimerQueue::makeOperation(const QVDashboardModule::Pointer& module,
                                                     bool marksUpdating) const {
  auto operation = QVNodeOperation::operationWithModule(module);
  if (marksUpdating) operation->markModuleUpdating();
  // A run that ends without a new result still changes what the dashboard shows (no longer updating),
  // and so does one dropped before it started.
  std::weak_ptr<QVNodeOperation> weakOperation = operation;
  // The operation is captured weakly because it stores this block, and a strong capture would keep
  // the operation alive through itself. The manager is weak too, so a finished run never extends
  // its lifetime.
  operation->setCompletionBlock([manager = manager_, weakOperation] {
    if (auto run = weakOperation.lock()) run->releaseUpdatingMarkIfNeverRan();
    if (auto owner = manager.lock()) owner->saveOutput();
  });
  return operation;
}

void QVTimerQueue::timerDidFire() {
  QV_ASSERT_MAIN_THREAD();
  // Any run still queued or executing skips the whole tick. For example, with 3 runs still going,
  // "Waiting for 3 to finish" is logged and the next attempt comes one interval later.
  if (const auto count = operationCount(); count > 0) {
    platform::log("Waiting for {} to finish", count);
    return;
  }
  cancelAllOperations();
  auto manager = manager_.lock();
  if (!manager) return;
  std::vector<std::shared_ptr<platform::Operation>> operations;
  for (const auto& module : manager->modulesForRefreshInterval(interval_)) {
    operations.push_back(makeOperation(module));
  }
  if (!operations.empty()) {
    // Resting is entered only when a timer was set, so a tick made without one never marks the
    // queue as resting.
    addOperations(operations, false);
  } else if (timer_) {
    // Nothing of this interval to run: no wake-ups until the dashboard gives it a module.
    stopTimer();
    resting_ = true;
  }
}

void QVTimerQueue::wakeIfNeeded() {
  if (!resting_) return;
  auto manager = manager_.lock();
  // The manager is asked again here because the notification that calls this is raised for any
  // dashboard change, not only for ones that touch this interval.
  if (!manager || manager->modulesForRefreshInterval(interval_).empty()) return;
  resting_ = false;
  // The module that woke the queue has just run or been asked to: its next run is a full interval on.
  timer_ = ZKTimer::timerWithInterval(interval_, true, shared_from_this(),
                                      [](QVTimerQueue& queue) { queue.timerDidFire(); });
}

void QVTimerQueue::runModule(const QVDashboardModule::Pointer& module) {
  QV_ASSERT_MAIN_THREAD();
  if (!module) return;
  for (const auto& operation : nodeOperations()) {
    // Earlier runs of the same module are cancelled with the cancellation line, so only the new
    // run produces a result. Runs of other modules are left alone.
    if (operation->module() == module) operation->cancel();
  }
  auto operation = makeOperation(module, true);
  // The result is cleared before queueing, so the dashboard stops showing the old result while the
  // new run waits.
  module->setLastResult(nullptr);
  addOperation(operation);
  wakeIfNeeded();
}

void QVTimerQueue::reloadFailedModules() {
  QV_ASSERT_MAIN_THREAD();
  auto manager = manager_.lock();
  if (!manager) return;
  const auto modules = manager->modulesForRefreshInterval(interval_);
  if (modules.empty()) return;
  std::vector<std::shared_ptr<platform::Operation>> operations;
  const auto existing = nodeOperations();
  for (const auto& module : modules) {
    auto result = module->lastResult();
    // Modules whose last result succeeded are skipped. For the others, an older run still in the
    // queue is cancelled silently and a fresh run is queued, without the updating mark.
    if (result && result->success()) continue;
    for (const auto& operation : existing) {
      if (operation->module() == module) operation->cancelSilently(true);
    }
    operations.push_back(makeOperation(module));
  }
  if (!operations.empty()) addOperations(operations, false);
}

void QVTimerQueue::windowDidHide() {
  QV_ASSERT_MAIN_THREAD();
  windowHidden_ = true;
  // Long-interval queues keep running with the window hidden. windowHidden_ is still recorded,
  // because computerDidWake reads it.
  if (isShortInterval()) cancel();
}

void QVTimerQueue::windowWillShow() {
  QV_ASSERT_MAIN_THREAD();
  windowHidden_ = false;
  // Short intervals restart with a tick at once; long ones were never stopped, so they are left as
  // they are.
  if (isShortInterval()) configureTimer();
}

void QVTimerQueue::computerWillSleep() {
  QV_ASSERT_MAIN_THREAD();
  stopTimer();
}

void QVTimerQueue::computerDidWake() {
  QV_ASSERT_MAIN_THREAD();
  // A short interval does not run in the background: with the window hidden it waits for the window.
  if (isShortInterval() && windowHidden_) return;
  // This path is also how resumeRuns restarts a queue, so a held short-interval queue with the
  // window hidden stays stopped until the window shows.
  configureTimer();
}

void QVTimerQueue::reachabilityChanged(const platform::Notification& notification) {
  QV_ASSERT_MAIN_THREAD();
  auto monitor = notification.objectAs<QVNetworkReachability>();
  // Only a reachability object that now reports the network as reachable triggers the retry. A
  // notification without one, or one that reports the network lost, is ignored.
  if (monitor && monitor->isReachable()) reloadFailedModules();
}
