/*
 * Builds reporters that carry an application's identifier, version and a per-identifier report
 * folder under the caches directory, and arms crash handling for the whole process through one
 * shared handler state: its report path, the loader-fed image list and the log writer.
 * enableCrashReporter fills that state and then registers either BSD signal handlers or a Mach
 * exception server whose callback writes the report. Crash callbacks must be set before enabling,
 * and only one enable per process gets past the global gate. The pending report is read back with
 * a size limit or removed. Live reports are written to a temporary file, read back into memory,
 * and the file is deleted.
 */
#include "CRCrashReporter.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>

#include "CRCrashSignalHandler.h"
#include "Platform/CRLoader.h"
#include "crcrash_write_report.h"
#include "platform/Exception.h"
#include "platform/Log.h"
#include "platform/Paths.h"

namespace pc = platform::crash;
namespace fs = std::filesystem;

namespace {

using HandlerState = crcrash_reporter_handler_state;

// Allocated once and never deleted here, so crash handlers find it valid at any point, even while
// static destructors run at exit.
HandlerState& handler_state() {
  static auto* state = new HandlerState();
  return *state;
}

// Guards g_enabled_once, which makes enabling process-wide: a second reporter instance is refused
// just like a second call on the same one.
std::mutex g_enable_mutex;
bool g_enabled_once = false;
// Set to 1 by the first uncaught exception, so only that one is recorded in the writer.
std::atomic<std::int32_t> g_uncaught_once{0};
// A negative value means no override, and the host's Darwin version is used instead.
std::atomic<std::int64_t> g_darwin_major_override{-1};

// Loader callback whose context is the list made in shared_image_list; the slide argument is
// ignored and only the header address and name are kept.
void add_image(std::uint64_t header_addr, std::intptr_t, const char* name, void* context) {
  crcrash_nasync_image_list_append(static_cast<crcrash_async_image_list_t*>(context), header_addr, name);
}
void remove_image(std::uint64_t header_addr, std::intptr_t, const char*, void* context) {
  crcrash_nasync_image_list_remove(static_cast<crcrash_async_image_list_t*>(context), header_addr);
}

// The process's image list, fed by the loader from the first reporter on.
crcrash_async_image_list_t* shared_image_list() {
  // A function-local static is initialised once even under concurrent first calls, so the loader
  // callbacks are registered exactly once per process.
  static crcrash_async_image_list_t* list = [] {
    auto* images = new crcrash_async_image_list_t();
    crcrash_nasync_image_list_init(images, pc::mach_task_self());
    pc::dyld_register_image_callbacks(add_image, remove_image, images);
    return images;
  }();
  return list;
}

// Records the exception's name, reason and return addresses in the armed writer, then aborts; the
// resulting SIGABRT is what the armed handlers see.
void uncaught_exception_handler(const platform::Exception& exception) {
  std::int32_t expected = 0;
  // Only the thread that swaps 0 to 1 records; any later exception returns without touching the
  // writer.
  if (!g_uncaught_once.compare_exchange_strong(expected, 1)) return;
  std::vector<std::uint64_t> addresses = exception.callStackReturnAddresses();
  crcrash_log_writer_set_exception(&handler_state().report.writer, exception.name().c_str(),
                                   exception.reason().c_str(), addresses.data(), addresses.size());
  std::abort();
}

// Darwin signal numbers of the report back to Linux ones, for the siginfo handed to handleSignal.
int linux_signal(int darwin) {
  // For example, a report's 10 becomes SIGBUS and 12 becomes SIGSYS, while 11 passes through
  // unchanged because SIGSEGV has the same number on both systems.
  switch (darwin) {
    case 10:
      return SIGBUS;
    case 12:
      return SIGSYS;
    default:
      return darwin;
  }
}

// Carries the arguments and the result through crcrash_async_thread_state_current, whose callback
// receives only a void pointer.
struct MachWrite {
  HandlerState* state;
  thread_t thread;
  const crcrash_log_signal_info_t* info;
  crcrash_error_t result;
};

// Always returns 0; the writer's result travels back in request->result.
int write_from_server(crcrash_async_thread_state_t* state, void* context) {
  auto* request = static_cast<MachWrite*>(context);
  request->result = crcrash_write_report(&request->state->report, request->thread, state, request->info);
  return 0;
}

std::string localized(const char* text) { return text; }

}  // namespace

