#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "Telemetry/Internals/Context/TLHistoryInfo.h"
#include "Telemetry/Internals/Util/TLClock.h"
#include "Telemetry/Internals/Util/TLUserDefaults.h"

// The current usage-session id and the history of session ids across launches, kept under
// "SessionIdHistory". Every launch starts without a session id.
class TLSessionContext {
 public:
  static constexpr const char* kHistoryKey = "SessionIdHistory";

  // The shared instance, over the shared settings and the system clock; created once.
  static std::shared_ptr<TLSessionContext> sharedInstance();
  // Drops the shared instance; the next sharedInstance() loads a fresh one.
  static void resetSharedInstance();

  // A context over the given settings and clock (loads the stored history now); its entry records the
  // launch (this process unless told otherwise).
  TLSessionContext(std::shared_ptr<TLUserDefaults> settings, TLClock clock,
                   TLLaunch launch = TLLaunch::current());

  std::optional<std::string> sessionId() const;
  void setSessionId(std::optional<std::string> sessionId);
  // The session id of the newest entry strictly earlier than the date.
  std::optional<std::string> sessionIdAt(const platform::Date& date) const;
  // The session of an earlier launch that crashed at `date` (a crash found at start): the last session
  // of the crashed launch when the report names it (`crashed`), whatever other launches began in the
  // crash's second (see TLEntryOfCrashedLaunch). Never one of this launch's sessions.
  std::optional<std::string> crashedLaunchSessionIdAt(const platform::Date& date,
                                                      const std::optional<TLLaunch>& crashed) const;
  void clearSessionHistoryAndKeepCurrentSession(bool keepCurrentSession);

  // A copy of the history, oldest first.
  std::vector<std::shared_ptr<const TLSessionHistoryInfo>> sessionHistory() const;

 private:
  void store();  // caller holds mutex_

  std::shared_ptr<TLUserDefaults> settings_;
  TLClock clock_;
  // Every enqueued log reads the session id: readers share the lock, only changes take it alone.
  mutable std::shared_mutex mutex_;
  // When this launch made its context: its sessions began then or later.
  platform::Date launchTimestamp_;
  std::shared_ptr<TLSessionHistoryInfo> currentSessionInfo_;
  std::vector<std::shared_ptr<TLSessionHistoryInfo>> sessionHistory_;
};
