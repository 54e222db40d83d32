/*
 * Decodes a crash report file into shared info objects. The file is an 8-byte header (seven bytes
 * of magic and a version byte of 1) followed by a protobuf-c message. initWithData checks the
 * header and size, unpacks, and copies the message section by section. A missing required section
 * or field throws a ReportFailure, caught once and turned into an error with code 2 and a null
 * result. Once the images are read, indexImages builds sorted, disjoint address spans, which
 * imageForAddress searches in logarithmic time.
 */
#include "CRCrashReport.h"

#include <crcrash.pb-c.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <limits>
#include <queue>

#include "platform/Utf8.h"

namespace {

// Thrown inside the reader only, caught in initWithData.
struct ReportFailure {
  // Becomes the error's message unchanged.
  std::string message;
};

// Used by processor and frame too, so those may only be called inside initWithData's try block.
[[noreturn]] void fail(std::string message) { throw ReportFailure{std::move(message)}; }

// Strings of the file are UTF-8 C strings; anything ill-formed is replaced so that later consumers
// (JSON serialisation among them) never choke.
std::string text(const char* s) { return platform::utf8::sanitized(s); }
// Keeps an absent field apart from an empty one: null stays nullopt.
std::optional<std::string> optional_text(const char* s) {
  if (s == nullptr) return std::nullopt;
  return text(s);
}

// Copies the encoding, type and subtype of a present processor section.
std::shared_ptr<const CRCrashReportProcessorInfo> processor(const Crcrash__CrashReport__Processor* p) {
  if (p == nullptr) fail("Crash report is missing processor info section");
  auto info = std::make_shared<CRCrashReportProcessorInfo>();
  info->typeEncoding = p->encoding;
  info->type = p->type;
  info->subtype = p->subtype;
  return info;
}

// A frame's symbol is optional, but one that is present needs a name; a missing end address
// becomes 0.
std::shared_ptr<const CRCrashReportStackFrameInfo> frame(const Crcrash__CrashReport__Thread__StackFrame* f) {
  if (f == nullptr) fail("Crash report is missing stack frame information");
  auto info = std::make_shared<CRCrashReportStackFrameInfo>();
  info->instructionPointer = f->pc;
  if (f->symbol != nullptr) {
    if (f->symbol->name == nullptr) fail("Crash report is missing symbol information");
    auto symbol = std::make_shared<CRCrashReportSymbolInfo>();
    symbol->symbolName = text(f->symbol->name);
    symbol->startAddress = f->symbol->start_address;
    symbol->endAddress = f->symbol->has_end_address ? f->symbol->end_address : 0;
    info->symbolInfo = symbol;
  }
  return info;
}

// Lowercase, high nibble first: the byte 0xA5 gives "a5", and a length of 0 gives "".
std::string hex(const std::uint8_t* bytes, std::size_t length) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(length * 2);
  for (std::size_t i = 0; i < length; ++i) {
    out += digits[bytes[i] >> 4];
    out += digits[bytes[i] & 0xF];
  }
  return out;
}

// Frees the unpacked message on every return, the catch included; every string and array is copied
// out first, so nothing refers into it afterwards.
struct Unpacked {
  Crcrash__CrashReport* message = nullptr;
  ~Unpacked() {
    if (message != nullptr) crcrash__crash_report__free_unpacked(message, nullptr);
  }
};

}  // namespace

