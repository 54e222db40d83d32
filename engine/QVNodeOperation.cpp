#include "engine/QVNodeOperation.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <system_error>
#include <utility>
#include <vector>

#include "engine/QVDashboardModule.h"
#include "engine/QVEngineEnvironment.h"
#include "engine/QVJsonValues.h"
#include "engine/QVModuleLog.h"
#include "engine/QVModuleLogLine.h"
#include "engine/QVModuleResult.h"
#include "engine/QVNotificationCenter.h"
#include "engine/QVOutputLineBuffer.h"
#include "platform/Files.h"
#include "platform/FreeMemory.h"
#include "platform/Json.h"
#include "platform/Log.h"
#include "platform/Paths.h"
#include "platform/SecretStore.h"
#include "platform/UUID.h"
#include "platform/Utf8.h"

namespace fs = std::filesystem;

namespace {

void addLine(const std::shared_ptr<QVDashboardModule>& module, QVModuleLogLine::Pointer line) {
  if (!module) return;
  if (auto log = module->log()) log->addLogLine(std::move(line));
}

// Trims spaces and tabs only, as output lines are trimmed.
std::string_view trimSpacesAndTabs(std::string_view text) {
  std::size_t begin = text.find_first_not_of(" \t");
  if (begin == std::string_view::npos) return {};
  std::size_t end = text.find_last_not_of(" \t");
  return text.substr(begin, end - begin + 1);
}

// Writes all of `text` to the descriptor.
bool writeAll(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t written = ::write(fd, text.data(), text.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    text.remove_prefix(static_cast<std::size_t>(written));
  }
  return true;
}

// The script runtime's executable and module folder, as text: every run hands them on as such.
struct RuntimePaths {
  std::string node;
  std::string nodeModules;
};

// Looked up once per resource folder: the runtime is part of the application and does not come and
// go while it runs, and every run would otherwise look for it again. A launch that fails, and an
// attempt that ends without a result, forget them, so that a runtime gone missing is looked for (and
// reported missing) again, whether or not the module still holds an earlier result.
platform::Guarded<std::map<std::string, RuntimePaths, std::less<>>> knownRuntimes;

std::optional<RuntimePaths> findRuntime(const platform::Bundle& resources) {
  {
    auto known = knownRuntimes.lock();
    if (auto found = known->find(resources.resourcePath().native()); found != known->end())
      return found->second;
  }
  auto node = resources.pathForResource("node", "", "node");
  auto nodeModules = resources.pathForResource("node_modules", "", "node/app");
  if (!node || !nodeModules) return std::nullopt;
  RuntimePaths found{node->string(), nodeModules->string()};
  knownRuntimes.lock()->insert_or_assign(resources.resourcePath().native(), found);
  return found;
}

// A module that needs a newer application does not run: its log and its result say so.
bool checkInstallable(const std::shared_ptr<QVDashboardModule>& module) {
  if (module->canBeInstalled()) return true;
  std::string message =
      fmt::format("This module requires Quorvane Dashboard version {}. You're running version: {}",
                  module->minAppVersion().value_or(""), QVEngineEnvironment::appShortVersion());
  addLine(module, QVModuleLogLine::warningLogWithString(message));
  module->setLastResult(QVModuleResult::resultWithDictionary(
      {{"type", "finished"},
       {"options", {{"result", message}, {"success", false}, {"options", nlohmann::json::object()}}}}));
  return false;
}

bool checkScriptExists(const std::shared_ptr<QVDashboardModule>& module) {
  const std::string& script = module->scriptPath();
  struct stat scriptInfo {};
  if (!script.empty() && ::stat(script.c_str(), &scriptInfo) == 0) return true;
  addLine(module, QVModuleLogLine::systemLogWithString(
                      "Execution failed because the file script file doesn't exist"));
  return false;
}

// The script's command line after the runtime: the script, its arguments file, the module's uid and
// its database.
std::vector<std::string> scriptArguments(const QVDashboardModule& module,
                                         const std::optional<std::string>& arguments) {
  std::vector<std::string> argv{module.scriptPath()};
  if (arguments) {
    argv.push_back("--arguments");
    argv.push_back(*arguments);
  }
  argv.push_back("--uid");
  argv.push_back(module.uid());
  std::string database = module.jsonDatabasePath();
  if (!database.empty()) {
    argv.push_back("--dbPath");
    argv.push_back(database);
  }
  return argv;
}

// The process of one attempt: the runtime running the script in the script's folder.
void describeProcess(platform::Task& task, const RuntimePaths& runtime, const std::string& script,
                     std::vector<std::string> argv) {
  task.setLaunchPath(runtime.node);
  task.setArguments(std::move(argv));
  task.setEnvironment({{"NODE_PATH", runtime.nodeModules}});
  // The script's folder, cut from its path as text.
  const auto slash = script.rfind('/');
  task.setCurrentDirectoryPath(slash == std::string::npos ? std::string()
                                                          : script.substr(0, slash == 0 ? 1 : slash));
  // Node.js writes to a pipe asynchronously and drops what the pipe cannot hold when the script
  // exits at once: the pipe holds as much as the longest line that is read.
  task.setOutputPipeBufferSize(QVOutputLineBuffer::kMaximumLineLength);
}

}  // namespace