// The previous exception ports get the first chance; only if forwarding fails is a report written.
// The context is the handler state passed by enableCrashReporter.
kern_return_t crcrash_mach_exception_callback(task_t task, thread_t thread, exception_type_t type,
                                              const mach_exception_data_type_t* codes,
                                              mach_msg_type_number_t count, void* context) {
  auto* state = static_cast<HandlerState*>(context);
  if (CRCrashMachExceptionForward(task, thread, type, codes, count, &state->previous_ports) ==
      pc::KERN_SUCCESS) {
    return pc::KERN_SUCCESS;
  }
  // A request the fault bridge raised for a Linux signal reports that signal as delivered; the exception
  // table serves requests that came from elsewhere. (The table would turn every SIGSEGV that is not
  // SEGV_MAPERR into SIGBUS, as the kernel it was made for does.)
  crcrash_log_bsd_signal_info_t bsd{};
  pc::fault_bridge_signal_t delivered{};
  // Fills `delivered` and returns true only when the request came from the bridge for a Linux
  // signal.
  const bool from_signal = pc::fault_bridge_signal(thread, type, codes, count, &delivered);
  if (from_signal) {
    crcrash_async_signal_from_linux(delivered.signo, delivered.code, delivered.trapno, &bsd.signo, &bsd.code);
    bsd.address = crcrash_async_signal_address(delivered.code, delivered.address);
  } else {
    std::uint64_t address = 0;
    // If the exception cannot be mapped to a signal, nothing is written and the request fails.
    if (!crcrash_async_mach_exception_get_siginfo(type, codes, count, &bsd.signo, &bsd.code, &address)) {
      CRCRASH_DEBUG("Unexpected error mapping Mach exception to a POSIX signal");
      return pc::KERN_FAILURE;
    }
    bsd.address = reinterpret_cast<void*>(address);
  }
  // The Mach codes are read as unsigned 64-bit values; mach_exception_data_type_t is 64 bits wide.
  crcrash_log_mach_signal_info_t mach{static_cast<std::uint64_t>(type),
                                      reinterpret_cast<const std::uint64_t*>(codes), count};
  crcrash_log_signal_info_t info{&bsd, &mach};
  // The server keeps its claim on the report after the first crash's: a crash of another thread that
  // reaches it later is told by the writer in one line of its own, and is no failed write.
  const bool first_crash_reported = state->report.writer_thread.load() == pc::mach_thread_self();
  MachWrite request{state, thread, &info, CRCRASH_ERR_UNKNOWN};
  // Captures the state of this server thread and calls write_from_server; the crashed thread is
  // passed separately in the request.
  crcrash_async_thread_state_current(write_from_server, &request);
  if (request.result != CRCRASH_ERR_NONE) {
    // Logged only when this thread had not already claimed the writer, so a second crash reaching
    // the server does not log a spurious failure.
    if (!first_crash_reported) CRCRASH_DEBUG("Failed to write live report: %d", request.result);
    return pc::KERN_FAILURE;
  }
  // handleSignal is optional. Fields that are not set stay zero, and the handler gets an all-zero
  // ucontext because no real signal context exists here.
  if (crcrash_crash_callbacks.handleSignal != nullptr) {
    siginfo_t siginfo;
    std::memset(&siginfo, 0, sizeof siginfo);
    if (from_signal) {
      siginfo.si_signo = delivered.signo;
      siginfo.si_code = delivered.code;
      siginfo.si_addr = delivered.address;
    } else {
      // The table path yields Darwin numbering, so the signal is converted. The bridge path
      // already holds Linux values.
      siginfo.si_signo = linux_signal(bsd.signo);
      siginfo.si_code = bsd.code;
      siginfo.si_addr = bsd.address;
    }
    ucontext_t uap;
    std::memset(&uap, 0, sizeof uap);
    crcrash_crash_callbacks.handleSignal(&siginfo, &uap, crcrash_crash_callbacks.context);
  }
  // Returns KERN_FAILURE even after a successful write and callback.
  return pc::KERN_FAILURE;
}

