/*
 * Runs the crash service as one process-wide instance. Enabling it installs the crash reporter
 * engine, the uncaught C++ exception handler and a memory-pressure source, and it reports a crash
 * left pending from the last session. Disabling it removes that source and deletes every crash
 * file, buffer file and pending report. As the channel delegate, it copies each prepared log into
 * the log buffer, which the crash callback writes out; the next start resends what was left
 * through a separate buffer channel unit. Send outcomes of crash logs reach the delegate on the
 * main queue. Mutable state is guarded by mutex_.
 */
#include "TelemetryCrashes/TLCrashes.h"

#include <csignal>
#include <cstdlib>

#include "Telemetry/Internals/Context/TLDeviceTracker.h"
#include "Telemetry/Internals/Context/TLSessionContext.h"
#include "Telemetry/Internals/Context/TLUserIdContext.h"
#include "Telemetry/Internals/Util/TLLogger.h"
#include "Telemetry/Internals/Util/TLUserDefaults.h"
#include "Telemetry/Internals/Util/TLUtility.h"
#include "Telemetry/TLTelemetry.h"
#include "TelemetryCrashes/Internals/TLCrashesCXXExceptionHandler.h"
#include "TelemetryCrashes/Internals/TLCrashesLogBuffer.h"
#include "TelemetryCrashes/Internals/TLErrorLogFormatter.h"
#include "TelemetryCrashes/Internals/Util/TLCrashesUtil.h"
#include "TelemetryCrashes/Internals/Util/TLWrapperExceptionManager.h"
#include "TelemetryCrashes/Model/TLCrashesModelSupport.h"
#include "TelemetryCrashes/Model/TLHandledErrorLog.h"
#include "TelemetryCrashes/TLWrapperCrashesHelper.h"
#include "platform/MainQueue.h"
#include "platform/UUID.h"

namespace {

constexpr const char* kCrashesTag = "TelemetryCrashes";

std::mutex g_sharedMutex;
std::shared_ptr<TLCrashes> g_shared;
// -1 means no test override, 1 means attached and 0 means not attached.
std::atomic<int> g_debuggerOverride{-1};

// The engine's crash-time callback: after the report is written, the log buffer goes to its files.
void writeLogBufferAtCrash(siginfo_t*, ucontext_t*, void*) { TLCrashesLogBuffer::writeAtCrash(); }
// The callbacks object is static, so the pointer handed to setCrashCallbacks stays valid for the
// life of the process.
const CRCrashReporterCallbacks kCrashCallbacks = {0, nullptr, writeLogBufferAtCrash};

// An uncaught C++ exception becomes an uncaught platform exception of the engine, then the end.
void uncaughtCXXExceptionHandler(const TLCrashesCXXExceptionInfo* info) {
  TLCrashesCXXExceptionWrapperException wrapper(info);
  if (platform::UncaughtExceptionHandler handler = platform::uncaughtExceptionHandler()) handler(wrapper);
  // The process ends even when there is no platform handler or the handler returns.
  std::abort();
}

// A stored boolean is used as it is, and an integer counts as true when it is nonzero (1 gives
// true, 0 gives false). A missing value or any other type gives false.
bool storedBool(const std::optional<platform::PropertyList>& value) {
  if (!value) return false;
  if (const bool* flag = value->asBoolean()) return *flag;
  if (const std::int64_t* number = value->asInteger()) return *number != 0;
  return false;
}

}  // namespace

// ---- Class-level operations ----

std::shared_ptr<TLCrashes> TLCrashes::sharedInstance() {
  // Creation happens under the lock, so concurrent first callers share one instance.
  std::lock_guard lock(g_sharedMutex);
  if (!g_shared) g_shared = std::make_shared<TLCrashes>();
  return g_shared;
}

// The instance is moved out under the lock but released only after the lock is dropped. If this
// was the last reference, the destructor, which joins the memory-pressure watcher, therefore runs
// without g_sharedMutex held.
void TLCrashes::resetSharedInstance() {
  std::shared_ptr<TLCrashes> old;
  {
    std::lock_guard lock(g_sharedMutex);
    old = std::move(g_shared);
  }
}

