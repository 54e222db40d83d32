/*
 * Runs the dashboard's web sharing: start() builds an embedded HTTP server with a folder route,
 * "/output.json" and "/listen", and subscribes refreshOutput() to the manager's change
 * notification. refreshOutput() turns the manager's JSON into one shared, versioned Output under
 * mutex_. "/listen" requests either get that Output at once or park their completions in waiting_,
 * keyed by rising ids. A change, a stop, a cap eviction, a disconnect (endWait) or the main-queue
 * timer kept by armTimeoutLocked() ends each wait, and every completion is called outside the
 * lock. Server state is touched only on the main thread, while Output and the waits are shared
 * with the server's threads through mutex_.
 */
#include "httpserver/dashboard/QVServerHelper.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <random>
#include <system_error>

#include "httpserver/WebServerDataResponse.h"
#include "httpserver/dashboard/QVServerSettings.h"
#include "platform/Bundle.h"
#include "platform/Log.h"
#include "platform/ThreadChecks.h"

namespace {

using Clock = std::chrono::steady_clock;

std::string makeInstanceTag() {
  std::random_device random;
  // Eight lowercase hex digits of one random 32-bit value (0x1a2b gives "00001a2b"); as the prefix
  // of every version, it keeps a version from another helper or another run from matching this
  // one's.
  return fmt::format("{:08x}", static_cast<std::uint32_t>(random()));
}

// The folder that holds "index.html" in the main bundle's "web" folder.
std::optional<std::filesystem::path> mainWebFolder() {
  // Without an "index.html" there is no folder, and start() installs the 404 route instead.
  auto index = platform::Bundle::main().pathForResource("index.html", "", "web");
  if (!index) return std::nullopt;
  return index->parent_path();
}

}  // namespace

// Leaked on purpose, so the reference never dangles during process exit.
QVServerHelper::Pointer QVServerHelper::sharedInstance() {
  // Made once and never destroyed, like the manager it serves.
  static Pointer* shared = new Pointer(make(QVDashboardModuleManager::sharedInstance(), mainWebFolder()));
  return *shared;
}

QVServerHelper::Pointer QVServerHelper::make(QVDashboardModuleManager::Pointer manager,
                                             std::optional<std::filesystem::path> webFolder) {
  // Plain new because the constructor is private, which std::make_shared could not reach.
  return Pointer(new QVServerHelper(std::move(manager), std::move(webFolder)));
}

QVServerHelper::QVServerHelper(QVDashboardModuleManager::Pointer manager,
                               std::optional<std::filesystem::path> webFolder)
    : manager_(std::move(manager)), webFolder_(std::move(webFolder)), instanceTag_(makeInstanceTag()) {}

QVServerHelper::~QVServerHelper() {
  // Stopped first, so no handler parks a new wait while the map is being emptied.
  if (webServer_) webServer_->stop();
  // Whatever still waits is answered by dropping its completion.
  std::map<std::uint64_t, Waiting> waiting;
  {
    std::lock_guard lock(mutex_);
    // The parked completions move into a local that is destroyed after the lock is released, so
    // nothing they run on destruction happens under mutex_.
    waiting.swap(waiting_);
    if (timeoutTimer_) timeoutTimer_->cancel();
  }
}

void QVServerHelper::startIfNeeded() {
  QV_ASSERT_MAIN_THREAD();
  if (QVServerSettings::serverEnabled()) start();
}