// What one attempt reads: the unfinished line of standard output and the unfinished character of
// standard error, carried from one read to the next. Touched only on the thread that reads the attempt.
struct QVNodeOperation::Attempt {
  QVOutputLineBuffer output;
  std::string errorTail;
};

QVNodeOperation::Pointer QVNodeOperation::operationWithModule(
    const std::shared_ptr<QVDashboardModule>& module) {
  return std::make_shared<QVNodeOperation>(module);
}

QVNodeOperation::QVNodeOperation(const std::shared_ptr<QVDashboardModule>& module) : module_(module) {}

QVNodeOperation::~QVNodeOperation() {
  // An operation dropped without finishing (its queue went away before it started) leaves no file.
  cleanup();
}

fs::path QVNodeOperation::argumentsDirectory() {
  fs::path folder = platform::paths::runtimeDirectory() / "Module Arguments";
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
    platform::log("Cannot make the module arguments folder {}: {}", folder.string(), std::strerror(errno));
    return {};
  }
  struct stat info {};
  if (::lstat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != ::geteuid()) {
    platform::log("The module arguments folder {} is not a folder of this user", folder.string());
    return {};
  }
  if ((info.st_mode & 07777) != 0700 && ::chmod(folder.c_str(), 0700) != 0) {
    platform::log("Cannot restrict the module arguments folder {}: {}", folder.string(),
                  std::strerror(errno));
    return {};
  }
  return folder;
}

std::shared_ptr<QVDashboardModule> QVNodeOperation::module() const { return module_.lock(); }

std::shared_ptr<ZKTaskHelper> QVNodeOperation::taskHelper() const { return state_.lock()->taskHelper; }

std::optional<std::string> QVNodeOperation::argumentsPath() const { return state_.lock()->argumentsPath; }

std::int64_t QVNodeOperation::retryCount() const { return state_.lock()->retryCount; }

bool QVNodeOperation::zkExecuting() const { return state_.lock()->zkExecuting; }

bool QVNodeOperation::completed() const { return state_.lock()->completed; }

bool QVNodeOperation::isStopped() const {
  auto state = state_.lock();
  return state->stopped || state->completed;
}

void QVNodeOperation::setNotificationCenter(std::shared_ptr<QVNotificationCenter> center) {
  state_.lock()->notificationCenter = std::move(center);
}

void QVNodeOperation::setTerminationGracePeriod(platform::Seconds period) {
  state_.lock()->gracePeriod = period;
}

void QVNodeOperation::setPipeDrainTimeout(platform::Seconds timeout) {
  state_.lock()->drainTimeout = timeout;
}

namespace {

platform::Guarded<std::optional<platform::Seconds>> runTimeoutOverride;

}  // namespace

void QVNodeOperation::setRunTimeoutOverride(std::optional<platform::Seconds> timeout) {
  runTimeoutOverride.set(timeout);
}