// Each class-level call forwards to the shared instance and creates it if needed.
void TLCrashes::setUserConfirmationHandler(UserConfirmationHandler handler) {
  sharedInstance()->setConfirmationHandler(std::move(handler));
}

void TLCrashes::notifyWithUserConfirmation(int userConfirmation) {
  sharedInstance()->notifyWithUserConfirmationAnswer(userConfirmation);
}

bool TLCrashes::hasCrashedInLastSession() { return sharedInstance()->didCrashInLastSession(); }
bool TLCrashes::hasReceivedMemoryWarningInLastSession() {
  return sharedInstance()->didReceiveMemoryWarningInLastSession();
}
std::shared_ptr<TLErrorReport> TLCrashes::lastSessionCrashReport() {
  return sharedInstance()->getLastSessionCrashReport();
}
void TLCrashes::disableMachExceptionHandler() { sharedInstance()->setEnableMachExceptionHandler(false); }
void TLCrashes::setDelegate(const std::shared_ptr<TLCrashesDelegate>& delegate) {
  sharedInstance()->setCrashesDelegate(delegate);
}

void TLCrashes::trackModelException(const std::shared_ptr<TLException>& exception,
                                    const std::optional<std::map<std::string, std::string>>& properties) {
  sharedInstance()->trackModelExceptionWithProperties(exception, properties);
}

void TLCrashes::sendErrorAttachments(const std::vector<std::shared_ptr<TLErrorAttachmentLog>>& attachments,
                                     const std::string& incidentIdentifier) {
  sharedInstance()->sendErrorAttachmentsWithIncidentIdentifier(attachments, incidentIdentifier);
}

void TLCrashes::generateTestCrash() {
  auto crashes = sharedInstance();
  // mutex_ stays locked until the trap ends the process.
  std::lock_guard lock(crashes->mutex_);
  if (!crashes->canBeUsed()) return;
  if (TLUtility::currentAppEnvironment() == 0) {
    TLLogWarning(kCrashesTag,
                 "GenerateTestCrash was just called in an App Store environment. The call will be ignored.");
    return;
  }
  if (crashes->isDebuggerAttached())
    TLLogWarning(kCrashesTag, "The debugger is attached. The following crash cannot be detected by the SDK!");
  // This raises a trap signal for the installed engine to record. The warning above says that with
  // a debugger attached no report results.
  __builtin_trap();
}

void TLCrashes::setDebuggerAttachedForTesting(std::optional<bool> attached) {
  // nullopt removes the override, and the real debugger check applies again.
  g_debuggerOverride = attached ? (*attached ? 1 : 0) : -1;
}

// ---- Instance ----

TLCrashes::TLCrashes() : TLServiceAbstract(kGroupId, kClassName) {
  // Archived classes are registered before any archive is decoded.
  TLCrashesRegisterArchivedClasses();
  channelUnitConfiguration_ = TLChannelUnitConfiguration::initWithGroupId(groupId(), 2, 1, 1, 3);
  crashesPathComponent_ = TLCrashesUtil::crashesDir();
  logBufferPathComponent_ = TLCrashesUtil::logBufferDir();
  analyzerInProgressFilePathComponent_ = crashesPathComponent_ + "/" + kAnalyzerFilename;
  // Buffer files exist from construction, before any channel callback can write to them.
  setupLogBuffer();
}

TLCrashes::~TLCrashes() {
  // Cancelling joins the watcher thread, so no new event is posted after destruction.
  if (memoryPressureSource_) memoryPressureSource_->cancel();
}

bool TLCrashes::isDebuggerAttached() const {
  const int override = g_debuggerOverride.load();
  // A test override takes precedence over the real check.
  if (override >= 0) return override == 1;
  return TLTelemetry::isDebuggerAttached();
}

std::shared_ptr<TLErrorReport> TLCrashes::getLastSessionCrashReport() const {
  std::lock_guard lock(mutex_);
  return lastSessionCrashReport_;
}

