/*
 * Runs one HTTP exchange on an accepted socket, with every step dispatched onto the socket's
 * strand so the members need no lock. `start` leads to `begin`, which runs the `open` hook.
 * `readHead` then reads without blocking until the blank line, and `headComplete` parses the head,
 * checks its framing, picks a handler and reads a fixed-length or chunked body into the request.
 * `processRequestNow` runs `preflightRequest` and then the handler, whose completion leads to
 * `finishWithResponse`; that writes the head and body with gathering writes, and the connection
 * ends by lingering or by `closeNow`. A `Phase` value gates each callback so that late events
 * after an abort or close do nothing, one timer enforces whichever deadline is current, and
 * overridable hooks plus the read/write helpers let subclasses take part.
 */
#include "httpserver/WebServerConnection.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <asio/dispatch.hpp>
#include <asio/post.hpp>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstring>

#include "httpserver/WebServer.h"
#include "httpserver/WebServerChunkedDecoder.h"
#include "httpserver/WebServerRequestMessage.h"
#include "httpserver/WebServerSocket.h"
#include "platform/UUID.h"

namespace {

using Clock = std::chrono::steady_clock;

// Converts a count of seconds, possibly fractional, into the steady clock's own duration;
// `duration_cast` truncates to the clock's tick, so 1.5 becomes one and a half seconds of ticks
// rather than being rounded to whole seconds.
Clock::duration seconds(double value) {
  return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(value));
}

// Caps each read of a fixed-length body, both here and in `readBodyStep`. For example, a 1 MiB
// `Content-Length` body takes at least four reads of up to 256 KiB each.
constexpr std::size_t kBodyBufferSize = 256 * 1024;
// Size of each read while decoding a chunked body, both in `readChunkedBody` and in
// `feedBodyChunks`.
constexpr std::size_t kChunkedBufferSize = 64 * 1024;

// The nonce of Digest challenges: the same for every connection of the process.
const std::string& digestNonce() {
  // Made once by a function-local static, whose initialisation the language makes thread-safe. It
  // is the MD5 hex digest of a fresh UUID string. `preflightRequest` accepts only this nonce and
  // flags any other non-empty nonce as stale.
  static const std::string nonce = WebServerMD5HexDigestOfText(platform::makeUUIDString());
  return nonce;
}

// The "Date" header value, made once per second and thread.
const std::string& currentDateText() {
  // Per-thread cache, so no lock is needed; -1 can never equal a real second, so the first call on
  // a thread always formats.
  thread_local std::int64_t cachedSecond = -1;
  thread_local std::string cachedText;
  auto now = platform::Date::now();
  // Whole seconds since 1970, floored, so for instance 12.9 and 12.1 share the cached text and
  // only a change of second reformats it.
  auto second = static_cast<std::int64_t>(std::floor(now.timeIntervalSince1970()));
  if (second != cachedSecond) {
    cachedSecond = second;
    cachedText = WebServerRFC822FromDate(now);
  }
  return cachedText;
}

// Equality built from the case-insensitive ordering: two strings are equal when neither sorts
// before the other. This is used for header names and for the `Expect` value.
bool connectionEqualsIgnoringCase(std::string_view a, std::string_view b) {
  WebServerCaseInsensitiveLess less;
  return !less(a, b) && !less(b, a);
}

// A name is a token only if it is non-empty and every byte is printable ASCII above space that is
// not one of the listed separators; bytes of 0x80 and above fail too.
bool isTokenText(std::string_view text) {
  if (text.empty()) return false;
  for (char ch : text) {
    auto c = static_cast<unsigned char>(ch);
    if (c <= 0x20 || c >= 0x7F || std::strchr("\"(),/:;<=>?@[\\]{}", c)) return false;
  }
  return true;
}

// Header fields of a response head in the order they are set; setting a name again replaces it.
class HeadFields {
 public:
  // Linear search, so a repeated name keeps its first position and first spelling. Setting
  // "connection" after "Connection" changes the value but the field is still written as
  // "Connection".
  void set(std::string_view name, std::string value) {
    for (auto& field : fields_) {
      if (connectionEqualsIgnoringCase(field.first, name)) {
        field.second = std::move(value);
        return;
      }
    }
    fields_.emplace_back(std::string(name), std::move(value));
  }

  // The status line and the fields. Names that are not tokens are left out, and line breaks or
  // other control characters in values become spaces, so that no value can start a field of its own.
  std::string serialize(int statusCode) const {
    // The status line always says HTTP/1.1, even when answering an HTTP/1.0 request.
    std::string head = fmt::format("HTTP/1.1 {} {}\r\n", statusCode, WebServerReasonPhrase(statusCode));
    for (const auto& [name, value] : fields_) {
      // Fields whose names are not tokens are dropped silently rather than written out.
      if (!isTokenText(name)) continue;
      head += name;
      head += ": ";
      for (char c : value) {
        auto u = static_cast<unsigned char>(c);
        // Tab stays as it is; CR, LF, other controls and DEL each become a space. For example
        // "a\r\nX: b" is written as "a  X: b" on one line.
        head.push_back((u < 0x20 && c != '\t') || u == 0x7F ? ' ' : c);
      }
      head += "\r\n";
    }
    // The empty line that ends the head; whatever follows it is body.
    head += "\r\n";
    return head;
  }

 private:
  std::vector<std::pair<std::string, std::string>> fields_;
};

// The path as sent and the query text of a request URL (absolute, origin form or "*").
struct URLParts {
  std::string path;
  std::optional<std::string> query;
};

URLParts splitURL(std::string_view url) {
  // `find` returning npos makes `substr` keep the whole text when there is no fragment.
  url = url.substr(0, url.find('#'));
  std::string_view rest = url;
  if (!url.starts_with('/')) {
    auto scheme = url.find("://");
    if (scheme != std::string_view::npos) {
      rest = url.substr(scheme + 3);
      auto slash = rest.find_first_of("/?");
      rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
    }
  }
  URLParts parts;
  auto question = rest.find('?');
  parts.path = std::string(rest.substr(0, question));
  if (question != std::string_view::npos) parts.query = std::string(rest.substr(question + 1));
  if (parts.path.empty()) parts.path = "/";
  return parts;
}

// An entity tag without a weak prefix or quotes, for comparisons.
std::string_view bareTag(std::string_view tag) {
  while (!tag.empty() && (tag.front() == ' ' || tag.front() == '\t')) tag.remove_prefix(1);
  while (!tag.empty() && (tag.back() == ' ' || tag.back() == '\t')) tag.remove_suffix(1);
  // Dropping "W/" makes weak and strong tags compare equal, so W/"x" matches "x".
  if (tag.starts_with("W/")) tag.remove_prefix(2);
  // Quotes are removed only when they sit at both ends, so a lone quote stays part of the tag.
  if (tag.size() >= 2 && tag.front() == '"' && tag.back() == '"') tag = tag.substr(1, tag.size() - 2);
  return tag;
}

// True when the list is "*" or when any comma-separated item equals the tag once both are bared.
// For example `"a", W/"b"` matches `"b"` on its second item.
bool tagListMatches(std::string_view list, std::string_view tag) {
  if (bareTag(list) == "*") return true;
  std::string_view wanted = bareTag(tag);
  while (!list.empty()) {
    auto comma = list.find(',');
    if (bareTag(list.substr(0, comma)) == wanted) return true;
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return false;
}

// Outcome of one non-blocking read: bytes, nothing yet, the peer's end of stream, or an error.
enum class ReadResult { Data, WouldBlock, End, Failed };

// One read that never blocks: the bytes read, or why there are none (errno in `error`).
ReadResult readSome(int descriptor, std::uint8_t* buffer, std::size_t length, std::size_t* count,
                    int* error) {
  // Retries when a signal interrupts the call, so EINTR is never reported to callers.
  while (true) {
    // MSG_DONTWAIT keeps this single call non-blocking whatever mode the descriptor is in.
    ssize_t n = ::recv(descriptor, buffer, length, MSG_DONTWAIT);
    if (n > 0) {
      *count = static_cast<std::size_t>(n);
      return ReadResult::Data;
    }
    // A zero return is the peer's orderly shutdown of its sending side.
    if (n == 0) return ReadResult::End;
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return ReadResult::WouldBlock;
    *error = errno;
    return ReadResult::Failed;
  }
}

}  // namespace

// Bytes waiting to be written, as a list of owned pieces written with one gathering call.
struct WebServerConnection::Outgoing {
  // Each piece owns its bytes, so the write can finish later from a wait callback after the
  // caller's buffers are gone.
  std::vector<platform::Data> pieces;
  // Together with `offset`, this marks where a partial write stopped. For example, with pieces of
  // 10 and 20 bytes and 15 bytes written, `index` is 1 and `offset` is 5.
  std::size_t index = 0;   // the first piece not written completely
  std::size_t offset = 0;  // bytes of that piece already written

  void add(platform::Data data) {
    // Empty data is not stored, so the gathering write never carries a zero-length vector.
    if (!data.empty()) pieces.push_back(std::move(data));
  }
  void add(std::string_view text) {
    if (!text.empty()) pieces.emplace_back(text.begin(), text.end());
  }
  // Every piece has been written once the index has passed the last one.
  bool done() const { return index >= pieces.size(); }
};

// Shared by every copy of a handler's completion: the first call answers, later calls are ignored,
// and dropping every copy without a call answers nullptr.
struct WebServerConnection::CompletionState {
  // Holds the connection strongly, so the connection lives until the handler answers or drops its
  // completion.
  explicit CompletionState(std::shared_ptr<WebServerConnection> connection)
      : connection(std::move(connection)) {}
  // A handler that lost every copy of its completion without calling it gets a null answer, which
  // `finishWithResponse` turns into a 500.
  ~CompletionState() {
    if (!called.load()) complete(nullptr);
  }
  void complete(std::shared_ptr<WebServerResponse> response) {
    // `exchange` lets exactly one caller through, even when copies are called at the same time
    // from different threads.
    if (called.exchange(true)) return;
    // The copy lets the queued lambda keep the connection alive even when this state is being
    // destroyed.
    auto target = connection;
    // Handlers may answer from any thread; `dispatch` moves the answer onto the strand, and runs
    // it at once when the caller is already on it.
    asio::dispatch(target->socket_->strand, [target, response = std::move(response)]() mutable {
      target->finishWithResponse(std::move(response));
    });
  }

