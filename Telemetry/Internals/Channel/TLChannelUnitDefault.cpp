/*
 * Collects one log group's logs, stores them and sends them in batches. Any thread may call
 * enqueueItem; it pushes onto a lock-free hand-over stack, and a task on the logs dispatch queue
 * drains that stack in enqueue order through processLogs. processLogs filters and stores the logs,
 * counts them and calls checkPendingLogs, which either flushes at once or arms a timer. A flush
 * loads stored batches for each auth-token time window and sends them through the ingestion,
 * tracking each batch id until its answer returns on the logs queue. Pause, resume and enabled
 * changes go through asyncInOrder, so they run after every log handed over before the call.
 */
#include "Telemetry/Internals/Channel/TLChannelUnitDefault.h"

#include <algorithm>
#include <shared_mutex>
#include <utility>

#include "Telemetry/Internals/Context/TLDeviceTracker.h"
#include "Telemetry/Internals/Util/TLLogger.h"
#include "Telemetry/Internals/Util/TLRandomId.h"
#include "Telemetry/Internals/Util/TLUserDefaults.h"
#include "Telemetry/Internals/Util/TLUtility.h"

namespace {

// Reported to delegates for logs dropped by a disabled unit: refused in discarding mode, or
// deleted from the store.
platform::Error canceledError() {
  return platform::Error::make(kTLTelemetryErrorDomain, kTLCanceledErrorCode, kTLCanceledErrorDesc);
}

// Formats the object's address, which is its key in the pause lane, for log lines.
std::string describe(const void* object) { return fmt::format("{}", object); }

}  // namespace

// The unit must be built here and not by the constructor alone: shared_from_this, identity and the
// weak pointers captured below all need the unit already owned by a shared_ptr.
std::shared_ptr<TLChannelUnitDefault> TLChannelUnitDefault::initWithIngestion(
    std::shared_ptr<TLIngestionProtocol> ingestion, std::shared_ptr<TLStorage> storage,
    std::shared_ptr<TLChannelUnitConfiguration> configuration,
    std::shared_ptr<platform::DispatchQueue> logsQueue,
    std::shared_ptr<TLAuthTokenContext> authTokenContext) {
  auto unit = std::make_shared<TLChannelUnitDefault>(std::move(ingestion), std::move(storage),
                                                     std::move(configuration), std::move(logsQueue),
                                                     std::move(authTokenContext));
  // The task holds the unit weakly, so a queued count never keeps a released unit alive.
  std::weak_ptr<TLChannelUnitDefault> weak = unit;
  // Logs stored by an earlier run go out with the unit's next flush, when its timer fires. They never
  // count towards a batch: sending them at once would hold the logs made right after the start
  // behind loading, encoding and handing over whole batches, and a kill then would lose those.
  unit->logsDispatchQueue_->async([weak] {
    auto self = weak.lock();
    if (!self) return;
    // nullopt (the store cannot be read) and zero both leave the flag false.
    auto stored = self->storage_->countLogsWithGroupId(self->configuration_->groupId());
    if (stored && *stored > 0) self->storedByEarlierRun_ = true;
  });
  if (unit->ingestion_) {
    unit->ingestion_->addDelegate(unit);
    // If the ingestion is already paused, the unit joins that pause under the ingestion itself as
    // key, the same key ingestionDidResume resumes with.
    if (unit->ingestion_->isPaused()) unit->pauseWithIdentifyingObject(unit->ingestion_);
  }
  return unit;
}

TLChannelUnitDefault::TLChannelUnitDefault(std::shared_ptr<TLIngestionProtocol> ingestion,
                                           std::shared_ptr<TLStorage> storage,
                                           std::shared_ptr<TLChannelUnitConfiguration> configuration,
                                           std::shared_ptr<platform::DispatchQueue> logsQueue,
                                           std::shared_ptr<TLAuthTokenContext> authTokenContext)
    : configuration_(std::move(configuration)),
      logsDispatchQueue_(std::move(logsQueue)),
      ingestion_(std::move(ingestion)),
      storage_(std::move(storage)),
      authTokenContext_(std::move(authTokenContext)) {}

// The timer callback holds the unit weakly, but cancelling keeps it from firing at all.
TLChannelUnitDefault::~TLChannelUnitDefault() {
  if (timerSource_) timerSource_->cancel();
}