void QVServerHelper::start() {
  QV_ASSERT_MAIN_THREAD();
  // A server of an earlier start gives up its port (and its waits) first.
  if (webServer_) stop();

  auto server = WebServer::make();
  // Only warnings and errors.
  WebServer::setLogLevel(kWebServerLoggingLevel_Warning);
  // Handlers capture only a weak reference, so the server never keeps the helper alive; once it is
  // gone, they answer with nullptr.
  std::weak_ptr<QVServerHelper> weakSelf = weak_from_this();

  if (webFolder_) {
    server->addGETHandlerForBasePath("/", *webFolder_, std::string("index.html"), 0, false);
  } else {
    // The folder route without a folder: every other GET names nothing there is.
    server->addDefaultHandlerForMethod(
        "GET", WebServerRequestClassOf<WebServerRequest>(),
        [](const std::shared_ptr<WebServerRequest>&) -> std::shared_ptr<WebServerResponse> {
          return WebServerResponse::responseWithStatusCode(404);
        });
  }
  // This route and "/listen" are added after the folder route, and the tests show that both of
  // them win over it.
  server->addHandlerForMethod(
      "GET", "/output.json", WebServerRequestClassOf<WebServerRequest>(),
      [weakSelf](const std::shared_ptr<WebServerRequest>&) -> std::shared_ptr<WebServerResponse> {
        auto self = weakSelf.lock();
        return self ? self->responseWithOutput(self->currentOutput()) : nullptr;
      });
  server->addHandlerForMethod(
      "GET", "/listen", WebServerRequestClassOf<WebServerRequest>(),
      [weakSelf](const std::shared_ptr<WebServerRequest>& request, WebServerCompletionBlock completion) {
        if (auto self = weakSelf.lock()) {
          self->listen(request, std::move(completion));
        } else {
          // The helper is gone, so the wait ends with a null response and no dashboard.
          completion(nullptr);
        }
      });

  // The served output follows the manager's from now on.
  refreshOutput();
  // Replacing the token also drops any observation left from an earlier start.
  outputObserver_ = platform::NotificationCenter::defaultCenter().addObserverForName(
      QVDashboardOutputDidChangeNotification, manager_.get(), [weakSelf](const platform::Notification&) {
        if (auto self = weakSelf.lock()) self->refreshOutput();
      });

  const std::int64_t port = QVServerSettings::serverPort();
  platform::Error error;
  bool started = false;
  // Checked here because the option takes any integer; -1 or 65536 never reaches the server and
  // fails with EINVAL.
  if (port < 0 || port > 65535) {
    error = platform::Error::make(platform::kPOSIXErrorDomain, EINVAL, "not a TCP port");
  } else {
    // Every answered "/listen" ends its connection, so all waiting browsers reconnect at once: a
    // deep queue of pending connections keeps the kernel from dropping them.
    const auto systemMaximum = WebServer::systemMaximumPendingConnections();
    const std::uint64_t pending = pendingConnectionsFor(systemMaximum);
    static std::atomic<bool> cutLogged{false};
    // cutLogged is process-wide, so a limit of 128 is logged on the first start only, even across
    // helpers and restarts.
    if (systemMaximum && *systemMaximum < pending && !cutLogged.exchange(true)) {
      platform::log(
          "Web sharing: the system queues at most {} connections waiting to be accepted "
          "(net.core.somaxconn), fewer than the {} asked for; browsers that reconnect together beyond "
          "that wait a second longer",
          *systemMaximum, pending);
    }
    nlohmann::json options = {{WebServerOption_Port, port}, {WebServerOption_MaxPendingConnections, pending}};
    // Options from setServerOptions() are applied last and can override the port and the queue
    // depth.
    for (const auto& [key, value] : serverOptions_.items()) options[key] = value;
    started = server->startWithOptions(WebServerOptions(options), &error);
  }
  // A server that failed to start is kept anyway, so webServer() still returns it and the next
  // stop() or start() clears it.
  webServer_ = std::move(server);
  startFailureReason_.reset();
  if (!started) {
    // Said at once and always, not only on a terminal: whoever started the program learns that the
    // dashboard will not be shared, and why.
    startFailureReason_ = startFailureReasonFor(port, error);
    platform::log("Web sharing could not start: {}", *startFailureReason_);
  }
}

std::uint64_t QVServerHelper::pendingConnectionsFor(std::optional<std::uint64_t> systemMaximum) {
  // nullopt gives 4096 and 128 gives 4096, the kernel cutting it back, while 65535 gives 65535.
  return std::max(kPendingConnections, systemMaximum.value_or(0));
}

std::optional<std::string> QVServerHelper::startFailureReason() const {
  QV_ASSERT_MAIN_THREAD();
  // A reason is reported only while nothing listens, so one that became stale is never shown.
  if (enabled()) return std::nullopt;
  return startFailureReason_;
}

std::string QVServerHelper::startFailureReasonFor(std::int64_t port, const platform::Error& error) {
  // Repeats start()'s range check, so an invalid port is described the same way whatever the error
  // holds.
  if (port < 0 || port > 65535) return fmt::format("{} is not a TCP port", port);
  if (error.domain == platform::kPOSIXErrorDomain) {
    switch (error.code) {
      case EADDRINUSE:
        return fmt::format("port {} is already in use by another program", port);
      case EACCES:
      case EPERM:
        return fmt::format("port {} may only be used with administrator rights", port);
      default:
        // A code that is zero or negative falls through to the error's own description.
        if (error.code > 0)
          return fmt::format("port {}: {}", port,
                             std::generic_category().message(static_cast<int>(error.code)));
    }
  }
  return error.description.empty() ? fmt::format("port {}: the server did not start", port)
                                   : fmt::format("port {}: {}", port, error.description);
}

void QVServerHelper::stop() {
  QV_ASSERT_MAIN_THREAD();
  if (webServer_) webServer_->stop();
  webServer_.reset();
  startFailureReason_.reset();
  // Dropping the token ends the change notifications, so a stopped helper no longer rebuilds its
  // output.
  outputObserver_ = platform::ObserverToken();
  // The server no longer takes requests; those still waiting get the dashboard as it is.
  answerAllWaiting();
}

