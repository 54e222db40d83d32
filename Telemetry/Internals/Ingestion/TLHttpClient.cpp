/*
 * Sends HTTP requests on one background worker thread that drives libcurl's multi interface.
 * start() queues a Transfer under mutex_ and wakes the worker, starting it on first use. The
 * worker loads libcurl, then loops: it takes the queued work, adds each transfer to the multi
 * handle, reads the finished ones and polls for activity. Every transfer ends in finish(), which
 * posts its completion on completionQueue_. cancelAll() and the destructor set flags that the
 * worker reads on its next turn.
 */
#include "Telemetry/Internals/Ingestion/TLHttpClient.h"

#include <algorithm>
#include <cctype>

#include "Telemetry/Internals/Util/TLHttpUtil.h"
#include "platform/CurlLibrary.h"
#include "platform/ThreadSignals.h"

namespace {

// Marks a transfer that we ended ourselves.
constexpr int kCancelledByUs = -1;

// Each byte is cast to unsigned char before std::tolower, because a negative char would be
// undefined behaviour. Only single-byte letters fold.
bool equalsIgnoringCase(const std::string& a, const std::string& b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// Strips whitespace at both ends, which also drops the "\r\n" that ends each header line handed to
// onHeader.
std::string trimmed(std::string text) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.pop_back();
  std::size_t start = 0;
  while (start < text.size() && std::isspace(static_cast<unsigned char>(text[start]))) ++start;
  return text.substr(start);
}

}  // namespace

std::optional<std::string> TLHttpResponse::valueForHeader(const std::string& name) const {
  // The first header whose name matches without regard to case wins, so a repeated header's later
  // values are never returned.
  for (const auto& [key, value] : headers)
    if (equalsIgnoringCase(key, name)) return value;
  return std::nullopt;
}

std::optional<std::string> TLHttpRequest::valueForHeader(const std::string& name) const {
  for (const auto& [key, value] : headers)
    if (equalsIgnoringCase(key, name)) return value;
  return std::nullopt;
}

// Owns one request's libcurl state. The easy handle and header list are freed with it. Its heap
// address is libcurl's callback context, so it must outlive the handle's time in the multi handle.
struct TLHttpClient::Transfer {
  const platform::CurlFunctions* curl = nullptr;
  CURL* easy = nullptr;
  curl_slist* headerList = nullptr;
  TLHttpRequest request;
  Completion completion;
  std::shared_ptr<TLHttpResponse> response = std::make_shared<TLHttpResponse>();
  platform::Data body;

  ~Transfer() {
    if (!curl) return;
    if (easy) curl->curl_easy_cleanup(easy);
    curl->curl_slist_free_all(headerList);
  }

  static std::size_t onBody(char* data, std::size_t size, std::size_t count, void* context) {
    auto* self = static_cast<Transfer*>(context);
    std::size_t length = size * count;
    // Answers are read whole but kept only up to the limit.
    std::size_t room = kMaxResponseBodySize - std::min(kMaxResponseBodySize, self->body.size());
    // The min keeps room from wrapping, and room is 0 once the limit is reached. With a limit of
    // L, L-10 bytes kept and a 100-byte chunk, 10 bytes are kept.
    self->body.insert(self->body.end(), data, data + std::min(room, length));
    // The full length is returned even when bytes are dropped, because libcurl aborts a transfer
    // whose write callback returns less.
    return length;
  }

  static std::size_t onHeader(char* data, std::size_t size, std::size_t count, void* context) {
    auto* self = static_cast<Transfer*>(context);
    std::size_t length = size * count;
    std::string line(data, length);
    if (line.rfind("HTTP/", 0) == 0) {
      // A new answer (after a redirect or an interim answer): only the last one counts.
      self->response->headers.clear();
    } else if (auto colon = line.find(':'); colon != std::string::npos) {
      // A line without ':' is ignored, such as the blank line that ends a header block.
      self->response->headers.emplace_back(trimmed(line.substr(0, colon)), trimmed(line.substr(colon + 1)));
    }
    return length;
  }
};