  std::shared_ptr<WebServerConnection> connection;
  std::atomic<bool> called{false};
};

// Deletes the socket; it is defined here, where WebServerSocket's header is included.
void WebServerSocketDeleter::operator()(WebServerSocket* socket) const { delete socket; }

WebServerConnection::WebServerConnection(std::shared_ptr<WebServer> server, platform::Data localAddress,
                                         platform::Data remoteAddress, WebServerSocketHandle socket)
    : server_(std::move(server)),
      localAddressData_(std::move(localAddress)),
      remoteAddressData_(std::move(remoteAddress)),
      socket_(std::move(socket)),
      descriptor_(socket_->descriptor()) {
  // The socket's configuration is used when present; otherwise a default-constructed one is, so
  // `configuration_` is never null after construction.
  configuration_ = socket_->configuration;
  if (!configuration_) configuration_ = std::make_shared<WebServerConfiguration>();
}

// `counted_` still being set means `begin` registered the connection but `closeNow` never ran, so
// the socket is closed and the end reported here. Otherwise only the admission is given back,
// which the server ignores when it has already been forgotten.
WebServerConnection::~WebServerConnection() {
  // Reached without a teardown only when the exchange was cut short from outside, or when the
  // server had no room for the connection.
  if (counted_) {
    socket_->close(nullptr);
    server_->didEndConnection(this);
  } else {
    server_->forgetConnection(this);
  }
}

int WebServerConnection::socket() const { return descriptor_; }

// `waitingForClient_` mirrors the phases in which the connection idles on its client's bytes:
// head, body and lingering. It is atomic because the server reads it from other threads through
// `isWaitingForClient`.
void WebServerConnection::setPhase(Phase phase) {
  phase_ = phase;
  waitingForClient_.store(phase == Phase::Head || phase == Phase::Body || phase == Phase::Lingering,
                          std::memory_order_relaxed);
}

bool WebServerConnection::isWaitingForClient() const {
  return waitingForClient_.load(std::memory_order_relaxed);
}

// Called by the server to make room for a new connection. The check is repeated on the strand
// because the phase may have moved on between the server's choice and this run.
void WebServerConnection::closeIfWaitingForClient() {
  auto self = shared_from_this();
  asio::dispatch(socket_->strand, [self] {
    if (!self->isWaitingForClient() || self->phase_ == Phase::Closed) return;
    WebServerLog(kWebServerLoggingLevel_Verbose, "Closing idle connection on socket {} to make room",
                 self->descriptor_);
    self->closeNow();
  });
}

// Reads the address family from the first bytes of the stored local socket address; data too short
// to hold it leaves 0, which reports false.
bool WebServerConnection::isUsingIPv6() const {
  sa_family_t family = 0;
  if (localAddressData_.size() >= sizeof family)
    std::memcpy(&family, localAddressData_.data(), sizeof family);
  return family == AF_INET6;
}

std::string WebServerConnection::localAddressString() const {
  return WebServerAddressText(localAddressData_, true);
}

std::string WebServerConnection::remoteAddressString() const {
  return WebServerAddressText(remoteAddressData_, true);
}

// ---- Hooks ----

bool WebServerConnection::open() { return true; }

// Default hooks only add to the byte totals that the `close` hook logs.
void WebServerConnection::didReadBytes(const std::uint8_t*, std::size_t length) { totalBytesRead_ += length; }

void WebServerConnection::didWriteBytes(const std::uint8_t*, std::size_t length) {
  totalBytesWritten_ += length;
}

// By default the URL passes through unchanged; a subclass may return another URL before it is
// split and matched.
std::string WebServerConnection::rewriteRequestURL(const std::string& url, const std::string&,
                                                   const WebServerHeaders&) {
  return url;
}

// Returns nullptr to let the request through, or a 401 with a challenge. Basic accounts are
// checked first, so Digest accounts are never consulted when both are set, and the realm defaults
// to the empty string.
std::shared_ptr<WebServerResponse> WebServerConnection::preflightRequest(
    const std::shared_ptr<WebServerRequest>& request) {
  const auto& configuration = *configuration_;
  const std::string realm = configuration.authenticationRealm.value_or("");
  if (configuration.authenticationBasicAccounts) {
    auto authorization = request->headerValue("Authorization");
    // The text after "Basic " is compared verbatim with each account's stored value; the account's
    // user name is not looked at.
    if (authorization && authorization->starts_with("Basic ")) {
      std::string_view credentials = std::string_view(*authorization).substr(6);
      for (const auto& [user, value] : *configuration.authenticationBasicAccounts) {
        if (value == credentials) return nullptr;
      }
    }
    auto response = WebServerResponse::responseWithStatusCode(401);
    response->setValue(fmt::format("Basic realm=\"{}\"", realm), "WWW-Authenticate");
    return response;
  }
  if (configuration.authenticationDigestAccounts) {
    bool stale = false;
    auto authorization = request->headerValue("Authorization");
    if (authorization && authorization->starts_with("Digest ")) {
      auto sentRealm = WebServerHeaderParameterValue(authorization, "realm");
      auto nonce = WebServerHeaderParameterValue(authorization, "nonce");
      // An absent realm is a nullopt, which never equals the configured string, so the request
      // falls through to a fresh challenge.
      if (sentRealm == realm) {
        if (nonce == digestNonce()) {
          auto user = WebServerHeaderParameterValue(authorization, "username");
          auto uri = WebServerHeaderParameterValue(authorization, "uri");
          auto sentResponse = WebServerHeaderParameterValue(authorization, "response");
          auto account = user ? configuration.authenticationDigestAccounts->find(*user)
                              : configuration.authenticationDigestAccounts->end();
          if (account != configuration.authenticationDigestAccounts->end() && uri && sentResponse) {
            // The stored account value serves directly as the first hash. The expected response is
            // MD5("value:nonce:" + MD5("method:uri")), with no qop or client nonce involved.
            std::string ha2 = WebServerMD5HexDigest("{}:{}", request->method(), *uri);
            std::string expected = WebServerMD5HexDigest("{}:{}:{}", account->second, digestNonce(), ha2);
            if (*sentResponse == expected) return nullptr;
          }
        } else if (nonce && !nonce->empty()) {
          // A well-formed request carrying another nonce gets `stale=TRUE`, which lets a client
          // repeat it with the new nonce without asking the user again.
          stale = true;
        }
      }
    }
    auto response = WebServerResponse::responseWithStatusCode(401);
    response->setValue(
        fmt::format("Digest realm=\"{}\", nonce=\"{}\"{}", realm, digestNonce(), stale ? ", stale=TRUE" : ""),
        "WWW-Authenticate");
    return response;
  }
  return nullptr;
}

// By default the request goes to the async block of the handler that `matchRequest` picked.
void WebServerConnection::processRequest(const std::shared_ptr<WebServerRequest>& request,
                                         WebServerCompletionBlock completion) {
  handler_->asyncProcessBlock()(request, std::move(completion));
}

// Only 2xx answers are replaced. A matching tag list, or a modification time no later than
// If-Modified-Since, turns a GET or HEAD into 304 and any other method into 412.
std::shared_ptr<WebServerResponse> WebServerConnection::overrideResponse(
    std::shared_ptr<WebServerResponse> response, const std::shared_ptr<WebServerRequest>& request) {
  int status = response->statusCode();
  if (status < 200 || status > 299) return response;
  bool current = false;
  if (request->ifNoneMatch()) {
    // With a tag list the dates are not looked at.
    current = response->eTag() && tagListMatches(*request->ifNoneMatch(), *response->eTag());
  } else if (request->ifModifiedSince() && response->lastModifiedDate()) {
    // Dates travel in whole seconds: compare the modification time in the precision that was sent.
    double modified = std::floor(response->lastModifiedDate()->timeIntervalSince1970());
    // For example, a modification at 100.7 s is floored to 100; an If-Modified-Since of 100 then
    // counts as current.
    current = modified <= request->ifModifiedSince()->timeIntervalSince1970();
  }
  if (!current) return response;
  const std::string& method = request->method();
  auto replacement =
      WebServerResponse::responseWithStatusCode(method == "GET" || method == "HEAD" ? 304 : 412);
  // The replacement has no body but keeps the caching fields, so `responseHead` still sends
  // Cache-Control, Last-Modified and ETag.
  replacement->setCacheControlMaxAge(response->cacheControlMaxAge());
  replacement->setLastModifiedDate(response->lastModifiedDate());
  replacement->setETag(response->eTag());
  return replacement;
}

// The default abort writes a head with the status and no body or Content-Length. `writeData`
// counts the write, so `abort` lingers only after it ends.
void WebServerConnection::abortRequest(const std::shared_ptr<WebServerRequest>&, int statusCode) {
  HeadFields fields;
  fields.set("Connection", "Close");
  fields.set("Server", configuration_->serverName);
  fields.set("Date", currentDateText());
  writeData(platform::dataFromString(fields.serialize(statusCode)), [](bool) {});
}

void WebServerConnection::close() {
  // Skips the formatting of the log line whenever the current log level is above verbose.
  if (WebServerGetLogLevel() > kWebServerLoggingLevel_Verbose) return;
  if (request_) {
    // A HEAD request that was mapped to GET is logged as HEAD.
    WebServerLog(kWebServerLoggingLevel_Verbose, "[{}] {} {} \"{} {}\" ({} | {})", localAddressString(),
                 remoteAddressString(), statusCode_, virtualHEAD_ ? std::string("HEAD") : request_->method(),
                 request_->path(), totalBytesRead_, totalBytesWritten_);
  } else {
    WebServerLog(kWebServerLoggingLevel_Verbose, "[{}] {} {} \"(invalid request)\" ({} | {})",
                 localAddressString(), remoteAddressString(), statusCode_, totalBytesRead_,
                 totalBytesWritten_);
  }
}