bool QVServerHelper::enabled() const {
  QV_ASSERT_MAIN_THREAD();
  return webServer_ && webServer_->isRunning();
}

std::optional<std::string> QVServerHelper::serverURL() const {
  QV_ASSERT_MAIN_THREAD();
  if (!webServer_ || !webServer_->isRunning()) return std::nullopt;
  return webServer_->serverURL();
}

std::shared_ptr<WebServer> QVServerHelper::webServer() const {
  QV_ASSERT_MAIN_THREAD();
  return webServer_;
}

QVServerHelper::Json QVServerHelper::jsonObject() const {
  auto output = currentOutput();
  // Before the first refresh there is no text, so the result is an empty array rather than a parse
  // error.
  if (!output.text) return Json::array();
  return Json::parse(*output.text);
}

// ---- The served output ----

void QVServerHelper::refreshOutput() {
  QV_ASSERT_MAIN_THREAD();
  // Anything other than an array becomes an empty array, so indexing by group below stays valid.
  Json json = manager_ ? manager_->jsonObject() : Json::array();
  if (!json.is_array()) json = Json::array();
  // The output is built from the groups in their order on this thread: their colours line up.
  if (manager_) {
    auto groups = manager_->groups();
    // Colours are added only when there is one entry per group; if the counts differ, the output
    // is served without colours.
    if (groups.size() == json.size()) {
      for (std::size_t i = 0; i < groups.size(); ++i) {
        if (auto color = groups[i]->color(); color && json[i].is_object()) {
          // A clear colour (a new group's default) is no colour; a translucent one keeps its alpha.
          std::string hex = color->hexString();  // "#RRGGBBAA"
          // Characters 7 and 8 of "#RRGGBBAA": "#FF8000FF" becomes "#FF8000", "#0000FF80" stays
          // whole, and "…00" adds no "color" key.
          const std::string alpha = hex.substr(7);
          if (alpha == "FF") hex.resize(7);
          if (alpha != "00") json[i]["color"] = hex;
        }
      }
    }
  }
  Output output;
  output.text =
      std::make_shared<const std::string>(json.dump(-1, ' ', false, Json::error_handler_t::replace));
  // The counter is touched only on the main thread, so each refresh gets a new version, such as
  // "00001a2b-3" after "00001a2b-2".
  output.version = fmt::format("{}-{}", instanceTag_, ++outputCounter_);
  {
    std::lock_guard lock(mutex_);
    output_ = std::move(output);
  }
  // The new output is published before the waits are answered, so each of them gets it.
  answerAllWaiting();
}

QVServerHelper::Output QVServerHelper::currentOutput() const {
  std::lock_guard lock(mutex_);
  return output_;
}

std::shared_ptr<WebServerResponse> QVServerHelper::responseWithOutput(const Output& output) const {
  // With no output yet there is no response, and the caller passes that null on.
  if (!output.text) return nullptr;
  auto response =
      WebServerDataResponse::responseWithData(platform::dataFromString(*output.text), "application/json");
  response->setValue(output.version, kVersionHeader);
  return response;
}

// ---- "/listen" ----

void QVServerHelper::listen(const std::shared_ptr<WebServerRequest>& request,
                            WebServerCompletionBlock completion) {
  std::shared_ptr<WebServerResponse> answerNow;
  WebServerCompletionBlock evicted;
  Output evictedOutput;
  std::uint64_t id = 0;
  {
    std::lock_guard lock(mutex_);
    auto known = request->query().find("version");
    // Without a "version" parameter the request always waits; with a stale one it is answered at
    // once and nothing is parked.
    if (known != request->query().end() && known->second != output_.version) {
      // The client shows an older dashboard than the current one.
      answerNow = responseWithOutput(output_);
    } else {
      // The cap is at least 1, but the emptiness check still guards begin(). With a cap of 2 and
      // two waits, the third evicts the lowest id.
      if (waiting_.size() >= maximumWaiting_ && !waiting_.empty()) {
        evicted = std::move(waiting_.begin()->second.completion);
        waiting_.erase(waiting_.begin());
        evictedOutput = output_;
      }
      // Ids start at 1, so an id of 0 after the block means that the request was answered at once.
      id = nextWaitId_++;
      // Fractional seconds become clock ticks, so a time-out of 0.3 gives a deadline 300 ms away.
      auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                         std::chrono::duration<double>(listenTimeout_));
      waiting_.emplace(id, Waiting{std::move(completion), deadline});
      armTimeoutLocked();
    }
  }
  // Completions run after the lock is released, so the server's code never runs while holding
  // mutex_.
  if (evicted) evicted(responseWithOutput(evictedOutput));
  if (id == 0) {
    completion(answerNow);
    return;
  }
  // Registered outside the lock: a client already gone runs the handler at once.
  std::weak_ptr<QVServerHelper> weakSelf = weak_from_this();
  // If the wait has already been answered, endWait finds no id and does nothing.
  request->setCancellationHandler([weakSelf, id] {
    if (auto self = weakSelf.lock()) self->endWait(id);
  });
}