// ---- Making ----

std::shared_ptr<CRCrashReporter> CRCrashReporter::sharedReporter() {
  // The lock makes creation lazy and single: the first caller builds the reporter from the main
  // bundle with the default configuration, and every later caller gets the same pointer.
  static std::mutex lock;
  static std::shared_ptr<CRCrashReporter> shared;
  std::lock_guard guard(lock);
  if (shared == nullptr)
    shared = initWithBundle(&platform::Bundle::main(), CRCrashReporterConfig::defaultConfiguration());
  return shared;
}

std::shared_ptr<CRCrashReporter> CRCrashReporter::init() {
  return initWithConfiguration(CRCrashReporterConfig::defaultConfiguration());
}

std::shared_ptr<CRCrashReporter> CRCrashReporter::initWithConfiguration(
    std::shared_ptr<const CRCrashReporterConfig> config) {
  return initWithBundle(&platform::Bundle::main(), std::move(config));
}

std::shared_ptr<CRCrashReporter> CRCrashReporter::initWithBundle(
    const platform::Bundle* bundle, std::shared_ptr<const CRCrashReporterConfig> config) {
  // The bundle pointer is only tested for null; the values themselves come from Bundle's static
  // accessors.
  std::string identifier = bundle != nullptr ? platform::Bundle::bundleIdentifier() : std::string();
  std::string version = bundle != nullptr ? platform::Bundle::bundleVersion() : std::string();
  std::optional<std::string> marketing;
  if (bundle != nullptr) marketing = platform::Bundle::shortVersionString();
  // An empty bundle identifier falls back to the process short name. If that is empty too, the
  // reporter cannot be built and an exception is thrown.
  if (identifier.empty()) {
    const char* name = program_invocation_short_name;
    if (name == nullptr || *name == 0) {
      throw CRCrashReporterException("Can not determine process identifier or process name");
    }
    platform::log("[CRCrashReporter] Warning -- bundle identifier, using process name {}", name);
    identifier = name;
  }
  // An empty version only produces a warning; the reporter is still built with it.
  if (version.empty()) platform::log("[CRCrashReporter] Warning -- bundle version unavailable");
  return initWithApplicationIdentifier(identifier, version, marketing, std::move(config));
}

std::shared_ptr<CRCrashReporter> CRCrashReporter::initWithApplicationIdentifier(
    std::string identifier, std::string version, std::optional<std::string> marketingVersion,
    std::shared_ptr<const CRCrashReporterConfig> config) {
  // Starts loader tracking before any reporter exists, so images loaded from now on are in the
  // list when a crash happens.
  shared_image_list();
  std::shared_ptr<CRCrashReporter> reporter(new CRCrashReporter());
  // A null configuration falls back to the default one.
  reporter->config_ = config != nullptr ? std::move(config) : CRCrashReporterConfig::defaultConfiguration();
  std::string folder = identifier;
  // Makes the identifier a single path component; for example "a/b" becomes the folder "a_b".
  for (char& c : folder) {
    if (c == '/') c = '_';
  }
  reporter->applicationIdentifier_ = std::move(identifier);
  reporter->applicationVersion_ = std::move(version);
  reporter->applicationMarketingVersion_ = std::move(marketingVersion);
  reporter->crashReportDirectory_ =
      platform::paths::cachesDirectory() / "com.crashengine.reporter.data" / folder;
  return reporter;
}

// ---- The pending report ----

bool CRCrashReporter::populateCrashReportDirectory(platform::Error* error) const {
  // Both the report folder and the queue folder are created when missing and set to 0755. The
  // first failure returns a POSIX-domain error carrying the error_code value.
  for (const fs::path& dir : {crashReportDirectory_, queuedCrashReportDirectory()}) {
    std::error_code ec;
    if (fs::is_directory(dir, ec)) continue;
    fs::create_directories(dir, ec);
    if (!ec) fs::permissions(dir, fs::perms(0755), ec);
    if (ec) {
      return platform::fail(error,
                            platform::Error::make(platform::kPOSIXErrorDomain, ec.value(),
                                                  "Could not create " + dir.string() + ": " + ec.message()));
    }
  }
  return true;
}