// ---- Start and head ----

void WebServerConnection::start() {
  // Every step of the exchange then runs on the socket's strand.
  auto self = shared_from_this();
  asio::dispatch(socket_->strand, [self] { self->begin(); });
}

// Logs and swallows a hook's exception, so it cannot unwind the strand's handler. Variables the
// hook would have set keep their earlier values; a throwing `open`, for example, leaves `accepted`
// false.
template <typename Fn>
void WebServerConnection::runHook(Fn&& fn) {
  try {
    fn();
  } catch (const std::exception& exception) {
    WebServerLog(kWebServerLoggingLevel_Error, "Exception in connection hook on socket {}: {}", descriptor_,
                 exception.what());
  } catch (...) {
    WebServerLog(kWebServerLoggingLevel_Error, "Exception in connection hook on socket {}", descriptor_);
  }
}

void WebServerConnection::begin() {
  // Closed to make room while its start was still queued on the strand: it never begins.
  if (phase_ == Phase::Closed) return;
  // The head deadline counts from here, so the whole head must arrive within `requestHeadTimeout`
  // of the start.
  startTime_ = Clock::now();
  server_->willStartConnection(this);
  // From here every end of the connection must report `didEndConnection` once; `counted_` records
  // that it is owed.
  counted_ = true;
  bool accepted = false;
  runHook([&] { accepted = open(); });
  // A refused connection is closed without the `close` hook, since `opened_` was never set, and
  // the Closed phase makes later `closeNow` calls do nothing.
  if (!accepted) {
    setPhase(Phase::Closed);
    socket_->close(nullptr);
    descriptor_ = -1;
    counted_ = false;
    server_->didEndConnection(this);
    return;
  }
  opened_ = true;
  // The head buffer starts at 1 KiB and doubles in `readHead` as needed.
  head_.resize(1024);
  readHead();
}

template <typename... Args>
void WebServerConnection::reject(int statusCode, const std::shared_ptr<WebServerRequest>& request,
                                 fmt::format_string<Args...> message, Args&&... args) {
  WebServerLog(kWebServerLoggingLevel_Error, message, std::forward<Args>(args)...);
  abort(request, statusCode);
}

// Reads what is available until the blank line that ends the head appears, then waits for the
// socket to become readable again; a canceled or failed wait simply stops.
void WebServerConnection::readHead() {
  if (phase_ != Phase::Head) return;
  auto self = shared_from_this();
  while (true) {
    // Grows the buffer only when it is full, doubling up to `kMaximumHeadSize` (1024, 2048, 4096,
    // …). The size check below rejects before the buffer can be full at the maximum.
    if (headLength_ == head_.size()) head_.resize(std::min(head_.size() * 2, kMaximumHeadSize));
    std::size_t n = 0;
    int error = 0;
    auto result = readSome(descriptor_, head_.data() + headLength_, head_.size() - headLength_, &n, &error);
    if (result == ReadResult::WouldBlock) {
      // The deadline stays fixed from the start time, so a client trickling bytes cannot push it
      // out.
      setDeadlineAt(startTime_ + seconds(configuration_->requestHeadTimeout));
      socket_->asyncWait(asio::socket_base::wait_read, [self](const asio::error_code& waitError) {
        if (waitError) return;
        self->readHead();
      });
      return;
    }
    if (result == ReadResult::End) {
      // A client that connected and closed without sending anything is only a warning; a head cut
      // off part way is an error.
      if (totalBytesRead_ == 0) {
        WebServerLog(kWebServerLoggingLevel_Warning, "No data received from socket {}", descriptor_);
      } else {
        WebServerLog(kWebServerLoggingLevel_Error, "No more data available on socket {}", descriptor_);
      }
      closeNow();
      return;
    }
    if (result == ReadResult::Failed) {
      WebServerLog(kWebServerLoggingLevel_Error, "Error while reading from socket {}: {} ({})", descriptor_,
                   std::strerror(error), error);
      closeNow();
      return;
    }
    runHook([&] { didReadBytes(head_.data() + headLength_, n); });
    // The search backs up 3 bytes, so a terminator split across reads is still found; for example,
    // one read ending "\r\n\r" and the next starting "\n".
    std::size_t searchFrom = headLength_ >= 3 ? headLength_ - 3 : 0;
    headLength_ += n;
    std::string_view received(reinterpret_cast<const char*>(head_.data()), headLength_);
    std::size_t terminator = received.find("\r\n\r\n", searchFrom);
    if (terminator != std::string_view::npos) {
      // `headEnd` includes the blank line; any bytes after it are the start of the body.
      headComplete(terminator + 4);
      return;
    }
    if (headLength_ >= kMaximumHeadSize) {
      return reject(431, nullptr, "Request headers too large on socket {}", descriptor_);
    }
  }
}

void WebServerConnection::headComplete(std::size_t headEnd) {
  // The head has arrived, so its deadline no longer applies.
  clearDeadline();
  WebServerRequestMessage message;
  if (!parseHead(headEnd, &message)) return;
  // The minor version later decides whether a 100 Continue is sent and whether the response may be
  // chunked.
  httpMinorVersion_ = message.versionMinor();
  WebServerHeaders& headers = message.headers();
  if (!checkBodyFraming(headers)) return;

  std::string method = message.method();
  // Handlers only ever see GET. `virtualHEAD_` later keeps the body from being sent and makes the
  // log say HEAD.
  if (configuration_->shouldAutomaticallyMapHEADToGET && method == "HEAD") {
    method = "GET";
    virtualHEAD_ = true;
  }
  std::string url = requestURL(message.target(), headers);
  // If the hook throws, the URL built from the target is kept.
  runHook([&] { url = rewriteRequestURL(url, method, headers); });
  URLParts parts = splitURL(url);
  auto path = WebServerPercentUnescape(parts.path);
  // A path that cannot be percent-unescaped gets a 400 before any handler sees it.
  if (!path) return reject(400, nullptr, "Invalid request path on socket {}", descriptor_);
  WebServerQuery query = parts.query ? WebServerParseFormText(*parts.query) : WebServerQuery();
  // On failure, `matchRequest` has already answered the client.
  if (!matchRequest(method, url, headers, *path, query)) return;
  request_->setLocalAddressData(localAddressData_);
  request_->setRemoteAddressData(remoteAddressData_);
  // The request receives the body size limit of this connection's configuration.
  request_->setMaximumBodySize(configuration_->maximumRequestBodySize);
  // Remembered so that `startBody` can take the body bytes that arrived together with the head.
  headEnd_ = headEnd;

  if (!request_->hasBody()) {
    // True only when nothing followed the head; `finishGracefully` relies on it to close at once
    // rather than linger.
    requestConsumed_ = headLength_ == headEnd;
    processRequestNow();
    return;
  }
  request_->prepareForWriting();
  // The bytes read past the head count toward the declared length.
  if (!checkBodyLength(headLength_ - headEnd)) return;
  continueToBody();
}

bool WebServerConnection::parseHead(std::size_t headEnd, WebServerRequestMessage* message) {
  auto status = WebServerRequestMessage::parse(
      std::string_view(reinterpret_cast<const char*>(head_.data()), headEnd), message);
  // Each parse failure maps to its own status: 400, 414, 431 or 505.
  switch (status) {
    case WebServerRequestMessage::Status::OK:
      return true;
    case WebServerRequestMessage::Status::Malformed:
      reject(400, nullptr, "Failed parsing request headers from socket {}", descriptor_);
      return false;
    case WebServerRequestMessage::Status::URITooLong:
      reject(414, nullptr, "Request URL too long on socket {}", descriptor_);
      return false;
    case WebServerRequestMessage::Status::HeaderFieldsTooLarge:
      reject(431, nullptr, "Request headers too large on socket {}", descriptor_);
      return false;
    case WebServerRequestMessage::Status::VersionNotSupported:
      reject(505, nullptr, "Unsupported HTTP version on socket {}", descriptor_);
      return false;
  }
  // Reached only for a status value outside the listed ones, which is treated as a failure without
  // an answer.
  return false;
}

// Rewrites an agreeing Content-Length list to one value: "5, 5" becomes "5", while "5, 6" or a
// non-number gets 400. A Transfer-Encoding other than exactly "chunked", such as "gzip, chunked",
// gets 501.
bool WebServerConnection::checkBodyFraming(WebServerHeaders& headers) {
  // "Content-Length" is digits only; repeated values must agree.
  if (auto length = headers.find("Content-Length"); length != headers.end()) {
    std::optional<std::uint64_t> agreed;
    bool valid = true;
    std::string_view values = length->second;
    while (valid) {
      auto comma = values.find(',');
      std::string_view item = values.substr(0, comma);
      while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
      while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
      auto value = WebServerParseDecimal(item);
      if (!value || (agreed && *agreed != *value)) valid = false;
      // Assigned even after a failure; the loop stops anyway because `valid` is false.
      agreed = value;
      if (comma == std::string_view::npos) break;
      values.remove_prefix(comma + 1);
    }
    if (!valid) {
      reject(400, nullptr, "Invalid 'Content-Length' header on socket {}", descriptor_);
      return false;
    }
    // Reached only when `valid` is set, which needs at least one parsed item, so `agreed` holds a
    // value.
    length->second = std::to_string(*agreed);
  }
  // Bodies come with a length or chunked; another transfer coding cannot be read.
  if (auto coding = headers.find("Transfer-Encoding"); coding != headers.end()) {
    if (WebServerCanonicalHeaderValue(coding->second) != "chunked") {
      reject(501, nullptr, "Unsupported 'Transfer-Encoding' header on socket {}", descriptor_);
      return false;
    }
  }
  return true;
}

std::string WebServerConnection::requestURL(const std::string& target,
                                            const WebServerHeaders& headers) const {
  if (!target.starts_with('/') && target != "*") return target;
  auto host = headers.find("Host");
  std::string authority =
      host != headers.end() ? host->second : WebServerAddressText(localAddressData_, true);
  return "http://" + authority + (target == "*" ? "/" : target);
}

