/*
 * Tests how TLErrorLogFormatter turns a crash report into an error log, a frame's text, a code
 * type, an address text, an image kind, an anonymised path and an error report. Each test
 * describes a report as a ReportSpec and has ReportBuilder encode it. The bytes are then read back
 * as a CRCrashReport, so the formatter sees what the engine's reader produces. Most tests start
 * from typicalSpec and change one field, so a failure points at that field. The last test also
 * checks that formatting time grows linearly with the number of frames and images.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "CrashesTestSupport.h"
#include "ReportBuilder.h"
#include "Telemetry/tests/TelemetryTestSupport.h"
#include "TelemetryCrashes/Internals/TLErrorLogFormatter.h"
#include "platform/UUID.h"
#include "testing/Growth.h"
#include "testing/ScopedEnvironment.h"

using crtesting::FrameSpec;
using crtesting::ImageSpec;
using crtesting::ReportBuilder;
using crtesting::ReportSpec;
using crtesting::ThreadSpec;

namespace {

// Bases far enough apart that the images, with the sizes typicalSpec gives them, never overlap.
constexpr std::uint64_t kExeBase = 0x400000;
constexpr std::uint64_t kLibcBase = 0x7f0000000000;
// Neither a frame nor a register points into this image, so it must not appear among the log's
// binaries.
constexpr std::uint64_t kUnusedBase = 0x7f1000000000;

// A crash in the executable: one crashed thread with a frame in the executable and one in libc, a
// second thread, and an image nothing points into.
ReportSpec typicalSpec() {
  ReportSpec spec;
  spec.images = {
      {kExeBase, 0x10000, "/opt/quorvane/crashy", {0xab, 0xcd, 0x01}},
      {kLibcBase, 0x200000, "/usr/lib/x86_64-linux-gnu/libc.so.6", {0x11, 0x22}},
      {kUnusedBase, 0x1000, "/usr/lib/x86_64-linux-gnu/libunused.so", {0x33}},
  };
  // Thread 0 is the crashed one, which errorThreadId reports. Its three registers are all kept,
  // even x1 with a value of 0. Thread 7's frame has no symbol and a symbol start of 0.
  spec.threads = {
      {0,
       true,
       {{kExeBase + 0x1234, "main", kExeBase + 0x1200},
        {kLibcBase + 0x29d90, "__libc_start_call_main", kLibcBase + 0x29d00}},
       {{"rip", kExeBase + 0x1234}, {"rsp", 0x7ffc00001000}, {"x1", 0}}},
      {7, false, {{kLibcBase + 0x100, std::nullopt, 0}}, {{"rip", kLibcBase + 0x100}}},
  };
  return spec;
}

using ErrorLogFormatter = crtesting::CrashesTest;

}  // namespace

TEST_F(ErrorLogFormatter, CrashLogFromATypicalReport) {
  auto report = ReportBuilder::report(typicalSpec());
  ASSERT_TRUE(report);
  auto log = TLErrorLogFormatter::errorLogFromCrashReport(*report);
  // The spec's reportUuid bytes in upper-case hex, grouped 8-4-4-4-12.
  EXPECT_EQ(log->errorId(), "8D3E7E4C-7D4B-4A9B-9A3F-3A1C2B4D5E6F");
  EXPECT_EQ(log->processId(), 4321);
  EXPECT_EQ(log->processName(), "crashy");
  // ReportBuilder always writes the parent name "launcher" and the parent id 1, whatever the spec
  // says.
  EXPECT_EQ(log->parentProcessName(), "launcher");
  EXPECT_EQ(log->parentProcessId(), 1);
  EXPECT_EQ(log->applicationPath(), "/opt/quorvane/crashy");
  EXPECT_EQ(log->errorThreadId(), 0);
  EXPECT_TRUE(log->isFatal());
  // The architecture id and variant come from the images' processor descriptions, ImageSpec's
  // default type 16777223 and subtype 3.
  EXPECT_EQ(log->primaryArchitectureId(), 16777223);
  EXPECT_EQ(log->architectureVariantId(), 3);
  EXPECT_EQ(log->osExceptionType(), "SIGSEGV");
  EXPECT_EQ(log->osExceptionCode(), "SEGV_MAPERR");
  // The signal address is not padded to the address width: 0 prints as "0x0".
  EXPECT_EQ(log->osExceptionAddress(), "0x0");
  // The spec has no exception record, so there is no exception type and no selector register.
  EXPECT_FALSE(log->exceptionType());
  EXPECT_FALSE(log->selectorRegisterValue());
  EXPECT_TRUE(log->device());
  EXPECT_TRUE(log->isValid());
  // Whole seconds gain the end of their second.
  auto json = log->serializeToOrderedJson();
  EXPECT_EQ(json["timestamp"], "2023-11-14T22:13:20.999Z");
  // appLaunchTimestamp is the process startTime, 1000 seconds before the report's timestamp, and
  // keeps .000.
  EXPECT_EQ(json["appLaunchTimestamp"], "2023-11-14T21:56:40.000Z");
  ASSERT_EQ(log->threads()->size(), 2u);
  EXPECT_EQ((*log->threads())[1]->threadId(), 7);
  // rip is kExeBase + 0x1234 = 0x401234, padded to 16 digits because the code type is 64-bit.
  EXPECT_EQ(log->registers()->at("rip"), "0x0000000000401234");
  EXPECT_EQ(log->registers()->size(), 3u);
}

TEST_F(ErrorLogFormatter, FrameCodesByImageKindAndSymbol) {
  tltesting::MessageRecorder recorder;
  struct Row {
    const char* name;
    int os;
    std::optional<std::string> symbol;
    std::string imagePath;
    std::string processPath;
    std::string code;
    std::size_t warnings;
  };
  // With a symbol the code is "symbol + offset", where offset = pc - symbolStart = 0x1234 - 0x1200
  // = 52. Without a symbol, or for an image inside the process's app bundle, it is "image base +
  // offset from the base": 0x1234 = 4660. OS 0 keeps a leading underscore and logs one warning; OS
  // 2 drops it. A lone "_" is kept and logs no warning.
  const std::vector<Row> rows = {
      {"system image, symbol", 0, "main", "/usr/lib/libc.so.6", "/opt/crashy", "main + 52", 0},
      {"no symbol", 0, std::nullopt, "/usr/lib/libc.so.6", "/opt/crashy", "0x400000 + 4660", 0},
      {"underscore kept on MAC_OS_X", 0, "_start", "/usr/lib/libc.so.6", "/opt/crashy", "_start + 52", 1},
      {"underscore dropped on IPHONE_SIMULATOR", 2, "_start", "/usr/lib/libc.so.6", "/opt/crashy",
       "start + 52", 0},
      {"lone underscore", 0, "_", "/usr/lib/libc.so.6", "/opt/crashy", "_ + 52", 0},
      {"application executable", 0, "main", "/Apps/Crashy.app/Contents/MacOS/Crashy",
       "/Apps/Crashy.app/Contents/MacOS/Crashy", "0x400000 + 4660", 0},
      {"application framework", 0, "main", "/Apps/Crashy.app/Contents/Frameworks/F",
       "/Apps/Crashy.app/Contents/MacOS/Crashy", "0x400000 + 4660", 0},
  };
  for (const auto& row : rows) {
    ReportSpec spec;
    spec.operatingSystem = row.os;
    spec.processPath = row.processPath;
    spec.images = {{kExeBase, 0x10000, row.imagePath, {1}}};
    spec.threads = {{0, true, {{kExeBase + 0x1234, row.symbol, kExeBase + 0x1200}}, {}}};
    auto report = ReportBuilder::report(spec);
    ASSERT_TRUE(report) << row.name;
    // The recorder keeps collecting across rows, so only the warnings added by this row are
    // compared.
    const std::size_t before = recorder.texts(TLLogLevelWarning).size();
    EXPECT_EQ(TLErrorLogFormatter::formatStackFrame(*report->threads()[0]->stackFrames[0], *report), row.code)
        << row.name;
    auto warnings = recorder.texts(TLLogLevelWarning);
    EXPECT_EQ(warnings.size() - before, row.warnings) << row.name;
    if (row.warnings) {
      EXPECT_EQ(warnings.back(), "Symbol prefix rules are unknown for this OS!");
    }
  }
  // An address outside every image.
  ReportSpec spec;
  // The pc 0x10 lies below the only image, so the frame falls back to a base of 0 and an offset of
  // 0.
  spec.images = {{kExeBase, 0x100, "/usr/lib/libc.so.6", {1}}};
  spec.threads = {{0, true, {{0x10, std::nullopt, 0}}, {}}};
  auto report = ReportBuilder::report(spec);
  EXPECT_EQ(TLErrorLogFormatter::formatStackFrame(*report->threads()[0]->stackFrames[0], *report), "0x0 + 0");
}

TEST_F(ErrorLogFormatter, CodeTypeFromImagesOrArchitecture) {
  struct Row {
    const char* name;
    int architecture;
    std::vector<bool> machImages;
    std::optional<std::uint64_t> codeType;
    bool is64bit;
  };
  // With a processor description, its type wins. Without one, the report's architecture is mapped,
  // and 4 maps to nothing. The last row shows that an image without a description is skipped and a
  // later image decides.
  const std::vector<Row> rows = {
      {"mach image", 6, {true}, 16777223, true},
      {"x86-64 without descriptions", 1, {false}, 16777223, true},
      {"x86-32", 0, {false}, 7, false},
      {"armv7", 5, {false}, 12, false},
      {"ppc", 3, {false}, 18, false},
      {"ppc64 has no entry", 4, {false}, std::nullopt, false},
      {"unknown, later image decides", 6, {false, true}, 16777223, true},
  };
  for (const auto& row : rows) {
    ReportSpec spec;
    spec.architecture = row.architecture;
    spec.threads = {{0, true, {{0x1000, std::nullopt, 0}}, {}}};
    // Images are 0x1000 apart and 0x100 long, so they never overlap, and the frame at 0x1000 lies
    // in the first one.
    std::uint64_t base = 0x1000;
    for (bool mach : row.machImages) {
      ImageSpec image{base, 0x100, "/lib/x.so", {1}};
      image.machCodeType = mach;
      spec.images.push_back(image);
      base += 0x1000;
    }
    auto report = ReportBuilder::report(spec);
    ASSERT_TRUE(report) << row.name;
    auto codeType = TLErrorLogFormatter::extractCodeTypeFromReport(*report);
    EXPECT_EQ(codeType, row.codeType) << row.name;
    // An absent code type counts as not 64-bit.
    EXPECT_EQ(TLErrorLogFormatter::isCodeType64bit(codeType), row.is64bit) << row.name;
  }
  // Without any processor description the log has no architecture id and is invalid.
  ReportSpec spec = typicalSpec();
  for (auto& image : spec.images) image.machCodeType = false;
  auto log = TLErrorLogFormatter::errorLogFromCrashReport(*ReportBuilder::report(spec));
  EXPECT_FALSE(log->primaryArchitectureId());
  EXPECT_FALSE(log->isValid());
  // The binaries still report 16777223, the value the x86-64 row gets from architecture 1. So
  // their id does not need a processor description, unlike the log's.
  for (const auto& binary : *log->binaries()) EXPECT_EQ(binary->primaryArchitectureId(), 16777223);
}

TEST_F(ErrorLogFormatter, AddressWidths) {
  // 64-bit addresses are padded to 16 lower-case digits and 32-bit ones to 8. A value wider than 8
  // digits is printed whole, never cut to 32 bits.
  const std::vector<std::tuple<std::uint64_t, bool, std::string>> rows = {
      {0x1234, true, "0x0000000000001234"},
      {0x1234, false, "0x00001234"},
      {0xABCDEF012, false, "0xabcdef012"},
      {0xFFFFFFFFFFFFFFFF, true, "0xffffffffffffffff"},
  };
  for (const auto& [address, is64, text] : rows)
    EXPECT_EQ(TLErrorLogFormatter::formatAddress(address, is64), text);
}

TEST_F(ErrorLogFormatter, ImageKinds) {
  // Kind 0 is the process's own executable inside an app bundle. Kind 1 is an image in a bundle's
  // Frameworks, found after "." and ".." are resolved. Kind 2 is everything else: a missing path,
  // an image outside any bundle, or a libswift library even inside Frameworks.
  const std::vector<std::tuple<std::optional<std::string>, std::optional<std::string>, int>> rows = {
      {std::nullopt, "/opt/x", 2},
      {"/opt/x", std::nullopt, 2},
      {"/opt/quorvane/crashy", "/opt/quorvane/crashy", 2},
      {"/A/Crashy.app/Contents/MacOS/Crashy", "/A/Crashy.app/Contents/MacOS/Crashy", 0},
      {"/A/Crashy.app/Contents/Frameworks/F.framework/F", "/A/Crashy.app/Contents/MacOS/Crashy", 1},
      {"/A/Crashy.app/Contents/./Frameworks/../Frameworks/F", "/A/Crashy.app/Contents/MacOS/Crashy", 1},
      {"/A/Crashy.app/Contents/Frameworks/libswiftCore.dylib", "/A/Crashy.app/Contents/MacOS/Crashy", 2},
      // The bundle is taken from the image's own path, so any image inside some bundle counts as one.
      {"/B/Other.app/Contents/MacOS/Other", "/A/Crashy.app/Contents/MacOS/Crashy", 1},
  };
  for (const auto& [image, process, kind] : rows)
    EXPECT_EQ(TLErrorLogFormatter::imageTypeForImagePath(image, process), kind) << image.value_or("(nil)");
}

// A home folder's name is the user's: it is replaced wherever the home folder lies. A path below no home
// folder says nothing of the user and stays whole.
TEST_F(ErrorLogFormatter, PathsLoseTheUserName) {
  struct Row {
    std::optional<std::string> home;
    std::string path;
    std::string anonymised;
  };
  // A "Users" part followed by a name has the name replaced, at any depth and under a volume.
  // "/home/<name>" becomes "/home/USER". The HOME folder, with or without a trailing slash,
  // becomes "/home/USER" wherever it lies. A sibling folder that only shares HOME's text as a
  // prefix stays whole.
  const std::vector<Row> rows = {
      {"/var/lib/someone", "", ""},
      {"/var/lib/someone", "/Users/bob/app/crashy", "/Users/USER/app/crashy"},
      {"/var/lib/someone", "/Users/bob/backup/Users/carol/crashy", "/Users/USER/backup/Users/USER/crashy"},
      {"/var/lib/someone", "/Volumes/Data/Users/bob/app/crashy", "/Volumes/Data/Users/USER/app/crashy"},
      {"/var/lib/someone", "/home/alice/bin/crashy", "/home/USER/bin/crashy"},
      {"/var/lib/someone", "/var/lib/someone/.local/bin/crashy", "/home/USER/.local/bin/crashy"},
      {"/var/lib/someone/", "/var/lib/someone/.local/bin/crashy", "/home/USER/.local/bin/crashy"},
      {"/root", "/root/quorvane/build/crashy", "/home/USER/quorvane/build/crashy"},
      {"/var/lib/someone", "/var/lib/someoneelse/crashy", "/var/lib/someoneelse/crashy"},
      // "Users" as a part of a name, or a folder that holds no user's folder: no home folder.
      {"/var/lib/someone", "/opt/GroupUsers/bin/tool", "/opt/GroupUsers/bin/tool"},
      {"/var/lib/someone", "/srv/Users", "/srv/Users"},
      {"/var/lib/someone", "/Volumes/Users/crashy", "/Volumes/Users/crashy"},
      {"/var/lib/someone", "/opt/quorvane/crashy", "/opt/quorvane/crashy"},
      // A home of "/" or none at all puts no path below a home folder.
      {"/", "/opt/quorvane/crashy", "/opt/quorvane/crashy"},
      {std::nullopt, "/opt/quorvane/crashy", "/opt/quorvane/crashy"},
      {std::nullopt, "/home/alice/bin/crashy", "/home/USER/bin/crashy"},
  };
  qvtesting::ScopedEnvironment environment;
  for (const auto& row : rows) {
    // Each row sets its own HOME; a row without one runs with HOME unset, as the failure message
    // labels it.
    environment.set(qvtesting::ScopedEnvironment::Values{{"HOME", row.home}});
    EXPECT_EQ(TLErrorLogFormatter::anonymizedPathFromPath(row.path), row.anonymised)
        << row.path << " with HOME " << row.home.value_or("(unset)");
  }
}

TEST_F(ErrorLogFormatter, BinariesKeepImagesThatAddressesPointInto) {
  ReportSpec spec = typicalSpec();
  // A zero-sized image that the second thread's stack pointer points at.
  spec.images.push_back({0x500000, 0, "/usr/lib/zero.so", {}});
  // A register, not just a frame, can pull an image into the binaries. Here a stack pointer lands
  // exactly on the base of a zero-sized image.
  spec.threads[1].registers.push_back({"rsp", 0x500000});
  auto log = TLErrorLogFormatter::errorLogFromCrashReport(*ReportBuilder::report(spec));
  ASSERT_TRUE(log->binaries());
  std::vector<std::string> names;
  for (const auto& binary : *log->binaries()) names.push_back(*binary->name());
  // Kept are the images something points into, here in ascending base address, not in spec order;
  // libunused.so is dropped.
  EXPECT_EQ(names, (std::vector<std::string>{"crashy", "zero.so", "libc.so.6"}));
  const auto& exe = (*log->binaries())[0];
  // The image UUID bytes in lower-case hex, with no separators.
  EXPECT_EQ(exe->binaryId(), "abcd01");
  EXPECT_EQ(exe->startAddress(), "0x0000000000400000");
  // The end address is base + size - 1: 0x400000 + 0x10000 - 1 = 0x40ffff.
  EXPECT_EQ(exe->endAddress(), "0x000000000040ffff");
  EXPECT_EQ(exe->path(), "/opt/quorvane/crashy");
  EXPECT_EQ(exe->architectureVariantId(), 3);
  const auto& zero = (*log->binaries())[1];
  // A zero-sized image does not end one byte before it starts: its end equals its start.
  EXPECT_EQ(zero->startAddress(), zero->endAddress());
  EXPECT_EQ(zero->binaryId(), "???");
  EXPECT_TRUE(exe->isValid());
}

TEST_F(ErrorLogFormatter, ReportWithoutProcessInfoOrUuid) {
  ReportSpec spec = typicalSpec();
  spec.hasProcessInfo = false;
  spec.reportUuid.clear();
  auto log = TLErrorLogFormatter::errorLogFromCrashReport(*ReportBuilder::report(spec));
  EXPECT_EQ(log->processId(), 0);
  EXPECT_EQ(log->processName(), "???");
  EXPECT_EQ(log->parentProcessName(), "???");
  EXPECT_FALSE(log->parentProcessId());
  EXPECT_EQ(log->applicationPath(), "???");
  // Without a report UUID a fresh one is made; it must parse and format back to the same
  // 36-character text.
  EXPECT_EQ(log->errorId()->size(), 36u);
  EXPECT_EQ(*log->errorId(), platform::uuidString(*platform::parseUUID(*log->errorId())));
  // Without a process start time, the launch time falls back to the report's own timestamp of
  // 1700000000, when there is one.
  EXPECT_EQ(log->appLaunchTimestamp(),
            log->timestamp().has_value()
                ? std::optional(platform::Date::fromTimeIntervalSince1970(1700000000))
                : std::nullopt);
}

TEST_F(ErrorLogFormatter, ExceptionRecordGoesToTheCrashedThread) {
  ReportSpec spec = typicalSpec();
  spec.hasException = true;
  spec.exceptionName = "std::runtime_error";
  spec.exceptionReason = "boom";
  spec.exceptionFrames = {{kExeBase + 0x10, std::nullopt, 0}, {kExeBase + 0x20, std::nullopt, 0}};
  auto log = TLErrorLogFormatter::errorLogFromCrashReport(*ReportBuilder::report(spec));
  // The exception's name and reason go both to the log and to the crashed thread's record.
  EXPECT_EQ(log->exceptionType(), "std::runtime_error");
  EXPECT_EQ(log->exceptionReason(), "boom");
  const auto& crashed = (*log->threads())[0];
  ASSERT_TRUE(crashed->exception());
  EXPECT_EQ(crashed->exception()->type(), "std::runtime_error");
  EXPECT_EQ(crashed->exception()->message(), "boom");
  ASSERT_EQ(crashed->exception()->frames()->size(), 2u);
  // Exception frames get addresses padded like any other frame, but no code text.
  EXPECT_EQ((*crashed->exception()->frames())[0]->address(), "0x0000000000400010");
  EXPECT_FALSE((*crashed->exception()->frames())[0]->code());
  // Only the crashed thread carries the exception record.
  EXPECT_FALSE((*log->threads())[1]->exception());

  // Without frames there is no record; without a name the signal names it.
  spec.exceptionFrames.clear();
  log = TLErrorLogFormatter::errorLogFromCrashReport(*ReportBuilder::report(spec));
  EXPECT_FALSE((*log->threads())[0]->exception());
  spec.exceptionFrames = {{kExeBase + 0x10, std::nullopt, 0}};
  spec.exceptionName = "";
  log = TLErrorLogFormatter::errorLogFromCrashReport(*ReportBuilder::report(spec));
  // An empty exception name is replaced by the signal's name.
  EXPECT_EQ((*log->threads())[0]->exception()->type(), "SIGSEGV");
}

TEST_F(ErrorLogFormatter, ErrorReportFromLog) {
  auto log = TLErrorLogFormatter::errorLogFromCrashReport(*ReportBuilder::report(typicalSpec()));
  auto report = TLErrorLogFormatter::errorReportFromLog(*log);
  EXPECT_EQ(report->incidentIdentifier(), log->errorId());
  EXPECT_EQ(report->signal(), "SIGSEGV");
  EXPECT_EQ(report->appErrorTime(), log->timestamp());
  EXPECT_EQ(report->appStartTime(), log->appLaunchTimestamp());
  EXPECT_EQ(report->appProcessIdentifier(), 4321u);
  EXPECT_TRUE(report->device());
  // A null crash report gives no error report.
  EXPECT_FALSE(TLErrorLogFormatter::errorReportFromCrashReport(nullptr));
}

TEST_F(ErrorLogFormatter, AReportOfManyFramesAndImagesFormatsInLinearTime) {
  // One thread of 2n frames and n one-byte images side by side, listed from the highest address
  // down; the frames point into the lowest quarter of the images, the last ones listed. At 4n the
  // report is close to the reader's 1 MiB cap.
  auto spec = [](std::size_t n) {
    // No process path, so no image counts as the application's.
    ReportSpec out;
    out.processPath = std::nullopt;
    ThreadSpec thread{0, true, {}, {}};
    // Frame pcs cycle through 0 to n/4 - 1, so each of them hits one of the n/4 lowest one-byte
    // images.
    for (std::size_t i = 0; i < 2 * n; ++i) thread.frames.push_back({i % (n / 4), std::nullopt, 0});
    out.threads = {std::move(thread)};
    // Image i has base n - 1 - i, so bases fall as the list goes on. The images hit by frames are
    // the last n/4 listed.
    for (std::size_t i = 0; i < n; ++i) out.images.push_back({n - 1 - i, 1, "", {}, false});
    // Without a UUID each run makes a fresh error id.
    out.reportUuid.clear();
    return out;
  };
  EXPECT_TRUE(qvtesting::growsLinearly(
      [&](std::size_t n) -> std::function<void()> {
        // The bytes are built when the closure is made, so running the closure itself only reads
        // and formats.
        return [bytes = ReportBuilder::bytes(spec(n)), n] {
          platform::Error error;
          auto report = CRCrashReport::initWithData(bytes, &error);
          ASSERT_NE(report, nullptr) << error.description;
          auto log = TLErrorLogFormatter::errorLogFromCrashReport(*report);
          ASSERT_TRUE(log->binaries());
          EXPECT_EQ(log->binaries()->size(), n / 4);  // the images frames point into
        };
      },
      12500));
  EXPECT_LT(ReportBuilder::bytes(spec(50000)).size(), CRCrashReportMaximumSize);

  // A frame inside an image still finds it, among many; one outside every image finds none.
  ReportSpec mixed = spec(50000);
  // This pc lies one byte into the 0x10-byte image placed at index 40000, far above every other
  // image.
  mixed.threads[0].frames[12345].pc = 0x20000001;
  // 60000 lies above the highest base, n - 1 = 49999, so no image holds it.
  mixed.threads[0].frames[99999].pc = 60000;
  mixed.images[40000] = {0x20000000, 0x10, "/usr/lib/found.so", {}, false};
  auto log = TLErrorLogFormatter::errorLogFromCrashReport(*ReportBuilder::report(mixed));
  ASSERT_TRUE(log->threads());
  const auto& frames = *(*log->threads())[0]->frames();
  EXPECT_EQ(frames[12345]->code(), "0x20000000 + 1");
  // Frame 12346 keeps the pc 12346 % 12500 = 12346 = 0x303a, which is the base of image 37653.
  EXPECT_EQ(frames[12346]->code(), "0x303a + 0");  // the image at 12346
  EXPECT_EQ(frames[99999]->code(), "0x0 + 0");
}
