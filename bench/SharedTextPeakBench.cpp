// Peak memory of the readers' callers on files that refer many times to one long text: the seen
// notification ids in a settings file, the groups archive as a start reads it, a backup holding it as
// an import reads it, groups archives of 3,400 modules sharing the text in their options (which keep
// it shared) or in their names (which copy it), an ordinary groups archive of 5,000 modules, each with
// a text of its own, as the program's writer makes it (the engine's own model of a module takes most of
// what reading it takes), and a hand-made one of 50,000 module records holding nothing but a package's
// path, read as a start reads it and inside a backup as an import checks it.
//
//   qv_bench_shared_text_peaks [CASE...]   every case, or those named
//
// The input is made first; then the caller reads the file in a child process of its own
// (qvtesting::peakMemoryInChild), and the growth of the child's peak of resident memory is printed beside
// the file's size (a backup's: its groups archive's), the readers' bound on that size and what the
// reader answered. A child may take 3 GiB more address space than it has:
// a reader that asks for more ends on an allocation failure, printed as such.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "BenchScratch.h"
#include "engine/QVDashboardGroup.h"
#include "engine/QVDashboardModule.h"
#include "engine/QVDataManager.h"
#include "engine/QVSeenNotificationIDs.h"
#include "platform/KeyedArchiver.h"
#include "platform/PropertyList.h"
#include "platform/SettingsStore.h"
#include "testing/ChildPeakMemory.h"
#include "testing/HandMadeArchives.h"