std::shared_ptr<const CRCrashReport> CRCrashReport::initWithData(const platform::Data& data,
                                                                 platform::Error* error) {
  // Sets error code 2 in the reporter's domain and returns null, for header failures and caught
  // failures alike.
  auto report_error = [error](const std::string& message) -> std::shared_ptr<const CRCrashReport> {
    platform::fail(error, platform::Error::make(CRCrashReporterErrorDomain, 2, message));
    return nullptr;
  };
  // A header with no body, even exactly 8 bytes, is refused.
  if (data.size() <= 8) return report_error("Could not decode truncated crash log");
  if (std::memcmp(data.data(), "crcrash", 7) != 0)
    return report_error("Could not decode invalid crash log header");
  if (data[7] != 1) {
    return report_error("Could not decode unsupported crash report version: " + std::to_string(data[7]));
  }
  // protobuf-c needs many times a report's size in memory; a report the writer cannot have made is
  // refused before unpacking.
  if (data.size() > CRCrashReportMaximumSize) return report_error("Could not decode oversized crash report");
  Unpacked unpacked;
  // The 8 header bytes are skipped; a null allocator means protobuf-c's default.
  unpacked.message = crcrash__crash_report__unpack(nullptr, data.size() - 8, data.data() + 8);
  if (unpacked.message == nullptr) return report_error("An unknown error occured decoding the crash report");
  const Crcrash__CrashReport* m = unpacked.message;

  auto report = std::make_shared<CRCrashReport>();
  try {
    // The report UUID is optional, but one that is present must be exactly 16 bytes.
    if (m->report_info != nullptr && m->report_info->has_uuid) {
      if (m->report_info->uuid.len != 16) fail("Report UUID value is not a standard 16 bytes");
      report->uuid_ = std::vector<std::uint8_t>(m->report_info->uuid.data, m->report_info->uuid.data + 16);
    }

    // System information with an OS version is required, as are application information with
    // identifier and version, a signal with name and code, and at least one thread and one image;
    // other sections are optional.
    if (m->system_info == nullptr) fail("Crash report is missing System Information section");
    if (m->system_info->os_version == nullptr)
      fail("Crash report is missing System Information OS version field");
    auto system = std::make_shared<CRCrashReportSystemInfo>();
    system->operatingSystem = m->system_info->operating_system;
    system->operatingSystemVersion = text(m->system_info->os_version);
    system->operatingSystemBuild = optional_text(m->system_info->os_build);
    system->architecture = m->system_info->architecture;
    // A timestamp of 0 counts as absent and leaves timestamp unset.
    if (m->system_info->timestamp != 0) {
      system->timestamp =
          platform::Date::fromTimeIntervalSince1970(static_cast<double>(m->system_info->timestamp));
    }
    report->systemInfo_ = system;

    if (m->machine_info != nullptr) {
      auto machine = std::make_shared<CRCrashReportMachineInfo>();
      machine->modelName = optional_text(m->machine_info->model);
      if (m->machine_info->processor != nullptr)
        machine->processorInfo = processor(m->machine_info->processor);
      machine->processorCount = m->machine_info->processor_count;
      machine->logicalProcessorCount = m->machine_info->logical_processor_count;
      report->machineInfo_ = machine;
    }

    if (m->application_info == nullptr) fail("Crash report is missing Application Information section");
    if (m->application_info->identifier == nullptr) {
      fail("Crash report is missing Application Information app identifier field");
    }
    if (m->application_info->version == nullptr)
      fail("Crash report is missing Application Information app version field");
    auto application = std::make_shared<CRCrashReportApplicationInfo>();
    application->applicationIdentifier = text(m->application_info->identifier);
    application->applicationVersion = text(m->application_info->version);
    application->applicationMarketingVersion = optional_text(m->application_info->marketing_version);
    report->applicationInfo_ = application;

    if (m->process_info != nullptr) {
      auto process = std::make_shared<CRCrashReportProcessInfo>();
      process->processName = optional_text(m->process_info->process_name);
      process->processID = m->process_info->process_id;
      process->processPath = optional_text(m->process_info->process_path);
      if (m->process_info->has_start_time) {
        process->processStartTime =
            platform::Date::fromTimeIntervalSince1970(static_cast<double>(m->process_info->start_time));
      }
      process->bootID = optional_text(m->process_info->boot_id);
      if (m->process_info->has_start_ticks) process->processStartTicks = m->process_info->start_ticks;
      process->parentProcessName = optional_text(m->process_info->parent_process_name);
      process->parentProcessID = m->process_info->parent_process_id;
      process->native = m->process_info->native != 0;
      report->processInfo_ = process;
    }

    if (m->signal == nullptr) fail("Crash report is missing Signal Information section");
    if (m->signal->name == nullptr) fail("Crash report is missing signal name field");
    if (m->signal->code == nullptr) fail("Crash report is missing signal code field");
    auto signal = std::make_shared<CRCrashReportSignalInfo>();
    signal->name = text(m->signal->name);
    signal->code = text(m->signal->code);
    signal->address = m->signal->address;
    report->signalInfo_ = signal;

    if (m->signal->mach_exception != nullptr) {
      // More than 255 codes fails the whole report.
      if (m->signal->mach_exception->n_codes >= 256)
        fail("Crash report includes too many Mach Exception codes");
      auto mach = std::make_shared<CRCrashReportMachExceptionInfo>();
      mach->type = m->signal->mach_exception->type;
      mach->codes.assign(m->signal->mach_exception->codes,
                         m->signal->mach_exception->codes + m->signal->mach_exception->n_codes);
      report->machExceptionInfo_ = mach;
    }

    if (m->n_threads == 0) fail("Crash report is missing thread state information");
    for (std::size_t i = 0; i < m->n_threads; ++i) {
      const Crcrash__CrashReport__Thread* t = m->threads[i];
      auto thread = std::make_shared<CRCrashReportThreadInfo>();
      for (std::size_t f = 0; f < t->n_frames; ++f) thread->stackFrames.push_back(frame(t->frames[f]));
      for (std::size_t r = 0; r < t->n_registers; ++r) {
        if (t->registers[r]->name == nullptr) fail("Missing register name in register value");
        auto reg = std::make_shared<CRCrashReportRegisterInfo>();
        reg->registerName = text(t->registers[r]->name);
        reg->registerValue = t->registers[r]->value;
        thread->registers.push_back(reg);
      }
      thread->threadNumber = t->thread_number;
      thread->crashed = t->crashed != 0;
      report->threads_.push_back(thread);
    }

    if (m->n_binary_images == 0) fail("Crash report is missing binary image information");
    for (std::size_t i = 0; i < m->n_binary_images; ++i) {
      const Crcrash__CrashReport__BinaryImage* b = m->binary_images[i];
      if (b->name == nullptr) fail("Missing image name in image record");
      auto image = std::make_shared<CRCrashReportBinaryImageInfo>();
      if (b->has_uuid) {
        image->hasImageUUID = true;
        // Image UUIDs of any length are kept, as hex.
        image->imageUUID = hex(b->uuid.data, b->uuid.len);
      }
      if (b->code_type != nullptr) image->codeType = processor(b->code_type);
      image->imageBaseAddress = b->base_address;
      image->imageSize = b->size;
      image->imageName = text(b->name);
      report->images_.push_back(image);
    }
    // Runs after every image is in images_, since spans refer to images by index.
    report->indexImages();

    if (m->exception != nullptr) {
      if (m->exception->name == nullptr) fail("Crash report is missing exception name field");
      if (m->exception->reason == nullptr) fail("Crash report is missing exception reason field");
      auto exception = std::make_shared<CRCrashReportExceptionInfo>();
      exception->exceptionName = text(m->exception->name);
      exception->exceptionReason = text(m->exception->reason);
      // With no frames, stackFrames stays nullopt instead of becoming an empty list.
      if (m->exception->n_frames > 0) {
        exception->stackFrames.emplace();
        for (std::size_t f = 0; f < m->exception->n_frames; ++f) {
          exception->stackFrames->push_back(frame(m->exception->frames[f]));
        }
      }
      report->exceptionInfo_ = exception;
    }
  } catch (const ReportFailure& failure) {
    return report_error(failure.message);
  }
  return report;
}

