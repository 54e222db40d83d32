/*
 * Keeps one process-wide user-id context. The constructor loads the history, appends this launch's
 * entry and stores it at once. setUserId rewrites that entry in place, stores the history and then
 * tells the live delegates; the lookups scan from the newest entry. One mutex guards both the
 * history and the delegate list, and store() runs with it held. The validity checks and the
 * prefixing are static and touch no state.
 */
#include "Telemetry/Internals/Context/TLUserIdContext.h"

#include "Telemetry/Internals/Context/TLHistoryStorage.h"
#include "Telemetry/Internals/Util/TLUtility.h"

namespace {
std::mutex gSharedMutex;
std::shared_ptr<TLUserIdContext> gShared;
constexpr std::size_t kMaxUserIdLength = 256;
constexpr const char* kUserIdPrefix = "c";
}  // namespace

std::shared_ptr<TLUserIdContext> TLUserIdContext::sharedInstance() {
  std::lock_guard lock(gSharedMutex);
  if (!gShared) gShared = std::make_shared<TLUserIdContext>(TLUserDefaults::shared(), TLSystemClock());
  return gShared;
}

void TLUserIdContext::resetSharedInstance() {
  std::lock_guard lock(gSharedMutex);
  gShared.reset();
}

TLUserIdContext::TLUserIdContext(std::shared_ptr<TLUserDefaults> settings, TLClock clock, TLLaunch launch)
    : settings_(std::move(settings)), clock_(std::move(clock)) {
  userIdHistory_ = TLLoadHistory<TLUserIdHistoryInfo>(*settings_, kHistoryKey);
  TLLogDebug(kTLLogTag, "{} userId(s) in the history.", userIdHistory_.size());
  launchTimestamp_ = clock_();
  currentUserIdInfo_ = TLUserIdHistoryInfo::initWithTimestamp(launchTimestamp_, std::nullopt);
  currentUserIdInfo_->setLaunch(launch);
  userIdHistory_.push_back(currentUserIdInfo_);
  // store() expects mutex_ held, so the constructor takes it too.
  std::lock_guard lock(mutex_);
  store();
}

std::optional<std::string> TLUserIdContext::userId() const {
  std::lock_guard lock(mutex_);
  return currentUserIdInfo_->userId();
}

void TLUserIdContext::setUserId(std::optional<std::string> userId) {
  std::vector<std::shared_ptr<TLUserIdContextDelegate>> listeners;
  {
    std::lock_guard lock(mutex_);
    // An equal id returns before the timestamp changes, before the store and before any listener
    // is called; nullopt to nullopt counts as equal.
    if (currentUserIdInfo_->userId() == userId) return;
    currentUserIdInfo_->setTimestamp(clock_());
    currentUserIdInfo_->setUserId(userId);
    // Moves this launch's entry to the back without adding a second one; an earlier id of this
    // launch is overwritten.
    if (!userIdHistory_.empty()) userIdHistory_.pop_back();
    userIdHistory_.push_back(currentUserIdInfo_);
    store();
    TLLogVerbose(kTLLogTag, "Stored new userId:{} and timestamp: {}.", userId.value_or("(null)"),
                 TLUtility::dateToISO8601(*currentUserIdInfo_->timestamp()));
    // Live delegates are copied under the lock and called after it is released, so a delegate may
    // call back into this context without deadlocking on the non-recursive mutex_. Expired
    // delegates are skipped.
    for (const auto& weak : delegates_) {
      if (auto delegate = weak.lock()) listeners.push_back(std::move(delegate));
    }
  }
  for (const auto& delegate : listeners) delegate->userIdContextDidUpdateUserId(*this, userId);
}

std::optional<std::string> TLUserIdContext::userIdAt(const platform::Date& date) const {
  std::lock_guard lock(mutex_);
  for (auto it = userIdHistory_.rbegin(); it != userIdHistory_.rend(); ++it) {
    if ((*it)->timestamp() && *(*it)->timestamp() < date) return (*it)->userId();
  }
  return std::nullopt;
}

std::optional<std::string> TLUserIdContext::crashedLaunchUserIdAt(
    const platform::Date& date, const std::optional<TLLaunch>& crashed) const {
  std::lock_guard lock(mutex_);
  const auto entry =
      TLEntryOfCrashedLaunch(userIdHistory_, currentUserIdInfo_, launchTimestamp_, date, crashed);
  return entry ? entry->userId() : std::nullopt;
}

void TLUserIdContext::clearUserIdHistory() {
  std::lock_guard lock(mutex_);
  userIdHistory_.clear();
  userIdHistory_.push_back(currentUserIdInfo_);
  store();
  TLLogVerbose(kTLLogTag, "Cleared old userIds while keeping current userId.");
}

void TLUserIdContext::addDelegate(const std::shared_ptr<TLUserIdContextDelegate>& delegate) {
  std::lock_guard lock(mutex_);
  // Expired entries are pruned here. The same delegate added twice is stored twice and is told of
  // each change twice.
  std::erase_if(delegates_, [](const auto& weak) { return weak.expired(); });
  delegates_.push_back(delegate);
}

void TLUserIdContext::removeDelegate(const std::shared_ptr<TLUserIdContextDelegate>& delegate) {
  std::lock_guard lock(mutex_);
  // Removes every copy of the delegate and every expired entry in one pass.
  std::erase_if(delegates_, [&](const auto& weak) {
    auto locked = weak.lock();
    return !locked || locked == delegate;
  });
}

std::size_t TLUserIdContext::historyCount() const {
  std::lock_guard lock(mutex_);
  return userIdHistory_.size();
}

void TLUserIdContext::store() { TLStoreHistory(*settings_, kHistoryKey, userIdHistory_); }

bool TLUserIdContext::isUserIdValidForTelemetry(const std::optional<std::string>& userId) {
  if (!userId) return true;
  // Length is counted in UTF-16 units: 256 passes and 257 fails. A character outside the Basic
  // Multilingual Plane counts as two.
  if (TLUtility::utf16Length(*userId) > kMaxUserIdLength) {
    TLLogError(kTLLogTag, "userId is limited to {} characters.", kMaxUserIdLength);
    return false;
  }
  return true;
}

bool TLUserIdContext::isUserIdValidForEventCollector(const std::optional<std::string>& userId) {
  if (!userId) return true;
  if (userId->empty()) {
    TLLogError(kTLLogTag, "userId must not be empty.");
    return false;
  }
  // Only the text before the first ':' is the prefix. "c:a:b" passes, ":x" has an empty prefix and
  // fails, and "d:x" fails.
  auto colon = userId->find(':');
  if (colon == std::string::npos) return true;
  std::string prefix = userId->substr(0, colon);
  if (prefix == kUserIdPrefix) {
    if (colon + 1 == userId->size()) {
      TLLogError(kTLLogTag, "userId must not be empty.");
      return false;
    }
    return true;
  }
  TLLogError(kTLLogTag, "userId prefix must be '{}', '{}' is not supported.", kUserIdPrefix, prefix);
  return false;
}

std::optional<std::string> TLUserIdContext::prefixedUserIdFromUserId(
    const std::optional<std::string>& userId) {
  // "alice" becomes "c:alice", "d:x" is unchanged, and an empty id becomes "c:".
  if (userId && userId->find(':') == std::string::npos) return std::string(kUserIdPrefix) + ":" + *userId;
  return userId;
}
