// Module output of long lines through QVNodeOperation: a module prints n lines of just under 1 MiB,
// {"type":"log","options":[{},{},…]} (the shape that costs a parser the most per byte), and a
// "finished" line. For n, 4n and 16n: the wall time of the run and the heap the process still holds
// once the run has ended and its log is written (the module and its log alive), from mallinfo2, and
// the peak resident size so far.
//
// usage: bench_module_output [n (10)]
#include <malloc.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "BenchScratch.h"
#include "engine/QVDashboardModule.h"
#include "engine/QVModuleLog.h"
#include "engine/QVNodeOperation.h"
#include "platform/AsioMainQueue.h"
#include "platform/BackgroundFileWriter.h"
#include "platform/OperationQueue.h"

namespace {

namespace fs = std::filesystem;

// Bytes the allocator has handed out and not had back, over the whole process.
double heldMegabytes() {
  const struct mallinfo2 info = ::mallinfo2();
  return static_cast<double>(info.uordblks + info.hblkhd) / (1 << 20);
}

double peakResidentMegabytes() {
  struct rusage usage {};
  ::getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024;
}

// A module printing `lines` lines of empty objects, each just under the 1 MiB line limit.
std::shared_ptr<QVDashboardModule> makeModule(const fs::path& root, int lines) {
  const fs::path package = root / ("Output" + std::to_string(lines) + ".quorvanemodule");
  fs::create_directories(package);
  std::ofstream(package / "package.json")
      << R"({"name": "Output", "author": "Q", "bundleID": "com.example.output)" << lines
      << R"(", "version": "1", "description": "D"})";
  std::ofstream(package / "main.js")
      << "const fs = require('fs');\n"
         "const line = JSON.stringify({type: 'log', options: new Array(349000).fill({})}) "
         "+ '\\n';\n"
         "function writeWhole(text) {\n"
         "  const bytes = Buffer.from(text);\n"
         "  for (let offset = 0; offset < bytes.length;) {\n"
         "    try { offset += fs.writeSync(1, bytes, offset, bytes.length - offset); }\n"
         "    catch (error) {\n"
         "      if (error.code !== 'EAGAIN') throw error;\n"
         "      Atomics.wait(new Int32Array(new SharedArrayBuffer(4)), 0, 0, 1);\n"
         "    }\n"
         "  }\n"
         "}\n"
         "for (let i = 0; i < "
      << lines
      << "; ++i) writeWhole(line);\n"
         "writeWhole(JSON.stringify({type: 'finished', options: {result: 'ok', "
         "success: true}}) + '\\n');\n";
  return QVDashboardModule::moduleWithPath(package.string());
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  const int base = argc > 1 ? std::atoi(argv[1]) : 10;
  if (base < 1) {
    std::fprintf(stderr, "usage: %s [lines at x1, at least 1]\n", argv[0]);
    return 2;
  }

  // Everything the runs write (logs, arguments files) goes to a folder of our own.
  qvbench::ScratchHome scratch("output");
  const fs::path& root = scratch.root();

  // The main queue runs on a thread of its own, as the application's event loop does.
  auto mainQueue = platform::AsioMainQueue::make();
  platform::MainQueue::install(mainQueue);
  std::thread mainThread([&] { mainQueue->run(); });

  platform::OperationQueue queue;
  queue.setMaxConcurrentOperationCount(3);
  std::printf("module output of lines of 1 MiB of empty objects, one run each:\n");
  std::printf("  %6s %6s %10s %16s %14s %12s\n", "scale", "lines", "wall s", "held MiB after", "log lines",
              "peak RSS MiB");
  int failures = 0;
  for (int scale : {1, 4, 16}) {
    const int lines = base * scale;
    const double heldBefore = heldMegabytes();
    auto module = makeModule(root, lines);
    if (!module) {
      std::fprintf(stderr, "cannot read the bench module\n");
      return 1;
    }
    const auto start = std::chrono::steady_clock::now();
    auto operation = QVNodeOperation::operationWithModule(module);
    queue.addOperation(operation);
    operation->waitUntilFinished();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    auto result = module->lastResult();
    if (!result || !result->success()) ++failures;
    module->log()->actuallySave();
    QVModuleLog::fileWriter()->waitUntilIdle(platform::Seconds(60));
    std::printf("  %5dx %6d %10.2f %16.1f %14zu %12.0f\n", scale, lines, seconds,
                heldMegabytes() - heldBefore, module->log()->logLines().size(), peakResidentMegabytes());
  }

  mainQueue->stop();
  mainThread.join();
  platform::MainQueue::install(nullptr);
  return failures == 0 ? 0 : 1;
}