std::shared_ptr<TLChannelUnitProtocol> TLCrashes::bufferChannelUnit() const {
  std::lock_guard lock(mutex_);
  return bufferChannelUnit_;
}

std::vector<std::filesystem::path> TLCrashes::crashFiles() const {
  std::lock_guard lock(mutex_);
  return crashFiles_;
}

void TLCrashes::setCrashesDelegate(const std::shared_ptr<TLCrashesDelegate>& delegate) {
  std::lock_guard lock(mutex_);
  delegate_ = delegate;
}

std::shared_ptr<TLCrashesDelegate> TLCrashes::delegate() const {
  std::lock_guard lock(mutex_);
  // The delegate is held weakly. Once it is destroyed, this returns null and no notification is
  // posted.
  return delegate_.lock();
}

void TLCrashes::setConfirmationHandler(UserConfirmationHandler handler) {
  std::lock_guard lock(mutex_);
  userConfirmationHandler_ = std::move(handler);
}

void TLCrashes::startWithChannelGroup(const std::shared_ptr<TLChannelGroupProtocol>& channelGroup,
                                      const String& appSecret, const String& transmissionTargetToken,
                                      bool fromApplication) {
  // The base class runs first. processLogBufferAfterCrash depends on the channel group set here to
  // add its buffer unit.
  TLServiceAbstract::startWithChannelGroup(channelGroup, appSecret, transmissionTargetToken, fromApplication);
  if (channelGroup)
    channelGroup->addDelegate(std::dynamic_pointer_cast<TLChannelDelegate>(shared_from_this()));
  processLogBufferAfterCrash();
  processMemoryWarningInLastSession();
  TLLogVerbose(kCrashesTag, "Started crash service.");
}

void TLCrashes::updateConfigurationWithAppSecret(const String& appSecret,
                                                 const String& transmissionTargetToken) {
  // The log buffer is processed before the base class applies the new secret and token.
  processLogBufferAfterCrash();
  TLServiceAbstract::updateConfigurationWithAppSecret(appSecret, transmissionTargetToken);
}

void TLCrashes::processMemoryWarningInLastSession() {
  // While disabled, the stored flag is left in place for a later start.
  if (!isEnabled()) return;
  auto defaults = TLUserDefaults::shared();
  didReceiveMemoryWarningInLastSession_ =
      storedBool(defaults->objectForKey(kTLAppDidReceiveMemoryWarningKey));
  if (didReceiveMemoryWarningInLastSession_)
    TLLogDebug(kCrashesTag, "The application received a low memory warning in the last session.");
  // The flag is removed, so one warning is reported for one session only.
  defaults->removeObjectForKey(kTLAppDidReceiveMemoryWarningKey);
}

void TLCrashes::didReceiveMemoryWarning() {
  TLLogDebug(kCrashesTag, "The application received a low memory warning in the last session.");
  // Only the persisted flag changes; the current session's didReceiveMemoryWarningInLastSession_
  // does not. The next start reads it in processMemoryWarningInLastSession.
  TLUserDefaults::shared()->setObject(platform::PropertyList(true), kTLAppDidReceiveMemoryWarningKey);
}