bool CRCrashReporter::hasPendingCrashReport() const {
  std::error_code ec;
  // An error from the filesystem query counts as no pending report.
  return fs::exists(crashReportPath(), ec);
}

std::optional<platform::Data> CRCrashReporter::loadPendingCrashReportData(platform::Error* error) const {
  const std::string path = crashReportPath().string();
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    platform::fail(error, platform::Error::fromErrno(errno, "Could not open " + path));
    return std::nullopt;
  }
  struct stat info;
  if (fstat(fd, &info) != 0) {
    int e = errno;
    close(fd);
    platform::fail(error, platform::Error::fromErrno(e, "Could not read " + path));
    return std::nullopt;
  }
  // A report is far smaller; a larger file is not a report, and reading it would cost its size in memory.
  if (info.st_size < 0 || static_cast<std::uint64_t>(info.st_size) > CRCrashReportMaximumSize) {
    close(fd);
    platform::fail(error, crcrash_error(CRCrashReporterErrorCrashReportInvalid,
                                        "The pending crash report is larger than a crash report can be"));
    return std::nullopt;
  }
  platform::Data data(static_cast<std::size_t>(info.st_size));
  std::size_t done = 0;
  // Retries after EINTR, continues after short reads and stops at end of file. For example, if
  // st_size is 1000 and reads return 600 and then 0, the data is resized to 600 bytes.
  while (done < data.size()) {
    ssize_t n = read(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int e = errno;
      close(fd);
      platform::fail(error, platform::Error::fromErrno(e, "Could not read " + path));
      return std::nullopt;
    }
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  close(fd);
  data.resize(done);
  return data;
}

bool CRCrashReporter::purgePendingCrashReport(platform::Error* error) const {
  // A missing file also fails here, with ENOENT.
  if (unlink(crashReportPath().c_str()) != 0) {
    return platform::fail(
        error, platform::Error::fromErrno(errno, "Could not remove " + crashReportPath().string()));
  }
  return true;
}

// ---- Arming ----

void CRCrashReporter::setCrashCallbacks(const CRCrashReporterCallbacks* callbacks) {
  // Callbacks are only accepted before enabling and only in version 0. They are stored in the
  // global crcrash_crash_callbacks, which crcrash_mach_exception_callback reads at crash time.
  if (enabled_) throw CRCrashReporterException("The crash reporter has alread been enabled");
  if (callbacks == nullptr || callbacks->version != 0)
    throw CRCrashReporterException("Unsupported callbacks version");
  crcrash_crash_callbacks.context = callbacks->context;
  crcrash_crash_callbacks.handleSignal = callbacks->handleSignal;
}

platform::crash::exception_mask_t CRCrashReporter::machExceptionMaskForDarwinMajor(std::uint64_t major) {
  pc::exception_mask_t mask = pc::EXC_MASK_BAD_ACCESS | pc::EXC_MASK_BAD_INSTRUCTION |
                              pc::EXC_MASK_ARITHMETIC | pc::EXC_MASK_SOFTWARE | pc::EXC_MASK_BREAKPOINT;
  // For example, major 12 gives the five base classes and major 13 adds guard exceptions as a
  // sixth.
  if (major >= 13) mask |= pc::EXC_MASK_GUARD;
  return mask;
}

void CRCrashReporter::setDarwinMajorVersionForTesting(std::optional<std::uint64_t> major) {
  // nullopt stores -1, which restores the host lookup.
  g_darwin_major_override.store(major ? static_cast<std::int64_t>(*major) : -1);
}

const crcrash_reporter_handler_state& CRCrashReporter::handlerState() { return handler_state(); }