platform::Seconds QVNodeOperation::runTimeout() const {
  if (auto timeout = runTimeoutOverride.copy()) return *timeout;
  double interval = 0;
  if (auto module = module_.lock()) interval = module->refreshInterval();
  return platform::Seconds(std::max(kMinimumRunTimeout, interval));
}

void QVNodeOperation::main() {
  // The queue may drop its reference while this runs.
  auto self = shared_from_this();
  const auto deadline = std::chrono::steady_clock::now() +
                        std::chrono::duration_cast<std::chrono::steady_clock::duration>(runTimeout());
  {
    auto state = state_.lock();
    state->ran = true;
    state->deadline = deadline;
  }
  setZkExecuting(true);
  for (;;) {
    if (isStopped() || !run()) {
      setCompleted(true);
      return;
    }
    // The attempt has ended: its end report completed the run, asked for another attempt, or came
    // after a stop (which completed the run) and was not wanted.
    {
      auto state = state_.lock();
      if (!state->retryDue) return;
      state->retryDue = false;
    }
    if (!waitBeforeRetry()) return;
    cleanup();
  }
}

bool QVNodeOperation::waitBeforeRetry() {
  std::unique_lock lock(retryMutex_);
  return !retryWake_.wait_for(lock, platform::Seconds(kRetryDelay), [this] { return isStopped(); });
}

platform::Seconds QVNodeOperation::remainingTime() const {
  return std::chrono::duration_cast<platform::Seconds>(state_.lock()->deadline -
                                                       std::chrono::steady_clock::now());
}

void QVNodeOperation::timedOut() {
  if (isStopped()) return;
  const double seconds = runTimeout().count();
  addLine(module_.lock(), QVModuleLogLine::errorLogWithString(
                              fmt::format("Module timed out after {:g} seconds and was stopped", seconds)));
  // Stops the process group, ends the run and leaves no retry.
  cancelSilently(true);
}

void QVNodeOperation::markModuleUpdating() {
  {
    auto state = state_.lock();
    state->marksUpdating = true;
  }
  if (auto module = module_.lock()) module->setIsUpdating(true);
}

void QVNodeOperation::releaseUpdatingMarkIfNeverRan() {
  {
    auto state = state_.lock();
    if (!state->marksUpdating || state->ran) return;
    state->marksUpdating = false;
  }
  if (auto module = module_.lock()) module->setIsUpdating(false);
}

bool QVNodeOperation::run() {
  if (!configureTaskHelper()) return false;
  auto helper = taskHelper();
  if (!helper) return false;
  // Launched and read here: a hand-off to another thread would only add wake-ups to every run.
  launchAttempt(helper);
  return true;
}

void QVNodeOperation::launchAttempt(const std::shared_ptr<ZKTaskHelper>& helper) {
  {
    std::lock_guard launchLock(launchMutex_);
    {
      auto state = state_.lock();
      if (state->stopped || state->completed || state->taskHelper != helper) return;
    }
    if (!helper->launch()) {
      // The runtime may have gone missing: the next run looks for it again.
      knownRuntimes.lock()->clear();
    }
  }
  // Outside the launch lock, so that a stop meanwhile reaches the process at once.
  helper->waitUntilExit();
}

std::optional<std::string> QVNodeOperation::moduleArgumentsPath(bool* failed) {
  if (failed) *failed = false;
  auto module = module_.lock();
  if (!module) return std::nullopt;
  auto options = module->userOptions();
  if (options.empty()) return std::nullopt;

  auto fail = [&](const std::string& why) -> std::optional<std::string> {
    platform::log("Cannot write the arguments file of module {}: {}",
                  platform::files::visibleText(module->uid()), why);
    if (failed) *failed = true;
    return std::nullopt;
  };

  nlohmann::json arguments = nlohmann::json::object();
  for (const auto& option : options) {
    if (!option || !option->value()) continue;
    nlohmann::json value = option->value()->actualJsonValue();
    if (value.is_null()) continue;
    arguments[option->name()] = std::move(value);
  }
  std::string text = platform::json::dump(arguments, 2);

  fs::path folder = argumentsDirectory();
  if (folder.empty()) return fail("no safe folder");
  // The file is made inside the folder that was checked, whatever happens to its path meanwhile.
  int folderFd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (folderFd < 0) return fail(std::strerror(errno));
  struct stat info {};
  if (::fstat(folderFd, &info) != 0 || info.st_uid != ::geteuid() || (info.st_mode & 07777) != 0700) {
    ::close(folderFd);
    return fail("the folder is not private");
  }
  std::string name = platform::makeUUIDString() + ".json";
  int fd = ::openat(folderFd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    int err = errno;
    ::close(folderFd);
    return fail(std::strerror(err));
  }
  bool written = ::fchmod(fd, 0600) == 0 && writeAll(fd, text);
  int err = errno;
  if (::close(fd) != 0 && written) {
    written = false;
    err = errno;
  }
  if (!written) {
    ::unlinkat(folderFd, name.c_str(), 0);
    ::close(folderFd);
    return fail(std::strerror(err));
  }
  ::close(folderFd);
  return (folder / name).string();
}