TLHttpClient::TLHttpClient(long maxConnectionsPerHost,
                           std::shared_ptr<platform::DispatchQueue> completionQueue,
                           std::function<bool()> isOffline)
    : maxConnectionsPerHost_(maxConnectionsPerHost),
      completionQueue_(std::move(completionQueue)),
      isOffline_(std::move(isOffline)) {}

TLHttpClient::~TLHttpClient() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    // The wakeup breaks a curl_multi_poll and the notify ends a wait on wake_. Joining then waits
    // for the worker to cancel what is left.
    if (multi_) curl_->curl_multi_wakeup(static_cast<CURLM*>(multi_));
  }
  wake_.notify_all();
  if (worker_.joinable()) worker_.join();
}

std::uint64_t TLHttpClient::wakeUps() const {
  std::lock_guard lock(mutex_);
  return wakeUps_;
}

void TLHttpClient::start(TLHttpRequest request, Completion completion) {
  auto transfer = std::make_unique<Transfer>();
  transfer->request = std::move(request);
  transfer->completion = std::move(completion);
  std::lock_guard lock(mutex_);
  incoming_.push_back(std::move(transfer));
  if (!worker_.joinable()) {
    // The worker opens libcurl: the caller (the logs queue) never waits for the library to load.
    worker_ = platform::startBackgroundThread("qv-telemetry", [this] { run(); });
  } else if (multi_) {
    // The worker may be blocked in curl_multi_poll or waiting on wake_, so both are woken.
    // takeWork checks incoming_ under mutex_, so no queued transfer is missed.
    curl_->curl_multi_wakeup(static_cast<CURLM*>(multi_));
  }
  wake_.notify_all();
}

void TLHttpClient::cancelAll() {
  std::lock_guard lock(mutex_);
  // The worker consumes the flag on its next turn. It ends what is queued or running then, not
  // later start() calls.
  cancelRequested_ = true;
  if (multi_) curl_->curl_multi_wakeup(static_cast<CURLM*>(multi_));
  wake_.notify_all();
}

// When offline, resolve and connect failures become kTLURLErrorNotConnectedToInternet. A code not
// listed gives -1.
std::int64_t TLHttpClient::urlErrorCodeForCurlCode(int curlCode, bool offline) {
  switch (curlCode) {
    case kCancelledByUs:
      return kTLURLErrorCancelled;
    case CURLE_GOT_NOTHING:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
      return kTLURLErrorNetworkConnectionLost;
    case CURLE_COULDNT_RESOLVE_HOST:
      return offline ? kTLURLErrorNotConnectedToInternet : kTLURLErrorCannotFindHost;
    case CURLE_COULDNT_CONNECT:
      return offline ? kTLURLErrorNotConnectedToInternet : kTLURLErrorCannotConnectToHost;
    case CURLE_OPERATION_TIMEDOUT:
      return kTLURLErrorTimedOut;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_SSL_SHUTDOWN_FAILED:
    case CURLE_USE_SSL_FAILED:
      return -1200;  // secure connection failed
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
      return -1202;  // server certificate untrusted
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
      return -1203;  // server certificate has an unknown root
    case CURLE_SSL_CERTPROBLEM:
      return -1205;  // client certificate rejected
    case CURLE_SSL_CLIENTCERT:
      return -1206;  // client certificate required
    case CURLE_TOO_MANY_REDIRECTS:
      return -1007;
    case CURLE_UNSUPPORTED_PROTOCOL:
      return -1002;
    case CURLE_URL_MALFORMAT:
      return -1000;
    default:
      return -1;  // unknown
  }
}

