/*
 * Turns a parsed crash report into a TLAppleErrorLog, and that log into a TLErrorReport.
 * errorLogFromCrashReport drives every other step. It first derives one code type and a 64-bit
 * flag from the report, and every address formatter afterwards takes that flag, so threads,
 * registers and binary ranges share one width. It finds the crashed thread once and passes it to
 * the selector, thread and register steps. Binary images are kept when a frame or register address
 * falls inside them or when their path places them in the app bundle, and each stored path goes
 * through anonymization first.
 */
#include "TelemetryCrashes/Internals/TLErrorLogFormatter.h"

#include <link.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <limits>
#include <regex>

#include "Telemetry/Internals/Context/TLDeviceTracker.h"
#include "Telemetry/Internals/Util/TLLogger.h"
#include "Telemetry/TLTelemetry.h"
#include "TelemetryCrashes/Internals/Util/TLWrapperExceptionManager.h"
#include "platform/UUID.h"

namespace {
constexpr const char* kFormatterTag = "TelemetryCrashes";
constexpr const char* kUnknown = "???";
// CRCrashReportSystemInfo operating systems and architectures.
constexpr int kOperatingSystemIPhoneSimulator = 2;

// Maps the report's architecture index to a code-type value. Any index not listed yields nullopt,
// which lets extractCodeTypeFromReport keep looking.
std::optional<std::uint64_t> codeTypeForArchitecture(int architecture) {
  switch (architecture) {
    case 0:
      return 7;
    case 1:
      return 16777223;
    case 2:
    case 5:
      return 12;
    case 3:
      return 18;
    default:
      return std::nullopt;
  }
}

// Only ASCII letters change; every other byte, including UTF-8 sequences, passes through
// unchanged, so path comparisons ignore only ASCII case.
std::string lower(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

// An empty prefix always matches.
bool startsWith(const std::string& text, const std::string& prefix) {
  return text.size() >= prefix.size() && text.compare(0, prefix.size(), prefix) == 0;
}

// Gives nullopt when the report lacks process info or its path; imageTypeForImagePath treats
// nullopt as Other.
std::optional<std::string> processPathOf(const CRCrashReport& report) {
  if (!report.hasProcessInfo() || !report.processInfo()->processPath) return std::nullopt;
  return report.processInfo()->processPath;
}

// A null image gives nullopt, while a present image gives its name even when that name is empty.
std::optional<std::string> nameOf(const std::shared_ptr<const CRCrashReportBinaryImageInfo>& image) {
  if (!image) return std::nullopt;
  return image->imageName;
}

// The images loaded in this process whose path equals `name`, with their build ids: the live
// counterpart of a report's image.
struct LoadedImageMatch {
  // Borrowed, not owned: it points into the report image's name string, which must outlive the
  // dl_iterate_phdr walk.
  const char* name;
  bool found = false;
  std::uintptr_t base = 0;
};

// Compares path strings exactly; returning 1 stops dl_iterate_phdr at the first match, so base
// holds that object's dlpi_addr.
int findLoadedImage(dl_phdr_info* info, std::size_t, void* context) {
  auto* match = static_cast<LoadedImageMatch*>(context);
  if (info->dlpi_name == nullptr || std::strcmp(info->dlpi_name, match->name) != 0) return 0;
  match->found = true;
  match->base = info->dlpi_addr;
  return 1;
}
}  // namespace

// Order matters: codeType and is64bit are computed before anything formats an address, and the
// device is looked up from the log's timestamp only after the adjustment below.
std::shared_ptr<TLAppleErrorLog> TLErrorLogFormatter::errorLogFromCrashReport(const Report& report) {
  auto log = TLAppleErrorLog::init();
  const auto codeType = extractCodeTypeFromReport(report);
  const bool is64bit = isCodeType64bit(codeType);
  log->setErrorId(errorIdForCrashReport(report));
  addProcessInfoAndApplicationPathTo(*log, report);
  const Thread crashedThread = findCrashedThreadInReport(report);
  log->setErrorThreadId(crashedThread ? crashedThread->threadNumber : 0);
  log->setFatal(true);
  log->setAppLaunchTimestamp(getAppLaunchTimeFromReport(report));

  auto timestamp = getCrashTimeFromReport(report);
  if (timestamp) {
    // The engine records whole seconds; the end of that second keeps the crash after every log the
    // process sent within it.
    const double seconds = timestamp->timeIntervalSince1970();
    // Only integral values within int32 range are shifted: 100.0 becomes 100.999, while 100.25 or
    // a value past the int32 maximum stays unchanged.
    if (seconds >= std::numeric_limits<std::int32_t>::min() &&
        seconds <= std::numeric_limits<std::int32_t>::max() &&
        static_cast<double>(static_cast<std::int32_t>(seconds)) == seconds) {
      timestamp = platform::Date::fromTimeIntervalSince1970(seconds + 0.999);
    }
  }
  log->setTimestamp(timestamp);

  // Each image with typeEncoding 1 overwrites the previous one, so the last such image in report
  // order sets both ids.
  for (const auto& image : report.images()) {
    if (image && image->codeType && image->codeType->typeEncoding == 1) {
      log->setPrimaryArchitectureId(static_cast<std::int64_t>(image->codeType->type));
      log->setArchitectureVariantId(static_cast<std::int64_t>(image->codeType->subtype));
    }
  }

  if (auto signal = report.signalInfo()) {
    log->setOsExceptionType(signal->name);
    log->setOsExceptionCode(signal->code);
    // No zero padding here, unlike formatAddress: address 31 gives "0x1f".
    log->setOsExceptionAddress(fmt::format("0x{:x}", signal->address));
  }
  log->setExceptionReason(extractExceptionReasonFromReport(report));
  if (report.hasExceptionInfo()) log->setExceptionType(report.exceptionInfo()->exceptionName);
  log->setSelectorRegisterValue(selectorRegisterValueFromReport(report, crashedThread, is64bit));
  log->setThreads(extractThreadsFromReport(report, crashedThread, is64bit));
  log->setRegisters(extractRegistersFromCrashedThread(crashedThread, is64bit));
  log->setBinaries(extractBinaryImagesFromReport(report, codeType, is64bit));
  log->setDevice(TLDeviceTracker::sharedInstance()->deviceForTimestamp(log->timestamp()));

  // The wrapper exception is looked up only when the report UUID has exactly 16 bytes; otherwise
  // the log carries no model exception, even though errorId got a random UUID.
  if (auto key = uuidRefToString(report.uuid())) {
    if (auto wrapperException = TLWrapperExceptionManager::loadWrapperExceptionWithUUIDString(*key))
      log->setException(wrapperException->modelException());
  }
  return log;
}

std::shared_ptr<TLErrorReport> TLErrorLogFormatter::errorReportFromCrashReport(
    const std::shared_ptr<const Report>& report) {
  // A null report gives nullptr rather than an empty report.
  if (!report) return nullptr;
  return errorReportFromLog(*errorLogFromCrashReport(*report));
}

// A missing processId becomes 0, and the device is resolved again from the log's timestamp rather
// than read from the log.
std::shared_ptr<TLErrorReport> TLErrorLogFormatter::errorReportFromLog(const TLAppleErrorLog& log) {
  std::string reporterKey = TLTelemetry::installId();
  return TLErrorReport::initWithErrorId(
      log.errorId(), reporterKey, log.osExceptionType(), log.exceptionType(), log.exceptionReason(),
      log.appLaunchTimestamp(), log.timestamp(),
      TLDeviceTracker::sharedInstance()->deviceForTimestamp(log.timestamp()),
      static_cast<std::uint64_t>(log.processId().value_or(0)));
}

// Without a usable report UUID, each call makes a fresh random id, so two calls for the same
// report give different ids.
std::string TLErrorLogFormatter::errorIdForCrashReport(const Report& report) {
  if (auto text = uuidRefToString(report.uuid())) return *text;
  return platform::makeUUIDString();
}

std::optional<std::string> TLErrorLogFormatter::uuidRefToString(
    const std::optional<std::vector<std::uint8_t>>& uuid) {
  // Any length other than 16, including empty, yields nullopt rather than a padded or truncated
  // UUID.
  if (!uuid || uuid->size() != 16) return std::nullopt;
  std::array<std::uint8_t, 16> bytes{};
  std::copy(uuid->begin(), uuid->end(), bytes.begin());
  return platform::uuidString(bytes);
}

void TLErrorLogFormatter::addProcessInfoAndApplicationPathTo(TLAppleErrorLog& log, const Report& report) {
  log.setProcessId(0);
  log.setProcessName(std::string(kUnknown));
  log.setParentProcessName(std::string(kUnknown));
  log.setParentProcessId(std::nullopt);
  log.setApplicationPath(std::string(kUnknown));
  if (!report.hasProcessInfo()) return;
  const auto& info = *report.processInfo();
  log.setProcessId(static_cast<std::int64_t>(info.processID));
  log.setLaunchBootId(info.bootID);
  log.setLaunchStartTicks(info.processStartTicks);
  if (info.processName) log.setProcessName(*info.processName);
  if (info.processPath) log.setApplicationPath(anonymizedPathFromPath(*info.processPath));
  if (info.parentProcessName) log.setParentProcessName(*info.parentProcessName);
  log.setParentProcessId(static_cast<std::int64_t>(info.parentProcessID));
}

std::optional<platform::Date> TLErrorLogFormatter::getAppLaunchTimeFromReport(const Report& report) {
  // Falls back to the crash time only when process info is absent altogether.
  if (report.hasProcessInfo()) return report.processInfo()->processStartTime;
  return getCrashTimeFromReport(report);
}

std::optional<platform::Date> TLErrorLogFormatter::getCrashTimeFromReport(const Report& report) {
  if (!report.systemInfo()) return std::nullopt;
  return report.systemInfo()->timestamp;
}

// Returns the first thread flagged as crashed, in report order, or nullptr when none is; callers
// check for null before dereferencing.
TLErrorLogFormatter::Thread TLErrorLogFormatter::findCrashedThreadInReport(const Report& report) {
  for (const auto& thread : report.threads()) {
    if (thread && thread->crashed) return thread;
  }
  return nullptr;
}

std::optional<std::uint64_t> TLErrorLogFormatter::extractCodeTypeFromReport(const Report& report) {
  // 6 is used when there is no system info; it is not in codeTypeForArchitecture's table, so only
  // an image can supply a type then.
  const int architecture = report.systemInfo() ? report.systemInfo()->architecture : 6;
  // The first image usually decides. If it lacks typeEncoding 1 but the architecture maps, the
  // mapped value returns without looking further: images [encoding 0, encoding 1] with
  // architecture 1 give 16777223. An empty image list gives nullopt whatever the architecture.
  for (const auto& image : report.images()) {
    if (image && image->codeType && image->codeType->typeEncoding == 1) return image->codeType->type;
    if (auto candidate = codeTypeForArchitecture(architecture)) return candidate;
  }
  return std::nullopt;
}

bool TLErrorLogFormatter::isCodeType64bit(const std::optional<std::uint64_t>& codeType) {
  // Only these two values count as 64-bit; a missing code type means 8-digit address formatting.
  return codeType && (*codeType == 16777223 || *codeType == 16777228);
}

std::optional<std::string> TLErrorLogFormatter::extractExceptionReasonFromReport(const Report& report) {
  if (!report.hasExceptionInfo()) return std::nullopt;
  return report.exceptionInfo()->exceptionReason;
}

std::optional<std::string> TLErrorLogFormatter::selectorRegisterValueFromReport(const Report& report,
                                                                                const Thread& crashedThread,
                                                                                bool is64bit) {
  // 64-bit reports check only x1; otherwise r1 is tried first and r2 only when r1 gives nothing.
  if (is64bit) return selectorForRegisterWithName("x1", crashedThread, report);
  if (auto value = selectorForRegisterWithName("r1", crashedThread, report)) return value;
  return selectorForRegisterWithName("r2", crashedThread, report);
}

std::optional<std::string> TLErrorLogFormatter::selectorForRegisterWithName(const std::string& registerName,
                                                                            const Thread& thread,
                                                                            const Report& report) {
  if (!thread) return std::nullopt;
  std::uint64_t value = 0;
  bool found = false;
  for (const auto& reg : thread->registers) {
    if (reg && reg->registerName == registerName) {
      value = reg->registerValue;
      found = true;
      break;
    }
  }
  // A register value of zero counts as absent, like a missing name; the first register with the
  // name wins.
  if (!found || value == 0) return std::nullopt;
  auto image = report.imageForAddress(value);
  if (!image || image->imageName.empty()) return std::nullopt;
  // The live image of the same path: the only place the selector's text could still be read.
  LoadedImageMatch match{image->imageName.c_str()};
  // Searches this process's loaded objects for one whose path equals the report image's name.
  dl_iterate_phdr(findLoadedImage, &match);
  if (!match.found) return std::nullopt;
  // An ELF image has no "__objc_methname" section in its "__TEXT" segment: no selector.
  return std::nullopt;
}

std::vector<std::shared_ptr<TLThread>> TLErrorLogFormatter::extractThreadsFromReport(
    const Report& report, const Thread& crashedThread, bool is64bit) {
  std::shared_ptr<TLException> exception;
  // The exception object is built only when at least one exception frame exists; an exception with
  // a reason but no frames attaches nothing to any thread.
  if (report.hasExceptionInfo() && report.exceptionInfo()->stackFrames &&
      !report.exceptionInfo()->stackFrames->empty()) {
    const auto& info = *report.exceptionInfo();
    exception = TLException::init();
    exception->setMessage(info.exceptionReason);
    // An empty exception name falls back to the signal's name; with neither, the type stays unset.
    if (!info.exceptionName.empty()) {
      exception->setType(info.exceptionName);
    } else if (report.signalInfo()) {
      exception->setType(report.signalInfo()->name);
    }
    std::vector<std::shared_ptr<TLStackFrame>> frames;
    for (const auto& frameInfo : *info.stackFrames) {
      if (!frameInfo) continue;
      auto frame = TLStackFrame::init();
      // Exception frames carry only an address, unlike thread frames, which also get a code
      // string.
      frame->setAddress(formatAddress(normalizeAddress(frameInfo->instructionPointer, is64bit), is64bit));
      frames.push_back(std::move(frame));
    }
    exception->setFrames(std::move(frames));
  }

  std::vector<std::shared_ptr<TLThread>> threads;
  for (const auto& threadInfo : report.threads()) {
    if (!threadInfo) continue;
    auto thread = TLThread::init();
    thread->setThreadId(threadInfo->threadNumber);
    // Matching is by thread number, so every thread sharing the crashed thread's number receives
    // the same exception object.
    if (crashedThread && exception && threadInfo->threadNumber == crashedThread->threadNumber)
      thread->setException(exception);
    TLThread::Frames frames;
    for (const auto& frameInfo : threadInfo->stackFrames) {
      if (!frameInfo) continue;
      auto frame = TLStackFrame::init();
      frame->setAddress(formatAddress(normalizeAddress(frameInfo->instructionPointer, is64bit), is64bit));
      frame->setCode(formatStackFrame(*frameInfo, report));
      frames.push_back(std::move(frame));
    }
    thread->setFrames(std::move(frames));
    threads.push_back(std::move(thread));
  }
  return threads;
}

std::string TLErrorLogFormatter::formatStackFrame(const CRCrashReportStackFrameInfo& frame,
                                                  const Report& report) {
  // The pointer is always normalized as 64-bit here, whatever the report's width, before the image
  // lookup.
  const std::uint64_t ip = normalizeAddress(frame.instructionPointer, true);
  auto image = report.imageForAddress(ip);
  const std::uint64_t base = image ? image->imageBaseAddress : 0;
  // For example, ip 0x1010 in an image based at 0x1000 gives "0x1000 + 16"; with no image the
  // result is "0x0 + 0".
  const std::uint64_t offset = image ? ip - base : 0;
  const int kind = imageTypeForImagePath(nameOf(image), processPathOf(report));
  // Symbol names are used only for images outside the app and its frameworks; app code is reported
  // as base plus offset.
  if (kind == TLBinaryImageTypeOther && frame.symbolInfo) {
    std::string name = frame.symbolInfo->symbolName;
    // The leading underscore is stripped only on simulator reports (os 2) and only for names of
    // two or more characters; on other systems a warning is logged and the name keeps its
    // underscore.
    if (name.size() >= 2 && name[0] == '_') {
      const int os = report.systemInfo() ? report.systemInfo()->operatingSystem : 0;
      if (os == kOperatingSystemIPhoneSimulator) {
        name.erase(0, 1);
      } else {
        TLLogWarning(kFormatterTag, "Symbol prefix rules are unknown for this OS!");
      }
    }
    // The offset prints as signed decimal: ip 0x2008 with symbol start 0x2000 gives "name + 8".
    return fmt::format("{} + {}", name, static_cast<long long>(ip - frame.symbolInfo->startAddress));
  }
  return fmt::format("0x{:x} + {}", base, static_cast<long long>(offset));
}

std::map<std::string, std::string> TLErrorLogFormatter::extractRegistersFromCrashedThread(
    const Thread& thread, bool is64bit) {
  std::map<std::string, std::string> registers;
  if (!thread) return registers;
  // When register names repeat, the later value overwrites the earlier one; the map orders entries
  // by name.
  for (const auto& reg : thread->registers) {
    if (reg)
      registers[reg->registerName] = formatAddress(normalizeAddress(reg->registerValue, is64bit), is64bit);
  }
  return registers;
}

// Exception frames, thread frames and register values all count, so an image any register points
// into is treated as referenced; duplicates are kept.
std::vector<std::uint64_t> TLErrorLogFormatter::addressesFromReport(const Report& report, bool is64bit) {
  std::vector<std::uint64_t> addresses;
  if (report.hasExceptionInfo() && report.exceptionInfo()->stackFrames) {
    for (const auto& frame : *report.exceptionInfo()->stackFrames) {
      if (frame) addresses.push_back(normalizeAddress(frame->instructionPointer, is64bit));
    }
  }
  for (const auto& thread : report.threads()) {
    if (!thread) continue;
    for (const auto& frame : thread->stackFrames) {
      if (frame) addresses.push_back(normalizeAddress(frame->instructionPointer, is64bit));
    }
    for (const auto& reg : thread->registers) {
      if (reg) addresses.push_back(normalizeAddress(reg->registerValue, is64bit));
    }
  }
  return addresses;
}

bool TLErrorLogFormatter::isBinaryWithStart(std::uint64_t start, std::uint64_t end,
                                            const std::vector<std::uint64_t>& addresses) {
  // Both ends are inclusive; this is a linear scan, unlike the sorted search used in
  // extractBinaryImagesFromReport.
  return std::any_of(addresses.begin(), addresses.end(),
                     [&](std::uint64_t address) { return address >= start && address <= end; });
}

std::vector<std::shared_ptr<TLBinary>> TLErrorLogFormatter::extractBinaryImagesFromReport(
    const Report& report, const std::optional<std::uint64_t>& codeType, bool is64bit) {
  // Sorted once, so that each image asks whether an address lies in it by one search.
  auto addresses = addressesFromReport(report, is64bit);
  std::sort(addresses.begin(), addresses.end());
  std::vector<std::shared_ptr<const CRCrashReportBinaryImageInfo>> images;
  for (const auto& image : report.images()) {
    if (image) images.push_back(image);
  }
  // The stable sort keeps report order among images with the same base address.
  std::stable_sort(images.begin(), images.end(),
                   [](const auto& a, const auto& b) { return a->imageBaseAddress < b->imageBaseAddress; });
  const auto processPath = processPathOf(report);
  std::vector<std::shared_ptr<TLBinary>> binaries;
  for (const auto& image : images) {
    const std::uint64_t start = image->imageBaseAddress;
    // The end is inclusive: base 0x1000 with size 0x200 gives end 0x11ff, and size 0 is treated as
    // 1, so the end equals the start.
    const std::uint64_t end = start + std::max<std::uint64_t>(image->imageSize, 1) - 1;
    // lower_bound finds the smallest address at or above start; the image holds an address exactly
    // when that one is at most end.
    const auto firstAtOrAfter = std::lower_bound(addresses.begin(), addresses.end(), start);
    const bool holdsAnAddress = firstAtOrAfter != addresses.end() && *firstAtOrAfter <= end;
    // App binaries and app frameworks are kept even when nothing points into them; other images
    // only when something does.
    if (!holdsAnAddress && imageTypeForImagePath(image->imageName, processPath) == TLBinaryImageTypeOther)
      continue;
    auto binary = TLBinary::init();
    binary->setBinaryId(image->hasImageUUID && image->imageUUID ? *image->imageUUID : std::string(kUnknown));
    binary->setStartAddress(formatAddress(start, is64bit));
    binary->setEndAddress(formatAddress(end, is64bit));
    binary->setPath(anonymizedPathFromPath(image->imageName));
    const std::string name = std::filesystem::path(image->imageName).filename().string();
    binary->setName(image->imageName.empty() ? std::string(kUnknown) : name);
    // The primary architecture comes from the report-wide code type, while the variant comes from
    // this image's own subtype, or 0 when it has none.
    if (codeType) binary->setPrimaryArchitectureId(static_cast<std::int64_t>(*codeType));
    binary->setArchitectureVariantId(image->codeType ? static_cast<std::int64_t>(image->codeType->subtype)
                                                     : 0);
    binaries.push_back(std::move(binary));
  }
  return binaries;
}

int TLErrorLogFormatter::imageTypeForImagePath(const std::optional<std::string>& imagePath,
                                               const std::optional<std::string>& processPath) {
  // A missing image or process path makes the image Other.
  if (!imagePath || !processPath) return TLBinaryImageTypeOther;
  const std::string standardized = lower(std::filesystem::path(*imagePath).lexically_normal().string());
  const std::string image = lower(*imagePath);
  const std::string process = lower(*processPath);
  // The bundle is everything up to and including the first ".app/". With process
  // "/var/x/My.app/My" and image "/var/x/My.app/Frameworks/F.framework/F", the image is not the
  // process but starts with "/var/x/my.app/", so it is an AppFramework.
  const auto app = standardized.find(".app/");
  const bool swiftLibrary = standardized.find("frameworks/libswift") != std::string::npos &&
                            standardized.size() >= 6 &&
                            standardized.compare(standardized.size() - 6, 6, ".dylib") == 0;
  // Swift runtime dylibs shipped in the app's Frameworks folder count as Other, as does any path
  // without ".app/".
  if (app == std::string::npos || swiftLibrary) return TLBinaryImageTypeOther;
  const std::string bundle = standardized.substr(0, app + 5);
  if (standardized == process || startsWith(image, process)) return TLBinaryImageTypeAppBinary;
  if (startsWith(standardized, bundle) || startsWith(image, bundle)) return TLBinaryImageTypeAppFramework;
  return TLBinaryImageTypeOther;
}

std::string TLErrorLogFormatter::anonymizedPathFromPath(const std::string& path) {
  // An empty path stays empty.
  if (path.empty()) return std::string();
  static const std::regex users("(/Users/[^/]+/)");
  // regex_replace replaces every match: "/Users/NAME/Library/x" becomes "/Users/USER/Library/x".
  if (startsWith(path, "/Users/")) return std::regex_replace(path, users, "/Users/USER/");
  // A path below the user's home folder, wherever it is, names the user by its folder.
  if (const char* home = std::getenv("HOME"); home != nullptr) {
    // Trailing slashes are trimmed: HOME "/srv/u/" gives "/srv/u", so "/srv/u/a/b" becomes
    // "/home/USER/a/b". A HOME of "/" stays one character long and is skipped.
    std::string folder = home;
    while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
    if (folder.size() > 1 && startsWith(path, folder + "/"))
      return "/home/USER/" + path.substr(folder.size() + 1);
  }
  if (startsWith(path, "/home/")) {
    static const std::regex homes("(/home/[^/]+/)");
    return std::regex_replace(path, homes, "/home/USER/");
  }
  // A user folder on another volume ("/Volumes/Data/Users/NAME/…") names its user too. Any other path
  // says nothing of the user and stays as it is, one with "Users" inside a folder's name included.
  return std::regex_replace(path, users, "/Users/USER/");
}

std::string TLErrorLogFormatter::formatAddress(std::uint64_t address, bool is64bit) {
  // Widths are minimums: a 32-bit 0x1f gives "0x0000001f", and a value wider than 8 digits prints
  // in full, not truncated.
  return fmt::format("0x{:0{}x}", address, is64bit ? 16 : 8);
}
