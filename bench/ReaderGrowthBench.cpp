// Readers against inputs of growing size: time and peak memory of each at x1, x4 and x16, so that
// square growth shows as a time that grows sixteenfold per step instead of fourfold, and memory out of
// proportion to the input shows beside the input's size.
//
//   qv_bench_reader_growth [seconds-limit [CASE...]] every reader (or those named) at every scale,
//                                                  each in a child
//   qv_bench_reader_growth CASE SCALE [limit]      one measurement (what the children run)
//
// Each measurement runs in a process of its own: the input is made first (untimed), the peak of
// resident memory is reset (/proc/self/clear_refs), and the reader's time and the growth of the peak
// above the resident size before it are printed, with the process's whole peak and the input's size. A reader
// still busy after the limit (120 s by default) is stopped and shown as over it.
#include <malloc.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "BenchScratch.h"
#include "CRCrashReport.h"
#include "TelemetryCrashes/Internals/TLErrorLogFormatter.h"
#include "crcrash.pb-c.h"
#include "engine/QVDashboardGroup.h"
#include "engine/QVDashboardModule.h"
#include "engine/QVJsonValues.h"
#include "engine/QVModuleLog.h"
#include "platform/KeyedArchiver.h"
#include "platform/KeyedUnarchiver.h"
#include "platform/PropertyList.h"