// Used by setEnabled so that disabling pauses, and enabling resumes, under a key that no other
// pause holder shares.
TLIdentifyingObject TLChannelUnitDefault::identity() { return shared_from_this(); }

std::shared_ptr<TLChannelUnitConfiguration> TLChannelUnitDefault::configuration() const {
  return configuration_;
}
void TLChannelUnitDefault::setConfiguration(std::shared_ptr<TLChannelUnitConfiguration> configuration) {
  configuration_ = std::move(configuration);
}
std::shared_ptr<platform::DispatchQueue> TLChannelUnitDefault::logsDispatchQueue() const {
  return logsDispatchQueue_;
}
void TLChannelUnitDefault::setLogsDispatchQueue(std::shared_ptr<platform::DispatchQueue> queue) {
  logsDispatchQueue_ = std::move(queue);
}

// Per-group key under which resolveFlushInterval keeps the time the current wait began, so a wait
// can outlast a restart.
std::string TLChannelUnitDefault::oldestPendingLogTimestampKey() const {
  return std::string(kTLStartTimerPrefix) + ":" + configuration_->groupId();
}

// ---- Delegates ----

void TLChannelUnitDefault::addDelegate(const std::shared_ptr<TLChannelDelegate>& delegate) {
  // Without this check, a null entry would sit in the table until the next removeDelegate pruned
  // it.
  if (!delegate) return;
  // Copy-on-write: a new table replaces the old one, so a snapshot taken by enumerateDelegates
  // stays unchanged while callbacks run. Adding the same delegate twice stores it twice, and it is
  // then called twice.
  std::lock_guard lock(delegatesMutex_);
  auto table = std::make_shared<std::vector<std::weak_ptr<TLChannelDelegate>>>(*delegates_);
  table->push_back(delegate);
  delegates_ = std::move(table);
}

void TLChannelUnitDefault::removeDelegate(const std::shared_ptr<TLChannelDelegate>& delegate) {
  std::lock_guard lock(delegatesMutex_);
  auto table = std::make_shared<std::vector<std::weak_ptr<TLChannelDelegate>>>(*delegates_);
  // Removes every entry for the delegate, duplicates included, and drops entries whose delegate is
  // gone.
  std::erase_if(*table, [&](const std::weak_ptr<TLChannelDelegate>& weak) {
    auto held = weak.lock();
    return !held || held == delegate;
  });
  delegates_ = std::move(table);
}

template <typename Fn>
void TLChannelUnitDefault::enumerateDelegates(Fn&& fn) {
  // The snapshot is taken under the shared lock, but callbacks run outside it, so a delegate may
  // add or remove delegates without deadlock.
  std::shared_ptr<const std::vector<std::weak_ptr<TLChannelDelegate>>> snapshot;
  {
    std::shared_lock lock(delegatesMutex_);
    snapshot = delegates_;
  }
  for (const auto& weak : *snapshot)
    if (auto delegate = weak.lock()) fn(*delegate);
}

// ---- Enqueue ----

void TLChannelUnitDefault::enqueueItem(const std::shared_ptr<TLLog>& item, std::uint64_t flags) {
  // A null handler is skipped by processLogs.
  enqueueItem(item, flags, nullptr);
}

std::optional<std::vector<std::shared_ptr<TLLog>>> TLChannelUnitDefault::storedLogs() {
  return storage_->logsWithGroupId(configuration_->groupId());
}

