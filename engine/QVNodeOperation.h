#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "engine/ZKTaskHelper.h"
#include "platform/Guarded.h"
#include "platform/MainQueue.h"
#include "platform/Operation.h"

class QVDashboardModule;
class QVNotificationCenter;

// One run of one module: writes the module's option values to an arguments file, runs its script
// with the Node.js runtime of the resource folder ("node/node") as a child process, turns each line
// the script prints into a log line, a notification or the module's result, retries a run that
// ended without a result (up to 3 times, 0.1 s apart) and then finishes. An asynchronous operation
// for the run queues (at most 3 at once per queue).
//
// The module process protocol:
// - arguments: the script path; "--arguments" and the arguments file when the module has options;
//   "--uid" and the module's uid; "--dbPath" and its database path when it has one;
// - environment: "NODE_PATH" (the resource folder's "node/app/node_modules") and nothing else;
// - working folder: the script's folder;
// - standard output: one JSON object per line, {"type": "log"|"info"|"warn"|"error", "options": [...]},
//   {"type": "finished", "options": {"result": ..., "success": ..., "options": {...}}} or
//   {"type": "notification", "options": [{"id": ..., "message": ...}]}; standard error: free text.
//
// The arguments file may hold secure values: it is made with mode 0600 (never over an existing
// file) in a folder of mode 0700 under the runtime folder, and deleted when the attempt is cleaned
// up. When it cannot be written, the attempt fails with a system log line; the module never runs
// without its options.
//
// An attempt is judged only after the process has ended and both of its pipes reached their end (or
// were given up after the drain timeout), so a last "finished" line is never lost.
//
// Stopping (cancel, cancelSilently) is final: a stopped operation never launches a process, whether it
// was waiting in its queue (the queue then drops it without running it), was preparing an attempt,
// or was waiting between two attempts; a process it had launched is stopped. A running process is
// stopped with its whole process group. An operation that never started leaves the module's
// isUpdating as it is.
//
// Threads: main() runs the whole run on its queue worker: each attempt's process is launched there,
// its output read and turned into log lines, results and notifications there, its run timeout kept
// there, and the delay before a retry waited out there. A run thus needs no other thread (no hand-off
// to a reader thread and back, no timer on the main thread), and holds its worker until its last
// attempt ends; the queue still runs at most 3 at once. Every public operation is safe from any
// thread, and none of them waits for the worker. Observers of the module's result and log are called
// on the worker that runs the module: they should hand longer work to another thread.
class QVNodeOperation : public platform::Operation, public ZKTaskHelperDelegate {
 public:
  using Pointer = std::shared_ptr<QVNodeOperation>;

  // Attempts after the first, at most.
  static constexpr std::int64_t kMaximumRetries = 3;
  // A run that read at least this much output hands the allocator's free memory back to the system
  // when it completes (platform::releaseFreeMemory, at most every 2 s in the process).
  static constexpr std::uint64_t kReleaseMemoryAfterBytes = 1u << 20;
  // Seconds between an attempt without result and the next.
  static constexpr double kRetryDelay = 0.1;
  // A run still going after max(this, the module's refresh interval) seconds is stopped with its
  // process group and ends as a failed attempt (an error line saying it timed out, no retry), so
  // that one hung module cannot hold back the other modules of its queue for ever.
  static constexpr double kMinimumRunTimeout = 30.0;

  // A new operation holding the module weakly.
  static Pointer operationWithModule(const std::shared_ptr<QVDashboardModule>& module);
  static Pointer initWithModule(const std::shared_ptr<QVDashboardModule>& module) {
    return operationWithModule(module);
  }
  ~QVNodeOperation() override;

  // The value of one line of a module's standard output (without its terminator), as a run reads
  // it: nullopt for a line that is not UTF-8, is blank, is not JSON or is JSON null.
  static std::optional<nlohmann::json> parseOutputLine(std::string_view line);

  // The folder of the arguments files: "<runtime folder>/Module Arguments", mode 0700 (made or
  // repaired on each call); empty when it cannot be made safe.
  static std::filesystem::path argumentsDirectory();

  std::shared_ptr<QVDashboardModule> module() const;
  std::shared_ptr<ZKTaskHelper> taskHelper() const;
  // The current attempt's arguments file, if any.
  std::optional<std::string> argumentsPath() const;
  // Attempts made after the first.
  std::int64_t retryCount() const;
  bool zkExecuting() const;
  bool completed() const;

  bool isAsynchronous() const override { return true; }
  // Starts the run (queue worker).
  void main() override;
  // Prepares one attempt and runs it to its end on the calling thread; false when it cannot be
  // prepared.
  bool run();
  // Prepares the attempt: checks, secure texts, arguments file, process description; then makes it
  // the current attempt unless the operation was stopped meanwhile.
  bool configureTaskHelper();
  // Writes the arguments file: its path, or nullopt when the module has no user options, or when it
  // failed (`failed` then set).
  std::optional<std::string> moduleArgumentsPath(bool* failed = nullptr);