void TLCrashes::applyEnabledState(bool isEnabled) {
  TLServiceAbstract::applyEnabledState(isEnabled);
  if (isEnabled) {
    auto setupDelegate = TLWrapperCrashesHelper::getCrashHandlerSetupDelegate();
    bool uncaught = true;
    if (setupDelegate) {
      // A delegate that gives no answer leaves the handler enabled.
      uncaught = setupDelegate->shouldEnableUncaughtExceptionHandler().value_or(true);
      setupDelegate->willSetUpCrashHandlers();
    }
    configureCrashReporterWithUncaughtExceptionHandlerEnabled(uncaught);
    if (setupDelegate) setupDelegate->didSetUpCrashHandlers();

    // The handler holds the service weakly, so the source the service owns never keeps the service
    // alive.
    std::weak_ptr<TLCrashes> weak = std::static_pointer_cast<TLCrashes>(shared_from_this());
    auto source = std::make_unique<TLMemoryPressureSource>([weak] {
      if (auto crashes = weak.lock()) crashes->didReceiveMemoryWarning();
    });
    // The source is started before it is installed. If the trigger cannot be set, the source stays
    // quiet and is still kept.
    source->resume();
    {
      std::lock_guard lock(mutex_);
      // The old source is cancelled and joined with mutex_ held. Its handler path,
      // didReceiveMemoryWarning, never takes mutex_.
      if (memoryPressureSource_) memoryPressureSource_->cancel();
      memoryPressureSource_ = std::move(source);
    }

    // Switched on after having been off: a crash from that time is never reported.
    if (!this->isEnabled() && crCrashReporter_) crCrashReporter_->purgePendingCrashReport();
    // A pending engine report marks the last session as crashed and is handled now.
    if (crCrashReporter_ && crCrashReporter_->hasPendingCrashReport()) {
      didCrashInLastSession_ = true;
      TLLogDebug(kCrashesTag, "The application crashed in the last session.");
      handleLatestCrashReport();
    }
    auto files = persistedCrashReports();
    {
      std::lock_guard lock(mutex_);
      // The files are read outside the lock, and the snapshot is stored under it.
      crashFiles_ = files;
    }
    if (!files.empty()) {
      startDelayedCrashProcessing();
    } else {
      releaseProcessingSemaphore();
      // Context history is cleared only if no crash file and no pending report remain.
      clearContextHistoryIfNoCrashIsLeft();
    }
    if (isDebuggerAttached()) {
      TLLogInfo(kCrashesTag,
                "Crashes service has been enabled but the service cannot detect crashes due to running the "
                "application with a debugger attached.");
    } else {
      TLLogInfo(kCrashesTag, "Crashes service has been enabled.");
    }
    return;
  }

  std::unique_ptr<TLMemoryPressureSource> source;
  {
    std::lock_guard lock(mutex_);
    // Moved out under the lock but cancelled outside it, so the join does not hold mutex_.
    source = std::move(memoryPressureSource_);
  }
  if (source) source->cancel();
  TLLogDebug(kCrashesTag, "Cleaning up all crash files.");
  // Disabling removes every trace of earlier crashes: wrapper exceptions, crash files, buffer
  // files, the analyzer file, the engine's pending report and unprocessed reports.
  TLWrapperExceptionManager::deleteAllWrapperExceptions();
  deleteAllFromCrashesDirectory();
  emptyLogBufferFiles();
  removeAnalyzerFile();
  if (crCrashReporter_) crCrashReporter_->purgePendingCrashReport();
  clearUnprocessedReports();
  clearContextHistoryAndKeepCurrentSession();
  TLUserDefaults::shared()->removeObjectForKey(kTLAppDidReceiveMemoryWarningKey);
  TLLogInfo(kCrashesTag, "Crashes service has been disabled.");
}

void TLCrashes::clearContextHistoryAndKeepCurrentSession() {
  // Devices, past sessions and past user ids are cleared; only the current session is kept.
  TLDeviceTracker::sharedInstance()->clearDevices();
  TLSessionContext::sharedInstance()->clearSessionHistoryAndKeepCurrentSession(true);
  TLUserIdContext::sharedInstance()->clearUserIdHistory();
}

void TLCrashes::clearContextHistoryIfNoCrashIsLeft() {
  {
    std::lock_guard lock(mutex_);
    // History stays while any crash file or any pending engine report is left.
    if (!crashFiles_.empty()) return;
  }
  if (crCrashReporter_ && crCrashReporter_->hasPendingCrashReport()) return;
  clearContextHistoryAndKeepCurrentSession();
}