void TLChannelUnitDefault::enqueueItem(const std::shared_ptr<TLLog>& item, std::uint64_t flags,
                                       StoredHandler stored) {
  // Missing timestamp and device are filled in before the validity check, so a log lacking only
  // these is not refused.
  if (item) {
    if (!item->timestamp()) item->setTimestamp(platform::Date::now());
    if (!item->device()) item->setDevice(TLDeviceTracker::sharedInstance()->device());
  }
  // A null or invalid log reaches no delegate; only the handler hears of it, with false.
  if (!item || !item->isValid()) {
    TLLogWarning(kTLLogTag, "Log is not valid.");
    if (stored) stored(false);
    return;
  }
  enumerateDelegates([&](TLChannelDelegate& delegate) { delegate.channelPrepareLog(*this, item); });
  // The same id goes to channelDidPrepareLog and later to channelDidCompleteEnqueueingLog, so
  // delegates can pair the two calls.
  std::string internalId = TLRandomUUIDString();
  enumerateDelegates(
      [&](TLChannelDelegate& delegate) { delegate.channelDidPrepareLog(*this, item, internalId, flags); });
  // The log joins the logs handed over since the last queue task was queued; the first of them
  // queues the task. The task is queued before its hand-over takes any log, and the hand-over is
  // closed under the exclusive lock after every push in progress, so a task queued by anyone after
  // this call returns (a sync on the queue, a state change of the unit) runs after the log was taken.
  auto node = std::make_unique<PendingLog>(
      PendingLog{item, flags, std::move(internalId), std::move(stored), nullptr});
  {
    // Fast path: many enqueuers may push at once under the shared lock, since push itself is
    // lock-free. Ownership of the node passes to the hand-over, which frees it in take or in its
    // destructor.
    std::shared_lock shared(handOverMutex_);
    if (handOver_) {
      handOver_->push(node.release());
      return;
    }
  }
  // Slow path: another thread may have created a hand-over between the two locks, so it is checked
  // again.
  std::lock_guard lock(handOverMutex_);
  if (!handOver_) {
    handOver_ = std::make_shared<HandOver>();
    auto self = shared_from_this();
    // The task takes from the hand-over it was queued for, captured by value, even when handOver_
    // has been replaced since. The strong self keeps the unit alive until the task runs.
    logsDispatchQueue_->async([self, handOver = handOver_] {
      {
        std::lock_guard taken(self->handOverMutex_);
        // Only its own hand-over is cleared, never a newer one. Taking the exclusive lock waits
        // out every push in progress, so take below sees all of them.
        if (self->handOver_ == handOver) self->handOver_.reset();
      }
      auto logs = handOver->take();
      self->processLogs(logs);
    });
  }
  handOver_->push(node.release());
}

TLChannelUnitDefault::HandOver::~HandOver() {
  // Iteratively: a long list must not recurse.
  PendingLog* node = top.exchange(nullptr);
  while (node) delete std::exchange(node, node->next);
}

// Treiber-stack push. On failure, compare_exchange_weak reloads node->next with the current top,
// so the loop retries against it; the release order publishes the node to take's acquire.
void TLChannelUnitDefault::HandOver::push(PendingLog* node) {
  node->next = top.load(std::memory_order_relaxed);
  while (!top.compare_exchange_weak(node->next, node, std::memory_order_release, std::memory_order_relaxed)) {
  }
}

// Exchanging top with null empties the stack in one step. The list runs newest first and is
// reversed: pushes A, B, C leave C→B→A, and the reversal yields A, B, C.
TLChannelUnitDefault::PendingLogs TLChannelUnitDefault::HandOver::take() {
  PendingLog* newest = top.exchange(nullptr, std::memory_order_acquire);
  PendingLog* oldest = nullptr;
  std::size_t count = 0;
  while (newest) {
    PendingLog* next = newest->next;
    newest->next = oldest;
    oldest = newest;
    newest = next;
    ++count;
  }
  PendingLogs logs;
  logs.reserve(count);
  while (oldest) {
    logs.push_back(std::move(*oldest));
    delete std::exchange(oldest, oldest->next);
  }
  return logs;
}

// Every state-change task goes through here. Clearing handOver_ makes the next enqueue queue a
// fresh drain task behind this one, while logs already handed over are drained by a task queued
// earlier.
void TLChannelUnitDefault::asyncInOrder(std::function<void()> task) {
  // Logs enqueued from now on wait for a task queued after this one.
  std::lock_guard lock(handOverMutex_);
  handOver_.reset();
  logsDispatchQueue_->async(std::move(task));
}