bool WebServerConnection::matchRequest(const std::string& method, const std::string& url,
                                       const WebServerHeaders& headers, const std::string& path,
                                       const WebServerQuery& query) {
  std::shared_ptr<WebServerRequest> request;
  try {
    // Handlers are tried in the configuration's order, and the first one whose match block returns
    // a request wins.
    for (const auto& handler : configuration_->handlers) {
      // Set before each call, so after the loop `handler_` is the one that matched.
      handler_ = handler;
      request = handler->matchBlock()(method, url, headers, path, query);
      if (request) break;
    }
  } catch (const std::exception& exception) {
    // A plain request is made so that the 500 and the log line have something to name.
    request_ = WebServerRequest::requestWithMethod(method, url, headers, path, query);
    reject(500, request_, "Exception matching request on socket {}: {}", descriptor_, exception.what());
    return false;
  }
  if (!request) {
    // When no handler matched, the request is answered 501 and `handler_` is left empty.
    handler_.reset();
    request_ = WebServerRequest::requestWithMethod(method, url, headers, path, query);
    abort(request_, 501);
    return false;
  }
  request_ = std::move(request);
  return true;
}

bool WebServerConnection::checkBodyLength(std::size_t bytesAfterHead) {
  // Chunked bodies have no declared length; their size is checked per decoded piece in
  // `feedChunkedBody`.
  if (request_->usesChunkedTransferEncoding()) return true;
  // More bytes after the head than the declared length means the client sent more than one
  // message, which is refused with 400.
  if (bytesAfterHead > request_->contentLength()) {
    reject(400, request_, "Unexpected 'Content-Length' header value on socket {}", descriptor_);
    return false;
  }
  // An oversized body is refused with 413 before any of it is read.
  if (request_->contentLength() > configuration_->maximumRequestBodySize) {
    reject(413, request_, "Request body too large on socket {}", descriptor_);
    return false;
  }
  return true;
}

// With no Expect the body is read at once, and an Expect other than "100-continue" gets 417.
// HTTP/1.0 clients get no interim reply, and their body is read directly.
void WebServerConnection::continueToBody() {
  auto expect = request_->headerValue("Expect");
  if (!expect) return startBody();
  if (!connectionEqualsIgnoringCase(*expect, "100-continue")) {
    return reject(417, request_, "Unsupported 'Expect' / 'Content-Length' header combination on socket {}",
                  descriptor_);
  }
  if (httpMinorVersion_ < 1) return startBody();
  // The client waits for a "100 Continue" before it sends the body.
  auto outgoing = std::make_shared<Outgoing>();
  outgoing->add(std::string_view("HTTP/1.1 100 Continue\r\n\r\n"));
  // Set before the write so that the callback can tell whether the connection was aborted or
  // closed meanwhile.
  setPhase(Phase::Body);
  auto self = shared_from_this();
  auto result = send(outgoing, [self](bool success) {
    if (self->phase_ != Phase::Body) return;
    if (success) {
      self->startBody();
    } else {
      self->closeNow();
    }
  });
  // `send` calls its callback only when it had to wait, so a write that finished at once, or
  // failed, is acted on here.
  if (result == SendResult::Done) startBody();
  if (result == SendResult::Failed) closeNow();
}

// ---- Request body ----

int WebServerConnection::statusForBodyError(const platform::Error& error) const {
  // Maps a body error to a status: the size limit gives 413, a zlib error gives 400, and anything
  // else gives 500.
  if (error.domain == kWebServerErrorDomain && error.code == kWebServerErrorBodyTooLarge) return 413;
  if (error.domain == kZlibErrorDomain) return 400;
  return 500;
}

void WebServerConnection::startBody() {
  setPhase(Phase::Body);
  // The minimum-rate deadline in `readBodyPiece` counts from this moment.
  bodyStartTime_ = Clock::now();
  platform::Error error;
  if (!request_->performOpen(&error)) {
    return reject(statusForBodyError(error), request_, "Failed opening request body for socket {}: {}",
                  descriptor_, error.description);
  }
  // From here the failure paths must close the request body; `bodyClosed_` keeps that to one
  // close.
  bodyOpened_ = true;
  // The bytes that were read together with the head beyond its end are the body's first bytes.
  const std::uint8_t* extra = head_.data() + headEnd_;
  std::size_t extraLength = headLength_ - headEnd_;
  if (request_->usesChunkedTransferEncoding()) {
    chunkedDecoder_ = std::make_unique<WebServerChunkedDecoder>();
    // On failure, `feedChunkedBody` has already answered the client.
    if (extraLength > 0 && !feedChunkedBody(extra, extraLength)) return;
    // Frees the head buffer once its extra bytes have been used.
    platform::Data().swap(head_);
    // A short chunked body may arrive whole with the head, in which case no further read is made.
    if (chunkedDecoder_->status() == WebServerChunkedDecoder::Status::Finished) {
      closeRequestBody();
    } else {
      readChunkedBody();
    }
    return;
  }
  bodyRemaining_ = request_->contentLength();
  if (extraLength > 0) {
    platform::Error writeError;
    if (!request_->performWriteData(std::span(extra, extraLength), &writeError)) {
      WebServerLog(kWebServerLoggingLevel_Error, "Failed writing request body on socket {}: {}", descriptor_,
                   writeError.description);
      failRequestBody(statusForBodyError(writeError));
      return;
    }
    // No underflow: `checkBodyLength` made sure the extra bytes do not exceed the declared length.
    bodyRemaining_ -= extraLength;
  }
  platform::Data().swap(head_);
  readFixedBody();
}

// Reads up to `want` bytes into `bodyBuffer_`. It returns false when there is nothing to take now:
// a wait was scheduled to call `resume`, or the connection was answered or closed.
bool WebServerConnection::readBodyPiece(std::size_t want, void (WebServerConnection::*resume)(),
                                        std::size_t* count) {
  // The buffer only grows; later reads reuse it.
  if (bodyBuffer_.size() < want) bodyBuffer_.resize(want);
  int error = 0;
  auto result = readSome(descriptor_, bodyBuffer_.data(), want, count, &error);
  if (result == ReadResult::WouldBlock) {
    // Each wait is bounded by the idle timeout, and the whole body by its minimum rate: every byte
    // earns only its share of time, so a trickle cannot keep moving the deadline out.
    auto deadline = Clock::now() + seconds(configuration_->idleTimeout);
    if (configuration_->minimumBodyRate > 0) {
      // For example, with a 30 s head timeout, a rate of 1024 bytes/s and 10240 bytes read, the
      // body must keep moving until 40 s after it started; with a 60 s idle timeout, a wait begun
      // at 35 s still ends at 40 s.
      deadline = std::min(deadline,
                          bodyStartTime_ + seconds(configuration_->requestHeadTimeout) +
                              seconds(static_cast<double>(bodyBytesRead_) / configuration_->minimumBodyRate));
    }
    setDeadlineAt(deadline);
    socket_->asyncWait(asio::socket_base::wait_read,
                       [self = shared_from_this(), resume](const asio::error_code& waitError) {
                         if (waitError) return;
                         ((*self).*resume)();
                       });
    return false;
  }
  if (result == ReadResult::End) {
    WebServerLog(kWebServerLoggingLevel_Error, "No more data available on socket {}", descriptor_);
    // The client stopped sending before the declared or chunked end, which is answered with 400.
    failRequestBody(400);
    return false;
  }
  if (result == ReadResult::Failed) {
    WebServerLog(kWebServerLoggingLevel_Error, "Error while reading from socket {}: {} ({})", descriptor_,
                 std::strerror(error), error);
    // A socket error gets no answer; the connection is just closed.
    closeNow();
    return false;
  }
  // This total is what the minimum-rate deadline is measured against.
  bodyBytesRead_ += *count;
  runHook([&] { didReadBytes(bodyBuffer_.data(), *count); });
  return true;
}

void WebServerConnection::readFixedBody() {
  if (phase_ != Phase::Body) return;
  auto self = shared_from_this();  // a failing hook or write may drop the last other reference
  while (bodyRemaining_ > 0) {
    // Reads the smaller of what is left and the buffer size.
    std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(bodyRemaining_, kBodyBufferSize));
    std::size_t n = 0;
    if (!readBodyPiece(want, &WebServerConnection::readFixedBody, &n)) return;
    platform::Error writeError;
    if (!request_->performWriteData(std::span(bodyBuffer_.data(), n), &writeError)) {
      WebServerLog(kWebServerLoggingLevel_Error, "Failed writing request body on socket {}: {}", descriptor_,
                   writeError.description);
      failRequestBody(statusForBodyError(writeError));
      return;
    }
    bodyRemaining_ -= n;
  }
  // Exactly the declared length was taken; whether more bytes wait is checked again in
  // `finishGracefully`.
  requestConsumed_ = true;
  clearDeadline();
  closeRequestBody();
}

// Decodes bytes into the request body; returns false after it has answered an error.
// `bodyReceived_` adds up decoded bytes across calls, so the limit applies to the whole body and
// not to one read.
bool WebServerConnection::feedChunkedBody(const std::uint8_t* bytes, std::size_t length) {
  std::size_t consumed = 0;
  bool tooLarge = false;
  bool writeFailed = false;
  platform::Error writeError;
  auto status =
      chunkedDecoder_->decode(std::span(bytes, length), &consumed, [&](std::span<const std::uint8_t> piece) {
        bodyReceived_ += piece.size();
        if (bodyReceived_ > configuration_->maximumRequestBodySize) {
          tooLarge = true;
          // Returning false stops the decoder, which then reports failure; the flags below pick
          // the status.
          return false;
        }
        if (!request_->performWriteData(piece, &writeError)) {
          writeFailed = true;
          return false;
        }
        return true;
      });
  if (status == WebServerChunkedDecoder::Status::Finished) {
    // Bytes left over after the last chunk mean the client sent more, so the socket is drained by
    // lingering rather than closed at once.
    requestConsumed_ = consumed == length;
    return true;
  }
  // The chunked body is not complete yet; the caller reads more.
  if (status == WebServerChunkedDecoder::Status::NeedMoreData) return true;
  if (tooLarge) {
    WebServerLog(kWebServerLoggingLevel_Error, "Request body too large on socket {}", descriptor_);
    failRequestBody(413);
  } else if (writeFailed) {
    WebServerLog(kWebServerLoggingLevel_Error, "Failed writing request body on socket {}: {}", descriptor_,
                 writeError.description);
    failRequestBody(statusForBodyError(writeError));
  } else {
    switch (chunkedDecoder_->failure()) {
      case WebServerChunkedDecoder::Failure::MissingCRLF:
        WebServerLog(kWebServerLoggingLevel_Error,
                     "Missing terminating CRLF sequence for chunk reading request body on socket {}",
                     descriptor_);
        break;
      case WebServerChunkedDecoder::Failure::TrailersTooLarge:
        WebServerLog(kWebServerLoggingLevel_Error, "Request trailers too large on socket {}", descriptor_);
        break;
      // Any other decoder failure is reported as an invalid chunk length, and every decoding
      // failure gets 400.
      default:
        WebServerLog(kWebServerLoggingLevel_Error, "Invalid chunk length reading request body on socket {}",
                     descriptor_);
        break;
    }
    failRequestBody(400);
  }
  return false;
}

