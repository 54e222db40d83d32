/*
 * Runs an HTTP server: it binds an IPv4 socket and, where the machine supports it, an IPv6 socket
 * on the same port, accepts clients on a shared thread pool and turns each accepted socket into a
 * connection that uses the registered handlers. A start reads its options into one configuration
 * object that every connection of that run shares; it opens the listeners, can publish a Bonjour
 * service and ask for a NAT port mapping, and reports to a weakly held delegate through the main
 * queue. Admissions enforces per-peer and total connection limits; when a limit is hit it closes
 * the connection that has waited longest on its client. ConnectedState merges bursts of short
 * connections into one connect report and one disconnect report. A generation counter makes
 * discovery callbacks and disconnect timers that belong to an earlier run do nothing.
 */
#include "httpserver/WebServer.h"

#include <sys/socket.h>
#include <unistd.h>

#include <asio/ip/tcp.hpp>
#include <asio/ip/v6_only.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <atomic>
#include <charconv>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstring>
#include <list>
#include <thread>
#include <unordered_map>

#include "httpserver/WebServerPathRegex.h"
#include "httpserver/WebServerSocket.h"
#include "httpserver/WebServerThreadPool.h"
#include "platform/AsioMainQueue.h"
#include "platform/Files.h"
#include "platform/Json.h"
#include "platform/ProcessLimits.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kClassName = "WebServer";

// The two strings are equal when neither sorts before the other in the case-insensitive order, so
// "/Index" matches "/index".
bool serverEqualsIgnoringCase(std::string_view a, std::string_view b) {
  WebServerCaseInsensitiveLess less;
  return !less(a, b) && !less(b, a);
}

// A missing, negative or non-integer value gives nullopt, so callers fall back to their default
// rather than wrapping a negative number into a huge unsigned one.
std::optional<std::uint64_t> readUnsigned(const nlohmann::json& values, const char* key) {
  auto it = values.find(key);
  if (it == values.end()) return std::nullopt;
  auto value = platform::json::integerValue(*it);
  if (!value || *value < 0) return std::nullopt;
  return static_cast<std::uint64_t>(*value);
}

std::optional<double> readDouble(const nlohmann::json& values, const char* key) {
  auto it = values.find(key);
  if (it == values.end()) return std::nullopt;
  return platform::json::doubleValue(*it);
}

std::optional<bool> readBool(const nlohmann::json& values, const char* key) {
  auto it = values.find(key);
  if (it == values.end()) return std::nullopt;
  return platform::json::boolValue(*it);
}

// A value that is not a string counts as missing, so it never throws.
std::optional<std::string> readString(const nlohmann::json& values, const char* key) {
  auto it = values.find(key);
  if (it == values.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

platform::Error socketError(const std::string& message, int code) {
  return platform::Error::make(platform::kPOSIXErrorDomain, code, message);
}

// Copies the raw socket address bytes, the same form connect() builds from the peer's
// sockaddr_storage.
platform::Data endpointData(const asio::ip::tcp::endpoint& endpoint) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(endpoint.data());
  return platform::Data(bytes, bytes + endpoint.size());
}

// runWithOptions sets this flag before it starts, and SIGINT or SIGTERM clears it.
std::atomic<bool> gRunning{false};

// The handler only stores to an atomic and calls write(), both of which may be used inside a
// signal handler.
extern "C" void stopRunning(int) {
  gRunning = false;
  ssize_t ignored = ::write(STDOUT_FILENO, "\n", 1);
  (void)ignored;
}

}  // namespace

// One listening socket and its accept loop. Accepting runs on the thread pool; each accepted socket
// gets a strand of its own and becomes a connection.
class WebServer::Listener : public std::enable_shared_from_this<Listener> {
 public:
  // The acceptor and the backoff timer both run on the shared pool's context, so their handlers
  // run on whichever pool thread is free.
  Listener(bool ipv6, std::weak_ptr<WebServer> server, WebServerConnectionClass connectionClass)
      : ipv6_(ipv6),
        server_(std::move(server)),
        connectionClass_(std::move(connectionClass)),
        acceptor_(WebServerThreadPool::shared().context()),
        backoff_(WebServerThreadPool::shared().context()) {}

  const char* familyName() const { return ipv6_ ? "IPv6" : "IPv4"; }