// Works in chunks: 600 logs become writes of 256, 256 and 88. Each chunk is classified first,
// saved in one saveLogs call, then reported log by log.
void TLChannelUnitDefault::processLogs(PendingLogs& logs) {
  // At most this many logs share one store transaction, so other work on the queue waits little.
  constexpr std::size_t kMostLogsPerWrite = 256;
  enum class Outcome { filtered, notReady, discarded, save };
  for (std::size_t begin = 0; begin < logs.size(); begin += kMostLogsPerWrite) {
    const std::size_t end = std::min(logs.size(), begin + kMostLogsPerWrite);
    std::vector<Outcome> outcomes;
    outcomes.reserve(end - begin);
    std::vector<TLStorage::Item> toSave;
    for (std::size_t i = begin; i < end; ++i) {
      const auto& item = logs[i].log;
      bool filtered = false;
      enumerateDelegates([&](TLChannelDelegate& delegate) {
        if (!filtered && delegate.channelUnitShouldFilterLog(*this, item)) filtered = true;
      });
      // Checks run in this order: filter, then ingestion readiness, then discarding mode. Once one
      // delegate filters, the rest are not asked.
      if (filtered) {
        outcomes.push_back(Outcome::filtered);
      } else if (!ingestion_ || !ingestion_->isReadyToSend()) {
        outcomes.push_back(Outcome::notReady);
      } else if (discardLogs_) {
        outcomes.push_back(Outcome::discarded);
      } else {
        outcomes.push_back(Outcome::save);
        TLLogDebug(kTLLogTag, "Saving log, type: {}, flags: {}.", item->type().value_or(""),
                   static_cast<unsigned>(logs[i].flags));
        toSave.push_back({item, logs[i].flags});
      }
    }
    std::vector<bool> saved;
    // saveLogs answers one bool per saved item, in toSave order; savedIndex walks that answer, and
    // a shorter answer counts the missing ones as not stored.
    if (!toSave.empty()) saved = storage_->saveLogs(toSave, configuration_->groupId());
    // Every log hears of its end in the order the logs came.
    std::size_t savedIndex = 0;
    std::uint64_t stored = 0;
    for (std::size_t i = begin; i < end; ++i) {
      const auto& item = logs[i].log;
      bool isStored = false;
      switch (outcomes[i - begin]) {
        case Outcome::filtered:
          TLLogDebug(kTLLogTag, "Log of type '{}' was filtered out by delegate(s)",
                     item->type().value_or(""));
          break;
        case Outcome::notReady:
          TLLogDebug(
              kTLLogTag,
              "Log of type '{}' was not filtered out by delegate(s) but ingestion is not ready to send it.",
              item->type().value_or(""));
          break;
        case Outcome::discarded:
          TLLogWarning(kTLLogTag, "Channel {} disabled in log discarding mode, discard this log.",
                       configuration_->groupId());
          notifyFailureBeforeSendingForItem(item, canceledError());
          break;
        case Outcome::save:
          isStored = savedIndex < saved.size() && saved[savedIndex];
          if (isStored) ++stored;
          ++savedIndex;
          break;
      }
      if (logs[i].stored) logs[i].stored(isStored);
      enumerateDelegates([&](TLChannelDelegate& delegate) {
        delegate.channelDidCompleteEnqueueingLog(*this, item, logs[i].internalId);
      });
    }
    // Counted once every log of the write heard of its end, so a flush never sends a log before.
    if (stored > 0) {
      // itemsCount_ counts stored logs not yet picked up by a flush.
      itemsCount_ += stored;
      checkPendingLogs();
    }
  }
}

void TLChannelUnitDefault::notifyFailureBeforeSendingForItem(const std::shared_ptr<TLLog>& item,
                                                             const std::optional<platform::Error>& error) {
  enumerateDelegates([&](TLChannelDelegate& delegate) {
    delegate.channelWillSendLog(*this, item);
    delegate.channelDidFailSendingLog(*this, item, error);
  });
}

// ---- Flushing ----

void TLChannelUnitDefault::checkPendingLogs() {
  // Only with the default flush interval does reaching the batch size flush at once; with 50 as
  // the limit, the 50th stored log flushes, unless the unit is paused.
  if (!paused_ && configuration_->flushInterval() == TLChannelUnitConfiguration::kDefaultFlushInterval &&
      itemsCount_ >= configuration_->batchSizeLimit()) {
    flushQueue();
    return;
  }
  if (itemsCount_ == 0 && !storedByEarlierRun_) return;
  // Runs before the pause check, so the wait start is recorded even while the unit is paused.
  std::uint64_t seconds = resolveFlushInterval();
  if (paused_) return;
  if (seconds == 0) {
    flushQueue();
  } else if (!hasPendingTimer()) {
    // A timer already armed is kept: new logs never postpone the send.
    startTimer(seconds);
  }
}