bool QVNodeOperation::configureTaskHelper() {
  auto module = module_.lock();
  if (!module) return false;
  if (!checkInstallable(module) || !checkScriptExists(module)) return false;
  auto runtime = findRuntime(QVEngineEnvironment::resourceBundle());
  if (!runtime) {
    addLine(module, QVModuleLogLine::systemLogWithString(
                        "Execution failed because the required executables are missing"));
    return false;
  }
  if (!waitForSecureTexts(module)) return false;

  // Written last, once nothing else can stop the attempt, so that secure values sit on disk only
  // while they are needed.
  bool argumentsFailed = false;
  std::optional<std::string> arguments = moduleArgumentsPath(&argumentsFailed);
  if (argumentsFailed) {
    addLine(module, QVModuleLogLine::systemLogWithString(
                        "Execution failed because the arguments file could not be written"));
    return false;
  }
  std::vector<std::string> argv = scriptArguments(*module, arguments);

  // A retry may come after the time is up.
  const platform::Seconds remaining = remainingTime();
  if (remaining <= platform::Seconds(0)) {
    timedOut();
    return false;
  }
  auto task = makeTimedTask(remaining);
  describeProcess(*task, *runtime, module->scriptPath(), std::move(argv));
  // An import that cannot stop this run names the module to the user.
  task->setName(platform::files::visibleText(module->displayName().value_or("")));
  auto helper = ZKTaskHelper::taskHelperWithTask(task);
  helper->setDelegate(std::static_pointer_cast<QVNodeOperation>(shared_from_this()));
  return installAttempt(*task, std::move(helper), std::move(arguments));
}

std::shared_ptr<platform::Task> QVNodeOperation::makeTimedTask(platform::Seconds remaining) {
  auto task = platform::Task::make();
  // Read by this thread, which waits for the attempt anyway; the run timeout is watched there too.
  task->setReadsOnWaitingThread(true);
  std::weak_ptr<QVNodeOperation> weak = std::static_pointer_cast<QVNodeOperation>(shared_from_this());
  task->setTimeLimit(remaining, [weak] {
    if (auto self = weak.lock()) self->timedOut();
  });
  return task;
}

bool QVNodeOperation::waitForSecureTexts(const std::shared_ptr<QVDashboardModule>& module) {
  // Secret options restored from the keychain and not read yet: the keychain may be waiting on the
  // user (a prompt), so the run waits for their texts here, on its own thread, and gives up when it
  // is stopped meanwhile.
  for (const auto& option : module->userOptions()) {
    auto value = option ? option->value() : nullptr;
    if (!value) continue;
    if (value->isSecureTextPending() && !value->waitForSecureText([this] {
          return isStopped() || remainingTime() <= platform::Seconds(0);
        })) {
      if (isStopped()) return false;
      if (remainingTime() <= platform::Seconds(0)) {
        timedOut();
        return false;
      }
      addLine(module,
              QVModuleLogLine::warningLogWithString(fmt::format(
                  "The value of option \"{}\" is still being read from the keyring; running without it",
                  platform::files::visibleText(option->displayName()))));
    } else if (value->secureReadStatus() != platform::errSecSuccess) {
      addLine(module, QVModuleLogLine::warningLogWithString(
                          fmt::format("The value of option \"{}\" could not be read from the keyring: {}",
                                      platform::files::visibleText(option->displayName()),
                                      platform::SecretStore::statusDescription(value->secureReadStatus()))));
    }
  }
  return true;
}