  // Creates, binds and listens; on failure the error is logged and returned with the socket closed.
  bool listen(const asio::ip::address& address, std::uint16_t port, int backlog, platform::Error* error,
              int* errorCode) {
    // Closes the acceptor so a failed listener holds no socket, and passes the raw code out, which
    // lets openListeners tell a missing IPv6 stack from other failures.
    auto failWith = [&](const char* what, const asio::error_code& code) {
      std::string message = fmt::format("Failed {} {} listening socket: {} ({})", what, familyName(),
                                        code.message(), code.value());
      WebServerLog(kWebServerLoggingLevel_Error, "{}", message);
      if (errorCode) *errorCode = code.value();
      asio::error_code ignored;
      acceptor_.close(ignored);
      return platform::fail(error, socketError(message, code.value()));
    };
    asio::error_code code;
    // Close-on-exec from the start: child processes (module runs, helpers) must never inherit the
    // listening socket, or they would keep the port after the server stopped.
    const auto protocol = ipv6_ ? asio::ip::tcp::v6() : asio::ip::tcp::v4();
    int descriptor = ::socket(protocol.family(), SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
    if (descriptor < 0) return failWith("creating", asio::error_code(errno, asio::system_category()));
    // assign makes the acceptor own the descriptor; when it fails the acceptor does not own it, so
    // the descriptor is closed by hand.
    acceptor_.assign(protocol, descriptor, code);
    if (code) {
      ::close(descriptor);
      return failWith("creating", code);
    }
    // The result of these options is not checked: bind writes code again, and only its result and
    // the listen result can fail the start.
    acceptor_.set_option(asio::socket_base::reuse_address(true), code);
    // IPv6-only keeps this socket from also claiming the IPv4 side of the port, which listener4
    // has already bound.
    if (ipv6_) acceptor_.set_option(asio::ip::v6_only(true), code);
    acceptor_.bind(asio::ip::tcp::endpoint(address, port), code);
    if (code) return failWith("binding", code);
    acceptor_.listen(backlog, code);
    if (code) return failWith("starting", code);
    return true;
  }

  // Used after binding to port 0 to learn which port the kernel picked.
  std::optional<std::uint16_t> localPort() {
    asio::error_code code;
    auto endpoint = acceptor_.local_endpoint(code);
    if (code) {
      WebServerLog(kWebServerLoggingLevel_Error, "Failed retrieving socket address: {} ({})", code.message(),
                   code.value());
      return std::nullopt;
    }
    return endpoint.port();
  }

  // Must run after listen succeeds; until then open_ is false and no accept wait is armed.
  void resume(std::shared_ptr<const WebServerConfiguration> configuration) {
    std::lock_guard lock(mutex_);
    configuration_ = std::move(configuration);
    // Where the socket is bound to one address, every connection's local address is known.
    asio::error_code code;
    auto local = acceptor_.local_endpoint(code);
    // When the socket is bound to any address, localAddress_ stays empty and connect() asks
    // getsockname for each connection instead.
    if (!code && !local.address().is_unspecified()) localAddress_ = endpointData(local);
    open_ = true;
    waitForConnections();
  }

  void close() {
    std::lock_guard lock(mutex_);
    // Clearing open_ first makes any ready() or backoff callback already in flight return without
    // accepting or re-arming.
    open_ = false;
    backoff_.cancel();
    asio::error_code code;
    // Closing the acceptor aborts a pending async_wait with operation_aborted, which ready()
    // ignores.
    acceptor_.close(code);
    if (code) {
      WebServerLog(kWebServerLoggingLevel_Error, "Failed closing {} listening socket: {} ({})", familyName(),
                   code.message(), code.value());
    }
  }

 private:
  // Called with the mutex held.
  void waitForConnections() {
    // The lambda holds the listener alive for as long as a wait is pending, because the server
    // only keeps it through Shared.
    auto self = shared_from_this();
    acceptor_.async_wait(asio::socket_base::wait_read,
                         [self](const asio::error_code& error) { self->ready(error); });
  }

  // Accepts what is waiting. The last accepted connection starts on this thread at once; the others
  // are queued, so the pool's other threads can take them.
  void ready(const asio::error_code& error) {
    struct Accepted {
      int descriptor;
      sockaddr_storage peer;
      socklen_t peerLength;
    };
    std::vector<Accepted> accepted;
    std::shared_ptr<WebServer> server;
    WebServerConnectionClass connectionClass;
    std::shared_ptr<const WebServerConfiguration> configuration;
    platform::Data localAddress;
    {
      std::lock_guard lock(mutex_);
      if (!open_ || error == asio::error::operation_aborted) return;
      server = server_.lock();
      if (!server) return;
      acceptPending(&accepted);
      connectionClass = connectionClass_;
      configuration = configuration_;
      localAddress = localAddress_;
    }
    for (std::size_t i = 0; i < accepted.size(); ++i) {
      auto connection = connect(server, connectionClass, configuration, localAddress, accepted[i].descriptor,
                                accepted[i].peer, accepted[i].peerLength);
      if (!connection) continue;
      // For three accepted sockets, the first two are posted to the pool and the third starts on
      // this thread.
      if (i + 1 == accepted.size()) {
        connection->start();
      } else {
        asio::post(WebServerThreadPool::shared().context(), [connection] { connection->start(); });
      }
    }
  }

  // Called with the mutex held: takes the waiting sockets and arranges for the next wake-up.
  template <typename List>
  void acceptPending(List* accepted) {
    // At most kAcceptsPerWakeUp (64) sockets are accepted per wake-up; reaching that limit falls
    // through to the post at the end instead of arming a new wait.
    while (accepted->size() < kAcceptsPerWakeUp) {
      typename List::value_type item{};
      item.peerLength = sizeof item.peer;
      // Accepted sockets are non-blocking for the asio socket that wraps them, and close-on-exec
      // so child processes do not inherit client connections.
      item.descriptor = ::accept4(acceptor_.native_handle(), reinterpret_cast<sockaddr*>(&item.peer),
                                  &item.peerLength, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (item.descriptor >= 0) {
        // A successful accept ends a failure streak: the next failure is logged again and the
        // backoff starts over at kFirstBackoff.
        failureLogged_ = false;
        delay_ = kFirstBackoff;
        accepted->push_back(item);
        continue;
      }
      int code = errno;
      if (code == EINTR || code == ECONNABORTED || code == EPROTO) continue;  // that one client gave up
      // The queue is drained, so the next readiness wait is armed and this wake-up ends.
      if (code == EAGAIN || code == EWOULDBLOCK) {
        waitForConnections();
        return;
      }
      // A failure streak is logged once; running out of descriptors or memory waits a little
      // (longer each time) instead of failing again at once in a busy loop.
      if (!failureLogged_) {
        WebServerLog(kWebServerLoggingLevel_Error, "Failed accepting {} socket: {} ({})", familyName(),
                     std::strerror(code), code);
        failureLogged_ = true;
      }
      if (code == EMFILE || code == ENFILE || code == ENOBUFS || code == ENOMEM) {
        // The delays go 0.01, 0.02, 0.04 up to 0.64 seconds, then stay at 1.0 until an accept
        // succeeds.
        backoff_.expires_after(
            std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(delay_)));
        delay_ = std::min(delay_ * 2, 1.0);
        auto self = shared_from_this();
        // The wait fails when close() cancels the timer; open_ is checked again under the lock
        // because close may run between the timer firing and this lambda.
        backoff_.async_wait([self](const asio::error_code& waitError) {
          if (waitError) return;
          std::lock_guard relock(self->mutex_);
          if (self->open_) self->waitForConnections();
        });
      } else {
        // Any other error re-arms the wait right away, with no delay.
        waitForConnections();
      }
      return;
    }
    // Many at once: let them run, then accept more.
    auto self = shared_from_this();
    asio::post(WebServerThreadPool::shared().context(), [self] { self->ready(asio::error_code()); });
  }

  // Builds a connection from an accepted descriptor: the peer bytes come from accept4, the local
  // bytes from the listener or from getsockname, and the socket gets its own strand on the pool.
  // It returns null when the connection factory throws or returns null, or when admission refuses
  // it, so ready() never starts such a connection.
  std::shared_ptr<WebServerConnection> connect(
      const std::shared_ptr<WebServer>& server, const WebServerConnectionClass& connectionClass,
      const std::shared_ptr<const WebServerConfiguration>& configuration, platform::Data localData,
      int descriptor, const sockaddr_storage& peer, socklen_t peerLength) {
    const auto* peerBytes = reinterpret_cast<const std::uint8_t*>(&peer);
    platform::Data remoteData(peerBytes, peerBytes + peerLength);
    if (localData.empty()) {
      sockaddr_storage local{};
      socklen_t localLength = sizeof local;
      if (::getsockname(descriptor, reinterpret_cast<sockaddr*>(&local), &localLength) == 0) {
        const auto* localBytes = reinterpret_cast<const std::uint8_t*>(&local);
        localData.assign(localBytes, localBytes + localLength);
      }
    }
    // The peer text is taken before remoteData is moved into the connection; it is the key
    // admitConnection counts connections by.
    std::string peerAddress = WebServerAddressText(remoteData, false);
    WebServerSocketHandle socket(new WebServerSocket(
        asio::make_strand(WebServerThreadPool::shared().context()), descriptor, ipv6_, configuration));
    std::shared_ptr<WebServerConnection> connection;
    try {
      if (connectionClass) {
        connection = connectionClass(server, std::move(localData), std::move(remoteData), std::move(socket));
      } else {
        connection = std::make_shared<WebServerConnection>(server, std::move(localData),
                                                           std::move(remoteData), std::move(socket));
      }
    } catch (const std::exception& exception) {
      WebServerLog(kWebServerLoggingLevel_Error, "Failed creating connection: {}", exception.what());
      return nullptr;
    }
    if (!connection || !server->admitConnection(connection, peerAddress, *configuration)) return nullptr;
    return connection;
  }

  // Accepting up to 64 per wake-up before yielding lets a large burst be taken quickly without
  // keeping one pool thread in the loop indefinitely; kFirstBackoff is in seconds.
  static constexpr std::size_t kAcceptsPerWakeUp = 64;
  static constexpr double kFirstBackoff = 0.01;

  const bool ipv6_;
  const std::weak_ptr<WebServer> server_;
  const WebServerConnectionClass connectionClass_;
  // The mutex guards configuration_, localAddress_, open_, failureLogged_, delay_ and the acceptor
  // and timer calls made by the accept loop.
  std::mutex mutex_;
  std::shared_ptr<const WebServerConfiguration> configuration_;
  platform::Data localAddress_;
  asio::ip::tcp::acceptor acceptor_;
  asio::steady_timer backoff_;
  bool open_ = false;
  bool failureLogged_ = false;
  double delay_ = kFirstBackoff;
};

// The connection count and the connected state reported to the delegate. Bursts of short
// connections produce one connect and one disconnect report: the disconnect comes one coalescing
// interval after the last connection ended, checked by a single timer rather than one per connection.
struct WebServer::ConnectedState {
  // active counts connections between willStartConnection and didEndConnection; connected is what
  // the delegate was last told.
  std::int64_t active = 0;
  bool connected = false;
  // timerPending means a disconnect report is scheduled; generation, bumped by stopListening,
  // turns a scheduled report into a no-op.
  bool timerPending = false;
  // listening is false after a stop, so an end then reports a disconnect at once instead of
  // scheduling a timer.
  bool listening = false;
  std::uint64_t generation = 0;
  // delay is the coalescing interval in seconds; lastEnd is the moment active last dropped to
  // zero.
  double delay = 1.0;
  Clock::time_point lastEnd;
};

// Every admitted connection, oldest first, with its peer address: what the bounds on connections
// count and where the connection to close for a newcomer is looked for.
struct WebServer::Admissions {
  struct Slot {
    std::weak_ptr<WebServerConnection> connection;
    std::string peer;
    bool leaving = false;  // chosen to make room: no longer counted
  };
  // index finds a slot by its connection pointer in constant time; perPeer and counted leave out
  // slots marked leaving.
  std::list<Slot> slots;
  std::unordered_map<const WebServerConnection*, std::list<Slot>::iterator> index;
  std::unordered_map<std::string, std::size_t> perPeer;
  std::size_t counted = 0;
  bool refusing = false;    // a refusal streak is logged once
  bool makingRoom = false;  // and so is a streak of closing connections to make room