// Intervals under 4 s are used as is, with nothing persisted. Otherwise the wait start is kept in
// user defaults. With 10 s and a start 3.5 s ago, it returns 7 (elapsed truncates); after 12 s, it
// clears the key and returns 0. No start, or a start in the future, records now and returns the
// full interval.
std::uint64_t TLChannelUnitDefault::resolveFlushInterval() {
  std::uint64_t interval = configuration_->flushInterval();
  if (interval < 4) return interval;
  auto settings = TLUserDefaults::shared();
  auto key = oldestPendingLogTimestampKey();
  auto now = platform::Date::now();
  auto stored = settings->objectForKey(key);
  const platform::Date* start = stored ? stored->asDate() : nullptr;
  if (!start || now.timeIntervalSince1970() < start->timeIntervalSince1970()) {
    settings->setObject(platform::PropertyList(now), key);
    return interval;
  }
  double elapsed = now.timeIntervalSince(*start);
  if (elapsed > static_cast<double>(interval)) {
    settings->removeObjectForKey(key);
    return 0;
  }
  return interval - static_cast<std::uint64_t>(elapsed);
}

// A cancelled timer object stays in timerSource_, so it counts as not pending.
bool TLChannelUnitDefault::hasPendingTimer() const { return timerSource_ && !timerSource_->isCancelled(); }

// A disabled unit arms no timer. The callback cancels the timer after it fires, so the next
// checkPendingLogs can arm a new one, and it clears the wait start so the next log begins a new
// wait.
void TLChannelUnitDefault::startTimer(std::uint64_t seconds) {
  if (!enabled_) return;
  resetTimer();
  std::weak_ptr<TLChannelUnitDefault> weak = shared_from_this();
  timerSource_ = platform::DispatchTimer::make(logsDispatchQueue_, [weak] {
    auto self = weak.lock();
    if (!self) return;
    if (self->itemsCount_ > 0 || self->storedByEarlierRun_) self->flushQueue();
    self->resetTimer();
    TLUserDefaults::shared()->removeObjectForKey(self->oldestPendingLogTimestampKey());
  });
  timerSource_->startAfter(platform::Seconds(static_cast<double>(seconds)), platform::Seconds(1),
                           platform::Seconds(1));
}

void TLChannelUnitDefault::resetTimer() {
  if (timerSource_) timerSource_->cancel();
}

// When the unit has no ingestion, is disabled, or the ingestion is not ready, it returns with the
// count kept. When paused or full, a count at the batch size is handed to
// availableBatchFromStorage_ and reset, so a later flush reads that batch from the store.
void TLChannelUnitDefault::flushQueue() {
  if (!ingestion_ || !enabled_ || !ingestion_->isReadyToSend()) return;
  resetTimer();
  if (paused_ || pendingBatchQueueFull_) {
    if (itemsCount_ >= configuration_->batchSizeLimit()) {
      availableBatchFromStorage_ = true;
      itemsCount_ = 0;
    }
    return;
  }
  itemsCount_ = 0;
  // The flush goes through the store until it is empty or the batches in flight are at their limit.
  storedByEarlierRun_ = false;
  // Without auth windows, one unbounded window with no token is used, so logs are still sent.
  TokenArray tokens;
  if (authTokenContext_) tokens = authTokenContext_->authTokenValidityArray();
  if (tokens.empty())
    tokens.push_back(std::make_shared<TLAuthTokenValidityInfo>(std::nullopt, std::nullopt, std::nullopt));
  flushQueueForTokenArray(tokens, 0);
}