void WebServerConnection::readChunkedBody() {
  if (phase_ != Phase::Body) return;
  auto self = shared_from_this();  // a failing hook or write may drop the last other reference
  while (true) {
    std::size_t n = 0;
    if (!readBodyPiece(kChunkedBufferSize, &WebServerConnection::readChunkedBody, &n)) return;
    // Stops when `feedChunkedBody` has already answered an error.
    if (!feedChunkedBody(bodyBuffer_.data(), n)) return;
    if (chunkedDecoder_->status() == WebServerChunkedDecoder::Status::Finished) {
      clearDeadline();
      closeRequestBody();
      return;
    }
  }
}

void WebServerConnection::closeRequestBody() {
  platform::Error error;
  // Marked before closing, so an error path that follows does not close the body a second time.
  bodyClosed_ = true;
  if (!request_->performClose(&error)) {
    return reject(statusForBodyError(error), request_, "Failed closing request body for socket {}: {}",
                  descriptor_, error.description);
  }
  processRequestNow();
}

void WebServerConnection::failRequestBody(int statusCode) {
  // Closes an opened request body before answering; `abort` sees `bodyClosed_` set and does not
  // close it again.
  if (bodyOpened_ && !bodyClosed_) {
    bodyClosed_ = true;
    platform::Error closeError;
    if (!request_->performClose(&closeError)) {
      WebServerLog(kWebServerLoggingLevel_Error, "Failed closing request body for socket {}: {}", descriptor_,
                   closeError.description);
    }
  }
  abort(request_, statusCode);
}

// ---- Processing ----

void WebServerConnection::processRequestNow() {
  // Processing is not a waiting phase, so the server will not close this connection to make room
  // while a handler runs.
  setPhase(Phase::Processing);
  // No deadline applies while the handler runs; `deadlinePassed` also ignores this phase.
  clearDeadline();
  platform::Data().swap(head_);
  platform::Data().swap(bodyBuffer_);
  chunkedDecoder_.reset();

  std::shared_ptr<WebServerResponse> response;
  bool failed = false;
  try {
    // An exception from `preflightRequest` answers 500 below.
    response = preflightRequest(request_);
  } catch (const std::exception& exception) {
    WebServerLog(kWebServerLoggingLevel_Error, "Exception checking request on socket {}: {}", descriptor_,
                 exception.what());
    failed = true;
  }
  if (failed) {
    abort(request_, 500);
    return;
  }
  // A preflight answer, such as a 401, goes to `finishWithResponse` without the handler running.
  if (response) {
    finishWithResponse(std::move(response));
    return;
  }
  auto state = std::make_shared<CompletionState>(shared_from_this());
  try {
    // Copies of the completion share `state`, so only the first call counts, wherever it is made
    // from.
    processRequest(
        request_, [state](std::shared_ptr<WebServerResponse> answer) { state->complete(std::move(answer)); });
  } catch (const std::exception& exception) {
    WebServerLog(kWebServerLoggingLevel_Error, "Exception in request handler on socket {}: {}", descriptor_,
                 exception.what());
    // A handler that throws after it already answered leaves this call ignored.
    state->complete(nullptr);
  }
  // When the handler kept no copy of the completion, dropping this one answers now.
  state.reset();
  // An answer given synchronously was dispatched inline on this strand, so `responded_` is already
  // set; otherwise the socket is watched so that a client hanging up cancels the request.
  if (!responded_ && phase_ == Phase::Processing) watchForPeerClose();
}

void WebServerConnection::watchForPeerClose() {
  watching_ = true;
  auto self = shared_from_this();
  socket_->asyncWait(asio::socket_base::wait_read, [self](const asio::error_code& error) {
    // `finishWithResponse` clears `watching_` and cancels the wait, so a late callback does
    // nothing.
    if (error || !self->watching_ || self->phase_ != Phase::Processing) return;
    self->watching_ = false;
    char byte;
    // A peeked byte stays in the socket. A zero return means the client closed, and a hard error
    // counts the same; both cancel the request.
    ssize_t n = ::recv(self->descriptor_, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
      self->request_->cancel();
    } else if (n < 0) {
      // A spurious wake-up with no data and no error simply watches again.
      self->watchForPeerClose();
    }
    // More bytes from the client (n > 0) are ignored: one request per connection.
  });
}

// ---- Response ----

std::string WebServerConnection::responseHead(const WebServerResponse& response) {
  // Every response says "Connection: Close" and carries Server and Date, since each connection
  // serves one request.
  HeadFields fields;
  fields.set("Connection", "Close");
  fields.set("Server", configuration_->serverName);
  fields.set("Date", currentDateText());
  if (response.lastModifiedDate())
    fields.set("Last-Modified", WebServerRFC822FromDate(*response.lastModifiedDate()));
  if (response.eTag()) fields.set("ETag", *response.eTag());
  int status = response.statusCode();
  if (status >= 200 && status <= 299) {
    // Cache-Control is set only for 2xx. An age of 0 gives "no-cache"; 3600 gives "max-age=3600,
    // public".
    fields.set("Cache-Control", response.cacheControlMaxAge() != 0
                                    ? fmt::format("max-age={}, public", response.cacheControlMaxAge())
                                    : std::string("no-cache"));
  }
  if (response.contentType())
    fields.set("Content-Type", *WebServerCanonicalHeaderValue(response.contentType()));
  // The sentinel stands for an unknown length, in which case no Content-Length is sent.
  if (response.contentLength() != kWebServerNotFound) {
    fields.set("Content-Length", std::to_string(response.contentLength()));
  }
  // HTTP/1.0 clients do not know chunks: their body simply ends when the connection closes.
  if (response.usesChunkedTransferEncoding() && httpMinorVersion_ >= 1)
    fields.set("Transfer-Encoding", "chunked");
  // Added last, so a response's own header replaces any field of the same name set above, such as
  // Cache-Control.
  for (const auto& [name, value] : response.additionalHeaders()) fields.set(name, value);
  return fields.serialize(status);
}

void WebServerConnection::finishWithResponse(std::shared_ptr<WebServerResponse> response) {
  // Ignores a second answer, and any answer arriving after an abort or close.
  if (phase_ != Phase::Processing || responded_) return;
  responded_ = true;
  // Stops the peer-close watch, so its callback cannot cancel a request that is already answered.
  if (watching_) {
    watching_ = false;
    socket_->cancelWaits();
  }
  setPhase(Phase::Response);
  // When the head was written by `writeHeadersWithCompletionBlock`, nothing more is sent, and the
  // outcome of the subclass's writes decides how the connection ends.
  if (headWrittenByHook_) {
    // A subclass answered by itself: what it wrote is the response.
    endResponse(!hookWriteFailed_);
    return;
  }
  if (response) {
    std::shared_ptr<WebServerResponse> replaced;
    try {
      replaced = overrideResponse(response, request_);
    } catch (const std::exception& exception) {
      WebServerLog(kWebServerLoggingLevel_Error, "Exception in response override on socket {}: {}",
                   descriptor_, exception.what());
    }
    // An exception in `overrideResponse` leaves `replaced` null, which is answered 500 below.
    response = std::move(replaced);
  }
  bool sendBody = false;
  if (response && response->hasBody()) {
    // Prepared even for a mapped HEAD, whose head reports the GET's Content-Length while no body
    // bytes follow.
    response->prepareForReading();
    sendBody = !virtualHEAD_;
    if (sendBody) {
      platform::Error error;
      if (!response->performOpen(&error)) {
        WebServerLog(kWebServerLoggingLevel_Error, "Failed opening response body for socket {}: {}",
                     descriptor_, error.description);
        // A body that cannot be opened is answered 500 while nothing has been sent yet.
        response.reset();
      }
    }
  }
  // A handler answering nullptr, an override that threw or a failed open all end in 500 here.
  if (!response) {
    abort(request_, 500);
    return;
  }
  response_ = std::move(response);
  // Records whether `endResponse` or `closeNow` must close the response body.
  responseBodyOpened_ = sendBody;
  statusCode_ = response_->statusCode();
  // HTTP/1.0 clients get the body without chunk framing; it ends when the connection closes.
  chunkedResponse_ = response_->usesChunkedTransferEncoding() && httpMinorVersion_ >= 1;
  responseRemaining_ = response_->contentLength();

  auto self = shared_from_this();
  auto outgoing = std::make_shared<Outgoing>();
  outgoing->add(responseHead(*response_));
  if (!sendBody) {
    auto result = send(outgoing, [self](bool success) { self->endResponse(success); });
    // As with every `send`, the callback runs only when the write had to wait, so other outcomes
    // are handled here.
    if (result != SendResult::Pending) endResponse(result == SendResult::Done);
    return;
  }
  if (!response_->performsAsyncRead()) {
    // The first piece goes out with the head, in one write.
    std::optional<platform::Data> data;
    platform::Error error;
    response_->performReadDataWithCompletion(
        [&](std::optional<platform::Data> piece, const platform::Error& e) {
          data = std::move(piece);
          error = e;
        });
    bool finished = false;
    // A failed first read is still answered with a 500, because the head has not gone out yet.
    if (!takeResponsePiece(std::move(data), error, outgoing.get(), &finished)) {
      // Nothing was sent yet: the client can still be told.
      response_->performClose();
      responseBodyOpened_ = false;
      abort(request_, 500);
      return;
    }
    auto result = send(outgoing, [self, finished](bool success) {
      // Ends after a failure or after the last piece; otherwise the body keeps flowing.
      if (!success || finished) {
        self->endResponse(success);
      } else {
        self->pumpResponseBody();
      }
    });
    if (result == SendResult::Failed) {
      endResponse(false);
    } else if (result == SendResult::Done) {
      if (finished) {
        endResponse(true);
      } else {
        pumpResponseBody();
      }
    }
    return;
  }
  // Async readers answer later, so the head is sent on its own first.
  auto result = send(outgoing, [self](bool success) {
    if (success) {
      self->pumpResponseBody();
    } else {
      self->endResponse(false);
    }
  });
  if (result == SendResult::Done) pumpResponseBody();
  if (result == SendResult::Failed) endResponse(false);
}