// CURLE_OK means the exchange completed, whatever the HTTP status, so a 404 still arrives as a
// response. The effective URL is the one after redirects and falls back to the request's URL.
void TLHttpClient::finish(Transfer* transfer, int curlCode) {
  std::shared_ptr<const TLHttpResponse> response;
  std::optional<platform::Data> body;
  std::optional<platform::Error> error;
  if (curlCode == CURLE_OK) {
    long status = 0;
    transfer->curl->curl_easy_getinfo(transfer->easy, CURLINFO_RESPONSE_CODE, &status);
    char* url = nullptr;
    transfer->curl->curl_easy_getinfo(transfer->easy, CURLINFO_EFFECTIVE_URL, &url);
    transfer->response->statusCode = status;
    transfer->response->url = url ? url : transfer->request.url;
    response = transfer->response;
    body = std::move(transfer->body);
  } else {
    bool offline = isOffline_ && isOffline_();
    // The ternary keeps a cancelled transfer from using curl, which is still null when the
    // transfer is cancelled before addTransfer runs.
    std::string description = curlCode == kCancelledByUs
                                  ? "cancelled"
                                  : transfer->curl->curl_easy_strerror(static_cast<CURLcode>(curlCode));
    error = platform::Error::make(kTLURLErrorDomain, urlErrorCodeForCurlCode(curlCode, offline), description);
  }
  // The completion is moved out, so it runs at most once. Either a response with its body is set
  // or an error is, never both.
  auto completion = std::move(transfer->completion);
  if (completion) {
    // The completion runs later on completionQueue_, not on the worker thread, and it holds its
    // own results, so the Transfer may be freed first.
    completionQueue_->async([completion = std::move(completion), response = std::move(response),
                             body = std::move(body),
                             error = std::move(error)] { completion(response, body, error); });
  }
}

// Loops until libcurl loads, keeping its functions in curl_, or until the client stops. After each
// failed load it waits for work, fails everything queued, and then tries the load again.
const platform::CurlFunctions* TLHttpClient::openLibrary() {
  while (true) {
    platform::Error loadError;
    const platform::CurlFunctions* functions = platform::curl(&loadError);
    std::vector<std::unique_ptr<Transfer>> taken;
    bool cancelled = false;
    {
      std::unique_lock lock(mutex_);
      if (functions) {
        curl_ = functions;
        return functions;
      }
      wake_.wait(lock, [&] { return stopping_ || cancelRequested_ || !incoming_.empty(); });
      cancelled = stopping_ || cancelRequested_;
      cancelRequested_ = false;
      taken = std::move(incoming_);
      incoming_.clear();
    }
    // Without libcurl no request can go out. Each fails like a connection that cannot be made, so
    // the senders keep what they meant to send and try again later (when the library is asked for
    // once more).
    for (auto& transfer : taken) {
      if (cancelled) {
        finish(transfer.get(), kCancelledByUs);
      } else if (auto completion = std::move(transfer->completion)) {
        // The error is built here with the load error's description, because finish would ask the
        // unloaded library for one.
        auto error = platform::Error::make(
            kTLURLErrorDomain, urlErrorCodeForCurlCode(CURLE_FAILED_INIT, false), loadError.description);
        completionQueue_->async([completion = std::move(completion), error = std::move(error)] {
          completion(nullptr, std::nullopt, error);
        });
      }
    }
    std::lock_guard lock(mutex_);
    if (stopping_) return nullptr;
  }
}

// What the worker takes from the callers in one turn: the transfers to start, or (on cancelAll or
// stop) every transfer to end with the cancellation error.
struct TLHttpClient::Work {
  std::vector<std::unique_ptr<Transfer>> added;
  std::vector<std::unique_ptr<Transfer>> cancelled;
  bool stop = false;
};