bool QVNodeOperation::installAttempt(platform::Task& task, std::shared_ptr<ZKTaskHelper> helper,
                                     std::optional<std::string> arguments) {
  auto state = state_.lock();
  if (state->stopped || state->completed) {
    if (arguments) ::unlink(arguments->c_str());
    return false;
  }
  task.setTerminationGracePeriod(state->gracePeriod);
  task.setPipeDrainTimeout(state->drainTimeout);
  state->taskHelper = std::move(helper);
  state->attempt = std::make_shared<Attempt>();
  state->argumentsPath = std::move(arguments);
  return true;
}

void QVNodeOperation::cancel() { cancelSilently(false); }

void QVNodeOperation::cancelSilently(bool silent) {
  // Whoever holds the operation may let it go while this runs.
  auto self = shared_from_this();
  bool first = false;
  bool executing = false;
  std::shared_ptr<ZKTaskHelper> helper;
  {
    auto state = state_.lock();
    if (state->completed) return;
    first = !state->stopped;
    state->stopped = true;
    executing = state->zkExecuting;
    helper = state->taskHelper;
  }
  // A waiting operation is dropped by its queue without running; one waiting to retry stops waiting.
  platform::Operation::cancel();
  { std::lock_guard lock(retryMutex_); }
  retryWake_.notify_all();
  if (helper) {
    // Waits for a launch under way, so the process it starts is stopped too.
    std::lock_guard launchLock(launchMutex_);
    helper->cancel();
  }
  if (!silent && first) {
    addLine(module_.lock(),
            QVModuleLogLine::errorLogWithString("Module execution was cancelled. Try increasing the refresh "
                                                "interval if this module continues to get cancelled"));
  }
  if (executing) setCompleted(true);
}

void QVNodeOperation::cleanup() {
  std::optional<std::string> path;
  {
    auto state = state_.lock();
    path = std::exchange(state->argumentsPath, std::nullopt);
  }
  if (path && ::unlink(path->c_str()) != 0 && errno != ENOENT) {
    platform::log("Cannot delete the arguments file {}: {}", *path, std::strerror(errno));
  }
}

void QVNodeOperation::setCompleted(bool completed) {
  if (!completed) {
    auto state = state_.lock();
    state->completed = false;
    return;
  }
  auto self = shared_from_this();
  std::uint64_t outputBytes = 0;
  {
    auto state = state_.lock();
    if (state->completed) return;
    state->completed = true;
    outputBytes = state->outputBytes;
  }
  cleanup();
  setZkExecuting(false);
  markFinished();
  // A run that printed a lot passed it through buffers of this thread's allocator arena (its lines,
  // their parsed forms, the log's stored texts); what they leave free goes back to the system rather
  // than stay resident in each arena that several such runs have used.
  if (outputBytes >= kReleaseMemoryAfterBytes) platform::releaseFreeMemory();
}

void QVNodeOperation::setZkExecuting(bool executing) {
  {
    auto state = state_.lock();
    state->zkExecuting = executing;
  }
  if (auto module = module_.lock()) module->setIsUpdating(executing);
}

std::shared_ptr<QVNodeOperation::Attempt> QVNodeOperation::attemptFor(const ZKTaskHelper& helper,
                                                                      std::size_t readBytes) {
  auto state = state_.lock();
  // Reports of an earlier attempt, or of one that was stopped, are not wanted.
  if (state->taskHelper.get() != &helper || state->stopped || state->completed) return nullptr;
  state->outputBytes += readBytes;
  return state->attempt;
}

void QVNodeOperation::taskHelperDidReceiveOutput(ZKTaskHelper& helper, const platform::Data& bytes) {
  auto attempt = attemptFor(helper, bytes.size());
  if (!attempt) return;
  attempt->output.append(
      std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()),
      [this](std::string_view line) { handleOutputLine(line); },
      [this] {
        addLine(module_.lock(), QVModuleLogLine::errorLogWithString(fmt::format(
                                    "Module output line dropped because it is longer than {} bytes",
                                    QVOutputLineBuffer::kMaximumLineLength)));
      });
}

