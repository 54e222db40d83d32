/*
 * Keeps one process-wide session context and a history with one entry per launch. The constructor
 * loads the stored history and appends this launch's entry. setSessionId rewrites that entry in
 * place and stores the whole list, and the lookups search it from the newest entry. Readers share
 * mutex_ and changes take it alone. The constructor stores nothing, so the stored history changes
 * only after setSessionId or a clear.
 */
#include "Telemetry/Internals/Context/TLSessionContext.h"

#include "Telemetry/Internals/Context/TLHistoryStorage.h"
#include "Telemetry/Internals/Util/TLUtility.h"

namespace {
// Guards gShared, so concurrent first calls to sharedInstance() build only one context.
std::mutex gSharedMutex;
std::shared_ptr<TLSessionContext> gShared;
}  // namespace

std::shared_ptr<TLSessionContext> TLSessionContext::sharedInstance() {
  std::lock_guard lock(gSharedMutex);
  if (!gShared) gShared = std::make_shared<TLSessionContext>(TLUserDefaults::shared(), TLSystemClock());
  return gShared;
}

void TLSessionContext::resetSharedInstance() {
  std::lock_guard lock(gSharedMutex);
  gShared.reset();
}

TLSessionContext::TLSessionContext(std::shared_ptr<TLUserDefaults> settings, TLClock clock, TLLaunch launch)
    : settings_(std::move(settings)), clock_(std::move(clock)) {
  sessionHistory_ = TLLoadHistory<TLSessionHistoryInfo>(*settings_, kHistoryKey);
  TLLogDebug(kTLLogTag, "{} session(s) in the history.", sessionHistory_.size());
  launchTimestamp_ = clock_();
  currentSessionInfo_ = TLSessionHistoryInfo::initWithTimestamp(launchTimestamp_, std::nullopt);
  currentSessionInfo_->setLaunch(launch);
  sessionHistory_.push_back(currentSessionInfo_);
}

std::optional<std::string> TLSessionContext::sessionId() const {
  std::shared_lock lock(mutex_);
  return currentSessionInfo_->sessionId();
}

void TLSessionContext::setSessionId(std::optional<std::string> sessionId) {
  std::lock_guard lock(mutex_);
  // The back entry is this launch's, so popping and pushing the same pointer keeps it last without
  // a second entry, and it comes back after a clear that dropped it. The new id overwrites the old
  // one, so earlier sessions of this launch leave no entry.
  if (!sessionHistory_.empty()) sessionHistory_.pop_back();
  currentSessionInfo_->setSessionId(std::move(sessionId));
  // The timestamp moves to now. With an earlier launch's entry at 10 and this one reset at 30,
  // sessionIdAt(25) returns the earlier launch's id.
  currentSessionInfo_->setTimestamp(clock_());
  sessionHistory_.push_back(currentSessionInfo_);
  store();
  TLLogVerbose(kTLLogTag, "Stored new session with id:{} and timestamp: {}.",
               currentSessionInfo_->sessionId().value_or("(null)"),
               TLUtility::dateToISO8601(*currentSessionInfo_->timestamp()));
}

std::optional<std::string> TLSessionContext::sessionIdAt(const platform::Date& date) const {
  std::shared_lock lock(mutex_);
  for (auto it = sessionHistory_.rbegin(); it != sessionHistory_.rend(); ++it) {
    // The first entry found from the back with a strictly earlier timestamp wins; an entry without
    // one is skipped.
    if ((*it)->timestamp() && *(*it)->timestamp() < date) return (*it)->sessionId();
  }
  return std::nullopt;
}

std::optional<std::string> TLSessionContext::crashedLaunchSessionIdAt(
    const platform::Date& date, const std::optional<TLLaunch>& crashed) const {
  std::shared_lock lock(mutex_);
  const auto entry =
      TLEntryOfCrashedLaunch(sessionHistory_, currentSessionInfo_, launchTimestamp_, date, crashed);
  return entry ? entry->sessionId() : std::nullopt;
}

void TLSessionContext::clearSessionHistoryAndKeepCurrentSession(bool keepCurrentSession) {
  std::lock_guard lock(mutex_);
  sessionHistory_.clear();
  if (keepCurrentSession) sessionHistory_.push_back(currentSessionInfo_);
  store();
  TLLogVerbose(kTLLogTag, "Cleared old sessions.");
}

std::vector<std::shared_ptr<const TLSessionHistoryInfo>> TLSessionContext::sessionHistory() const {
  std::shared_lock lock(mutex_);
  std::vector<std::shared_ptr<const TLSessionHistoryInfo>> copy;
  // Only the timestamp and session id are copied, not the launch, and callers never reach the
  // stored entries.
  for (const auto& entry : sessionHistory_)
    copy.push_back(TLSessionHistoryInfo::initWithTimestamp(entry->timestamp(), entry->sessionId()));
  return copy;
}

void TLSessionContext::store() { TLStoreHistory(*settings_, kHistoryKey, sessionHistory_); }