void TLHttpClient::run() {
  const platform::CurlFunctions* curlFunctions = openLibrary();
  if (!curlFunctions) return;
  const platform::CurlFunctions& curl = *curlFunctions;
  CURLM* multi = openMulti(curl);
  Running running;
  while (true) {
    Work work = takeWork(curl, multi, running);
    // Cancelled transfers are finished before the stop check, so the stopping turn still reports
    // each one.
    for (auto& transfer : work.cancelled) finish(transfer.get(), kCancelledByUs);
    work.cancelled.clear();
    if (work.stop) break;

    for (auto& transfer : work.added) addTransfer(curl, multi, running, transfer);
    work.added.clear();

    finishEndedTransfers(curl, multi, running);
    // With nothing running the worker skips polling, and its next takeWork sleeps on wake_
    // instead.
    if (!running.empty()) pollTransfers(curl, multi);
  }
  closeMulti(curl, multi);
}

CURLM* TLHttpClient::openMulti(const platform::CurlFunctions& curl) {
  CURLM* multi = curl.curl_multi_init();
  // Caps open connections per host; libcurl holds further transfers to that host until a
  // connection frees.
  curl.curl_multi_setopt(multi, CURLMOPT_MAX_HOST_CONNECTIONS, maxConnectionsPerHost_);
  std::lock_guard lock(mutex_);
  multi_ = multi;
  return multi;
}

void TLHttpClient::closeMulti(const platform::CurlFunctions& curl, CURLM* multi) {
  {
    std::lock_guard lock(mutex_);
    // multi_ is cleared under mutex_ before cleanup, so start(), cancelAll() and the destructor
    // never wake a freed handle.
    multi_ = nullptr;
  }
  curl.curl_multi_cleanup(multi);
}

TLHttpClient::Work TLHttpClient::takeWork(const platform::CurlFunctions& curl, CURLM* multi,
                                          Running& running) {
  Work work;
  std::unique_lock lock(mutex_);
  if (running.empty() && incoming_.empty() && !stopping_ && !cancelRequested_) {
    // Nothing to do: sleep without any timer until work arrives.
    wake_.wait(lock, [&] { return stopping_ || cancelRequested_ || !incoming_.empty(); });
    ++wakeUps_;
  }
  work.stop = stopping_;
  if (cancelRequested_ || stopping_) {
    cancelRequested_ = false;
    for (auto& transfer : incoming_) work.cancelled.push_back(std::move(transfer));
    incoming_.clear();
    // Each handle leaves the multi handle before its Transfer, which owns the easy handle, is
    // freed by the caller.
    for (auto& [easy, transfer] : running) {
      curl.curl_multi_remove_handle(multi, easy);
      work.cancelled.push_back(std::move(transfer));
    }
    running.clear();
  } else {
    work.added = std::move(incoming_);
    incoming_.clear();
  }
  return work;
}

void TLHttpClient::addTransfer(const platform::CurlFunctions& curl, CURLM* multi, Running& running,
                               std::unique_ptr<Transfer>& transfer) {
  transfer->curl = &curl;
  CURL* easy = curl.curl_easy_init();
  transfer->easy = easy;
  const bool safe = appendHeaders(curl, *transfer);
  // A failed easy init or an unsafe header ends the transfer as CURLE_URL_MALFORMAT, which maps to
  // -1000. The Transfer stays in run's work.added and is freed there.
  if (!easy || !safe) {
    finish(transfer.get(), CURLE_URL_MALFORMAT);
    return;
  }
  setTransferOptions(curl, *transfer);
  curl.curl_multi_add_handle(multi, easy);
  // Keyed by the easy handle so finishEndedTransfers can find it from a CURLMsg. Moving the
  // unique_ptr leaves the Transfer's address, the callback context, unchanged.
  running.emplace(easy, std::move(transfer));
}