// Frames one piece read from the body into `outgoing`. It returns false on a read error, and sets
// `finished` when the body has ended or the declared length is reached.
bool WebServerConnection::takeResponsePiece(std::optional<platform::Data> data, const platform::Error& error,
                                            Outgoing* outgoing, bool* finished) {
  if (!data) {
    WebServerLog(kWebServerLoggingLevel_Error, "Failed reading response body for socket {}: {}", descriptor_,
                 error.description);
    return false;
  }
  // An empty piece marks the end of the body. Chunked output gets the final "0\r\n\r\n"; a fixed
  // length left short is flagged so that `endResponse` closes at once instead of finishing
  // gracefully.
  if (data->empty()) {
    *finished = true;
    if (chunkedResponse_) {
      outgoing->add(std::string_view("0\r\n\r\n"));
    } else if (responseRemaining_ != kWebServerNotFound && responseRemaining_ > 0) {
      WebServerLog(kWebServerLoggingLevel_Error, "Response body shorter than its length for socket {}",
                   descriptor_);
      truncatedResponse_ = true;
    }
    return true;
  }
  if (chunkedResponse_) {
    // The chunk size is written in hex, so a 4096-byte piece is sent as "1000\r\n", then the data,
    // then CRLF.
    outgoing->add(fmt::format("{:x}\r\n", data->size()));
    outgoing->add(std::move(*data));
    outgoing->add(std::string_view("\r\n"));
    return true;
  }
  if (responseRemaining_ != kWebServerNotFound) {
    // Never more than the declared length: the client would read the rest as garbage.
    if (data->size() > responseRemaining_) data->resize(static_cast<std::size_t>(responseRemaining_));
    responseRemaining_ -= data->size();
    if (responseRemaining_ == 0) *finished = true;
  }
  outgoing->add(std::move(*data));
  return true;
}

// Keeps reading and sending body pieces while the phase is Response. With an async reader it asks
// for one piece and returns; with a sync reader it loops until a write waits or the body ends.
void WebServerConnection::pumpResponseBody() {
  auto self = shared_from_this();
  while (phase_ == Phase::Response) {
    if (response_->performsAsyncRead()) {
      auto strand = socket_->strand;
      response_->performReadDataWithCompletion(
          [self, strand](std::optional<platform::Data> data, const platform::Error& error) {
            // `post` rather than `dispatch`: a reader that completes inline queues the next step
            // instead of recursing into this loop.
            asio::post(strand, [self, data = std::move(data), error]() mutable {
              self->responseBodyPiece(std::move(data), error);
            });
          });
      return;
    }
    std::optional<platform::Data> data;
    platform::Error error;
    response_->performReadDataWithCompletion(
        [&](std::optional<platform::Data> piece, const platform::Error& e) {
          data = std::move(piece);
          error = e;
        });
    if (!sendResponsePiece(std::move(data), error)) return;
  }
}

// Returns true only when the piece was written completely and more body remains, so that the
// caller reads the next piece. Otherwise the pending write's callback or `endResponse` takes over.
bool WebServerConnection::sendResponsePiece(std::optional<platform::Data> data,
                                            const platform::Error& error) {
  auto self = shared_from_this();
  auto outgoing = std::make_shared<Outgoing>();
  bool finished = false;
  if (!takeResponsePiece(std::move(data), error, outgoing.get(), &finished)) {
    endResponse(false);
    return false;
  }
  auto result = send(outgoing, [self, finished](bool success) {
    if (!success || finished) {
      self->endResponse(success);
    } else {
      self->pumpResponseBody();
    }
  });
  if (result == SendResult::Pending) return false;
  if (result == SendResult::Failed || finished) {
    endResponse(result == SendResult::Done);
    return false;
  }
  return true;
}

void WebServerConnection::responseBodyPiece(std::optional<platform::Data> data,
                                            const platform::Error& error) {
  // Pieces that arrive after the connection ended or aborted are dropped.
  if (phase_ != Phase::Response) return;
  auto self = shared_from_this();
  if (sendResponsePiece(std::move(data), error)) pumpResponseBody();
}

void WebServerConnection::endResponse(bool success) {
  // The phase check lets the response end only once, whichever path ends it first.
  if (phase_ != Phase::Response) return;
  if (responseBodyOpened_) {
    responseBodyOpened_ = false;
    response_->performClose();
  }
  // A truncated or failed response closes at once; a complete one may linger so that the client
  // receives it before the socket closes.
  if (success && !truncatedResponse_) {
    finishGracefully();
  } else {
    closeNow();
  }
}

// ---- Abort and close ----

void WebServerConnection::abort(const std::shared_ptr<WebServerRequest>& request, int statusCode) {
  // Aborting is done once: a connection already aborting, lingering or closed does nothing.
  if (phase_ == Phase::Closed || phase_ == Phase::Aborting || phase_ == Phase::Lingering) return;
  if (bodyOpened_ && !bodyClosed_) {
    bodyClosed_ = true;
    platform::Error ignored;
    request_->performClose(&ignored);
  }
  setPhase(Phase::Aborting);
  statusCode_ = statusCode;
  // A request given here replaces the stored one, so that the log line names it.
  if (request) request_ = request;
  // The idle timeout bounds the abort write; `deadlinePassed` closes the connection when the write
  // takes longer.
  setDeadline(configuration_->idleTimeout);
  // While the hook runs, write completions must not linger or close; for example, a write that
  // finished synchronously inside the hook.
  abortHookRunning_ = true;
  runHook([&] { abortRequest(request, statusCode); });
  abortHookRunning_ = false;
  // When writes are still pending, the last one's completion in `writeData` lingers or closes
  // instead; the phase check covers a hook that closed the connection itself.
  if (phase_ == Phase::Aborting && pendingHookWrites_ == 0) {
    if (hookWriteFailed_) {
      closeNow();
    } else {
      linger();
    }
  }
}

// ---- I/O for subclasses ----

void WebServerConnection::readData(std::shared_ptr<platform::Data> buffer, std::size_t length,
                                   std::function<void(bool success)> completion) {
  // Runs the read on the strand, whichever thread the subclass calls from.
  auto self = shared_from_this();
  asio::dispatch(socket_->strand,
                 [self, buffer = std::move(buffer), length, completion = std::move(completion)]() mutable {
                   self->readDataNow(std::move(buffer), length, std::move(completion));
                 });
}

void WebServerConnection::readDataNow(std::shared_ptr<platform::Data> buffer, std::size_t length,
                                      std::function<void(bool)> completion) {
  // Fails when the connection is closed or no buffer was given.
  if (phase_ == Phase::Closed || !buffer) {
    completion(false);
    return;
  }
  const std::size_t start = buffer->size();
  buffer->resize(start + length);
  std::size_t n = 0;
  int error = 0;
  auto result = readSome(descriptor_, buffer->data() + start, length, &n, &error);
  // Appends only what was read: a 10-byte buffer read for 4096 that got 100 bytes ends at 110
  // bytes.
  buffer->resize(start + (result == ReadResult::Data ? n : 0));
  switch (result) {
    case ReadResult::WouldBlock:
      socket_->asyncWait(asio::socket_base::wait_read,
                         [self = shared_from_this(), buffer, length,
                          completion = std::move(completion)](const asio::error_code& waitError) mutable {
                           if (waitError) {
                             completion(false);
                           } else {
                             // Once readable, the same read is tried again with the same buffer
                             // and length.
                             self->readDataNow(std::move(buffer), length, std::move(completion));
                           }
                         });
      return;
    case ReadResult::Data:
      runHook([&] { didReadBytes(buffer->data() + start, n); });
      completion(true);
      return;
    case ReadResult::End:
      if (totalBytesRead_ == 0) {
        WebServerLog(kWebServerLoggingLevel_Warning, "No data received from socket {}", descriptor_);
      } else {
        WebServerLog(kWebServerLoggingLevel_Error, "No more data available on socket {}", descriptor_);
      }
      completion(false);
      return;
    case ReadResult::Failed:
      WebServerLog(kWebServerLoggingLevel_Error, "Error while reading from socket {}: {} ({})", descriptor_,
                   std::strerror(error), error);
      completion(false);
      return;
  }
}

// Reads into `buffer` until a blank line appears, then trims the buffer to the head and hands over
// the bytes after it; the completion gets nullopt when the read fails, when the head exceeds
// `kMaximumHeadSize`, or when no buffer was given.
void WebServerConnection::readHeaders(std::shared_ptr<platform::Data> buffer,
                                      std::function<void(std::optional<platform::Data> extra)> completion) {
  readHeadersStep(std::move(buffer), 0, std::move(completion));
}