void QVServerHelper::endWait(std::uint64_t id) {
  WebServerCompletionBlock completion;
  {
    std::lock_guard lock(mutex_);
    auto it = waiting_.find(id);
    // A wait that was already answered, evicted or expired has left the map, so a late
    // cancellation does nothing.
    if (it == waiting_.end()) return;
    completion = std::move(it->second.completion);
    waiting_.erase(it);
    // The oldest wait may just have left, so the timer is re-armed for the next one, or cancelled
    // when none remain.
    armTimeoutLocked();
  }
  // Nobody reads the answer any more: dropping the completion ends the exchange.
  completion = nullptr;
}

void QVServerHelper::answerAllWaiting() {
  std::map<std::uint64_t, Waiting> waiting;
  Output output;
  {
    std::lock_guard lock(mutex_);
    waiting.swap(waiting_);
    output = output_;
    armTimeoutLocked();
  }
  // Every wait, whether woken by a change or by stop(), gets the same snapshot, taken under the
  // lock.
  for (auto& [id, wait] : waiting) wait.completion(responseWithOutput(output));
}

void QVServerHelper::answerExpiredWaits() {
  std::vector<WebServerCompletionBlock> expired;
  Output output;
  {
    std::lock_guard lock(mutex_);
    // This runs as the timer's callback, so the spent handle is dropped before re-arming.
    timeoutTimer_.reset();
    auto now = Clock::now();
    // Ids rise with arrival, so the loop takes waits from the front until the first one whose
    // deadline has not passed.
    while (!waiting_.empty() && waiting_.begin()->second.deadline <= now) {
      expired.push_back(std::move(waiting_.begin()->second.completion));
      waiting_.erase(waiting_.begin());
    }
    output = output_;
    armTimeoutLocked();
  }
  for (auto& completion : expired) completion(responseWithOutput(output));
}

void QVServerHelper::armTimeoutLocked() {
  if (waiting_.empty()) {
    if (timeoutTimer_) timeoutTimer_->cancel();
    timeoutTimer_.reset();
    return;
  }
  // Waits end in arrival order, so the oldest one's deadline is the next.
  auto deadline = waiting_.begin()->second.deadline;
  // A timer that fires at or before this deadline is enough, because its callback re-arms for
  // whatever remains.
  if (timeoutTimer_ && timerDeadline_ <= deadline) return;
  if (timeoutTimer_) timeoutTimer_->cancel();
  timeoutTimer_.reset();
  auto queue = platform::MainQueue::shared();
  // Without a main queue no timer is set, and waits end only by a change, a disconnect, the cap or
  // a stop.
  if (!queue) return;
  std::weak_ptr<QVServerHelper> weakSelf = weak_from_this();
  // A little after the deadline, so that the oldest wait has surely expired when the timer fires.
  double delay = std::chrono::duration<double>(deadline - Clock::now()).count() + 0.001;
  timeoutTimer_ = queue->postAfter(platform::Seconds(std::max(0.0, delay)), [weakSelf] {
    if (auto self = weakSelf.lock()) self->answerExpiredWaits();
  });
  timerDeadline_ = deadline;
}

// ---- Settings of the waits ----

std::size_t QVServerHelper::waitingRequestCount() const {
  std::lock_guard lock(mutex_);
  return waiting_.size();
}

std::size_t QVServerHelper::maximumWaitingRequests() const {
  std::lock_guard lock(mutex_);
  return maximumWaiting_;
}

void QVServerHelper::setMaximumWaitingRequests(std::size_t count) {
  std::lock_guard lock(mutex_);
  // A count of 0 becomes 1, so at least one client can always wait.
  maximumWaiting_ = std::max<std::size_t>(1, count);
}

void QVServerHelper::setServerOptions(nlohmann::json options) {
  QV_ASSERT_MAIN_THREAD();
  // Anything other than a JSON object is replaced by an empty object, so the loop over items() in
  // start() only ever sees keys.
  serverOptions_ = options.is_object() ? std::move(options) : nlohmann::json::object();
}

double QVServerHelper::listenTimeout() const {
  std::lock_guard lock(mutex_);
  return listenTimeout_;
}

void QVServerHelper::setListenTimeout(double seconds) {
  std::lock_guard lock(mutex_);
  // A negative time-out becomes 0, so every new wait expires as soon as the timer runs.
  listenTimeout_ = std::max(0.0, seconds);
}