bool TLHttpClient::appendHeaders(const platform::CurlFunctions& curl, Transfer& transfer) {
  // A header value must never break the request's framing.
  bool unsafe = false;
  for (const auto& [name, value] : transfer.request.headers) {
    // A CR, LF or NUL in a name or value stops the loop and fails the request. Headers appended
    // before it stay in the list and are freed with the Transfer.
    if ((name + value).find_first_of("\r\n", 0) != std::string::npos ||
        (name + value).find('\0') != std::string::npos) {
      unsafe = true;
      break;
    }
    // "Name;" is how libcurl sends a header with an empty value ("Name:" would remove it).
    std::string line = value.empty() ? name + ";" : name + ": " + value;
    // Name "X-A" with an empty value gives "X-A;"; with the value "1" it gives "X-A: 1".
    transfer.headerList = curl.curl_slist_append(transfer.headerList, line.c_str());
  }
  // An empty "Expect:" removes the "Expect: 100-continue" that libcurl may add to a POST body, so
  // the body is sent without waiting for an interim answer.
  transfer.headerList = curl.curl_slist_append(transfer.headerList, "Expect:");
  return !unsafe;
}

void TLHttpClient::setTransferOptions(const platform::CurlFunctions& curl, Transfer& transfer) {
  CURL* easy = transfer.easy;
  const auto& request = transfer.request;
  curl.curl_easy_setopt(easy, CURLOPT_URL, request.url.c_str());
  // CURLOPT_POSTFIELDS does not copy the body. It points into request.body, which the Transfer
  // owns while the handle runs.
  if (request.method == "POST") {
    curl.curl_easy_setopt(easy, CURLOPT_POST, 1L);
    curl.curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    curl.curl_easy_setopt(easy, CURLOPT_POSTFIELDS, request.body.data());
  } else if (request.method != "GET") {
    curl.curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }
  curl.curl_easy_setopt(easy, CURLOPT_HTTPHEADER, transfer.headerList);
  curl.curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
  curl.curl_easy_setopt(easy, CURLOPT_MAXREDIRS, 16L);
  curl.curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  curl.curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl.curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT, kConnectTimeoutSeconds);
  // A transfer slower than 1 byte per second for kLowSpeedTimeSeconds is aborted with
  // CURLE_OPERATION_TIMEDOUT, which becomes kTLURLErrorTimedOut.
  curl.curl_easy_setopt(easy, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl.curl_easy_setopt(easy, CURLOPT_LOW_SPEED_TIME, kLowSpeedTimeSeconds);
  curl.curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  // An empty string asks for every encoding libcurl supports, and libcurl decodes the body before
  // onBody sees it.
  curl.curl_easy_setopt(easy, CURLOPT_ACCEPT_ENCODING, "");
  curl.curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &Transfer::onBody);
  curl.curl_easy_setopt(easy, CURLOPT_WRITEDATA, &transfer);
  curl.curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &Transfer::onHeader);
  curl.curl_easy_setopt(easy, CURLOPT_HEADERDATA, &transfer);
  curl.curl_easy_setopt(easy, CURLOPT_PRIVATE, &transfer);
}

void TLHttpClient::finishEndedTransfers(const platform::CurlFunctions& curl, CURLM* multi, Running& running) {
  int stillRunning = 0;
  curl.curl_multi_perform(multi, &stillRunning);
  int queued = 0;
  while (CURLMsg* message = curl.curl_multi_info_read(multi, &queued)) {
    if (message->msg != CURLMSG_DONE) continue;
    CURL* easy = message->easy_handle;
    int result = message->data.result;
    curl.curl_multi_remove_handle(multi, easy);
    auto found = running.find(easy);
    if (found == running.end()) continue;
    auto transfer = std::move(found->second);
    running.erase(found);
    // finish takes what the completion needs, so the Transfer and its easy handle are freed at the
    // end of this iteration.
    finish(transfer.get(), result);
  }
}

void TLHttpClient::pollTransfers(const platform::CurlFunctions& curl, CURLM* multi) {
  // Waits up to 60 seconds for socket activity, a libcurl timeout that falls due sooner, or a
  // curl_multi_wakeup from another thread.
  curl.curl_multi_poll(multi, nullptr, 0, 60000, nullptr);
  std::lock_guard lock(mutex_);
  ++wakeUps_;
}
