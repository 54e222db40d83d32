#include "engine/QVShowRunner.h"

#include <fmt/format.h>

#include "engine/QVDashboardModuleManager.h"
#include "engine/QVDataManager.h"
#include "engine/QVEngineEnvironment.h"
#include "engine/QVModuleLog.h"
#include "engine/QVModuleLogLine.h"
#include "engine/RefreshIntervals.h"
#include "platform/MainQueue.h"
#include "platform/NotificationCenter.h"
#include "platform/Task.h"
#include "platform/ThreadChecks.h"

QVShowRunner::Pointer QVShowRunner::sharedInstance() {
  // Made once and never destroyed: runs may still report while the process exits.
  static Pointer* shared = [] {
    auto* runner = new Pointer(make(QVDashboardModuleManager::sharedInstance()));
    (*runner)->installAsRunModuleHandler();
    return runner;
  }();
  return *shared;
}

QVShowRunner::Pointer QVShowRunner::make(std::weak_ptr<QVDashboardModuleManager> manager) {
  auto runner = std::make_shared<QVShowRunner>(std::move(manager));
  runner->registerObservers();
  return runner;
}

void QVShowRunner::registerObservers() {
  std::weak_ptr<QVShowRunner> weakSelf = weak_from_this();
  // On the main thread, where the import posts its start: the runs stop before the import goes on.
  auto onMain = [](std::function<void()> fn) {
    if (auto main = platform::MainQueue::shared(); main && !main->isCurrent()) {
      main->post(std::move(fn));
    } else {
      fn();
    }
  };
  auto& center = platform::NotificationCenter::defaultCenter();
  observers_.push_back(
      center.addObserverForName(QVBackupWillImportNotification, nullptr, [weakSelf, onMain](const auto&) {
        onMain([weakSelf] {
          if (auto self = weakSelf.lock()) self->holdForImport();
        });
      }));
  observers_.push_back(center.addObserverForName(
      QVBackupDidFailImportNotification, nullptr,
      [weakSelf, onMain](const platform::Notification& notification) {
        // Left changed, the data folder gets its previous data back at the next start: the runs
        // stop until the program ends, as after an import the program starts anew from.
        const auto& info = notification.userInfo;
        const bool changed = info.is_object() && info.value(QVBackupImportChangedDataKey, false);
        onMain([weakSelf, changed] {
          if (auto self = weakSelf.lock()) self->importDidEnd(changed, false);
        });
      }));
  observers_.push_back(center.addObserverForName(
      QVBackupDidImportNotification, nullptr, [weakSelf, onMain](const platform::Notification& notification) {
        const auto& info = notification.userInfo;
        const bool reloads = info.is_object() && info.value(QVBackupImportReloadsInPlaceKey, false);
        onMain([weakSelf, reloads] {
          if (auto self = weakSelf.lock()) self->importDidEnd(true, reloads);
        });
      }));
}

bool QVShowRunner::isHeldForImport() const {
  QV_ASSERT_MAIN_THREAD();
  return holds_ > 0 || stoppedForGood_;
}

void QVShowRunner::holdForImport() {
  QV_ASSERT_MAIN_THREAD();
  ++holdNumber_;
  if (holds_++ > 0) return;
  for (const auto& queue : timerQueues()) queue->holdRuns();
}

void QVShowRunner::importDidEnd(bool replaced, bool reloads) {
  QV_ASSERT_MAIN_THREAD();
  if (holds_ == 0) return;
  if (replaced && !reloads) stoppedForGood_ = true;
  if (replaced) restartWanted_ = true;
  if (--holds_ > 0 || stoppedForGood_) return;
  if (!restartWanted_) {
    if (startWanted_) {
      start();
      return;
    }
    for (const auto& queue : timerQueues()) queue->resumeRuns();
    return;
  }
  // The queues are made afresh once the manager has read the restored groups (it hears of the import
  // on this turn of the loop too), unless another import has begun by then.
  std::weak_ptr<QVShowRunner> weakSelf = weak_from_this();
  platform::postToMain([weakSelf, number = holdNumber_] {
    auto self = weakSelf.lock();
    if (!self || self->holds_ > 0 || self->holdNumber_ != number || self->stoppedForGood_) return;
    self->restartWanted_ = false;
    if (self->startWanted_ || !self->timerQueues().empty()) self->start();
  });
}