  // Marks the oldest connection (of the peer, when given) that waits on its client as leaving.
  std::shared_ptr<WebServerConnection> makeRoom(const std::string* peer) {
    // Slots are in admission order, so the first one that qualifies is the oldest. The counts go
    // down when the slot is marked, so the newcomer can take its place before the old connection
    // has finished closing. For example, with a per-peer limit of 2, a peer whose second
    // connection waits on its client has that connection marked, its count drops to 1, and the
    // newcomer brings it back to 2.
    for (auto& slot : slots) {
      if (slot.leaving || (peer && slot.peer != *peer)) continue;
      auto connection = slot.connection.lock();
      if (!connection || !connection->isWaitingForClient()) continue;
      slot.leaving = true;
      --perPeer[slot.peer];
      --counted;
      return connection;
    }
    return nullptr;
  }
};

// A server must be owned by a shared_ptr, because openListeners, postToDelegate and
// scheduleDisconnectReport call shared_from_this.
std::shared_ptr<WebServer> WebServer::make() { return std::shared_ptr<WebServer>(new WebServer()); }

WebServer::WebServer()
    : connected_(std::make_unique<platform::Guarded<ConnectedState>>()),
      admissions_(std::make_unique<platform::Guarded<Admissions>>()) {
  WebServerPrepareDateFormatters();
}

WebServer::~WebServer() {
  // A server that goes away stops listening; it makes no delegate calls any more.
  auto shared = shared_.lock();
  // The listeners reach the server only through a weak_ptr, so closing them here stops their
  // accept loops even though pending waits keep the listener objects themselves alive.
  if (shared->listener6) shared->listener6->close();
  if (shared->listener4) shared->listener4->close();
}

// ---- Handlers ----

void WebServer::addHandler(std::shared_ptr<WebServerHandler> handler) {
  auto shared = shared_.lock();
  // Each new handler is put at the front, so handlers() lists the most recently added one first.
  shared->handlers.insert(shared->handlers.begin(), std::move(handler));
}

namespace {
// Turns a synchronous block into an asynchronous one that calls completion at once, on the same
// thread, with the block's response.
WebServerAsyncProcessBlock wrapProcessBlock(WebServerProcessBlock processBlock) {
  return [processBlock = std::move(processBlock)](const std::shared_ptr<WebServerRequest>& request,
                                                  WebServerCompletionBlock completion) {
    completion(processBlock(request));
  };
}
}  // namespace

void WebServer::addHandlerWithMatchBlock(WebServerMatchBlock matchBlock,
                                         WebServerAsyncProcessBlock asyncProcessBlock) {
  // A missing block makes the call a silent no-op, and no handler is added.
  if (!matchBlock || !asyncProcessBlock) return;
  addHandler(std::make_shared<WebServerHandler>(std::move(matchBlock), std::move(asyncProcessBlock)));
}

void WebServer::addHandlerWithMatchBlock(WebServerMatchBlock matchBlock, WebServerProcessBlock processBlock) {
  if (!processBlock) return;
  addHandlerWithMatchBlock(std::move(matchBlock), wrapProcessBlock(std::move(processBlock)));
}

void WebServer::removeAllHandlers() {
  auto shared = shared_.lock();
  shared->handlers.clear();
}

// Matches every path for the method; only requestClass decides whether a request is made.
void WebServer::addDefaultHandlerForMethod(const std::string& method, WebServerRequestClass requestClass,
                                           WebServerProcessBlock processBlock) {
  if (!processBlock) return;
  addDefaultHandlerForMethod(method, std::move(requestClass), wrapProcessBlock(std::move(processBlock)));
}

void WebServer::addDefaultHandlerForMethod(const std::string& method, WebServerRequestClass requestClass,
                                           WebServerAsyncProcessBlock asyncProcessBlock) {
  if (!requestClass) return;
  addHandlerWithMatchBlock(
      [method, requestClass](const std::string& requestMethod, const std::string& url,
                             const WebServerHeaders& headers, const std::string& path,
                             const WebServerQuery& query) -> std::shared_ptr<WebServerRequest> {
        if (requestMethod != method) return nullptr;
        return requestClass(requestMethod, url, headers, path, query);
      },
      std::move(asyncProcessBlock));
}

void WebServer::addHandlerForMethod(const std::string& method, const std::string& path,
                                    WebServerRequestClass requestClass, WebServerProcessBlock processBlock) {
  if (!processBlock) return;
  addHandlerForMethod(method, path, std::move(requestClass), wrapProcessBlock(std::move(processBlock)));
}

void WebServer::addHandlerForMethod(const std::string& method, const std::string& path,
                                    WebServerRequestClass requestClass,
                                    WebServerAsyncProcessBlock asyncProcessBlock) {
  // A path that is not absolute is ignored; request paths are compared with it case-insensitively.
  if (!path.starts_with('/') || !requestClass) return;
  addHandlerWithMatchBlock(
      [method, path, requestClass](const std::string& requestMethod, const std::string& url,
                                   const WebServerHeaders& headers, const std::string& requestPath,
                                   const WebServerQuery& query) -> std::shared_ptr<WebServerRequest> {
        if (requestMethod != method || !serverEqualsIgnoringCase(requestPath, path)) return nullptr;
        return requestClass(requestMethod, url, headers, requestPath, query);
      },
      std::move(asyncProcessBlock));
}

void WebServer::addHandlerForMethodPathRegex(const std::string& method, const std::string& regex,
                                             WebServerRequestClass requestClass,
                                             WebServerProcessBlock processBlock) {
  if (!processBlock) return;
  addHandlerForMethodPathRegex(method, regex, std::move(requestClass),
                               wrapProcessBlock(std::move(processBlock)));
}

void WebServer::addHandlerForMethodPathRegex(const std::string& method, const std::string& regex,
                                             WebServerRequestClass requestClass,
                                             WebServerAsyncProcessBlock asyncProcessBlock) {
  if (!requestClass) return;
  // A pattern that does not compile means no handler is added.
  auto expression = WebServerPathRegex::regexWithPattern(regex);
  if (!expression) return;
  addHandlerWithMatchBlock(
      [method, expression, requestClass](const std::string& requestMethod, const std::string& url,
                                         const WebServerHeaders& headers, const std::string& path,
                                         const WebServerQuery& query) -> std::shared_ptr<WebServerRequest> {
        if (requestMethod != method) return nullptr;
        auto captures = expression->capturesInPath(path);
        if (!captures) return nullptr;
        auto request = requestClass(requestMethod, url, headers, path, query);
        // The captures are attached only when the factory made a request; a path that does not
        // match yields null, so the next handler is tried.
        if (request) request->setAttribute(std::move(*captures), WebServerRequestAttribute_RegexCaptures);
        return request;
      },
      std::move(asyncProcessBlock));
}

std::vector<std::shared_ptr<WebServerHandler>> WebServer::handlers() const {
  auto shared = shared_.lock();
  return shared->handlers;
}

// ---- Lifecycle ----

bool WebServer::startWithOptions(const WebServerOptions& options, platform::Error* error) {
  auto shared = shared_.lock();
  // Options are present only while the server runs, so a second start fails without setting error;
  // a failed start clears them again so the server can be started later.
  if (shared->options) return false;
  shared->options = options;
  // values.value() in startListening throws on a value that is not an object, so null or array
  // options are replaced by an empty object.
  if (!shared->options->values.is_object()) shared->options->values = nlohmann::json::object();
  if (!startListening(*shared, *shared->options, error)) {
    shared->options.reset();
    return false;
  }
  return true;
}

// What a start listens with: the socket settings of its options, then the sockets opened by them.
struct WebServer::Listening {
  std::uint64_t port = 0;  // as asked for; the port given, once the IPv4 socket listens on any
  bool bindToLocalhost = false;
  int backlog = 16;
  std::shared_ptr<Listener> listener4;
  std::shared_ptr<Listener> listener6;  // none where the machine has no IPv6
};

// A missing or unreadable port gives 0, which lets the kernel choose; a port above 65535 fails
// with EINVAL.
std::optional<WebServer::Listening> WebServer::readListening(const nlohmann::json& values,
                                                             platform::Error* error) {
  Listening listening;
  listening.port = readUnsigned(values, WebServerOption_Port).value_or(0);
  if (listening.port > 65535) {
    std::string message = fmt::format("Invalid port {}", listening.port);
    WebServerLog(kWebServerLoggingLevel_Error, "{}", message);
    platform::fail(error, socketError(message, EINVAL));
    return std::nullopt;
  }
  listening.bindToLocalhost = readBool(values, WebServerOption_BindToLocalhost).value_or(false);
  // Asked for as it is: the kernel cuts it to what the system allows.
  listening.backlog = static_cast<int>(std::min<std::uint64_t>(
      readUnsigned(values, WebServerOption_MaxPendingConnections).value_or(16), INT_MAX));
  return listening;
}

// IPv4 is bound first, and when port 0 was asked for, the port the kernel picked is reused for
// IPv6, so both families share one port. For example, port 0 may bind IPv4 to 41234, and IPv6 then
// binds to 41234 as well.
bool WebServer::openListeners(const WebServerOptions& options, Listening& listening, platform::Error* error) {
  std::weak_ptr<WebServer> weakSelf = shared_from_this();
  auto listener4 = std::make_shared<Listener>(false, weakSelf, options.connectionClass);
  auto address4 = listening.bindToLocalhost ? asio::ip::address(asio::ip::address_v4::loopback())
                                            : asio::ip::address(asio::ip::address_v4::any());
  if (!listener4->listen(address4, static_cast<std::uint16_t>(listening.port), listening.backlog, error,
                         nullptr)) {
    return false;
  }
  if (listening.port == 0) listening.port = listener4->localPort().value_or(0);

  auto listener6 = std::make_shared<Listener>(true, weakSelf, options.connectionClass);
  auto address6 = listening.bindToLocalhost ? asio::ip::address(asio::ip::address_v6::loopback())
                                            : asio::ip::address(asio::ip::address_v6::any());
  int code = 0;
  // The IPv6 error goes to a local so that an IPv6 stack that is missing, which is not a start
  // failure, never reaches the caller's error.
  platform::Error error6;
  if (!listener6->listen(address6, static_cast<std::uint16_t>(listening.port), listening.backlog, &error6,
                         &code)) {
    // A machine without IPv6 still serves IPv4; any other failure (such as the port being taken)
    // fails the start.
    if (code == EAFNOSUPPORT || code == EADDRNOTAVAIL || code == EPROTONOSUPPORT) {
      WebServerLog(kWebServerLoggingLevel_Warning, "IPv6 is not available: serving IPv4 only");
      listener6.reset();
    } else {
      // Closing the IPv4 listener again leaves a failed start holding no socket.
      listener4->close();
      if (error) *error = error6;
      return false;
    }
  }
  listening.listener4 = std::move(listener4);
  listening.listener6 = std::move(listener6);
  return true;
}

namespace {

// The accounts of Basic or Digest authentication, as requests' credentials are compared with them.
void readAuthentication(const nlohmann::json& values, WebServerConfiguration& configuration) {
  // Any other method, or no method at all, leaves the configuration without a realm or accounts.
  auto method = readString(values, WebServerOption_AuthenticationMethod);
  if (method != WebServerAuthenticationMethod_Basic && method != WebServerAuthenticationMethod_DigestAccess) {
    return;
  }
  // The realm falls back to serverName, so makeConfiguration must set serverName before it calls
  // this.
  std::string realm =
      readString(values, WebServerOption_AuthenticationRealm).value_or(configuration.serverName);
  configuration.authenticationRealm = realm;
  std::map<std::string, std::string> accounts;
  if (auto it = values.find(WebServerOption_AuthenticationAccounts); it != values.end() && it->is_object()) {
    for (const auto& [user, password] : it->items()) {
      if (!password.is_string()) continue;
      if (method == WebServerAuthenticationMethod_Basic) {
        // Basic stores base64 of "user:password", the same form a Basic credential has in a
        // request; Digest stores the MD5 hex of user, realm and password, the value Digest
        // authentication combines with the request's values.
        accounts[user] = WebServerBase64(fmt::format("{}:{}", user, password.get<std::string>()));
      } else {
        accounts[user] = WebServerMD5HexDigest("{}:{}:{}", user, realm, password.get<std::string>());
      }
    }
  }
  if (method == WebServerAuthenticationMethod_Basic) {
    configuration.authenticationBasicAccounts = std::move(accounts);
  } else {
    configuration.authenticationDigestAccounts = std::move(accounts);
  }
}

// The bounds on requests and connections.
void readLimits(const nlohmann::json& values, WebServerConfiguration& configuration) {
  // Any unsigned size is accepted, zero included; a negative or missing value keeps the default.
  if (auto size = readUnsigned(values, WebServerOption_MaxRequestBodySize))
    configuration.maximumRequestBodySize = *size;
  // A timeout of zero or less is ignored, so the default stays in force.
  if (auto seconds = readDouble(values, WebServerOption_RequestHeadTimeout); seconds && *seconds > 0) {
    configuration.requestHeadTimeout = *seconds;
  }
  if (auto seconds = readDouble(values, WebServerOption_IdleTimeout); seconds && *seconds > 0) {
    configuration.idleTimeout = *seconds;
  }
  if (auto rate = readDouble(values, WebServerOption_MinimumBodyRate); rate && *rate >= 0) {
    configuration.minimumBodyRate = *rate;
  }
  // Connections never take more than half the descriptors the process may open.
  const std::uint64_t descriptorLimit = platform::raiseDescriptorLimit();
  configuration.maximumConnections = static_cast<std::size_t>(std::clamp<std::uint64_t>(
      readUnsigned(values, WebServerOption_MaxConnections).value_or(configuration.maximumConnections), 1,
      std::max<std::uint64_t>(descriptorLimit / 2, 16)));
  // A per-peer limit of 0 is raised to 1, so every peer can have at least one connection.
  configuration.maximumConnectionsPerPeer = static_cast<std::size_t>(
      std::max<std::uint64_t>(1, readUnsigned(values, WebServerOption_MaxConnectionsPerPeer)
                                     .value_or(configuration.maximumConnectionsPerPeer)));
}

// The settings of a run, from its start options and the handlers registered.
std::shared_ptr<WebServerConfiguration> makeConfiguration(
    const nlohmann::json& values, const std::vector<std::shared_ptr<WebServerHandler>>& handlers) {
  // Each start gets a new configuration; the handler list is copied into it, so handlers added
  // after the start do not reach connections of this run.
  auto configuration = std::make_shared<WebServerConfiguration>();
  configuration->serverName = readString(values, WebServerOption_ServerName).value_or(kClassName);
  readAuthentication(values, *configuration);
  configuration->shouldAutomaticallyMapHEADToGET =
      readBool(values, WebServerOption_AutomaticallyMapHEADToGET).value_or(true);
  configuration->handlers = handlers;
  readLimits(values, *configuration);
  return configuration;
}

void logStarted(bool bindToLocalhost, std::uint16_t port) {
  // Skips the address lookup when Info lines would be filtered anyway.
  if (WebServerGetLogLevel() > kWebServerLoggingLevel_Info) return;
  std::string host = bindToLocalhost ? std::string("localhost")
                                     : WebServerPrimaryInterfaceAddress(false).value_or(std::string());
  std::string url = host.empty() ? std::string("(null)")
                                 : (port == 80 ? fmt::format("http://{}/", host)
                                               : fmt::format("http://{}:{}/", host, port));
  WebServerLog(kWebServerLoggingLevel_Info, "{} started on port {} and reachable at {}", kClassName, port,
               url);
}

}  // namespace

// Runs under the shared lock from startWithOptions. It reads the options, opens the sockets and
// fills Shared before the accept loops resume, so that stop and the properties see a complete run
// by the time connections arrive.
bool WebServer::startListening(Shared& shared, const WebServerOptions& options, platform::Error* error) {
  const nlohmann::json& values = options.values;
  auto listening = readListening(values, error);
  if (!listening || !openListeners(options, *listening, error)) return false;

  auto configuration = makeConfiguration(values, shared.handlers);
  // The coalescing interval defaults to one second; zero or less makes didEndConnection report a
  // disconnect as soon as the last connection ends.
  double coalescing = readDouble(values, WebServerOption_ConnectedStateCoalescingInterval).value_or(1.0);
  // The priority is only stored, for dispatchQueuePriority() to return; a missing or non-integer
  // value gives 0.
  shared.dispatchQueuePriority = static_cast<long>(
      platform::json::integerValue(values.value(WebServerOption_DispatchQueuePriority, nlohmann::json(0)))
          .value_or(0));
  shared.connectionClass = options.connectionClass;

  shared.configuration = configuration;
  shared.listener4 = listening->listener4;
  shared.listener6 = listening->listener6;
  shared.port = static_cast<std::uint16_t>(listening->port);
  shared.bindToLocalhost = listening->bindToLocalhost;
  {
    auto connected = connected_->lock();
    connected->delay = coalescing;
    connected->listening = true;
  }

  shared.listener4->resume(configuration);
  if (shared.listener6) shared.listener6->resume(configuration);
  logStarted(shared.bindToLocalhost, shared.port);
  startDiscovery(shared, values);
  // Posted rather than called, so the delegate runs on the main queue and outside the shared lock
  // this function runs under.
  postToDelegate(&WebServerDelegate::webServerDidStart);
  return true;
}

// ---- Local service discovery and port mapping ----

void WebServer::setBonjourServiceFactory(WebServerBonjourService::Factory factory) {
  auto shared = shared_.lock();
  shared->bonjourServiceFactory = std::move(factory);
}

void WebServer::setPortMapperFactory(WebServerPortMapper::Factory factory) {
  auto shared = shared_.lock();
  shared->portMapperFactory = std::move(factory);
}

// Callbacks of the service and the mapper come on their own threads, sometimes from inside the call
// that starts them; their handling runs on the main queue (or a server thread where there is none),
// never on the caller's stack.
void WebServer::runForDiscovery(std::function<void()> work) {
  if (auto queue = platform::MainQueue::shared()) {
    queue->post(std::move(work));
  } else {
    asio::post(WebServerThreadPool::shared().context(), std::move(work));
  }
}

// Called under the lock, once the sockets listen.
void WebServer::startDiscovery(Shared& shared, const nlohmann::json& values) {
  std::weak_ptr<WebServer> weakSelf = weak_from_this();
  // The incremented generation is captured by every callback of this run, so callbacks from a
  // service or mapper of an earlier run are dropped.
  const std::uint64_t generation = ++shared.discoveryGeneration;
  if (auto bonjourName = readString(values, WebServerOption_BonjourName)) {
    // An empty Bonjour name means the server name; a missing one means no service is published at
    // all.
    std::string name = bonjourName->empty() ? shared.configuration->serverName : *bonjourName;
    std::string type = readString(values, WebServerOption_BonjourType).value_or(std::string());
    if (type.empty()) type = "_http._tcp";
    auto service = shared.bonjourServiceFactory
                       ? shared.bonjourServiceFactory(type, name, shared.port)
                       : WebServerBonjourService::makeAvahiService(type, name, shared.port);
    if (!service) {
      WebServerLog(kWebServerLoggingLevel_Error, "Failed creating CFNetService for registration");
    } else {
      shared.bonjourService = std::move(service);
      // The callback locks the weak pointer twice: once to post the work, and again when it runs,
      // because the server may be gone by then.
      shared.bonjourService->registerService(
          [weakSelf, generation](std::optional<WebServerServiceError> error) {
            if (auto self = weakSelf.lock()) {
              self->runForDiscovery([weakSelf, generation, error] {
                if (auto server = weakSelf.lock()) server->bonjourRegistrationDidFinish(generation, error);
              });
            }
          });
    }
  }
  if (readBool(values, WebServerOption_RequestNATPortMapping).value_or(false)) {
    auto mapper =
        shared.portMapperFactory ? shared.portMapperFactory() : WebServerPortMapper::makeNATPMPMapper();
    // A missing mapper counts as failure code -1; the mapper is kept only when start returns 0.
    int result = mapper
                     ? mapper->start(
                           shared.port,
                           [weakSelf, generation](int error, const std::string& address, std::uint16_t port) {
                             if (auto self = weakSelf.lock()) {
                               self->runForDiscovery([weakSelf, generation, error, address, port] {
                                 if (auto server = weakSelf.lock())
                                   server->portMappingDidUpdate(generation, error, address, port);
                               });
                             }
                           })
                     : -1;
    if (result != 0) {
      WebServerLog(kWebServerLoggingLevel_Error, "Failed creating NAT port mapping ({})", result);
    } else {
      shared.portMapper = std::move(mapper);
    }
  }
}

void WebServer::bonjourRegistrationDidFinish(std::uint64_t generation,
                                             std::optional<WebServerServiceError> error) {
  auto shared = shared_.lock();
  // Drops results from an earlier run or after stop, which bumps the generation and takes the
  // service.
  if (generation != shared->discoveryGeneration || !shared->bonjourService) return;
  if (error) {
    WebServerLog(kWebServerLoggingLevel_Error, "Bonjour registration error {} (domain {})", error->code,
                 error->domain);
    return;
  }
  WebServerLog(kWebServerLoggingLevel_Verbose, "Bonjour registration complete for {}", kClassName);
  std::weak_ptr<WebServer> weakSelf = weak_from_this();
  // Resolution begins only after a successful registration, and waits up to five seconds for the
  // host name.
  bool resolving = shared->bonjourService->resolveWithTimeout(
      5.0,
      [weakSelf, generation](std::optional<std::string> host, std::optional<WebServerServiceError> error) {
        if (auto self = weakSelf.lock()) {
          self->runForDiscovery([weakSelf, generation, host, error] {
            if (auto server = weakSelf.lock()) server->bonjourResolutionDidFinish(generation, host, error);
          });
        }
      });
  if (!resolving) WebServerLog(kWebServerLoggingLevel_Error, "Failed starting Bonjour resolution");
}

void WebServer::bonjourResolutionDidFinish(std::uint64_t generation, std::optional<std::string> host,
                                           std::optional<WebServerServiceError> error) {
  {
    auto shared = shared_.lock();
    if (generation != shared->discoveryGeneration || !shared->bonjourService) return;
    if (error || !host) {
      // A resolution that simply found nothing in time is not worth an error line.
      bool timedOut = error && error->domain == kWebServerNetServicesErrorDomain &&
                      error->code == kWebServerNetServicesTimeoutError;
      if (error && !timedOut) {
        WebServerLog(kWebServerLoggingLevel_Error, "Bonjour resolution error {} (domain {})", error->code,
                     error->domain);
      }
      return;
    }
    shared->bonjourTargetHost = *host;
    WebServerLog(kWebServerLoggingLevel_Info, "{} now locally reachable at {}", kClassName,
                 bonjourServerURLLocked(*shared).value_or("(null)"));
  }
  // The report goes out only after a host was stored, and outside the lock.
  postToDelegate(&WebServerDelegate::webServerDidCompleteBonjourRegistration);
}

void WebServer::portMappingDidUpdate(std::uint64_t generation, int error, const std::string& address,
                                     std::uint16_t port) {
  {
    auto shared = shared_.lock();
    if (generation != shared->discoveryGeneration || !shared->portMapper) return;
    // A double-NAT result still keeps the mapped address; any other error clears it, so
    // publicServerURL returns nullopt.
    if (error == 0 || error == kWebServerDoubleNATError) {
      shared->dnsAddress = address;
      shared->dnsPort = port;
      WebServerLog(kWebServerLoggingLevel_Info, "{} now publicly reachable at {}", kClassName,
                   publicServerURLLocked(*shared).value_or("(null)"));
    } else {
      WebServerLog(kWebServerLoggingLevel_Error, "DNS service error {}", error);
      shared->dnsAddress.reset();
      shared->dnsPort = 0;
    }
  }
  postToDelegate(&WebServerDelegate::webServerDidUpdateNATPortMapping);
}

namespace {
std::string urlWithHostAndPort(const std::string& host, std::uint16_t port) {
  return port == 80 ? fmt::format("http://{}/", host) : fmt::format("http://{}:{}/", host, port);
}
}  // namespace

std::optional<std::string> WebServer::bonjourServerURLLocked(const Shared& shared) {
  if (!shared.listener4 || !shared.bonjourService || !shared.bonjourTargetHost ||
      shared.bonjourTargetHost->empty())
    return std::nullopt;
  std::string host = *shared.bonjourTargetHost;
  if (host.ends_with('.')) host.pop_back();
  if (host.empty()) return std::nullopt;
  return urlWithHostAndPort(host, shared.port);
}

// All of these are needed: a running listener, a mapper, a non-empty mapped address and a non-zero
// mapped port.
std::optional<std::string> WebServer::publicServerURLLocked(const Shared& shared) {
  if (!shared.listener4 || !shared.portMapper || !shared.dnsAddress || shared.dnsAddress->empty() ||
      shared.dnsPort == 0)
    return std::nullopt;
  return urlWithHostAndPort(*shared.dnsAddress, shared.dnsPort);
}

std::optional<std::string> WebServer::bonjourServerURL() const {
  return bonjourServerURLLocked(*shared_.lock());
}

std::optional<std::string> WebServer::publicServerURL() const {
  return publicServerURLLocked(*shared_.lock());
}

std::optional<std::string> WebServer::bonjourName() const {
  auto shared = shared_.lock();
  if (!shared->bonjourService) return std::nullopt;
  std::string name = shared->bonjourService->name();
  if (name.empty()) return std::nullopt;
  return name;
}

std::optional<std::string> WebServer::bonjourType() const {
  auto shared = shared_.lock();
  if (!shared->bonjourService) return std::nullopt;
  std::string type = shared->bonjourService->type();
  if (type.empty()) return std::nullopt;
  return type;
}

// Port 8080 with an empty Bonjour name, which startDiscovery turns into a service named after the
// server.
bool WebServer::start() { return startWithPort(8080, std::string()); }

// A nullopt name means no Bonjour registration, unlike the empty string start() passes.
bool WebServer::startWithPort(std::uint16_t port, const std::optional<std::string>& bonjourName) {
  nlohmann::json values = {{WebServerOption_Port, port}};
  if (bonjourName) values[WebServerOption_BonjourName] = *bonjourName;
  return startWithOptions(WebServerOptions(values), nullptr);
}

bool WebServer::runWithPort(std::uint16_t port, const std::optional<std::string>& bonjourName) {
  nlohmann::json values = {{WebServerOption_Port, port}};
  if (bonjourName) values[WebServerOption_BonjourName] = *bonjourName;
  return runWithOptions(WebServerOptions(values), nullptr);
}

// Blocks until SIGINT or SIGTERM, then stops the server and puts the earlier handlers back. It
// returns false if a handler cannot be installed, restoring SIGTERM when only SIGINT failed, or if
// the start fails.
bool WebServer::runWithOptions(const WebServerOptions& options, platform::Error* error) {
  gRunning = true;
  struct sigaction action {};
  action.sa_handler = stopRunning;
  sigemptyset(&action.sa_mask);
  struct sigaction previousTerm {
  }, previousInt{};
  if (sigaction(SIGTERM, &action, &previousTerm) != 0) return false;
  if (sigaction(SIGINT, &action, &previousInt) != 0) {
    sigaction(SIGTERM, &previousTerm, nullptr);
    return false;
  }
  auto mainQueue = std::dynamic_pointer_cast<platform::AsioMainQueue>(platform::MainQueue::shared());
  bool result = false;
  if (startWithOptions(options, error)) {
    // With a main queue, posted work such as delegate reports runs in slices of up to one second,
    // and the slice ends early once the flag clears; without one, the flag is checked once a
    // second.
    while (gRunning) {
      if (mainQueue) {
        mainQueue->runUntil([] { return !gRunning.load(); }, platform::Seconds(1.0));
      } else {
        std::this_thread::sleep_for(std::chrono::seconds(1));
      }
    }
    stop();
    result = true;
  }
  // Runs work that is already posted, such as the stop reports, without waiting, before the signal
  // handlers are restored.
  if (mainQueue) mainQueue->runFor(platform::Seconds(0));
  sigaction(SIGINT, &previousInt, nullptr);
  sigaction(SIGTERM, &previousTerm, nullptr);
  return result;
}

void WebServer::stop() {
  std::unique_ptr<WebServerPortMapper> mapper;
  std::unique_ptr<WebServerBonjourService> service;
  {
    auto shared = shared_.lock();
    // Stopping a server that is not running does nothing.
    if (!shared->options) return;
    // The port mapping and the published service go first; callbacks still on their way are
    // recognised as stale by the generation.
    ++shared->discoveryGeneration;
    mapper = std::move(shared->portMapper);
    shared->dnsAddress.reset();
    shared->dnsPort = 0;
    service = std::move(shared->bonjourService);
    shared->bonjourTargetHost.reset();
    if (shared->listener4) stopListening(*shared);
    shared->options.reset();
  }
  // Outside the lock: their threads may be delivering a callback that takes it.
  mapper.reset();
  service.reset();
}

// Runs under the shared lock and clears everything a run set up, so port() reads 0 and
// configuration() reads null afterwards.
void WebServer::stopListening(Shared& shared) {
  if (shared.listener6) shared.listener6->close();
  shared.listener4->close();
  shared.listener6.reset();
  shared.listener4.reset();
  shared.port = 0;
  shared.bindToLocalhost = false;
  shared.configuration.reset();
  {
    auto connected = connected_->lock();
    connected->listening = false;
    if (connected->timerPending) {
      // The pending disconnect report comes now instead of later.
      connected->timerPending = false;
      // Bumping the generation makes the timer callback that is already posted return without
      // reporting.
      ++connected->generation;
      if (connected->connected && connected->active == 0) {
        connected->connected = false;
        postToDelegate(&WebServerDelegate::webServerDidDisconnect);
      }
    }
  }
  WebServerLog(kWebServerLoggingLevel_Info, "{} stopped", kClassName);
  postToDelegate(&WebServerDelegate::webServerDidStop);
}

bool WebServer::isRunning() const {
  auto shared = shared_.lock();
  return shared->options.has_value();
}

// ---- Properties ----

std::optional<std::string> WebServer::serverURL() const {
  auto shared = shared_.lock();
  if (!shared->listener4) return std::nullopt;
  std::optional<std::string> host = shared->bindToLocalhost ? std::optional<std::string>("localhost")
                                                            : WebServerPrimaryInterfaceAddress(false);
  if (!host) return std::nullopt;
  if (shared->port == 80) return fmt::format("http://{}/", *host);
  return fmt::format("http://{}:{}/", *host, shared->port);
}

std::uint16_t WebServer::port() const {
  auto shared = shared_.lock();
  return shared->port;
}

std::string WebServer::serverName() const {
  auto shared = shared_.lock();
  return shared->configuration ? shared->configuration->serverName : std::string();
}

std::optional<std::string> WebServer::authenticationRealm() const {
  auto shared = shared_.lock();
  return shared->configuration ? shared->configuration->authenticationRealm : std::nullopt;
}

std::optional<std::map<std::string, std::string>> WebServer::authenticationBasicAccounts() const {
  auto shared = shared_.lock();
  return shared->configuration ? shared->configuration->authenticationBasicAccounts : std::nullopt;
}

std::optional<std::map<std::string, std::string>> WebServer::authenticationDigestAccounts() const {
  auto shared = shared_.lock();
  return shared->configuration ? shared->configuration->authenticationDigestAccounts : std::nullopt;
}

bool WebServer::shouldAutomaticallyMapHEADToGET() const {
  auto shared = shared_.lock();
  // Without a running configuration the answer is true, the same default makeConfiguration uses.
  return shared->configuration ? shared->configuration->shouldAutomaticallyMapHEADToGET : true;
}

long WebServer::dispatchQueuePriority() const {
  auto shared = shared_.lock();
  return shared->dispatchQueuePriority;
}

std::shared_ptr<const WebServer::Configuration> WebServer::configuration() const {
  auto shared = shared_.lock();
  return shared->configuration;
}

std::shared_ptr<WebServerDelegate> WebServer::delegate() const {
  auto shared = shared_.lock();
  return shared->delegate.lock();
}

void WebServer::setDelegate(std::weak_ptr<WebServerDelegate> delegate) {
  auto shared = shared_.lock();
  shared->delegate = std::move(delegate);
}

std::int64_t WebServer::activeConnections() const {
  auto connected = connected_->lock();
  return connected->active;
}

// Reads the kernel's cap on listen backlogs from procfs, at most 64 bytes; the number ends at the
// trailing newline, and a file that is missing or not numeric gives nullopt.
std::optional<std::uint64_t> WebServer::systemMaximumPendingConnections() {
  auto text = platform::files::readTextFile("/proc/sys/net/core/somaxconn", nullptr, 64);
  if (!text) return std::nullopt;
  const char* begin = text->data();
  std::uint64_t value = 0;
  auto [end, error] = std::from_chars(begin, begin + text->size(), value);
  if (error != std::errc() || end == begin) return std::nullopt;
  return value;
}

// ---- Connected state ----

void WebServer::postToDelegate(void (WebServerDelegate::*call)(WebServer&)) {
  // Without a main queue no report is made at all; the delegate is looked up when the call runs,
  // and the captured self keeps the server alive until then.
  auto queue = platform::MainQueue::shared();
  if (!queue) return;
  auto self = shared_from_this();
  queue->post([self, call] {
    if (auto delegate = self->delegate()) (delegate.get()->*call)(*self);
  });
}

// Only a start from the fully idle, disconnected state reports a connect; a connection that starts
// while a disconnect report is still pending finds connected true and reports nothing.
void WebServer::willStartConnection(WebServerConnection*) {
  auto connected = connected_->lock();
  if (connected->active == 0 && !connected->connected) {
    connected->connected = true;
    postToDelegate(&WebServerDelegate::webServerDidConnect);
  }
  ++connected->active;
}

// The per-peer limit is checked first, then the total, so one newcomer can close up to two waiting
// connections. The closing happens after the admissions lock is released.
bool WebServer::admitConnection(const std::shared_ptr<WebServerConnection>& connection,
                                const std::string& peer, const Configuration& configuration) {
  std::vector<std::shared_ptr<WebServerConnection>> closing;
  bool admitted = true;
  {
    auto locked = admissions_->lock();
    auto& admissions = *locked;
    auto fromPeer = admissions.perPeer.find(peer);  // no entry is made for a refused address
    // A peer at its limit may only displace one of its own connections that waits on its client;
    // if none is waiting, the newcomer is refused.
    if (fromPeer != admissions.perPeer.end() && fromPeer->second >= configuration.maximumConnectionsPerPeer) {
      auto room = admissions.makeRoom(&peer);
      if (room) closing.push_back(std::move(room));
      admitted = !closing.empty();
    }
    // At the total limit, the oldest waiting connection of any peer is closed; if none is waiting,
    // the newcomer is refused.
    if (admitted && admissions.counted >= configuration.maximumConnections) {
      auto room = admissions.makeRoom(nullptr);
      admitted = room != nullptr;
      if (room) closing.push_back(std::move(room));
    }
    if (!closing.empty() && !admissions.makingRoom) {
      admissions.makingRoom = true;
      WebServerLog(kWebServerLoggingLevel_Warning,
                   "Too many connections: closing those that waited longest on their clients");
    } else if (closing.empty() && admitted) {
      admissions.makingRoom = false;
    }
    if (admitted) {
      admissions.slots.push_back({connection, peer, false});
      admissions.index[connection.get()] = std::prev(admissions.slots.end());
      ++admissions.perPeer[peer];
      ++admissions.counted;
      admissions.refusing = false;
    } else if (!admissions.refusing) {
      admissions.refusing = true;
      WebServerLog(kWebServerLoggingLevel_Warning,
                   "Refusing connections from {}: too many connections wait on their clients", peer);
    }
  }
  // Marked connections are closed outside the admissions lock, and only if they are still waiting
  // on their client.
  for (auto& room : closing) room->closeIfWaitingForClient();
  return admitted;
}

void WebServer::forgetConnection(const WebServerConnection* connection) {
  auto locked = admissions_->lock();
  auto& admissions = *locked;
  auto it = admissions.index.find(connection);
  // Connections that were refused never got a slot, so nothing is counted for them.
  if (it == admissions.index.end()) return;
  auto slot = it->second;
  // A leaving slot's counts were already reduced by makeRoom, so only the empty per-peer entry is
  // removed here.
  if (!slot->leaving) {
    --admissions.counted;
    if (--admissions.perPeer[slot->peer] == 0) admissions.perPeer.erase(slot->peer);
  } else if (admissions.perPeer[slot->peer] == 0) {
    admissions.perPeer.erase(slot->peer);
  }
  admissions.slots.erase(slot);
  admissions.index.erase(it);
}

void WebServer::didEndConnection(WebServerConnection* connection) {
  forgetConnection(connection);
  auto connected = connected_->lock();
  // Only the end that brings active to zero can lead to a disconnect report.
  if (--connected->active > 0) return;
  connected->lastEnd = Clock::now();
  if (!connected->connected) return;
  // The timer is used only when there is an interval, the server still listens and a main queue
  // exists; otherwise the disconnect is reported at once.
  if (connected->delay > 0 && connected->listening && platform::MainQueue::shared()) {
    // A timer that is already pending is left alone; reportDisconnectIfIdle reads lastEnd and
    // extends the wait if more ends have come since.
    if (!connected->timerPending) {
      connected->timerPending = true;
      scheduleDisconnectReport(connected->delay, connected->generation);
    }
  } else {
    connected->connected = false;
    postToDelegate(&WebServerDelegate::webServerDidDisconnect);
  }
}

// Called under the connected state's lock, with its generation.
void WebServer::scheduleDisconnectReport(double delay, std::uint64_t generation) {
  auto queue = platform::MainQueue::shared();
  if (!queue) return;
  std::weak_ptr<WebServer> weakSelf = shared_from_this();
  // The weak pointer lets a server that has been destroyed skip the report.
  queue->postAfter(platform::Seconds(delay), [weakSelf, generation] {
    if (auto self = weakSelf.lock()) self->reportDisconnectIfIdle(generation);
  });
}

void WebServer::reportDisconnectIfIdle(std::uint64_t generation) {
  {
    auto connected = connected_->lock();
    if (generation != connected->generation || !connected->timerPending) return;
    connected->timerPending = false;
    if (connected->active > 0 || !connected->connected) return;
    auto idle = std::chrono::duration<double>(Clock::now() - connected->lastEnd).count();
    // For example, with a one-second interval, a timer set at t=0 fires at t=1; if another burst
    // ended at t=0.8, idle is 0.2, so a new timer for 0.8 s fires at t=1.8, finds a full second of
    // idle time and reports.
    if (idle < connected->delay) {
      // Another burst ended since the timer was set: wait out the rest of the interval.
      connected->timerPending = true;
      scheduleDisconnectReport(connected->delay - idle, connected->generation);
      return;
    }
    connected->connected = false;
  }
  // The report is called directly, because this already runs on the main queue, and after the lock
  // has been released.
  if (auto delegate = this->delegate()) delegate->webServerDidDisconnect(*this);
}