void TLChannelUnitDefault::flushQueueForTokenArray(const TokenArray& tokens, std::size_t index) {
  const auto& window = tokens[index];
  std::vector<std::string> excluded(pausedTargetKeys_.begin(), pausedTargetKeys_.end());
  // Loads up to one batch within the window's time range, skipping paused target keys. The
  // callback captures locals by reference, so it has to run before loadLogsWithGroupId returns.
  bool more = storage_->loadLogsWithGroupId(
      configuration_->groupId(), configuration_->batchSizeLimit(), excluded, window->startTime(),
      window->endTime(), [&](const TLStorage::Logs& logs, const std::optional<std::string>& batchId) {
        if (authTokenContext_) authTokenContext_->checkIfTokenNeedsToBeRefreshed(*window);
        if (!logs.empty()) {
          sendLogContainer(TLLogContainer::initWithBatchId(batchId, logs), tokens, index);
        } else if (index == 0 && window->endTime() && authTokenContext_) {
          if (storage_->countLogsBeforeDate(*window->endTime()) == std::optional<std::uint64_t>(0))
            authTokenContext_->removeAuthToken(window->authToken());
        }
      });
  reportDiscardedLogs();
  availableBatchFromStorage_ = more;
  // Keeps loading the same window while the store has more, then moves to the next. Each send adds
  // a pending batch id, so the pending-batch limit ends this recursion.
  flushNextBatchFromQueueForTokenArray(tokens, index);
}

void TLChannelUnitDefault::reportDiscardedLogs() {
  // Stored logs that read back invalid are gone from the store; their senders hear they failed.
  auto discarded = storage_->takeDiscardedLogsWithGroupId(configuration_->groupId());
  if (discarded.empty()) return;
  auto error = platform::Error::make(kTLTelemetryErrorDomain, kTLLogInvalidContainerErrorCode,
                                     "The stored log is not valid.");
  for (const auto& log : discarded) notifyFailureBeforeSendingForItem(log, error);
}

void TLChannelUnitDefault::flushNextBatchFromQueueForTokenArray(const TokenArray& tokens, std::size_t index) {
  // availableBatchFromStorage_ is left as it is, so a success answer that frees a slot can carry
  // on from here.
  if (pendingBatchQueueFull_) return;
  if (availableBatchFromStorage_) {
    flushQueueForTokenArray(tokens, index);
  } else if (index + 1 < tokens.size()) {
    flushQueueForTokenArray(tokens, index + 1);
  }
}

void TLChannelUnitDefault::sendLogContainer(const std::shared_ptr<TLLogContainer>& container,
                                            const TokenArray& tokens, std::size_t index) {
  // A container without a batch id is tracked under the empty string.
  const std::string batchId = container->batchId().value_or("");
  pendingBatchIds_.push_back(batchId);
  // With a limit of 3, the third id in flight marks the queue full.
  if (pendingBatchIds_.size() >= configuration_->pendingBatchesLimit()) pendingBatchQueueFull_ = true;
  // Logs are pretty-printed only when debug output is wanted.
  if (TLLogger::isEnabled(TLLogLevelDebug) && TLLogger::currentLogLevel() <= TLLogLevelDebug) {
    const auto& logs = container->logs();
    for (std::size_t j = 0; j < logs.size(); ++j) {
      TLLogDebug(kTLLogTag, "Sending {}/{} log, group Id: {}, batch Id: {}, session Id: {}, payload:\n{}",
                 j + 1, logs.size(), configuration_->groupId(), batchId, logs[j]->sid().value_or("(null)"),
                 logs[j]->serializeLogWithPrettyPrinting(true).value_or(""));
    }
  }
  enumerateDelegates([&](TLChannelDelegate& delegate) {
    for (const auto& log : container->logs()) delegate.channelWillSendLog(*this, log);
  });
  std::weak_ptr<TLChannelUnitDefault> weak = shared_from_this();
  // The answer may arrive on another thread; it moves to the logs queue, where pendingBatchIds_
  // and the flags are read and written.
  ingestion_->sendAsync(
      container, tokens[index]->authToken(),
      [weak, container, tokens, index](
          const std::optional<std::string>& callId, const std::shared_ptr<const TLHttpResponse>& response,
          const std::optional<platform::Data>&, const std::optional<platform::Error>& error) {
        auto self = weak.lock();
        if (!self) return;
        std::int64_t status = response ? response->statusCode : 0;
        std::string id = callId.value_or("");
        self->logsDispatchQueue_->async([self, container, tokens, index, id, status, error] {
          // Answers are matched by call id. An id no longer pending, such as one cleared by
          // disabling with delete, is ignored.
          auto found = std::find(self->pendingBatchIds_.begin(), self->pendingBatchIds_.end(), id);
          if (found == self->pendingBatchIds_.end()) {
            TLLogWarning(kTLLogTag, "Batch Id {} not expected, ignore.", id);
            return;
          }
          // Only 200 counts as success and deletes the batch from the store. Any other status, 0
          // when there is no response included, reports failure and leaves the logs in the store.
          if (status == 200) {
            TLLogDebug(kTLLogTag, "Log(s) sent with success, batch Id:{}.", id);
            self->enumerateDelegates([&](TLChannelDelegate& delegate) {
              for (const auto& log : container->logs()) delegate.channelDidSucceedSendingLog(*self, log);
            });
            self->storage_->deleteLogsWithBatchId(id, self->configuration_->groupId());
          } else {
            TLLogError(kTLLogTag, "Log(s) sent with failure, batch Id:{}, status code:{}", id, status);
            self->enumerateDelegates([&](TLChannelDelegate& delegate) {
              for (const auto& log : container->logs()) delegate.channelDidFailSendingLog(*self, log, error);
            });
          }
          self->pendingBatchIds_.erase(
              std::find(self->pendingBatchIds_.begin(), self->pendingBatchIds_.end(), id));
          if (self->pendingBatchQueueFull_ &&
              self->pendingBatchIds_.size() < self->configuration_->pendingBatchesLimit()) {
            self->pendingBatchQueueFull_ = false;
            // After a failure, the flush does not carry on; the logs wait for the next flush
            // trigger.
            if (status == 200) self->flushNextBatchFromQueueForTokenArray(tokens, index);
          }
        });
      });
}