std::shared_ptr<CRCrashMachExceptionServer> CRCrashReporter::enableMachExceptionServerWithPreviousPortSet(
    std::shared_ptr<CRCrashMachExceptionPortSet>* previous, crcrash_exception_server_callback callback,
    void* context, platform::Error* error) {
  // If there is no override and no host info, major stays 0, which gives the base mask without
  // guard exceptions.
  std::uint64_t major = 0;
  if (std::int64_t forced = g_darwin_major_override.load(); forced >= 0) {
    major = static_cast<std::uint64_t>(forced);
  } else if (auto host = CRCrashHostInfo::currentHostInfo()) {
    major = host->darwinVersion().major;
  }
  const pc::exception_mask_t mask = machExceptionMaskForDarwinMajor(major);
  platform::Error inner;
  // The same inner error is reused as the cause at each of the three steps; any failure returns
  // nullptr with code 1.
  auto server = CRCrashMachExceptionServer::initWithCallBack(callback, context, &inner);
  if (server == nullptr) {
    platform::fail(error, crcrash_error(1, "Failed to instantiate the Mach exception server.", inner));
    return nullptr;
  }
  auto port = server->exceptionPortWithMask(mask, &inner);
  if (port == nullptr) {
    platform::fail(error, crcrash_error(1, "Failed to instantiate the Mach exception port.", inner));
    return nullptr;
  }
  // Installs the port for this task and hands the ports it replaces to *previous.
  if (!port->registerForTask(pc::mach_task_self(), previous, &inner)) {
    platform::fail(error, crcrash_error(1, "Failed to set the target task's mach exception ports.", inner));
    return nullptr;
  }
  return server;
}

bool CRCrashReporter::enableCrashReporter(platform::Error* error) {
  {
    std::lock_guard lock(g_enable_mutex);
    // The flag is set before any later check can fail, so after one attempt, even a failed one,
    // every later call in the process returns ResourceBusy.
    if (g_enabled_once) {
      return platform::fail(error, crcrash_error(CRCrashReporterErrorResourceBusy,
                                                 "A CRCrashReporter instance has already been enabled"));
    }
    g_enabled_once = true;
  }
  if (enabled_) throw CRCrashReporterException("The crash reporter has alread been enabled");
  if (!populateCrashReportDirectory(error)) return false;

  HandlerState& state = handler_state();
  // A heap copy, because the handler reads this path at crash time and the c_str of the returned
  // path object would not outlive this statement.
  state.report.path = strdup(crashReportPath().c_str());
  state.report.image_list = shared_image_list();
  state.report.one_report = true;
  crcrash_log_writer_init(&state.report.writer, applicationIdentifier_.c_str(), applicationVersion_.c_str(),
                          applicationMarketingVersion_ ? applicationMarketingVersion_->c_str() : nullptr,
                          mapToAsyncSymbolicationStrategy(config_->symbolicationStrategy()), false);

  CRCrashSignalHandler& signals = CRCrashSignalHandler::sharedHandler();
  // BSD mode arms every signal in crcrash_armed_signals. Mach mode arms only SIGABRT as a signal
  // and leaves the faults to the exception server, whose context is the handler state.
  if (config_->signalHandlerType() == CRCrashSignalHandlerTypeBSD) {
    for (int signo : crcrash_armed_signals) {
      if (!signals.registerHandlerForSignal(signo, crcrash_signal_crash_callback, &state.report, error))
        return false;
    }
  } else if (config_->signalHandlerType() == CRCrashSignalHandlerTypeMach) {
    if (!signals.registerHandlerForSignal(SIGABRT, crcrash_signal_crash_callback, &state.report, error))
      return false;
    machServer_ = enableMachExceptionServerWithPreviousPortSet(
        &previousMachPorts_, crcrash_mach_exception_callback, &state, error);
    if (machServer_ == nullptr) return false;
    // An armed exception server is never stopped: the reporter keeps itself, and so its server, alive.
    static std::shared_ptr<CRCrashReporter> keep_alive;
    // shared_from_this requires the reporter to be owned by a shared_ptr, which is how
    // initWithApplicationIdentifier creates it.
    keep_alive = shared_from_this();
    if (previousMachPorts_ != nullptr) {
      // The previous ports are copied into the handler state in their async-safe form for
      // forwarding at crash time; when there are none, that state is zeroed.
      state.previous_ports = previousMachPorts_->asyncSafeRepresentation();
    } else {
      std::memset(&state.previous_ports, 0, sizeof state.previous_ports);
    }
  }
  // Orders the handler-state writes above before the uncaught-exception handler is installed and
  // enabled_ is set.
  std::atomic_thread_fence(std::memory_order_seq_cst);
  if (config_->shouldRegisterUncaughtExceptionHandler())
    platform::setUncaughtExceptionHandler(uncaught_exception_handler);
  enabled_ = true;
  return true;
}