std::optional<nlohmann::json> QVNodeOperation::parseOutputLine(std::string_view line) {
  // A line that is not UTF-8 is dropped whole, as is one that is not JSON.
  if (!platform::utf8::isValid(line)) return std::nullopt;
  std::string_view piece = trimSpacesAndTabs(line);
  if (piece.empty()) return std::nullopt;
  auto value = QVParseJSON(piece);
  if (!value || value->is_null()) return std::nullopt;
  return value;
}

void QVNodeOperation::handleOutputLine(std::string_view line) {
  auto value = parseOutputLine(line);
  if (!value) return;
  auto module = module_.lock();
  if (!module) return;
  dispatchOutputValue(module, std::move(*value));
}

void QVNodeOperation::dispatchOutputValue(const std::shared_ptr<QVDashboardModule>& module,
                                          nlohmann::json output) {
  auto line = QVModuleLogLine::lineWithDictionary(std::move(output));
  addLine(module, line);
  if (!line) return;
  const nlohmann::json& value = line->jsonDict();
  switch (line->type()) {
    case QVModuleLogLineType::notification: {
      if (!module->hasNotifications()) {
        addLine(
            module,
            QVModuleLogLine::warningLogWithString(
                "Ignored notification because hasNotifications is not set or is false in the package.json"));
        break;
      }
      std::shared_ptr<QVNotificationCenter> center;
      {
        auto state = state_.lock();
        center = state->notificationCenter;
      }
      if (!center) center = QVNotificationCenter::sharedInstance();
      center->deliverNotificationForModule(module, value);
      break;
    }
    case QVModuleLogLineType::finishedSuccess:
    case QVModuleLogLineType::finishedFailure:
      // A malformed "finished" line clears the previous result.
      module->setLastResult(QVModuleResult::resultWithDictionary(value));
      break;
    default:
      break;
  }
}

void QVNodeOperation::taskHelperDidReceiveError(ZKTaskHelper& helper, const platform::Data& bytes) {
  auto attempt = attemptFor(helper, bytes.size());
  if (!attempt) return;
  // A character cut by the end of the read waits for the rest of it.
  std::string text = std::move(attempt->errorTail);
  attempt->errorTail.clear();
  text.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  std::size_t unfinished = QVUnfinishedUTF8Length(text);
  attempt->errorTail = text.substr(text.size() - unfinished);
  text.resize(text.size() - unfinished);
  if (text.empty() || !platform::utf8::isValid(text)) return;
  addLine(module_.lock(),
          QVModuleLogLine::errorLogWithString(fmt::format("Module failed because of error: {}", text)));
}

void QVNodeOperation::taskHelperDidFinish(ZKTaskHelper& helper, platform::TaskTerminationReason /*reason*/) {
  auto attempt = attemptFor(helper);
  if (!attempt) return;
  auto self = shared_from_this();
  // The last line may lack its newline.
  attempt->output.finish([this](std::string_view line) { handleOutputLine(line); },
                         [this] {
                           addLine(module_.lock(),
                                   QVModuleLogLine::errorLogWithString(fmt::format(
                                       "Module output line dropped because it is longer than {} bytes",
                                       QVOutputLineBuffer::kMaximumLineLength)));
                         });

  auto module = module_.lock();
  if (!module || module->lastResult()) {
    setCompleted(true);
    return;
  }
  std::int64_t count;
  {
    auto state = state_.lock();
    if (state->stopped || state->completed) return;
    count = state->retryCount++;
  }
  if (count >= kMaximumRetries) {
    setCompleted(true);
    return;
  }
  addLine(module, QVModuleLogLine::warningLogWithString(
                      fmt::format("Module finished with no result, retry attempt {}", count + 1)));
  // The runtime may have gone missing: the next attempt looks for it again.
  knownRuntimes.lock()->clear();
  // The thread that runs the attempts makes the next one after the retry delay.
  state_.lock()->retryDue = true;
}