  // cancelSilently(false).
  void cancel() override;
  // Stops the run for good; unless silent adds the cancellation error line to the module's log.
  void cancelSilently(bool silent);
  // Deletes the arguments file.
  void cleanup();
  // true: clean up, leave the executing state (the module's isUpdating becomes false) and finish.
  void setCompleted(bool completed);
  // Stores the flag and copies it to the module's isUpdating.
  void setZkExecuting(bool executing);
  // A run asked for now: the module shows as updating from the moment it is queued.
  void markModuleUpdating();
  // For the completion: a run dropped before it started takes back what markModuleUpdating set.
  void releaseUpdatingMarkIfNeverRan();
  // How long the run may take (see kMinimumRunTimeout).
  platform::Seconds runTimeout() const;
  // Replaces the run timeout of every operation (tests); nullopt restores it.
  static void setRunTimeoutOverride(std::optional<platform::Seconds> timeout);

  // The centre that notification lines go to; the shared centre unless set.
  void setNotificationCenter(std::shared_ptr<QVNotificationCenter> center);
  // How long a stopped process has after SIGTERM, and how long the end of an attempt waits for the
  // pipes once the process exited (defaults 5 s and 2 s).
  void setTerminationGracePeriod(platform::Seconds period);
  void setPipeDrainTimeout(platform::Seconds timeout);

  // The helper's reports (the thread that runs the attempt).
  void taskHelperDidReceiveOutput(ZKTaskHelper& helper, const platform::Data& bytes) override;
  void taskHelperDidReceiveError(ZKTaskHelper& helper, const platform::Data& bytes) override;
  void taskHelperDidFinish(ZKTaskHelper& helper, platform::TaskTerminationReason reason) override;

  // Public for std::make_shared; use operationWithModule.
  explicit QVNodeOperation(const std::shared_ptr<QVDashboardModule>& module);

 private:
  struct Attempt;
  // What the operation's threads share, reached only under its lock.
  struct State {
    std::shared_ptr<ZKTaskHelper> taskHelper;
    std::shared_ptr<Attempt> attempt;
    std::optional<std::string> argumentsPath;
    std::int64_t retryCount = 0;
    bool zkExecuting = false;
    bool completed = false;
    bool stopped = false;
    bool retryDue = false;  // the last attempt ended without a result and another one follows
    std::chrono::steady_clock::time_point deadline{};  // main() began + runTimeout()
    bool ran = false;                                  // main() was entered
    bool marksUpdating = false;                        // markModuleUpdating() set the module's isUpdating
    std::shared_ptr<QVNotificationCenter> notificationCenter;
    platform::Seconds gracePeriod{5.0};
    platform::Seconds drainTimeout{2.0};
    // Bytes read from the module's standard output and error over all attempts.
    std::uint64_t outputBytes = 0;
  };

  // The steps of configureTaskHelper. Waits for the secure texts of the user options not read yet;
  // false when the operation was stopped or its time ran out meanwhile.
  bool waitForSecureTexts(const std::shared_ptr<QVDashboardModule>& module);
  // A process whose time limit (what is left of the run timeout) ends the operation as timed out.
  std::shared_ptr<platform::Task> makeTimedTask(platform::Seconds remaining);
  // Under the lock: makes the prepared attempt the current one; false (and the arguments file
  // deleted) when the operation was stopped or completed meanwhile.
  bool installAttempt(platform::Task& task, std::shared_ptr<ZKTaskHelper> helper,
                      std::optional<std::string> arguments);
  // The attempt `helper` belongs to, or nullptr when it is not the current one; `readBytes` (what
  // the helper has just read for it) is counted into the operation's output bytes.
  std::shared_ptr<Attempt> attemptFor(const ZKTaskHelper& helper, std::size_t readBytes = 0);
  // Launches the attempt's process unless the operation was stopped meanwhile, and reads it here
  // until its end has been reported.
  void launchAttempt(const std::shared_ptr<ZKTaskHelper>& helper);
  // Waits kRetryDelay before the next attempt; false when the operation was stopped meanwhile.
  bool waitBeforeRetry();
  // runTimeout() after main() began: on the thread that reads the attempt (its time limit), or where
  // an attempt is prepared once the time is up.
  void timedOut();
  // What is left of runTimeout() since main() began.
  platform::Seconds remainingTime() const;
  // One line of standard output.
  void handleOutputLine(std::string_view line);
  // Takes the parsed line: the log line made of it keeps it, rather than a copy.
  void dispatchOutputValue(const std::shared_ptr<QVDashboardModule>& module, nlohmann::json value);
  bool isStopped() const;

  const std::weak_ptr<QVDashboardModule> module_;
  platform::Guarded<State> state_;

  // Held while a process is launched and while a stop reaches it, so that a stop either comes before
  // the launch decision (and no process starts) or after the launch (and stops the process).
  std::mutex launchMutex_;
  // The wait between two attempts, which a stop ends at once.
  std::mutex retryMutex_;
  std::condition_variable retryWake_;
};