void TLCrashes::configureCrashReporterWithUncaughtExceptionHandlerEnabled(
    bool enableUncaughtExceptionHandler) {
  // The engine is configured once. Later enables reuse it even when they ask for a different
  // uncaught-exception setting.
  if (crCrashReporter_) {
    TLLogDebug(kCrashesTag, "Already configured CRCrashReporter.");
    return;
  }
  if (enableUncaughtExceptionHandler) {
    TLLogDebug(kCrashesTag, "EnableUncaughtExceptionHandler is set to YES");
  } else {
    TLLogDebug(kCrashesTag,
               "EnableUncaughtExceptionHandler is set to NO, we're running in a managed wrapper runtime.");
  }
  std::uint64_t signalHandlerType = CRCrashSignalHandlerTypeBSD;
  if (isMachExceptionHandlerEnabled()) {
    signalHandlerType = CRCrashSignalHandlerTypeMach;
    TLLogVerbose(kCrashesTag, "Enabled Mach exception handler.");
  }
  auto config = CRCrashReporterConfig::initWithSignalHandlerType(
      signalHandlerType, CRCrashSymbolicationStrategyNone, enableUncaughtExceptionHandler);
  crCrashReporter_ = CRCrashReporter::initWithConfiguration(config);
  // With a debugger attached, the reporter exists but is never enabled. The return also skips
  // registering the C++ handler.
  if (isDebuggerAttached()) {
    TLLogWarning(kCrashesTag,
                 "Detecting crashes is NOT enabled due to running the app with a debugger attached.");
    return;
  }
  // Comparing the platform handler before and after enabling shows whether the engine installed
  // its own.
  const platform::UncaughtExceptionHandler before = platform::uncaughtExceptionHandler();
  crCrashReporter_->setCrashCallbacks(&kCrashCallbacks);
  platform::Error error;
  if (!crCrashReporter_->enableCrashReporter(&error))
    TLLogError(kCrashesTag, "Could not enable crash reporter: {}", error.description);
  const platform::UncaughtExceptionHandler after = platform::uncaughtExceptionHandler();
  if (after != nullptr && after != before) {
    exceptionHandler_ = after;
    TLLogDebug(kCrashesTag, "Exception handler successfully initialized.");
  } else if (!enableUncaughtExceptionHandler && after != nullptr) {
    exceptionHandler_ = after;
    TLLogDebug(
        kCrashesTag,
        "Exception handler successfully initialized but it has not been registered due to the wrapper SDK.");
  } else {
    TLLogError(kCrashesTag,
               "Exception handler could not be set. Make sure there is no other exception handler set up!");
  }
  TLCrashesUncaughtCXXExceptionHandlerManager::addCXXExceptionHandler(uncaughtCXXExceptionHandler);
}

void TLCrashes::trackModelExceptionWithProperties(
    const std::shared_ptr<TLException>& exception,
    const std::optional<std::map<std::string, std::string>>& properties) {
  std::lock_guard lock(mutex_);
  // When the service is unusable or disabled, the exception is dropped silently.
  if (!canBeUsed() || !isEnabled()) return;
  auto log = TLHandledErrorLog::init();
  log->setUserId(TLUserIdContext::sharedInstance()->userId());
  log->setErrorId(platform::makeUUIDString());
  log->setException(exception);
  if (properties && !properties->empty()) {
    // An empty property map leaves properties unset. Validation messages name the new error id.
    log->setProperties(TLUtility::validateProperties(
        *properties, fmt::format("ErrorLog: {}", *log->errorId()), *log->type()));
  }
  if (auto unit = channelUnit()) unit->enqueueItem(log, 1);
}

// ---- Channel delegate ----

void TLCrashes::channelDidPrepareLog(TLChannelProtocol&, const std::shared_ptr<TLLog>& log,
                                     const std::string& internalId, std::uint64_t) {
  // Each prepared log is copied into the buffer under its internal id, so a crash before
  // enqueueing completes still leaves it on disk.
  if (!log || !isEnabled()) return;
  std::lock_guard lock(mutex_);
  TLCrashesLogBuffer::bufferLog(log, internalId, targetTokenEncrypter_);
}