void WebServerConnection::readHeadersStep(std::shared_ptr<platform::Data> buffer, std::size_t searchFrom,
                                          std::function<void(std::optional<platform::Data>)> completion) {
  if (buffer) {
    std::string_view received(reinterpret_cast<const char*>(buffer->data()), buffer->size());
    auto terminator = received.find("\r\n\r\n", searchFrom);
    if (terminator != std::string_view::npos) {
      platform::Data extra(buffer->begin() + static_cast<std::ptrdiff_t>(terminator + 4), buffer->end());
      buffer->resize(terminator + 4);
      completion(std::move(extra));
      return;
    }
    if (buffer->size() >= kMaximumHeadSize) {
      WebServerLog(kWebServerLoggingLevel_Error, "Request headers too large on socket {}", descriptor_);
      completion(std::nullopt);
      return;
    }
  }
  // Computed before the read, so the next search starts 3 bytes before the new bytes and a
  // terminator split across reads is still found.
  const std::size_t next = buffer && buffer->size() >= 3 ? buffer->size() - 3 : 0;
  const std::size_t room = kMaximumHeadSize - (buffer ? buffer->size() : 0);
  auto self = shared_from_this();
  // Each read takes at most 4096 bytes and never more than the head limit allows.
  readData(buffer, std::min<std::size_t>(room, 4096),
           [self, buffer, next, completion = std::move(completion)](bool success) mutable {
             if (!success) {
               completion(std::nullopt);
             } else {
               self->readHeadersStep(std::move(buffer), next, std::move(completion));
             }
           });
}

// Reads exactly `remaining` body bytes from the socket into the request, at most 256 KiB per read,
// and completes with false on any read or write failure.
void WebServerConnection::readBodyWithRemainingLength(std::uint64_t remaining,
                                                      std::function<void(bool success)> completion) {
  auto self = shared_from_this();
  asio::dispatch(socket_->strand, [self, remaining, completion = std::move(completion)]() mutable {
    self->readBodyStep(remaining, std::move(completion));
  });
}

void WebServerConnection::readBodyStep(std::uint64_t remaining, std::function<void(bool)> completion) {
  if (remaining == 0) {
    completion(true);
    return;
  }
  auto piece = std::make_shared<platform::Data>();
  piece->reserve(kBodyBufferSize);
  auto self = shared_from_this();
  readDataNow(piece, static_cast<std::size_t>(std::min<std::uint64_t>(remaining, kBodyBufferSize)),
              [self, piece, remaining, completion = std::move(completion)](bool success) mutable {
                // `request_` is reset by `closeNow`, so a connection closed during the read fails
                // here.
                if (!success || !self->request_) {
                  completion(false);
                  return;
                }
                platform::Error error;
                if (!self->request_->performWriteData(std::span(piece->data(), piece->size()), &error)) {
                  WebServerLog(kWebServerLoggingLevel_Error, "Failed writing request body on socket {}: {}",
                               self->descriptor_, error.description);
                  completion(false);
                  return;
                }
                // `readDataNow` reports success only with at least one byte, bounded by the amount
                // asked for, so `remaining` shrinks without going below zero.
                self->readBodyStep(remaining - piece->size(), std::move(completion));
              });
}

// Decodes a chunked body into the request, starting with the bytes already in `buffer` (an empty
// one when none is given) and reading more as needed. Bytes after the last chunk stay in the
// buffer.
void WebServerConnection::readNextBodyChunk(std::shared_ptr<platform::Data> buffer,
                                            std::function<void(bool success)> completion) {
  auto self = shared_from_this();
  asio::dispatch(socket_->strand,
                 [self, buffer = std::move(buffer), completion = std::move(completion)]() mutable {
                   // Each call starts a fresh decoder, which then travels with every later step.
                   self->feedBodyChunks(std::make_shared<WebServerChunkedDecoder>(),
                                        buffer ? std::move(buffer) : std::make_shared<platform::Data>(),
                                        std::move(completion));
                 });
}

void WebServerConnection::feedBodyChunks(std::shared_ptr<WebServerChunkedDecoder> decoder,
                                         std::shared_ptr<platform::Data> buffer,
                                         std::function<void(bool)> completion) {
  if (!request_) {
    completion(false);
    return;
  }
  std::size_t consumed = 0;
  platform::Error writeError;
  auto status = decoder->decode(
      std::span(buffer->data(), buffer->size()), &consumed,
      [&](std::span<const std::uint8_t> piece) { return request_->performWriteData(piece, &writeError); });
  // Consumed bytes are removed, so only undecoded bytes stay for the next pass.
  buffer->erase(buffer->begin(), buffer->begin() + static_cast<std::ptrdiff_t>(consumed));
  if (status == WebServerChunkedDecoder::Status::Finished) {
    completion(true);
    return;
  }
  if (status == WebServerChunkedDecoder::Status::Failed) {
    if (decoder->failure() == WebServerChunkedDecoder::Failure::SinkRefused) {
      WebServerLog(kWebServerLoggingLevel_Error, "Failed writing request body on socket {}: {}", descriptor_,
                   writeError.description);
    } else if (decoder->failure() == WebServerChunkedDecoder::Failure::MissingCRLF) {
      WebServerLog(kWebServerLoggingLevel_Error,
                   "Missing terminating CRLF sequence for chunk reading request body on socket {}",
                   descriptor_);
    } else {
      WebServerLog(kWebServerLoggingLevel_Error, "Invalid chunk length reading request body on socket {}",
                   descriptor_);
    }
    completion(false);
    return;
  }
  // The decoder needs more data: the read appends to the same buffer and decoding resumes.
  auto self = shared_from_this();
  readDataNow(buffer, kChunkedBufferSize,
              [self, decoder, buffer, completion = std::move(completion)](bool success) mutable {
                if (!success) {
                  completion(false);
                } else {
                  self->feedBodyChunks(std::move(decoder), std::move(buffer), std::move(completion));
                }
              });
}

// Lets a subclass write the response head itself. `headWrittenByHook_` keeps `finishWithResponse`
// from writing another, and the framing state is set as `finishWithResponse` would set it.
void WebServerConnection::writeHeadersWithCompletionBlock(std::function<void(bool success)> completion) {
  auto self = shared_from_this();
  asio::dispatch(socket_->strand, [self, completion = std::move(completion)]() mutable {
    if (!self->response_ || self->phase_ == Phase::Closed) {
      completion(false);
      return;
    }
    self->headWrittenByHook_ = true;
    self->statusCode_ = self->response_->statusCode();
    self->chunkedResponse_ = self->response_->usesChunkedTransferEncoding() && self->httpMinorVersion_ >= 1;
    self->responseRemaining_ = self->response_->contentLength();
    self->writeData(platform::dataFromString(self->responseHead(*self->response_)), std::move(completion));
  });
}

// Sends the body of `response_` with the framing that the head announced; a response without a
// body, or a mapped HEAD, completes with true at once, and the body is closed before the
// completion runs.
void WebServerConnection::writeBodyWithCompletionBlock(std::function<void(bool success)> completion) {
  auto self = shared_from_this();
  asio::dispatch(socket_->strand, [self, completion = std::move(completion)]() mutable {
    auto& response = self->response_;
    if (!response || self->phase_ == Phase::Closed) {
      completion(false);
      return;
    }
    if (!response->hasBody() || self->virtualHEAD_) {
      completion(true);
      return;
    }
    response->prepareForReading();
    platform::Error error;
    if (!response->performOpen(&error)) {
      WebServerLog(kWebServerLoggingLevel_Error, "Failed opening response body for socket {}: {}",
                   self->descriptor_, error.description);
      completion(false);
      return;
    }
    self->writeBodyStep([self, completion = std::move(completion)](bool success) {
      self->response_->performClose();
      completion(success);
    });
  });
}

// Reads one piece, frames it on the strand and writes it, then repeats until the end of the body
// or a failure.
void WebServerConnection::writeBodyStep(std::function<void(bool)> completion) {
  auto self = shared_from_this();
  auto strand = socket_->strand;
  response_->performReadDataWithCompletion(
      [self, strand, completion = std::move(completion)](std::optional<platform::Data> data,
                                                         const platform::Error& error) mutable {
        asio::dispatch(
            strand, [self, data = std::move(data), error, completion = std::move(completion)]() mutable {
              auto outgoing = std::make_shared<Outgoing>();
              bool finished = false;
              if (!self->takeResponsePiece(std::move(data), error, outgoing.get(), &finished)) {
                completion(false);
                return;
              }
              platform::Data bytes;
              // The framed pieces are joined into one buffer, because `writeData` takes a single
              // block of data.
              for (auto& piece : outgoing->pieces) bytes.insert(bytes.end(), piece.begin(), piece.end());
              auto next = [self, finished, completion = std::move(completion)](bool success) mutable {
                if (!success || finished) {
                  completion(success);
                } else {
                  self->writeBodyStep(std::move(completion));
                }
              };
              // An end of body that adds no bytes, for example a non-chunked body of unknown
              // length, finishes without a write.
              if (bytes.empty()) {
                next(true);
              } else {
                self->writeData(std::move(bytes), std::move(next));
              }
            });
      });
}

void WebServerConnection::writeData(platform::Data data, std::function<void(bool success)> completion) {
  // Calls from other threads are re-dispatched, so that the write joins the connection's other
  // work on its strand.
  if (!socket_->strand.running_in_this_thread()) {
    // From a hook's own thread: the write joins the connection's other work on its strand.
    auto self = shared_from_this();
    asio::dispatch(socket_->strand,
                   [self, data = std::move(data), completion = std::move(completion)]() mutable {
                     self->writeData(std::move(data), std::move(completion));
                   });
    return;
  }
  if (phase_ == Phase::Closed) {
    if (completion) completion(false);
    return;
  }
  // Counts writes in flight, so `abort` and this completion know when the last one ends.
  ++pendingHookWrites_;
  auto self = shared_from_this();
  auto done = [self, completion](bool success) {
    --self->pendingHookWrites_;
    if (!success) self->hookWriteFailed_ = true;
    if (completion) completion(success);
    // The last abort write to end, once the hook itself has returned, decides the close: lingering
    // after success, closing at once after any failure.
    if (self->phase_ == Phase::Aborting && self->pendingHookWrites_ == 0 && !self->abortHookRunning_) {
      if (self->hookWriteFailed_) {
        self->closeNow();
      } else {
        self->linger();
      }
    }
  };
  auto outgoing = std::make_shared<Outgoing>();
  outgoing->add(std::move(data));
  auto result = send(outgoing, done);
  // A write that finished or failed without waiting runs `done` here, since `send` calls it only
  // when pending.
  if (result != SendResult::Pending) done(result == SendResult::Done);
}