void QVShowRunner::installAsRunModuleHandler() {
  QV_ASSERT_MAIN_THREAD();
  std::weak_ptr<QVShowRunner> weakSelf = weak_from_this();
  QVEngineEnvironment::setRunModuleHandler([weakSelf](const QVDashboardModule::Pointer& module) {
    auto run = [weakSelf, module] {
      if (auto self = weakSelf.lock()) self->runModule(module);
    };
    auto main = platform::MainQueue::shared();
    if (!main) return;
    if (main->isCurrent()) {
      run();
    } else {
      main->post(run);
    }
  });
}

void QVShowRunner::start() {
  QV_ASSERT_MAIN_THREAD();
  if (holds_ > 0 || stoppedForGood_) {
    startWanted_ = true;
    return;
  }
  startWanted_ = false;
  restartWanted_ = false;
  std::vector<QVTimerQueue::Pointer> queues;
  for (const auto& entry : availableRefreshIntervals()) {
    // Intervals are compared as the modules store them, at single precision.
    const double interval = static_cast<double>(static_cast<float>(entry.interval));
    queues.push_back(QVTimerQueue::timerQueueWithInterval(interval, manager_));
  }
  std::vector<QVTimerQueue::Pointer> old;
  {
    std::lock_guard lock(mutex_);
    old = std::exchange(timerQueues_, std::move(queues));
  }
  for (const auto& queue : old) queue->cancel();
}

void QVShowRunner::stop() {
  QV_ASSERT_MAIN_THREAD();
  for (const auto& queue : timerQueues()) queue->cancel();
  // The runs' processes are gone before this returns (bounded): the program may be exiting, and
  // the KILL that follows a TERM would die with it.
  platform::Task::stopAllProcessGroups(platform::Seconds(QVTimerQueue::kStopGracePeriod),
                                       platform::Seconds(QVTimerQueue::kStopWaitLimit));
}

void QVShowRunner::runModule(const QVDashboardModule::Pointer& module) {
  QV_ASSERT_MAIN_THREAD();
  if (!module) return;
  auto log = module->log();
  auto addLine = [&log](QVModuleLogLine::Pointer line) {
    if (log) log->addLogLine(std::move(line));
  };
  addLine(QVModuleLogLine::systemLogWithString("User Initiated Run"));
  if (!module->canBeInstalled()) {
    addLine(QVModuleLogLine::warningLogWithString(
        fmt::format("This module requires Quorvane Dashboard version {}. You're running version: {}",
                    module->minAppVersion().value_or("(null)"), QVEngineEnvironment::appShortVersion())));
    module->setLastResult(nullptr);
    return;
  }
  if (!module->hasAllRequiredFields()) {
    addLine(QVModuleLogLine::warningLogWithString(
        "Not running module because it's missing some required fields"));
    return;
  }
  if (auto queue = timerQueueWithInterval(module->refreshInterval())) queue->runModule(module);
}

double QVShowRunner::closestAvailableTimeIntervalWithInterval(double interval,
                                                              bool returnDefaultInterval) const {
  return ::closestAvailableTimeIntervalWithInterval(interval, returnDefaultInterval);
}

std::vector<QVTimerQueue::Pointer> QVShowRunner::timerQueues() const {
  std::lock_guard lock(mutex_);
  return timerQueues_;
}

QVTimerQueue::Pointer QVShowRunner::timerQueueWithInterval(double interval) const {
  for (const auto& queue : timerQueues()) {
    if (queue->interval() == interval) return queue;
  }
  return nullptr;
}