void TLCrashes::channelDidCompleteEnqueueingLog(TLChannelProtocol&, const std::shared_ptr<TLLog>& log,
                                                const std::string& internalId) {
  std::lock_guard lock(mutex_);
  // Once the channel has taken the log, its buffer entry is cleared.
  TLCrashesLogBuffer::clearWithInternalId(internalId, log);
}

void TLCrashes::notifyDelegateOfLog(const std::shared_ptr<TLLog>& log, int which,
                                    const std::optional<platform::Error>& error) {
  // Only crash logs reach the delegate; handled-error logs do not. The report is built on the
  // calling thread, and only the callback is posted to the main queue.
  auto crashLog = std::dynamic_pointer_cast<TLAppleErrorLog>(log);
  if (!crashLog) return;
  auto target = delegate();
  if (!target) return;
  auto report = TLErrorLogFormatter::errorReportFromLog(*crashLog);
  auto self = std::static_pointer_cast<TLCrashes>(shared_from_this());
  platform::postToMain([self, target, report, which, error] {
    // 0 means "will send", 1 means "succeeded" and 2 means "failed"; any other value calls
    // nothing.
    if (which == 0) target->crashesWillSendErrorReport(*self, report);
    if (which == 1) target->crashesDidSucceedSendingErrorReport(*self, report);
    if (which == 2) target->crashesDidFailSendingErrorReport(*self, report, error);
  });
}

void TLCrashes::channelWillSendLog(TLChannelProtocol&, const std::shared_ptr<TLLog>& log) {
  notifyDelegateOfLog(log, 0, std::nullopt);
}

void TLCrashes::channelDidSucceedSendingLog(TLChannelProtocol&, const std::shared_ptr<TLLog>& log) {
  // Called before the sent rows are deleted: a report whose log was sent is known from then on.
  if (auto crashLog = std::dynamic_pointer_cast<TLAppleErrorLog>(log); crashLog && crashLog->errorId()) {
    std::lock_guard lock(mutex_);
    sentCrashIds_.insert(*crashLog->errorId());
  }
  // The id is recorded even when no delegate is set.
  notifyDelegateOfLog(log, 1, std::nullopt);
}

void TLCrashes::channelDidFailSendingLog(TLChannelProtocol&, const std::shared_ptr<TLLog>& log,
                                         const std::optional<platform::Error>& error) {
  notifyDelegateOfLog(log, 2, error);
}

// ---- Log buffer ----

void TLCrashes::setupLogBuffer() {
  std::lock_guard lock(mutex_);
  auto directory = TLUtility::fullURLForPathComponent(logBufferPathComponent_);
  // Without a directory, the buffer is not set up and no slot file is created.
  if (!directory) return;
  TLCrashesLogBuffer::setupWithDirectory(directory->string());
  // Every slot's file exists before anything is armed; one holding a log of a crash stays as it is.
  for (int i = 0; i < TLCrashesLogBuffer::kSlotCount; ++i) {
    // For slot 0 this is "<buffer dir>/0.<extension>".
    TLUtility::createFileAtPathComponent(
        fmt::format("{}/{}.{}", logBufferPathComponent_, i, TLCrashesLogBuffer::kBufferExtension),
        std::nullopt, false, false);
  }
}

void TLCrashes::processLogBufferAfterCrash() {
  auto group = channelGroup();
  std::shared_ptr<TLChannelUnitProtocol> unit;
  // Without a channel group, a null unit is stored and passed on, replacing any earlier buffer
  // unit.
  if (group) {
    unit = group->addChannelUnitWithConfiguration(
        TLChannelUnitConfiguration::initWithGroupId(kBufferGroupId, 2, 1, 50, 1));
  }
  {
    std::lock_guard lock(mutex_);
    bufferChannelUnit_ = unit;
  }
  // The buffer is processed outside mutex_.
  TLCrashesLogBuffer::processLogBufferAfterCrash(logBufferPathComponent_, unit, targetTokenEncrypter_);
}

// Disabling calls this to clear the buffer files.
void TLCrashes::emptyLogBufferFiles() { TLCrashesLogBuffer::emptyLogBufferFiles(logBufferPathComponent_); }