// ---- Enabled state ----

void TLChannelUnitDefault::setEnabled(bool isEnabled, bool deleteDataOnDisabled) {
  auto self = shared_from_this();
  // Queued in order, so logs enqueued before this call are handled under the old state. Delegates
  // are told even when the state does not change.
  asyncInOrder([self, isEnabled, deleteDataOnDisabled] {
    if (isEnabled != self->enabled_) {
      self->enabled_ = isEnabled;
      if (isEnabled) {
        self->resumeWithIdentifyingObjectSync(self->identity());
      } else {
        self->pauseWithIdentifyingObjectSync(self->identity());
      }
    }
    // Enabling, or disabling without delete, leaves discarding mode. Disabling with delete drops
    // stored and in-flight logs, resets every counter and flag, and makes later logs fail as
    // canceled.
    if (isEnabled || !deleteDataOnDisabled) {
      self->discardLogs_ = false;
    } else {
      TLLogDebug(kTLLogTag, "Delete all logs for group Id {}", self->configuration_->groupId());
      self->deleteAllLogsWithErrorSync(canceledError());
      self->itemsCount_ = 0;
      self->storedByEarlierRun_ = false;
      self->availableBatchFromStorage_ = false;
      self->pendingBatchQueueFull_ = false;
      // The batches in flight were dropped with their calls: their answers, if any, are not expected.
      self->pendingBatchIds_.clear();
      self->resetTimer();
      TLUserDefaults::shared()->removeObjectForKey(self->oldestPendingLogTimestampKey());
      self->discardLogs_ = true;
    }
    self->enumerateDelegates([&](TLChannelDelegate& delegate) {
      delegate.channelDidSetEnabled(*self, isEnabled, deleteDataOnDisabled);
    });
  });
}

// In-flight batches are deleted by id first. Only the logs returned by deleteLogsWithGroupId are
// reported as failed.
void TLChannelUnitDefault::deleteAllLogsWithErrorSync(const platform::Error& error) {
  for (const auto& batchId : pendingBatchIds_)
    storage_->deleteLogsWithBatchId(batchId, configuration_->groupId());
  auto deleted = storage_->deleteLogsWithGroupId(configuration_->groupId());
  for (const auto& log : deleted) notifyFailureBeforeSendingForItem(log, error);
}

// ---- Pause lanes ----

void TLChannelUnitDefault::pauseWithIdentifyingObject(const TLIdentifyingObject& identifyingObject) {
  auto self = shared_from_this();
  asyncInOrder([self, identifyingObject] { self->pauseWithIdentifyingObjectSync(identifyingObject); });
}

