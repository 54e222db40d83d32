// Crash report processing and user confirmation of the crash service.
#include <cmath>
#include <filesystem>
#include <mutex>
#include <set>

#include "Telemetry/Internals/Context/TLSessionContext.h"
#include "Telemetry/Internals/Context/TLUserIdContext.h"
#include "Telemetry/Internals/Util/TLLogger.h"
#include "Telemetry/Internals/Util/TLUserDefaults.h"
#include "Telemetry/Internals/Util/TLUtility.h"
#include "TelemetryCrashes/Internals/TLErrorLogFormatter.h"
#include "TelemetryCrashes/Internals/Util/TLWrapperExceptionManager.h"
#include "TelemetryCrashes/TLCrashes.h"
#include "platform/DispatchQueue.h"
#include "platform/Files.h"
#include "platform/MainQueue.h"

namespace fs = std::filesystem;

namespace {

constexpr const char* kProcessingTag = "TelemetryCrashes";

// True when `text` ends with `suffix`; an empty suffix always matches, and a suffix longer than
// the text never does.
bool endsWith(const std::string& text, const std::string& suffix) {
  return text.size() >= suffix.size() &&
         text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// The hook is held through a shared pointer to a const function, so a caller can copy it under the
// lock and run it after the lock is gone; replacing the hook meanwhile does not destroy one that
// is still running.
std::mutex gDeliveryHookMutex;
std::shared_ptr<const std::function<void(TLCrashes::DeliveryStep)>> gDeliveryHook;

// Runs the hook outside the lock, so a test hook that blocks or ends the process at a step never
// holds gDeliveryHookMutex against setDeliveryHookForTesting.
void deliveryStep(TLCrashes::DeliveryStep step) {
  std::shared_ptr<const std::function<void(TLCrashes::DeliveryStep)>> hook;
  {
    std::lock_guard lock(gDeliveryHookMutex);
    hook = gDeliveryHook;
  }
  if (hook) (*hook)(step);
}

}  // namespace

void TLCrashes::setDeliveryHookForTesting(std::function<void(DeliveryStep step)> hook) {
  // An empty function is stored as null, so deliveryStep skips the call rather than invoking an
  // empty std::function.
  auto shared = hook ? std::make_shared<const std::function<void(DeliveryStep)>>(std::move(hook)) : nullptr;
  std::lock_guard lock(gDeliveryHookMutex);
  gDeliveryHook = std::move(shared);
}

// The analyzer file marks a pass in progress: it is created before the engine's report is loaded
// and decoded, so a process that dies there leaves it behind. The next start finds it and purges
// the report instead of trying again.
void TLCrashes::handleLatestCrashReport() {
  bool copied = false;
  bool consumed = false;  // unloadable or undecodable reports are purged as well
  if (TLUtility::fileExistsForPathComponent(analyzerInProgressFilePathComponent_)) {
    TLLogError(kProcessingTag, "Error on loading the crash report, it will be purged.");
    consumed = true;
  } else {
    // Created before the load, so it stays on disk if the load or the decode below ends the
    // process.
    createAnalyzerFile();
    platform::Error error;
    auto data = crCrashReporter_->loadPendingCrashReportData(&error);
    if (!data) {
      TLLogError(kProcessingTag, "Couldn't load crash report: {}", error.description);
      consumed = true;
    } else {
      platform::Error decodeError;
      auto report = CRCrashReport::initWithData(*data, &decodeError);
      if (!report) {
        TLLogWarning(kProcessingTag, "Couldn't parse crash report: {}", decodeError.description);
        consumed = true;
      } else {
        // Named by the seconds since 2001; a name already taken (two crashes within one second) gets
        // "-2", "-3", ... so no earlier copy is ever overwritten.
        const std::string base =
            fmt::format("{:.0f}", std::round(platform::Date::now().timeIntervalSinceReferenceDate()));
        std::string name = base;
        for (int n = 2; TLUtility::fileExistsForPathComponent(crashesPathComponent_ + "/" + name); ++n)
          name = fmt::format("{}-{}", base, n);
        // `copied` only tells whether the write returned a value; the report is still formatted
        // and kept as the last session's crash even when the copy failed.
        copied = TLUtility::createFileAtPathComponent(crashesPathComponent_ + "/" + name, *data, true, false)
                     .has_value();
        auto errorReport = TLErrorLogFormatter::errorReportFromCrashReport(report);
        {
          std::lock_guard lock(mutex_);
          lastSessionCrashReport_ = errorReport;
        }
        // A null report (formatting failed) is not passed on for correlation with the last saved
        // wrapper exception.
        if (errorReport) TLWrapperExceptionManager::correlateLastSavedWrapperExceptionToReport({errorReport});
      }
    }
  }
  // Removed on every path, including the one that found it, so the next start analyzes normally.
  removeAnalyzerFile();
  // The engine's report goes only once its copy is safe (or when it can never be read): a failed copy
  // leaves it for the next start.
  if (copied || consumed) crCrashReporter_->purgePendingCrashReport();
}

// Lists the files in "crashes" that can be reports. Symlinks and non-regular entries are skipped,
// since symlink_status does not follow links. Empty files, files whose size cannot be read, and
// names with an ignored suffix are skipped but left on disk. Only oversized files are deleted.
std::vector<fs::path> TLCrashes::persistedCrashReports() {
  std::vector<fs::path> reports;
  auto files = TLUtility::contentsOfDirectory(crashesPathComponent_, {"name", "fileSize", "isRegularFile"});
  if (!files) {
    TLLogError(kProcessingTag, "No persisted crashes found.");
    return reports;
  }
  static const char* const kIgnored[] = {".DS_Store", ".analyzer", ".plist", ".data", ".meta", ".desc"};
  for (const auto& file : *files) {
    std::error_code error;
    if (!fs::is_regular_file(fs::symlink_status(file, error))) continue;
    const auto size = fs::file_size(file, error);
    if (error || size == 0) continue;
    const std::string name = file.filename().string();
    bool ignored = false;
    for (const char* suffix : kIgnored) ignored = ignored || endsWith(name, suffix);
    if (ignored) continue;
    // kMaxCrashFileSize is 1 MiB, so a file of 1048577 bytes is deleted here and never read.
    if (size > kMaxCrashFileSize) {
      TLLogWarning(kProcessingTag, "Crash report found but couldn't parse it, discard the crash report: {}",
                   "the file is larger than 1 MiB");
      deleteCrashReportWithFileURL(file);
      continue;
    }
    reports.push_back(file);
  }
  return reports;
}

// Holds the service weakly, so a reset shared instance is not kept alive by the queued block. The
// semaphore is released after processing even when startCrashProcessing returned early, for
// example in the background, so unprocessedCrashReports does not wait on that case.
void TLCrashes::startDelayedCrashProcessing() {
  std::weak_ptr<TLCrashes> weak = std::static_pointer_cast<TLCrashes>(shared_from_this());
  platform::DispatchQueue::global()->after(platform::Seconds(1.0), [weak] {
    auto crashes = weak.lock();
    if (!crashes) return;
    crashes->startCrashProcessing();
    crashes->releaseProcessingSemaphore();
  });
}

// Opens the semaphore once; the flag under mutex_ turns every later call into a no-op. Waiters are
// notified after semaphoreMutex_ is let go.
void TLCrashes::releaseProcessingSemaphore() {
  std::lock_guard lock(mutex_);
  if (!shouldReleaseProcessingSemaphore_) return;
  shouldReleaseProcessingSemaphore_ = false;
  {
    std::lock_guard semaphoreLock(semaphoreMutex_);
    semaphoreOpen_ = true;
  }
  semaphoreCondition_.notify_all();
}

void TLCrashes::startCrashProcessing() {
  // The background check applies only to automatic processing; with manual processing the reports
  // are loaded anyway, for the application to filter.
  if (isAutomaticProcessingEnabled() && TLUtility::applicationState() == TLApplicationStateBackground) {
    TLLogWarning(kProcessingTag,
                 "Crashes will not be processed because the application is in the background.");
    return;
  }
  TLLogDebug(kProcessingTag, "Start delayed CrashManager processing");
  // A handler other than the one recorded has taken over uncaught exceptions. The warning is
  // logged only; processing goes on.
  if (exceptionHandler_ != nullptr && exceptionHandler_ != platform::uncaughtExceptionHandler()) {
    TLLogWarning(
        kProcessingTag,
        "Another exception handler was added. If this invokes any kind of exit() after processing the "
        "exception, which causes any subsequent error handler not to be invoked, these crashes will NOT "
        "be reported to Telemetry!");
  }
  processCrashReports();
}

// With the service disabled, every copy and every wrapper exception is wiped. Otherwise the three
// unprocessed lists are reset to engaged empty vectors, and a snapshot of crashFiles_ is parsed
// outside the lock. Duplicates, reports already in the pipeline and reports the delegate refuses
// are dropped. The rest are queued for the confirmation step.
void TLCrashes::processCrashReports() {
  if (!isEnabled()) {
    TLLogDebug(kProcessingTag, "Crashes service is disabled; discard all crash reports");
    deleteAllFromCrashesDirectory();
    TLWrapperExceptionManager::deleteAllWrapperExceptions();
    return;
  }
  std::vector<fs::path> files;
  {
    std::lock_guard lock(mutex_);
    unprocessedLogs_.emplace();
    unprocessedReports_.emplace();
    unprocessedFilePaths_.emplace();
    files = crashFiles_;
  }
  std::map<fs::path, std::shared_ptr<const CRCrashReport>> reports;
  std::map<fs::path, std::shared_ptr<TLErrorReport>> errorReports;
  for (const auto& file : files) {
    // An unreadable or empty file is skipped, not deleted, and stays in crashFiles_.
    auto data = platform::files::readSmallRegularFile(file, kMaxCrashFileSize);
    if (!data || data->empty()) continue;
    platform::Error error;
    auto report = CRCrashReport::initWithData(*data, &error);
    if (report) {
      reports[file] = report;
      errorReports[file] = TLErrorLogFormatter::errorReportFromCrashReport(report);
    } else {
      TLLogWarning(kProcessingTag, "Crash report found but couldn't parse it, discard the crash report: {}",
                   error.description);
      deleteCrashReportWithFileURL(file);
      removeCrashFile(file);
    }
  }
  // A report whose log the pipeline already holds was stored by a launch that ended before it deleted
  // the file; the same report copied twice (a launch that ended between its copy and the engine's purge)
  // is sent once.
  const std::set<std::string> inThePipeline =
      reports.empty() ? std::set<std::string>() : crashIdsInThePipeline();
  std::set<std::string> seen;
  // Example: files A and B both carry id X, and X is not stored. The map visits A first, which
  // enters `seen` and is kept; B is removed as a copy. If X is stored, both are removed. A report
  // with no id is never deduplicated.
  for (auto it = reports.begin(); it != reports.end();) {
    const auto& errorReport = errorReports[it->first];
    const std::string incident =
        errorReport && errorReport->incidentIdentifier() ? *errorReport->incidentIdentifier() : "";
    if (incident.empty()) {
      ++it;
      continue;
    }
    const bool stored = inThePipeline.count(incident) > 0;
    if (!stored && seen.insert(incident).second) {
      ++it;
      continue;
    }
    TLLogDebug(kProcessingTag, "The crash report {} is {}; its file goes: {}", incident,
               stored ? "already stored to be sent" : "a copy of another", it->first.string());
    // The wrapper exception is deleted only for a stored report; for a copy, the kept twin still
    // needs it.
    if (stored) TLWrapperExceptionManager::deleteWrapperExceptionWithUUIDString(incident);
    deleteCrashReportWithFileURL(it->first);
    removeCrashFile(it->first);
    errorReports.erase(it->first);
    it = reports.erase(it);
  }

  std::vector<std::shared_ptr<TLErrorReport>> all;
  for (const auto& [file, report] : errorReports) all.push_back(report);
  // Correlation runs only over the reports that survived deduplication.
  TLWrapperExceptionManager::correlateLastSavedWrapperExceptionToReport(all);

  for (const auto& [file, report] : reports) {
    TLLogVerbose(kProcessingTag, "Crash reports found");
    auto log = TLErrorLogFormatter::errorLogFromCrashReport(*report);
    const auto& errorReport = errorReports[file];
    // The delegate can veto only under automatic processing; with it disabled every parsed report
    // is kept for the application.
    if (isAutomaticProcessingEnabled() && !shouldProcessErrorReport(errorReport)) {
      TLLogDebug(kProcessingTag, "shouldProcessErrorReport returned NO, discard the crash report: {}",
                 file.string());
      if (errorReport && errorReport->incidentIdentifier())
        TLWrapperExceptionManager::deleteWrapperExceptionWithUUIDString(*errorReport->incidentIdentifier());
      deleteCrashReportWithFileURL(file);
      removeCrashFile(file);
      continue;
    }
    if (isAutomaticProcessingEnabled()) {
      TLLogDebug(
          kProcessingTag,
          "shouldProcessErrorReport is not implemented or returned YES, processing the crash report: {}",
          file.string());
    } else {
      TLLogDebug(kProcessingTag,
                 "Automatic crash processing is disabled, storing the crash report for later processing: {}",
                 file.string());
    }
    std::lock_guard lock(mutex_);
    unprocessedLogs_->push_back(log);
    unprocessedReports_->push_back(errorReport);
    unprocessedFilePaths_->push_back(file);
  }
  // With automatic processing disabled, nothing is sent here. The application answers through
  // sendCrashReportsOrAwaitUserConfirmationForFilteredIds.
  if (isAutomaticProcessingEnabled()) sendCrashReportsOrAwaitUserConfirmation();
}

// Processes the report when there is no delegate, or when the delegate gives no answer (nullopt).
bool TLCrashes::shouldProcessErrorReport(const std::shared_ptr<TLErrorReport>& report) {
  auto target = delegate();
  if (!target) return true;
  return target->crashesShouldProcessErrorReport(*this, report).value_or(true);
}

// The stored flag counts when it is a true boolean or a nonzero integer. A missing value or any
// other type means false.
bool TLCrashes::shouldAlwaysSend() {
  auto value = TLUserDefaults::shared()->objectForKey(kTLUserConfirmationKey);
  if (!value) return false;
  if (const bool* flag = value->asBoolean()) return *flag;
  if (const std::int64_t* number = value->asInteger()) return *number != 0;
  return false;
}

// Returns whether "always send" is set, even when nothing is pending. Under automatic processing,
// logs are sent at once unless a handler exists and returns true. In that case they wait for
// notifyWithUserConfirmation, and false is returned.
bool TLCrashes::sendCrashReportsOrAwaitUserConfirmation() {
  const bool alwaysSend = shouldAlwaysSend();
  bool empty = false;
  {
    std::lock_guard lock(mutex_);
    empty = !unprocessedReports_ || unprocessedReports_->empty();
  }
  if (empty) return alwaysSend;
  if (alwaysSend) {
    TLLogDebug(kProcessingTag,
               "The flag for user confirmation is set to TLUserConfirmationAlways, continue sending logs");
    handleUserConfirmation(TLUserConfirmationSend);
    return true;
  }
  if (isAutomaticProcessingEnabled()) {
    bool hasHandler = false;
    {
      std::lock_guard lock(mutex_);
      hasHandler = static_cast<bool>(userConfirmationHandler_);
    }
    if (!hasHandler || !userPromptedForConfirmation()) {
      TLLogDebug(kProcessingTag,
                 "The user confirmation handler is not implemented or returned NO, continue sending logs");
      handleUserConfirmation(TLUserConfirmationSend);
    }
    return false;
  }
  TLLogDebug(
      kProcessingTag,
      "Automatic crash processing is disabled and \"AlwaysSend\" is false. Awaiting user confirmation.");
  return false;
}

// The handler and a copy of the reports are taken under mutex_, and the handler is called after
// the lock is released. Without a main queue it runs on the calling thread.
bool TLCrashes::userPromptedForConfirmation() {
  UserConfirmationHandler handler;
  std::vector<std::shared_ptr<TLErrorReport>> reports;
  {
    std::lock_guard lock(mutex_);
    handler = userConfirmationHandler_;
    if (unprocessedReports_) reports = *unprocessedReports_;
  }
  if (!handler) return false;
  bool answer = false;
  auto ask = [&] { answer = handler(reports); };
  // The handler runs on the main thread; this thread waits for its answer.
  if (auto queue = platform::MainQueue::shared()) {
    queue->sync(ask);
  } else {
    ask();
  }
  return answer;
}

// An answer is accepted once a handler is set or a processing pass has engaged the lists, even if
// they are empty.
void TLCrashes::notifyWithUserConfirmationAnswer(int userConfirmation) {
  bool usable = false;
  {
    std::lock_guard lock(mutex_);
    usable = static_cast<bool>(userConfirmationHandler_) || unprocessedReports_.has_value();
  }
  if (usable) {
    handleUserConfirmation(userConfirmation);
  } else {
    TLLogError(kProcessingTag,
               "Incorrect usage of notifyWithUserConfirmation: it should only be called from "
               "userConfirmationHandler. "
               "For more information refer to the documentation.");
  }
}

// Works on copies of the three lists, taken under the lock. "Don't send" discards every pending
// file and wrapper exception. "Always" also stores the flag, then sends like "send"; any other
// value sends as well.
void TLCrashes::handleUserConfirmation(int userConfirmation) {
  std::vector<std::shared_ptr<TLAppleErrorLog>> logs;
  std::vector<std::shared_ptr<TLErrorReport>> reports;
  std::vector<fs::path> files;
  {
    std::lock_guard lock(mutex_);
    if (unprocessedLogs_) logs = *unprocessedLogs_;
    if (unprocessedReports_) reports = *unprocessedReports_;
    if (unprocessedFilePaths_) files = *unprocessedFilePaths_;
  }
  if (userConfirmation == TLUserConfirmationDontSend) {
    for (std::size_t i = 0; i < files.size(); ++i) {
      deleteCrashReportWithFileURL(files[i]);
      if (i < reports.size() && reports[i] && reports[i]->incidentIdentifier())
        TLWrapperExceptionManager::deleteWrapperExceptionWithUUIDString(*reports[i]->incidentIdentifier());
      removeCrashFile(files[i]);
    }
    clearUnprocessedReports();
    clearContextHistoryIfNoCrashIsLeft();
    return;
  }
  if (userConfirmation == TLUserConfirmationAlways)
    TLUserDefaults::shared()->setObject(platform::PropertyList(true), kTLUserConfirmationKey);
  auto target = delegate();
  // Logs, reports and files are matched by index. Entries beyond the shortest list are not sent,
  // but clearUnprocessedReports drops them.
  const std::size_t count = std::min({logs.size(), reports.size(), files.size()});
  // One count per log plus one held by this method, so the histories cannot be cleared before
  // every log is handed over. Example: 2 logs start at 3, the two stores bring it to 1, and the
  // final decrement below sees 1 and clears. With no logs, 1 clears at once.
  auto pending = std::make_shared<std::atomic<std::size_t>>(count + 1);
  for (std::size_t i = 0; i < count; ++i) {
    const auto& log = logs[i];
    const auto& report = reports[i];
    std::vector<std::shared_ptr<TLErrorAttachmentLog>> attachments;
    std::optional<std::vector<std::shared_ptr<TLErrorAttachmentLog>>> answered;
    if (target) answered = target->attachmentsWithCrashes(*this, report);
    if (answered) {
      attachments = std::move(*answered);
    } else {
      TLLogDebug(kProcessingTag, "attachmentsWithCrashes is not implemented");
    }
    if (log->timestamp()) {
      // The crash is from an earlier launch: the session and user id its own process had last.
      std::optional<TLLaunch> crashed;
      // A process id of 0 or none leaves `crashed` empty, so the lookup relies on the timestamp
      // alone.
      if (log->processId().value_or(0) > 0) {
        crashed = TLLaunch{*log->processId(), log->appLaunchTimestamp(), log->launchBootId(),
                           log->launchStartTicks()};
      }
      log->setSid(TLSessionContext::sharedInstance()->crashedLaunchSessionIdAt(*log->timestamp(), crashed));
      log->setUserId(TLUserIdContext::sharedInstance()->crashedLaunchUserIdAt(*log->timestamp(), crashed));
    }
    const std::string incident = report && report->incidentIdentifier() ? *report->incidentIdentifier() : "";
    deliverCrashLog(log, files[i], incident, pending);
    // Attachments get the report's id. With an empty id they fail validation and are not sent.
    sendErrorAttachmentsWithIncidentIdentifier(attachments, incident);
  }
  clearUnprocessedReports();
  // The histories go once every log of the pass is stored (and its file with it).
  if (pending->fetch_sub(1) == 1) clearContextHistoryIfNoCrashIsLeft();
}

void TLCrashes::deliverCrashLog(const std::shared_ptr<TLAppleErrorLog>& log, const fs::path& file,
                                const std::string& incident,
                                const std::shared_ptr<std::atomic<std::size_t>>& pending) {
  // With no unit the log counts as not stored, so its file stays for the next start and the
  // pending count still drops.
  auto unit = channelUnit();
  deliveryStep(DeliveryStep::handingOverLog);
  if (!unit) {
    crashLogStored(false, file, incident, pending);
    return;
  }
  std::weak_ptr<TLCrashes> weak = std::static_pointer_cast<TLCrashes>(shared_from_this());
  // The flag value 2 is passed as given. The callback holds the service weakly; once it is gone,
  // the file is left and the pending count is not decremented.
  unit->enqueueItem(log, 2, [weak, file, incident, pending](bool stored) {
    if (auto self = weak.lock()) self->crashLogStored(stored, file, incident, pending);
  });
  deliveryStep(DeliveryStep::handedOverLog);
}

// A stored log removes the report's file, its wrapper exception and its crashFiles_ entry. Either
// way the pending count drops. If the last log failed, clearContextHistoryIfNoCrashIsLeft still
// finds its file and keeps the histories.
void TLCrashes::crashLogStored(bool stored, const fs::path& file, const std::string& incident,
                               const std::shared_ptr<std::atomic<std::size_t>>& pending) {
  if (stored) {
    // The log is on disk and is sent from there: the report's file is no longer needed. A process that
    // ends before this leaves both, and the next start knows the report by its id.
    deliveryStep(DeliveryStep::deletingCrashFile);
    deleteCrashReportWithFileURL(file);
    deliveryStep(DeliveryStep::deletedCrashFile);
    if (!incident.empty()) TLWrapperExceptionManager::deleteWrapperExceptionWithUUIDString(incident);
    removeCrashFile(file);
  } else {
    TLLogWarning(kProcessingTag,
                 "The crash log could not be stored; its report is kept for the next start: {}",
                 file.string());
  }
  if (pending->fetch_sub(1) == 1) clearContextHistoryIfNoCrashIsLeft();
}

// Collects the error ids of the crash logs still in the unit's store, plus those this launch sent.
// mutex_ is taken inside the queue block, so the sent ids are read on the logs queue.
std::set<std::string> TLCrashes::crashIdsInThePipeline() {
  std::set<std::string> ids;
  auto unit = channelUnit();
  if (!unit) return ids;
  // Read on the logs queue, where a sent log's id is recorded before its row goes: a log stored by an
  // earlier launch is either still in the store or among those sent.
  unit->logsDispatchQueue()->sync([&] {
    if (auto logs = unit->storedLogs()) {
      for (const auto& log : *logs) {
        auto crashLog = std::dynamic_pointer_cast<TLAppleErrorLog>(log);
        if (crashLog && crashLog->errorId()) ids.insert(*crashLog->errorId());
      }
    }
    std::lock_guard lock(mutex_);
    ids.insert(sentCrashIds_.begin(), sentCrashIds_.end());
  });
  return ids;
}

void TLCrashes::sendErrorAttachmentsWithIncidentIdentifier(
    const std::vector<std::shared_ptr<TLErrorAttachmentLog>>& attachments,
    const std::string& incidentIdentifier) {
  // Counts attachments that passed validation, even when no unit was there to take them.
  unsigned sent = 0;
  for (const auto& attachment : attachments) {
    if (!attachment) continue;
    // Overwrites the error id on the caller's attachment before validating it.
    attachment->setErrorId(incidentIdentifier);
    if (validatePropertiesForAttachment(*attachment)) {
      if (auto unit = channelUnit()) unit->enqueueItem(attachment, 1);
      ++sent;
    } else {
      TLLogError(kProcessingTag, "Not all required fields are present in TLErrorAttachmentLog.");
    }
  }
  // Warns from the third valid attachment on, citing a limit of 2.
  if (sent >= 3)
    TLLogWarning(kProcessingTag, "A limit of {} attachments per error report might be enforced by server.",
                 2u);
}

// All four fields must be present and non-empty; any missing one drops the attachment.
bool TLCrashes::validatePropertiesForAttachment(const TLErrorAttachmentLog& attachment) {
  return attachment.errorId() && !attachment.errorId()->empty() && attachment.attachmentId() &&
         !attachment.attachmentId()->empty() && attachment.data() && !attachment.data()->empty() &&
         attachment.contentType() && !attachment.contentType()->empty();
}

// Blocks until the first delayed pass releases the semaphore. Returns nullopt if that pass never
// engaged the lists, as when the service was disabled.
std::optional<std::vector<std::shared_ptr<TLErrorReport>>> TLCrashes::unprocessedCrashReports() {
  {
    std::unique_lock lock(semaphoreMutex_);
    semaphoreCondition_.wait(lock, [this] { return semaphoreOpen_; });
  }
  std::lock_guard lock(mutex_);
  return unprocessedReports_;
}

bool TLCrashes::sendCrashReportsOrAwaitUserConfirmationForFilteredIds(
    const std::vector<std::string>& filteredIds) {
  {
    std::lock_guard lock(mutex_);
    if (unprocessedReports_ && unprocessedLogs_ && unprocessedFilePaths_) {
      // Walks from the back so that erasing index i leaves the indexes still to visit in place.
      // Reports whose id is not in filteredIds are discarded along with their files, wrapper
      // exceptions and matching entries. A report with no id is kept only if filteredIds holds "".
      for (std::size_t i = unprocessedReports_->size(); i-- > 0;) {
        const auto& report = (*unprocessedReports_)[i];
        const std::string incident =
            report && report->incidentIdentifier() ? *report->incidentIdentifier() : "";
        if (std::find(filteredIds.begin(), filteredIds.end(), incident) != filteredIds.end()) continue;
        if (!incident.empty()) TLWrapperExceptionManager::deleteWrapperExceptionWithUUIDString(incident);
        deleteCrashReportWithFileURL((*unprocessedFilePaths_)[i]);
        removeCrashFile((*unprocessedFilePaths_)[i]);
        unprocessedReports_->erase(unprocessedReports_->begin() + static_cast<std::ptrdiff_t>(i));
        unprocessedLogs_->erase(unprocessedLogs_->begin() + static_cast<std::ptrdiff_t>(i));
        unprocessedFilePaths_->erase(unprocessedFilePaths_->begin() + static_cast<std::ptrdiff_t>(i));
      }
    }
  }
  return sendCrashReportsOrAwaitUserConfirmation();
}

// The lists are emptied but stay engaged, so later answers are still accepted and
// unprocessedCrashReports returns an empty vector rather than nullopt.
void TLCrashes::clearUnprocessedReports() {
  std::lock_guard lock(mutex_);
  if (unprocessedLogs_) unprocessedLogs_->clear();
  if (unprocessedReports_) unprocessedReports_->clear();
  if (unprocessedFilePaths_) unprocessedFilePaths_->clear();
}

// Removes the whole "crashes" directory, then forgets the in-memory list.
void TLCrashes::deleteAllFromCrashesDirectory() {
  TLUtility::deleteItemForPathComponent(crashesPathComponent_);
  std::lock_guard lock(mutex_);
  crashFiles_.clear();
}

// Deletes on disk only; crashFiles_ is untouched, so callers follow this with removeCrashFile.
void TLCrashes::deleteCrashReportWithFileURL(const fs::path& url) { TLUtility::deleteFileAtURL(url); }

// Erase-remove drops every entry equal to the path.
void TLCrashes::removeCrashFile(const fs::path& url) {
  std::lock_guard lock(mutex_);
  crashFiles_.erase(std::remove(crashFiles_.begin(), crashFiles_.end(), url), crashFiles_.end());
}

// An empty marker file; failure is only logged, which leaves handleLatestCrashReport without its
// guard for this pass.
void TLCrashes::createAnalyzerFile() {
  if (!TLUtility::createFileAtPathComponent(analyzerInProgressFilePathComponent_, std::nullopt, false, false))
    TLLogError(kProcessingTag, "Couldn't create crash analyzer file.");
}

void TLCrashes::removeAnalyzerFile() {
  if (TLUtility::fileExistsForPathComponent(analyzerInProgressFilePathComponent_))
    TLUtility::deleteItemForPathComponent(analyzerInProgressFilePathComponent_);
}