void CRCrashReport::indexImages() {
  // A sweep over the images' bounds in address order: between two neighbouring bounds the same
  // images hold every address, and the one first in the report answers. Images may overlap (a
  // report is read from a file), so the open ones wait in a heap by report order; one that has
  // ended leaves the heap when it reaches the top.
  struct Bounds {
    std::uint64_t first;
    std::uint64_t last;
  };
  std::vector<Bounds> bounds(images_.size());
  std::vector<std::size_t> byStart;
  for (std::size_t i = 0; i < images_.size(); ++i) {
    const auto& image = *images_[i];
    // An image of size 0 covers no address, so it gets no bounds.
    if (image.imageSize == 0) continue;
    // Clamps the end so it cannot wrap: base 0xFFFFFFFFFFFFF000 with size 0x2000 has room 0xFFF,
    // so last is the maximum address.
    const std::uint64_t room = std::numeric_limits<std::uint64_t>::max() - image.imageBaseAddress;
    bounds[i] = {image.imageBaseAddress, image.imageBaseAddress + std::min(image.imageSize - 1, room)};
    byStart.push_back(i);
  }
  std::sort(byStart.begin(), byStart.end(),
            [&](std::size_t a, std::size_t b) { return bounds[a].first < bounds[b].first; });
  // Every address where the answer may change: each image's first address and the one after its last.
  std::vector<std::uint64_t> points;
  points.reserve(2 * byStart.size());
  for (std::size_t i : byStart) {
    points.push_back(bounds[i].first);
    // An image ending at the maximum address has no next point, since last + 1 would wrap to 0.
    if (bounds[i].last != std::numeric_limits<std::uint64_t>::max()) points.push_back(bounds[i].last + 1);
  }
  std::sort(points.begin(), points.end());
  // Duplicates removed, so each point is visited once.
  points.erase(std::unique(points.begin(), points.end()), points.end());

  // A min-heap of image indices, so the top is the open image that comes first in the report;
  // ended images leave it lazily, only once they reach the top.
  std::priority_queue<std::size_t, std::vector<std::size_t>, std::greater<>> open;
  std::size_t next = 0;
  for (std::size_t p = 0; p < points.size(); ++p) {
    const std::uint64_t at = points[p];
    while (next < byStart.size() && bounds[byStart[next]].first == at) open.push(byStart[next++]);
    while (!open.empty() && bounds[open.top()].last < at) open.pop();
    // No image holds this stretch, so it stays a gap with no span.
    if (open.empty()) continue;
    // The stretch runs to just before the next point, or to the maximum address after the last
    // point.
    const std::uint64_t last =
        p + 1 < points.size() ? points[p + 1] - 1 : std::numeric_limits<std::uint64_t>::max();
    // Adjacent stretches answered by the same image are merged. E.g. image 0 at 0x1000-0x1FFF and
    // image 1 at 0x1800-0x27FF give points 0x1000, 0x1800, 0x2000 and 0x2800. That yields spans
    // 0x1000-0x1FFF for image 0 and 0x2000-0x27FF for image 1.
    if (!imageSpans_.empty() && imageSpans_.back().image == open.top() && imageSpans_.back().last + 1 == at) {
      imageSpans_.back().last = last;
    } else {
      imageSpans_.push_back(ImageSpan{at, last, open.top()});
    }
  }
}

// Takes the last span starting at or below the address and checks the address against its end.
// With the spans above, 0x2100 gives image 1, while 0x0800 (before every span) gives nullptr.
std::shared_ptr<const CRCrashReportBinaryImageInfo> CRCrashReport::imageForAddress(
    std::uint64_t address) const {
  auto span = std::upper_bound(imageSpans_.begin(), imageSpans_.end(), address,
                               [](std::uint64_t value, const ImageSpan& s) { return value < s.first; });
  if (span == imageSpans_.begin()) return nullptr;
  --span;
  // An address past the span's end lies in a gap, so nullptr.
  return address <= span->last ? images_[span->image] : nullptr;
}