void TLChannelUnitDefault::resumeWithIdentifyingObject(const TLIdentifyingObject& identifyingObject) {
  auto self = shared_from_this();
  asyncInOrder([self, identifyingObject] { self->resumeWithIdentifyingObjectSync(identifyingObject); });
}

void TLChannelUnitDefault::pauseWithIdentifyingObjectSync(const TLIdentifyingObject& identifyingObject) {
  // Keyed by raw address, held weakly; pausing twice with one object keeps one entry, so a single
  // resume releases it.
  pausedIdentifyingObjects_[identifyingObject.get()] = identifyingObject;
  TLLogVerbose(kTLLogTag, "Identifying object {} added to pause lane for channel {}.",
               describe(identifyingObject.get()), configuration_->groupId());
  if (!paused_) {
    TLLogDebug(kTLLogTag, "Pause channel {}.", configuration_->groupId());
    paused_ = true;
    resetTimer();
  }
  enumerateDelegates([&](TLChannelDelegate& delegate) {
    delegate.channelDidPauseWithIdentifyingObject(*this, identifyingObject);
  });
}

void TLChannelUnitDefault::resumeWithIdentifyingObjectSync(const TLIdentifyingObject& identifyingObject) {
  // Delegates hear of the resume even when other objects still hold the channel paused.
  pausedIdentifyingObjects_.erase(identifyingObject.get());
  // Objects that are gone hold nothing any more.
  std::erase_if(pausedIdentifyingObjects_, [](const auto& entry) { return entry.second.expired(); });
  TLLogVerbose(kTLLogTag, "Identifying object {} removed from pause lane for channel {}.",
               describe(identifyingObject.get()), configuration_->groupId());
  if (pausedIdentifyingObjects_.empty() && paused_) {
    TLLogDebug(kTLLogTag, "Resume channel {}.", configuration_->groupId());
    paused_ = false;
    // The first moment the lane is empty, pending logs are checked, which may flush at once.
    checkPendingLogs();
  }
  enumerateDelegates([&](TLChannelDelegate& delegate) {
    delegate.channelDidResumeWithIdentifyingObject(*this, identifyingObject);
  });
}

void TLChannelUnitDefault::pauseSendingLogsWithToken(const std::string& token) {
  // A token that yields no target key is ignored.
  auto key = TLUtility::targetKeyFromTargetToken(token);
  if (!key) return;
  auto self = shared_from_this();
  asyncInOrder([self, key = *key] {
    TLLogDebug(kTLLogTag, "Pause channel for target key {}.", key);
    // Logs with a paused target key are skipped when batches are loaded.
    self->pausedTargetKeys_.insert(key);
  });
}

void TLChannelUnitDefault::resumeSendingLogsWithToken(const std::string& token) {
  auto key = TLUtility::targetKeyFromTargetToken(token);
  if (!key) return;
  auto self = shared_from_this();
  asyncInOrder([self, key = *key] {
    TLLogDebug(kTLLogTag, "Resume channel for target key {}.", key);
    self->pausedTargetKeys_.erase(key);
    // The count is reset to the total the store reports, not only this group's, so
    // checkPendingLogs may flush at once.
    if (auto count = self->storage_->countLogs()) self->itemsCount_ = *count;
    self->checkPendingLogs();
  });
}

// ---- Callbacks ----

void TLChannelUnitDefault::ingestionDidPause(TLIngestionProtocol&) { pauseWithIdentifyingObject(ingestion_); }
// Uses the ingestion as key, matching ingestionDidPause and initWithIngestion, so each pause is
// balanced.
void TLChannelUnitDefault::ingestionDidResume(TLIngestionProtocol&) {
  resumeWithIdentifyingObject(ingestion_);
}
// A fatal ingestion error disables the unit and deletes its data.
void TLChannelUnitDefault::ingestionDidReceiveFatalError(TLIngestionProtocol&) { setEnabled(false, true); }

void TLChannelUnitDefault::authTokenContextDidUpdateAuthToken(TLAuthTokenContext&,
                                                              const std::optional<std::string>&) {
  auto self = shared_from_this();
  // Queued in order, like every state change, before the pending logs are checked under the new
  // token.
  asyncInOrder([self] {
    TLLogInfo(kTLLogTag, "New auth token received, flushing queue.");
    self->checkPendingLogs();
  });
}