void WebServerConnection::finishGracefully() {
  if (requestConsumed_) {
    int waiting = 0;
    // When the whole request was taken and no bytes are waiting, the socket can close at once; an
    // ioctl failure falls back to lingering.
    if (::ioctl(descriptor_, FIONREAD, &waiting) == 0 && waiting == 0) {
      closeNow();
      return;
    }
  }
  linger();
}

// Closing a socket with unread bytes makes the kernel reset the connection, and the client may then
// lose the response it has not read yet. So the sending side is shut first (the client sees the
// end of the response), the rest of the request is read and dropped for a short, bounded while,
// and only then is the socket closed.
void WebServerConnection::linger() {
  if (phase_ == Phase::Closed || phase_ == Phase::Lingering) return;
  setPhase(Phase::Lingering);
  // If the sending side cannot be shut, the socket is closed directly.
  if (::shutdown(descriptor_, SHUT_WR) != 0) {
    closeNow();
    return;
  }
  // `deadlinePassed` closes a lingering connection at this deadline, however much it is still
  // receiving.
  setDeadline(kLingerTimeout);
  drainLinger();
}

void WebServerConnection::drainLinger() {
  if (phase_ != Phase::Lingering) return;
  // A 16 KiB scratch buffer on the stack; its contents are discarded.
  std::uint8_t scratch[16 * 1024];
  while (true) {
    std::size_t n = 0;
    int error = 0;
    auto result = readSome(descriptor_, scratch, sizeof scratch, &n, &error);
    if (result == ReadResult::WouldBlock) {
      auto self = shared_from_this();
      socket_->asyncWait(asio::socket_base::wait_read, [self](const asio::error_code& waitError) {
        if (waitError) return;
        self->drainLinger();
      });
      return;
    }
    // The client's end of stream, or an error, ends the linger.
    if (result != ReadResult::Data) {
      closeNow();
      return;
    }
    lingerBytes_ += n;
    // A client that keeps sending past the cap is cut off.
    if (lingerBytes_ > kMaximumLingerBytes) {
      closeNow();
      return;
    }
  }
}

void WebServerConnection::closeNow() {
  // `closeNow` is idempotent: every call after the first returns here.
  if (phase_ == Phase::Closed) return;
  Phase previous = phase_;
  setPhase(Phase::Closed);
  clearDeadline();
  // The timer's handler then sees Closed and does not re-arm.
  socket_->timer.cancel();
  if (responseBodyOpened_) {
    responseBodyOpened_ = false;
    response_->performClose();
  }
  if (bodyOpened_ && !bodyClosed_) {
    bodyClosed_ = true;
    platform::Error closeError;
    request_->performClose(&closeError);
  }
  // Cancelling the request tells a handler still running that nobody will receive its answer.
  if (previous == Phase::Processing && request_) request_->cancel();
  int error = 0;
  // A failed close is only logged; the teardown goes on.
  if (!socket_->close(&error)) {
    WebServerLog(kWebServerLoggingLevel_Error, "Failed closing socket {} for connection: {} ({})",
                 descriptor_, std::strerror(error), error);
  }
  // The `close` hook runs only for connections that `open` accepted.
  if (opened_) runHook([&] { close(); });
  descriptor_ = -1;
  // A connection closed to make room before it began was never counted as active: it only gives
  // back its admission.
  if (counted_) {
    counted_ = false;
    server_->didEndConnection(this);
  } else {
    server_->forgetConnection(this);
  }
  // Releases the request, the response and the buffers now rather than when the connection object
  // is destroyed.
  response_.reset();
  request_.reset();
  platform::Data().swap(head_);
  platform::Data().swap(bodyBuffer_);
}

// ---- Writing ----

WebServerConnection::SendResult WebServerConnection::send(std::shared_ptr<Outgoing> outgoing,
                                                          std::function<void(bool)> whenPending) {
  // Writes as much of `outgoing` as the socket takes, up to 64 pieces per `sendmsg`. It returns
  // Done or Failed without calling `whenPending`; on Pending it waits, and `whenPending` gets the
  // final result.
  constexpr std::size_t kMaximumPieces = 64;
  iovec vectors[kMaximumPieces];
  while (!outgoing->done()) {
    if (phase_ == Phase::Closed) return SendResult::Failed;
    // A write that follows another must not wait for the acknowledgement of the first.
    if (writesStarted_ && !noDelay_) {
      int one = 1;
      ::setsockopt(descriptor_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      noDelay_ = true;
    }
    std::size_t count = 0;
    for (std::size_t i = outgoing->index; i < outgoing->pieces.size() && count < kMaximumPieces; ++i) {
      auto& piece = outgoing->pieces[i];
      // Only the first piece can be partly written; its remaining bytes start at `offset`.
      std::size_t skip = i == outgoing->index ? outgoing->offset : 0;
      vectors[count].iov_base = piece.data() + skip;
      vectors[count].iov_len = piece.size() - skip;
      ++count;
    }
    msghdr message{};
    message.msg_iov = vectors;
    message.msg_iovlen = count;
    // MSG_NOSIGNAL turns a closed peer into an EPIPE error instead of a SIGPIPE signal;
    // MSG_DONTWAIT keeps the call non-blocking.
    ssize_t result = ::sendmsg(descriptor_, &message, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (result < 0 && errno == EINTR) continue;
    if (result < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      // A blocked write is bounded by the idle timeout; `deadlinePassed` closes the connection
      // when it is exceeded.
      setDeadline(configuration_->idleTimeout);
      auto self = shared_from_this();
      socket_->asyncWait(
          asio::socket_base::wait_write,
          [self, outgoing, whenPending = std::move(whenPending)](const asio::error_code& waitError) {
            if (waitError) {
              whenPending(false);
              return;
            }
            self->continueSend(outgoing, whenPending);
          });
      return SendResult::Pending;
    }
    if (result < 0) {
      int error = errno;
      WebServerLog(kWebServerLoggingLevel_Error, "Error while writing to socket {}: {} ({})", descriptor_,
                   std::strerror(error), error);
      return SendResult::Failed;
    }
    writesStarted_ = true;
    auto written = static_cast<std::size_t>(result);
    // Tell the hook about every byte written, piece by piece.
    while (written > 0 && !outgoing->done()) {
      auto& piece = outgoing->pieces[outgoing->index];
      std::size_t take = std::min(written, piece.size() - outgoing->offset);
      runHook([&] { didWriteBytes(piece.data() + outgoing->offset, take); });
      written -= take;
      outgoing->offset += take;
      if (outgoing->offset == piece.size()) {
        ++outgoing->index;
        outgoing->offset = 0;
      }
    }
  }
  return SendResult::Done;
}

// Resumes a write after the socket became writable, and reports the outcome once the write
// completes or fails.
void WebServerConnection::continueSend(std::shared_ptr<Outgoing> outgoing,
                                       std::function<void(bool)> completion) {
  auto result = send(outgoing, completion);
  if (result == SendResult::Pending) return;
  // Clears the write deadline. In the other phases a deadline belongs to a read, and clearing it
  // would lift that read's bound.
  if (phase_ == Phase::Response || phase_ == Phase::Aborting) clearDeadline();
  completion(result == SendResult::Done);
}

// ---- Deadlines ----

void WebServerConnection::setDeadline(double delay) { setDeadlineAt(Clock::now() + seconds(delay)); }

// A later deadline is only stored, and the timer re-arms when it fires early. An earlier one
// cancels the armed wait, whose handler then re-arms at the new time.
void WebServerConnection::setDeadlineAt(Clock::time_point deadline) {
  deadline_ = deadline;
  if (!timerArmed_) {
    armTimer();
  } else if (deadline < armedAt_) {
    // The timer would fire too late: its handler re-arms it at the new deadline.
    socket_->timer.cancel();
  }
}

// The maximum time point means no deadline: the timer's handler stops without acting.
void WebServerConnection::clearDeadline() { deadline_ = Clock::time_point::max(); }

// One timer serves every wait: it is armed at the current deadline and, when it fires, either acts
// (the deadline passed) or re-arms itself at a deadline that moved meanwhile.
void WebServerConnection::armTimer() {
  timerArmed_ = true;
  armedAt_ = deadline_;
  socket_->timer.expires_at(deadline_);
  auto self = shared_from_this();
  // The error code is ignored; a cancelled wait goes through the same checks as one that expired.
  socket_->timer.async_wait([self](const asio::error_code&) {
    self->timerArmed_ = false;
    if (self->phase_ == Phase::Closed || self->deadline_ == Clock::time_point::max()) return;
    // The deadline moved later after the timer was armed, so the timer is armed again.
    if (Clock::now() < self->deadline_) {
      self->armTimer();
      return;
    }
    self->deadlinePassed();
  });
}

void WebServerConnection::deadlinePassed() {
  clearDeadline();
  switch (phase_) {
    case Phase::Head:
      // A client that sent nothing is closed silently; a partial head gets 408.
      if (headLength_ == 0) {
        WebServerLog(kWebServerLoggingLevel_Warning, "No request received in time on socket {}", descriptor_);
        closeNow();
      } else {
        reject(408, nullptr, "Timed out reading request headers from socket {}", descriptor_);
      }
      return;
    case Phase::Body:
      WebServerLog(kWebServerLoggingLevel_Error, "Timed out reading request body from socket {}",
                   descriptor_);
      failRequestBody(408);
      return;
    case Phase::Response:
    case Phase::Aborting:
      WebServerLog(kWebServerLoggingLevel_Error, "Timed out writing to socket {}", descriptor_);
      closeNow();
      return;
    case Phase::Lingering:
      closeNow();
      return;
    // No deadline is set while a handler runs, and a closed connection has nothing left to do.
    case Phase::Processing:
    case Phase::Closed:
      return;
  }
}