namespace {

using Clock = std::chrono::steady_clock;
using platform::Data;
using platform::PropertyList;

long statusKiB(const char* field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  const std::string prefix = std::string(field) + ":";
  while (std::getline(status, line)) {
    if (line.rfind(prefix, 0) == 0) return std::strtol(line.c_str() + prefix.size(), nullptr, 10);
  }
  return -1;
}

long g_baseline = 0;
const char* g_case = "";
int g_scale = 0;
std::size_t g_inputBytes = 0;  // the size of the input the reader is given, where it has one

void report(const char* seconds) {
  const long peak = statusKiB("VmHWM");
  std::printf("%-28s x%-3d %12s s %10.1f MiB %10.1f MiB %10.1f MB\n", g_case, g_scale, seconds,
              static_cast<double>(peak - g_baseline) / 1024.0, static_cast<double>(peak) / 1024.0,
              static_cast<double>(g_inputBytes) / 1e6);
  std::fflush(stdout);
}

void overLimit(int) {
  report("over limit");
  _exit(0);
}

// A crash report of one thread of 2n frames and n one-byte images, listed from the highest address
// down, the frames pointing into the lowest quarter (the shape the linear-time test uses).
Data crashReport(std::size_t n) {
  std::vector<Crcrash__CrashReport__Thread__StackFrame> frames(2 * n);
  std::vector<Crcrash__CrashReport__Thread__StackFrame*> framePointers;
  for (std::size_t i = 0; i < frames.size(); ++i) {
    crcrash__crash_report__thread__stack_frame__init(&frames[i]);
    frames[i].pc = i % (n / 4);
    framePointers.push_back(&frames[i]);
  }
  std::vector<Crcrash__CrashReport__BinaryImage> images(n);
  std::vector<Crcrash__CrashReport__BinaryImage*> imagePointers;
  static char empty[] = "";
  for (std::size_t i = 0; i < n; ++i) {
    crcrash__crash_report__binary_image__init(&images[i]);
    images[i].base_address = n - 1 - i;
    images[i].size = 1;
    images[i].name = empty;
    imagePointers.push_back(&images[i]);
  }
  static char os[] = "6.1.0", identifier[] = "app", version[] = "1", name[] = "SIGSEGV", code[] = "SEGV";
  Crcrash__CrashReport report = CRCRASH__CRASH_REPORT__INIT;
  Crcrash__CrashReport__SystemInfo system = CRCRASH__CRASH_REPORT__SYSTEM_INFO__INIT;
  system.os_version = os;
  system.architecture = CRCRASH__ARCHITECTURE__X86_64;
  report.system_info = &system;
  Crcrash__CrashReport__ApplicationInfo application = CRCRASH__CRASH_REPORT__APPLICATION_INFO__INIT;
  application.identifier = identifier;
  application.version = version;
  report.application_info = &application;
  Crcrash__CrashReport__Signal signal = CRCRASH__CRASH_REPORT__SIGNAL__INIT;
  signal.name = name;
  signal.code = code;
  report.signal = &signal;
  Crcrash__CrashReport__Thread thread = CRCRASH__CRASH_REPORT__THREAD__INIT;
  thread.crashed = true;
  thread.n_frames = framePointers.size();
  thread.frames = framePointers.data();
  Crcrash__CrashReport__Thread* threads[] = {&thread};
  report.n_threads = 1;
  report.threads = threads;
  report.n_binary_images = imagePointers.size();
  report.binary_images = imagePointers.data();
  Data out = {'c', 'r', 'c', 'r', 'a', 's', 'h', 1};
  out.resize(8 + crcrash__crash_report__get_packed_size(&report));
  crcrash__crash_report__pack(&report, out.data() + 8);
  return out;
}

QVDashboardModule::Pointer moduleOfOptions(std::size_t n, const std::filesystem::path& folder) {
  nlohmann::json options = nlohmann::json::array();
  for (std::size_t i = 0; i < n; ++i) {
    options.push_back({{"name", "option " + std::to_string(i)}, {"type", "number"}, {"default", 0}});
  }
  nlohmann::json manifest = {{"name", "Options"}, {"author", "A"},      {"bundleID", "com.example.options"},
                             {"version", "1"},    {"description", "D"}, {"user_options", options}};
  std::filesystem::create_directories(folder);
  std::ofstream(folder / "package.json") << manifest.dump();
  std::ofstream(folder / "main.js") << "\n";
  auto module = QVDashboardModule::moduleWithPath(folder.string());
  if (!module) {
    std::fprintf(stderr, "the module package was not read\n");
    std::exit(1);
  }
  // One copy of the list: the options it points to are the module's own.
  const auto userOptions = module->userOptions();
  for (std::size_t i = 0; i < n; ++i) userOptions[i]->value()->setNumberValue(double(i));
  return module;
}

platform::ClassRegistry& registry() {
  static platform::ClassRegistry classes;
  static bool registered = (QVRegisterArchivedClasses(classes), true);
  (void)registered;
  return classes;
}

// `count` empty objects in an array, followed, when asked, by arrays nested 70 deep: deeper than
// the readers keep, so that they drop the tail.
std::string objectsWithDeepTail(std::size_t count, bool deepTail) {
  std::string text = "[";
  for (std::size_t i = 0; i < count; ++i) text += i ? ",{}" : "{}";
  if (deepTail) text += "," + std::string(70, '[') + std::string(70, ']');
  return text + "]";
}

// A dictionary of `count` keys with small integer values.
PropertyList dictionaryOfKeys(std::size_t count) {
  PropertyList::Dictionary keys;
  for (std::size_t i = 0; i < count; ++i)
    keys.emplace("key " + std::to_string(i), static_cast<std::int64_t>(i));
  return PropertyList(std::move(keys));
}

// Text of a settings file as the XML form writes it: `count` keys named like a module's settings, with
// strings, integers, reals, booleans and dates in turn.
std::string settingsXML(std::size_t count) {
  std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n";
  for (std::size_t i = 0; i < count; ++i) {
    const std::string n = std::to_string(1000000 + i);
    xml += "\t<key>com.example.dashboard.module." + n + ".setting</key>\n\t";
    switch (i % 5) {
      case 0:
        xml += "<string>The value of setting " + n + "</string>\n";
        break;
      case 1:
        xml += "<integer>" + n + "</integer>\n";
        break;
      case 2:
        xml += "<real>" + n + ".25</real>\n";
        break;
      case 3:
        xml += i % 2 ? "<true/>\n" : "<false/>\n";
        break;
      default:
        xml += "<date>2024-02-29T13:14:15Z</date>\n";
        break;
    }
  }
  return xml + "</dict>\n</plist>\n";
}

// A binary property list whose containers are shared: the top array refers 8 times to one array that
// holds `count` references to one empty dictionary. Its bytes are about `count`; a reader that builds a
// copy at each reference builds 8 * count dictionaries.
Data sharedContainers(std::size_t count) {
  std::string out = "bplist00";
  std::vector<std::uint32_t> offsets;
  offsets.push_back(static_cast<std::uint32_t>(out.size()));
  out += std::string(1, '\xA8') + std::string(8, '\x01');
  offsets.push_back(static_cast<std::uint32_t>(out.size()));
  out += "\xAF\x13";  // an array whose length follows as an integer of 8 bytes
  for (int shift = 56; shift >= 0; shift -= 8)
    out += static_cast<char>((std::uint64_t(count) >> shift) & 0xFF);
  out += std::string(count, '\x02');
  offsets.push_back(static_cast<std::uint32_t>(out.size()));
  out += '\xD0';
  const std::uint64_t table = out.size();
  for (auto offset : offsets) {
    for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((offset >> shift) & 0xFF);
  }
  std::string trailer(32, '\0');
  trailer[6] = 4;  // offsets of 4 bytes
  trailer[7] = 1;  // references of 1
  auto put = [&](int at, std::uint64_t value) {
    for (int i = 7; i >= 0; --i, value >>= 8) trailer[at + i] = static_cast<char>(value & 0xFF);
  };
  put(8, offsets.size());
  put(16, 0);
  put(24, table);
  out += trailer;
  return Data(out.begin(), out.end());
}

// An XML property list of nothing but empty dictionaries in one array, `bytes` long.
Data emptyDictionariesXML(std::size_t bytes) {
  std::string xml = "<plist version=\"1.0\"><array>";
  const std::string end = "</array></plist>";
  xml.reserve(bytes);
  while (xml.size() + 7 + end.size() <= bytes) xml += "<dict/>";
  xml += end;
  return Data(xml.begin(), xml.end());
}

// Makes the input of one reader at `scale` and answers the work to time.
std::function<void()> prepare(const std::string& name, std::size_t scale,
                              const std::filesystem::path& scratch) {
  auto readingAll = [](Data bytes) {
    g_inputBytes = bytes.size();
    return [bytes = std::move(bytes)] {
      if (!PropertyList::read(bytes)) std::exit(1);
    };
  };
  // Readers that may refuse their input: the time and memory until they do.
  auto readingOrRefusing = [](Data bytes) {
    g_inputBytes = bytes.size();
    return [bytes = std::move(bytes)] { (void)PropertyList::read(bytes); };
  };
  if (name == "binary-plist-shared-containers") {
    // 1 MiB of references at x4.
    return readingOrRefusing(sharedContainers((std::size_t(1) << 18) * scale));
  }
  if (name == "xml-plist-empty-dictionaries") {
    // 64 MiB at x16.
    return readingOrRefusing(emptyDictionariesXML((std::size_t(4) << 20) * scale));
  }
  if (name == "groups-archive-empty-dictionaries" || name == "groups-archive-shared-containers") {
    // A groups archive of either shape, as a launch and an import read it.
    Data bytes = name == "groups-archive-shared-containers"
                     ? sharedContainers((std::size_t(1) << 18) * scale)
                     : emptyDictionariesXML((std::size_t(4) << 20) * scale);
    g_inputBytes = bytes.size();
    return [bytes] { (void)QVDashboardGroup::groupsWithArchiveData(bytes); };
  }
  if (name == "binary-plist-array") {
    PropertyList::Array items;
    for (std::size_t i = 0; i < 50000 * scale; ++i)
      items.emplace_back(static_cast<std::int64_t>(i) * 1000003);
    return readingAll(*PropertyList(std::move(items)).write(PropertyList::Format::Binary));
  }
  if (name == "binary-plist-nested-arrays") {
    // 480,000 one-element arrays at x16.
    PropertyList::Array items;
    for (std::size_t i = 0; i < 30000 * scale; ++i)
      items.emplace_back(PropertyList::Array{static_cast<std::int64_t>(i) * 1000003});
    return readingAll(*PropertyList(std::move(items)).write(PropertyList::Format::Binary));
  }
  if (name == "xml-plist-duplicate-keys") {
    // 640,000 entries of one key at x16.
    std::string xml = "<plist version=\"1.0\"><dict>";
    for (std::size_t i = 0; i < 40000 * scale; ++i) xml += "<key>a</key><integer>1</integer>";
    xml += "</dict></plist>";
    return readingAll(Data(xml.begin(), xml.end()));
  }
  if (name == "xml-plist-settings") {
    // 320,000 keys at x16.
    const std::string xml = settingsXML(20000 * scale);
    return readingAll(Data(xml.begin(), xml.end()));
  }
  if (name == "keyed-archive-read") {
    platform::ArchiveObject::Array items;
    for (std::size_t i = 0; i < 50000 * scale; ++i) items.emplace_back("object " + std::to_string(i));
    Data bytes =
        platform::KeyedArchiver::archivedDataWithRootObject(platform::ArchiveObject(std::move(items)));
    g_inputBytes = bytes.size();
    return [bytes] { (void)platform::KeyedUnarchiver::unarchiveTopLevelObjectWithData(bytes); };
  }
  if (name == "xml-plist-entities") {
    std::string xml = "<plist version=\"1.0\"><string>";
    for (std::size_t i = 0; i < 100000 * scale; ++i) xml += "&amp;";
    xml += "</string></plist>";
    g_inputBytes = xml.size();
    return [xml] { (void)PropertyList::read(std::string_view(xml)); };
  }
  if (name == "binary-plist-write") {
    PropertyList::Array items;
    for (std::size_t i = 0; i < 50000 * scale; ++i) items.emplace_back("item " + std::to_string(i));
    PropertyList value(std::move(items));
    return [value] { (void)value.write(PropertyList::Format::Binary); };
  }
  if (name == "crash-report-format") {
    Data bytes = crashReport(3125 * scale);
    return [bytes] {
      platform::Error error;
      auto report = CRCrashReport::initWithData(bytes, &error);
      if (!report) {
        std::fprintf(stderr, "the report was not read: %s\n", error.description.c_str());
        std::exit(1);
      }
      (void)TLErrorLogFormatter::errorLogFromCrashReport(*report);
    };
  }
  if (name == "json-output-deep-tail" || name == "json-output-flat") {
    // One module output line of 60 KB at x1, under the 1 MiB cap at x16.
    std::string line = R"({"type":"log","options":)" +
                       objectsWithDeepTail(20000 * scale, name == "json-output-deep-tail") + "}";
    g_inputBytes = line.size();
    return [line] {
      if (!QVParseJSON(line)) std::exit(1);
    };
  }
  if (name == "stored-log-deep-tail" || name == "stored-log-flat") {
    // A log file of one line of 1 MiB at x1, 16 MiB (what is read back at most) at x16.
    std::string line =
        R"({"date":1,"type":0,"log":)" +
        objectsWithDeepTail(((std::size_t(1) << 20) * scale - 200) / 3, name == "stored-log-deep-tail") +
        "}\n";
    g_inputBytes = line.size();
    auto path = scratch / "stored.log";
    std::ofstream(path, std::ios::binary) << line;
    return [path] {
      if (QVModuleLog::logWithPath(path)->logLines().size() != 1) std::exit(1);
    };
  }
  if (name == "xml-plist-dictionary" || name == "binary-plist-dictionary") {
    const bool xml = name == "xml-plist-dictionary";
    return readingAll(*dictionaryOfKeys((xml ? 40000 : 30000) * scale)
                           .write(xml ? PropertyList::Format::XML : PropertyList::Format::Binary));
  }
  if (name == "module-options-archive" || name == "module-options-restore") {
    auto module = moduleOfOptions(5000 * scale, scratch / ("Options.quorvanemodule"));
    if (name == "module-options-archive") {
      return [module] {
        (void)platform::KeyedArchiver::archivedDataWithRootObject(platform::ArchiveObject(module));
      };
    }
    Data bytes = platform::KeyedArchiver::archivedDataWithRootObject(platform::ArchiveObject(module));
    g_inputBytes = bytes.size();
    return [bytes] { (void)platform::KeyedUnarchiver::unarchiveObjectWithData(bytes, registry()); };
  }
  std::fprintf(stderr, "no reader called %s\n", name.c_str());
  std::exit(2);
}

const char* const kCases[] = {"binary-plist-array",
                              "keyed-archive-read",
                              "xml-plist-entities",
                              "binary-plist-write",
                              "crash-report-format",
                              "module-options-archive",
                              "module-options-restore",
                              "json-output-deep-tail",
                              "json-output-flat",
                              "stored-log-deep-tail",
                              "stored-log-flat",
                              "xml-plist-dictionary",
                              "binary-plist-dictionary",
                              "xml-plist-duplicate-keys",
                              "xml-plist-settings",
                              "binary-plist-nested-arrays",
                              "binary-plist-shared-containers",
                              "xml-plist-empty-dictionaries",
                              "groups-archive-shared-containers",
                              "groups-archive-empty-dictionaries"};

int measure(const std::string& name, int scale, int limit) {
  qvbench::ScratchHome scratch("reader-growth");
  auto work = prepare(name, static_cast<std::size_t>(scale), scratch.root());
  malloc_trim(0);
  std::ofstream("/proc/self/clear_refs") << "5";
  g_baseline = statusKiB("VmRSS");
  g_case = name.c_str();
  g_scale = scale;
  signal(SIGALRM, overLimit);
  alarm(static_cast<unsigned>(limit));
  auto start = Clock::now();
  work();
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  alarm(0);
  char text[32];
  std::snprintf(text, sizeof text, "%.3f", seconds);
  report(text);
  scratch.remove();
  std::fflush(stdout);
  _exit(0);  // the input and results need no freeing
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 3 && std::isdigit(static_cast<unsigned char>(argv[2][0])))
    return measure(argv[1], std::atoi(argv[2]), argc >= 4 ? std::atoi(argv[3]) : 120);
  const std::string limit = argc >= 2 ? argv[1] : "120";
  // Further arguments name the readers to measure (all of them when none is named).
  std::vector<std::string> chosen(argv + std::min(argc, 2), argv + argc);
  if (chosen.empty()) chosen.assign(std::begin(kCases), std::end(kCases));
  std::printf("%-28s %-4s %14s %14s %14s %13s\n", "reader", "size", "time", "peak growth", "process peak",
              "input");
  std::fflush(stdout);
  for (const std::string& chosenName : chosen) {
    const char* name = chosenName.c_str();
    for (int scale : {1, 4, 16}) {
      pid_t child = fork();
      if (child == 0) {
        const std::string scaleText = std::to_string(scale);
        execl("/proc/self/exe", argv[0], name, scaleText.c_str(), limit.c_str(), static_cast<char*>(nullptr));
        _exit(127);
      }
      int status = 0;
      waitpid(child, &status, 0);
    }
  }
  return 0;
}