namespace {

namespace fs = std::filesystem;
using platform::Data;
using platform::PropertyList;

void writeFile(const fs::path& path, const Data& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// A keyed archive of an array of `count` references to one text of `length` bytes, as the settings
// keep the seen notification ids.
Data idsSharingOneText(std::size_t count, std::size_t length) {
  using UID = PropertyList::UID;
  PropertyList::Array objects{
      "$null",
      PropertyList::Dictionary{{"NS.objects", PropertyList::Array(count, UID{2})}, {"$class", UID{3}}},
      std::string(length, 'i'),
      PropertyList::Dictionary{{"$classname", "NSArray"},
                               {"$classes", PropertyList::Array{"NSArray", "NSObject"}}}};
  PropertyList archive(PropertyList::Dictionary{{"$archiver", "NSKeyedArchiver"},
                                                {"$version", 100000},
                                                {"$top", PropertyList::Dictionary{{"root", UID{1}}}},
                                                {"$objects", std::move(objects)}});
  return *archive.write(PropertyList::Format::Binary);
}

// A package of one string option.
fs::path writePackage(const fs::path& folder) {
  fs::create_directories(folder);
  std::ofstream(folder / "package.json")
      << R"({"name":"Texts","author":"A","bundleID":"com.example.texts","version":"1","description":"D",)"
      << R"("user_options":[{"name":"text","type":"string"}]})";
  std::ofstream(folder / "main.js") << "\n";
  return folder;
}

// The groups archive of `count` modules whose option (or name) holds one text of 1 MiB, by the
// program's own archiver (with no limit of a reader, so that it also writes what a reader refuses).
Data groupsSharingOneText(std::size_t count, const fs::path& package, bool inNames = false) {
  auto module = QVDashboardModule::moduleWithPath(package.string());
  if (!module) {
    std::fprintf(stderr, "the package was not read\n");
    std::exit(1);
  }
  const std::string text(std::size_t(1) << 20, 't');
  auto group = QVDashboardGroup::groupWithName("Texts");
  for (std::size_t i = 0; i < count; ++i) {
    group->addModule(module);
    if (inNames) {
      group->modules().back()->setName(text);
      continue;
    }
    for (const auto& option : group->modules().back()->userOptions())
      option->value()->setStringValue(std::optional<std::string>(text));
  }
  return platform::KeyedArchiver::archivedDataWithRootObject(
      platform::ArchiveObject(std::vector<QVDashboardGroup::Pointer>{group}));
}

// Reads the groups archive as a start does; answers how many modules it holds, or why it was refused.
std::function<std::string()> readingGroups(const Data& archive) {
  return [archive] {
    platform::Error error;
    auto groups = QVDashboardGroup::groupsWithArchiveData(archive, &error);
    if (!groups) return "refused: " + error.description;
    std::size_t modules = 0;
    for (const auto& group : *groups) modules += group->modules().size();
    return std::to_string(modules) + " modules";
  };
}

// Exports a backup holding the groups archive (and nothing else but what the support folder holds);
// answers the import of that backup, which checks its groups archive before it is put in place.
std::function<std::string()> importingBackupOf(const Data& archive, const fs::path& scratch) {
  writeFile(fs::path(QVDataManager::supportPathWithFolder("Modules.plist")), archive);
  const fs::path backup = scratch / "backup.dashboardexport";
  std::string written;
  if (!QVDataManager::make()->actuallyExportToPath(backup.string(), &written)) {
    std::fprintf(stderr, "the backup was not written\n");
    std::exit(1);
  }
  return [written] {
    return QVDataManager::make()->actuallyImportWithPath(written) ? std::string("imported")
                                                                  : std::string("refused");
  };
}

struct Case {
  std::size_t inputBytes = 0;         // the size of the groups archive or settings file the reader reads
  std::function<std::string()> read;  // answers what the reader gave
  std::string note;                   // what making the input told, printed before the answer
};

Case prepare(const std::string& name, const fs::path& scratch) {
  Case out;
  if (name == "seen-ids-102k" || name == "seen-ids-120k") {
    // 98,000 references to a text of 2,000 bytes; 100,000 to one of 18,000.
    const bool small = name == "seen-ids-102k";
    const Data archive = small ? idsSharingOneText(98000, 2000) : idsSharingOneText(100000, 18000);
    const fs::path file = scratch / "settings.plist";
    writeFile(file, *PropertyList(PropertyList::Dictionary{{QVSeenNotificationIDsKey, archive}})
                         .write(PropertyList::Format::Binary));
    out.inputBytes = fs::file_size(file);
    out.read = [file] {
      auto store = platform::SettingsStore::storeWithPath(file);
      auto ids = QVReadSeenNotificationIDs(*store);
      return ids ? std::to_string(ids->size()) + " ids" : std::string("nothing stored");
    };
    return out;
  }
  if (name == "groups-255-modules" || name == "groups-refused-1.9mb" || name == "groups-names-1.9mb" ||
      name == "backup-255-modules") {
    const fs::path package = writePackage(scratch / "Texts.quorvanemodule");
    const std::size_t count = name.ends_with("1.9mb") ? 3400 : 255;
    const Data archive = groupsSharingOneText(count, package, name == "groups-names-1.9mb");
    out.inputBytes = archive.size();
    out.read = name == "backup-255-modules" ? importingBackupOf(archive, scratch) : readingGroups(archive);
    return out;
  }
  if (name == "groups-5000-modules" || name == "groups-most-modules") {
    // Ordinary archives of modules of one option each, every text its own: 5,000 of them, or as many as
    // the program's writer writes, which refuses groups its reader would refuse.
    const fs::path package = writePackage(scratch / "Texts.quorvanemodule");
    auto module = QVDashboardModule::moduleWithPath(package.string());
    auto group = QVDashboardGroup::groupWithName("Texts");
    for (int i = 0; i < 5000; ++i) {
      group->addModule(module);
      for (const auto& option : group->modules().back()->userOptions())
        option->value()->setStringValue(std::optional<std::string>("value " + std::to_string(i)));
    }
    const auto all = group->modules();
    // The archive of the first `count` modules, or why the writer refuses it.
    auto written = [&](std::size_t count, std::string* refusal) -> std::optional<Data> {
      group->updateModules(QVDashboardGroup::Modules(all.begin(), all.begin() + count));
      try {
        return QVDashboardGroup::archivedDataWithGroups({group});
      } catch (const std::runtime_error& error) {
        if (refusal) *refusal = error.what();
        return std::nullopt;
      }
    };
    std::size_t count = all.size();
    std::string refusal;
    std::optional<Data> archive = written(count, &refusal);
    if (!archive && name == "groups-5000-modules") {
      out.note = "the writer refuses: " + refusal;
      return out;
    }
    if (!archive) {
      std::size_t written_ = 0, refused = count;  // the most it writes lies in [written_, refused)
      while (refused - written_ > 1) {
        const std::size_t middle = written_ + (refused - written_) / 2;
        (written(middle, nullptr) ? written_ : refused) = middle;
      }
      count = written_;
      archive = written(count, nullptr);
    }
    out.note = "of " + std::to_string(count) + " modules: ";
    out.inputBytes = archive->size();
    out.read = readingGroups(*archive);
    return out;
  }
  if (name == "groups-tiny-records" || name == "backup-tiny-records") {
    // A start reads the package of every record; an import's check leaves packages alone.
    const fs::path package = writePackage(scratch / "Texts.quorvanemodule");
    const bool backup = name == "backup-tiny-records";
    const std::string archive = qvtesting::groupsArchiveOfTinyRecords(
        50000, QVDashboardModule::kClassName,
        backup ? "$USER_MODULES_PATH/Texts.quorvanemodule" : package.string());
    out.inputBytes = archive.size();
    const Data data(archive.begin(), archive.end());
    out.read = backup ? importingBackupOf(data, scratch) : readingGroups(data);
    return out;
  }
  std::fprintf(stderr, "no case called %s\n", name.c_str());
  std::exit(2);
}

const char* const kCases[] = {"seen-ids-102k",       "seen-ids-120k",        "groups-255-modules",
                              "backup-255-modules",  "groups-refused-1.9mb", "groups-names-1.9mb",
                              "groups-5000-modules", "groups-most-modules",  "groups-tiny-records",
                              "backup-tiny-records"};

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> chosen(argv + 1, argv + argc);
  if (chosen.empty()) chosen.assign(std::begin(kCases), std::end(kCases));
  std::printf("%-22s %13s %13s %14s %9s   %s\n", "case", "file", "bound", "peak growth", "ratio", "answer");
  qvbench::ScratchHome scratch("shared-text-peaks");
  for (const std::string& name : chosen) {
    const Case work = prepare(name, scratch.root() / name);
    if (!work.read) {
      std::printf("%-22s %13s %13s %14s %9s   %s\n", name.c_str(), "-", "-", "-", "-", work.note.c_str());
      continue;
    }
    const auto peak = qvtesting::peakMemoryInChild(work.read, std::uint64_t(3) << 30);
    const double growth = static_cast<double>(peak.growth) / 1048576.0;
    const double bound =
        static_cast<double>(PropertyList::maximumBuiltBytesForSize(work.inputBytes)) / 1048576.0;
    std::printf("%-22s %10.3f MB %9.1f MiB %10.1f MiB %8.0fx   %s%s%s\n", name.c_str(),
                static_cast<double>(work.inputBytes) / 1e6, bound, growth,
                static_cast<double>(peak.growth) / static_cast<double>(work.inputBytes), work.note.c_str(),
                peak.finished ? "" : "did not finish: ", peak.answer.c_str());
    std::fflush(stdout);
  }
  return 0;
}