// ---- Live reports ----

namespace {

// Plays the same role for live reports as MachWrite does for the server.
struct LiveWrite {
  crcrash_log_writer_t* writer;
  crcrash_async_file_t* file;
  const crcrash_log_signal_info_t* info;
  crcrash_error_t result;
};

// Writes the calling thread using the register state that was just captured.
int write_live(crcrash_async_thread_state_t* state, void* context) {
  auto* request = static_cast<LiveWrite*>(context);
  request->result = crcrash_log_writer_write(request->writer, pc::mach_thread_self(), shared_image_list(),
                                             request->file, request->info, state);
  return 0;
}

}  // namespace

std::optional<platform::Data> CRCrashReporter::generateLiveReport(platform::Error* error) {
  return generateLiveReportWithThread(pc::mach_thread_self(), error);
}

// Kept out of line so that __builtin_return_address(0) is the return address into this function's
// direct caller.
__attribute__((noinline)) std::optional<platform::Data> CRCrashReporter::generateLiveReportWithThread(
    thread_t thread, platform::Error* error) {
  std::string pattern = (platform::paths::temporaryDirectory() / "live_crash_report.XXXXXX").string();
  // mkstemp fills in the Xs in place, so afterwards the pattern holds the real path used for
  // reading and unlinking.
  int fd = mkstemp(pattern.data());
  if (fd < 0) {
    platform::fail(error, crcrash_posix_error(localized("Failed to create temporary path"), errno));
    return std::nullopt;
  }
  crcrash_log_writer_t writer;
  crcrash_log_writer_init(&writer, applicationIdentifier_.c_str(), applicationVersion_.c_str(),
                          applicationMarketingVersion_ ? applicationMarketingVersion_->c_str() : nullptr,
                          mapToAsyncSymbolicationStrategy(config_->symbolicationStrategy()), true);
  crcrash_async_file_t file;
  crcrash_async_file_init(&file, fd, CRCRASH_REPORT_FILE_LIMIT);
  // The live report is labelled as SIGTRAP with code 2, and the caller's return address is used as
  // the fault address.
  crcrash_log_bsd_signal_info_t bsd{SIGTRAP, 2, __builtin_return_address(0)};
  crcrash_log_signal_info_t info{&bsd, nullptr};
  LiveWrite request{&writer, &file, &info, CRCRASH_ERR_UNKNOWN};
  // The calling thread needs its own state captured first. Another thread is written with no
  // captured state.
  if (thread == pc::mach_thread_self()) {
    crcrash_async_thread_state_current(write_live, &request);
  } else {
    request.result = crcrash_log_writer_write(&writer, thread, shared_image_list(), &file, &info, nullptr);
  }
  // A failed flush also counts as a failed write, even if the writer itself reported success.
  crcrash_log_writer_close(&writer);
  const bool flushed = crcrash_async_file_flush(&file);
  crcrash_async_file_close(&file);
  std::optional<platform::Data> result;
  if (request.result != CRCRASH_ERR_NONE || !flushed) {
    platform::log("Write failed with error {}", crcrash_async_strerror(request.result));
    platform::fail(error, crcrash_error(0, "Failed to write the crash report to disk"));
  } else {
    std::ifstream in(pattern, std::ios::binary);
    if (!in) {
      platform::fail(error, crcrash_error(0, localized("Unable to open live crash report for reading")));
    } else {
      result = platform::Data(std::istreambuf_iterator<char>(in), {});
    }
  }
  // Runs on every path after the file was created: the writer is freed and the temporary file is
  // unlinked. A failed unlink is only logged and does not change the result.
  crcrash_log_writer_free(&writer);
  if (unlink(pattern.c_str()) != 0) {
    platform::log("Failure occured deleting live crash report: {}", std::strerror(errno));
  }
  return result;
}
