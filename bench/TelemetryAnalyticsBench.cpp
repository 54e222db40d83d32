// Usage analytics: what tracking and the SDK's start cost the caller. Prints its figures; targets:
//   track  — TLAnalytics::trackEvent from 8 threads, 100,000 events in all: the caller's p99 under
//            100 µs (the pipeline stores and sends behind the call);
//   start  — TLTelemetry::start on the main thread over an existing store of 4,096 logs: under 30 ms.
// Usage: qv_bench_telemetry_analytics [track|start|all] [--quick] [--threads=N]
//   --quick (or QV_BENCH_QUICK=1) tracks 10,000 events.
#include <sqlite3.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "BenchScratch.h"
#include "Telemetry/Internals/Channel/TLChannelGroupDefault.h"
#include "Telemetry/Internals/Model/TLStartServiceLog.h"
#include "Telemetry/Internals/Storage/TLLogDBStorage.h"
#include "Telemetry/Internals/Util/TLUtility.h"
#include "Telemetry/TLTelemetry.h"
#include "TelemetryAnalytics/TLAnalytics.h"
#include "platform/AsioMainQueue.h"
#include "platform/SettingsStore.h"
#include "testing/telemetry/TelemetryIngestionServer.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr const char* kSecret = "5c1e7a9d-03b8-4f62-a7e0-d19c4b3f8a26";

// Fills the SDK's store with `count` logs: one saved through the store, then copied by SQL in one
// transaction at a time (saving each through the store would wait for a disk commit per log).
void fillStore(int count) {
  {
    TLLogDBStorage storage;
    auto log = TLStartServiceLog::init();
    log->setTimestamp(platform::Date::now());
    auto device = TLDevice::init();
    device->setSdkName("telemetry.macos");
    device->setSdkVersion("2.5.0");
    device->setOsName("Debian GNU/Linux");
    device->setOsVersion("12");
    device->setLocale("en_GB");
    device->setTimeZoneOffset(0);
    device->setAppVersion("1.0.0");
    device->setAppBuild("1");
    log->setDevice(device);
    log->setServices(std::vector<std::string>{"Analytics"});
    storage.saveLog(log, "Analytics", 1);
  }
  sqlite3* db = nullptr;
  sqlite3_open((TLUtility::telemetryDirectoryURL() / "Logs.sqlite").c_str(), &db);
  std::string columns;
  sqlite3_stmt* statement = nullptr;
  sqlite3_prepare_v2(db, "PRAGMA table_info(\"logs\")", -1, &statement, nullptr);
  while (sqlite3_step(statement) == SQLITE_ROW) {
    std::string name = reinterpret_cast<const char*>(sqlite3_column_text(statement, 1));
    if (name == "id") continue;
    columns += (columns.empty() ? "\"" : ", \"") + name + "\"";
  }
  sqlite3_finalize(statement);
  for (int rows = 1; rows < count; rows *= 2) {
    std::string sql = "INSERT INTO \"logs\" (" + columns + ") SELECT " + columns + " FROM \"logs\"";
    sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr);
  }
  sqlite3_stmt* counter = nullptr;
  sqlite3_prepare_v2(db, "SELECT COUNT(*) FROM \"logs\"", -1, &counter, nullptr);
  sqlite3_step(counter);
  std::printf("store: %d logs before start\n", sqlite3_column_int(counter, 0));
  sqlite3_finalize(counter);
  sqlite3_close(db);
}

double timeStart(platform::AsioMainQueue& queue, const std::string& url) {
  TLTelemetry::setLogUrl(url);
  std::atomic<double> ms{-1};
  platform::postToMain([&] {
    auto begin = Clock::now();
    TLTelemetry::start(kSecret, {TLAnalytics::serviceClass()});
    ms = std::chrono::duration<double, std::milli>(Clock::now() - begin).count();
  });
  queue.runUntil([&] { return ms.load() >= 0; }, platform::Seconds(60));
  return ms.load();
}

void trackBench(int total, int kThreads) {
  const int perThread = total / kThreads;
  std::vector<std::vector<double>> samples(kThreads);
  std::atomic<int> ready{0};
  std::vector<std::thread> threads;
  auto begin = Clock::now();
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      auto& mine = samples[t];
      mine.reserve(perThread);
      ++ready;
      while (ready.load() < kThreads) std::this_thread::yield();
      for (int i = 0; i < perThread; ++i) {
        auto properties = TLEventProperties::init();
        properties->setString("blue", "colour").setInt64(i, "index").setBool(i % 2 == 0, "even");
        auto start = Clock::now();
        TLAnalytics::trackEvent("benchEvent", properties, i % 10 == 0 ? 2 : 1);
        mine.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
      }
    });
  }
  for (auto& thread : threads) thread.join();
  double wall = std::chrono::duration<double>(Clock::now() - begin).count();
  std::vector<double> all;
  for (const auto& mine : samples) all.insert(all.end(), mine.begin(), mine.end());
  std::sort(all.begin(), all.end());
  auto at = [&](double q) { return all[std::min(all.size() - 1, static_cast<std::size_t>(q * all.size()))]; };
  std::printf(
      "track: %zu events from %d threads in %.2f s; caller p50 %.1f µs, p99 %.1f µs, p99.9 %.1f µs, max %.1f "
      "µs"
      " (target p99 < 100 µs) %s\n",
      all.size(), kThreads, wall, at(0.50), at(0.99), at(0.999), all.back(),
      at(0.99) < 100 ? "PASS" : "FAIL");
}

}  // namespace

int main(int argc, char** argv) {
  std::string what = "all";
  int threads = 8;
  bool quick = std::getenv("QV_BENCH_QUICK") != nullptr;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--quick") {
      quick = true;
    } else if (arg.rfind("--threads=", 0) == 0) {
      threads = std::max(1, std::atoi(arg.c_str() + 10));
    } else {
      what = arg;
    }
  }
  qvbench::ScratchHome scratch("tlsvc");
  setenv("no_proxy", "127.0.0.1,localhost", 1);
  auto queue = platform::AsioMainQueue::make();
  platform::MainQueue::install(queue);
  platform::SettingsStore::setStandardUserDefaults(
      platform::SettingsStore::storeWithPath(platform::SettingsStore::standardPath()));
  TLLogger::setCurrentLogLevel(TLLogLevelNone);
  qvtesting::TelemetryIngestionServer server;
  server.start();

  if (what == "start" || what == "all") fillStore(4096);
  double ms = timeStart(*queue, server.baseURL());
  if (what == "start" || what == "all") {
    std::printf("start: TLTelemetry::start over the existing store took %.2f ms (target < 30 ms) %s\n", ms,
                ms < 30 ? "PASS" : "FAIL");
  }
  if (what == "track" || what == "all") trackBench(quick ? 10000 : 100000, threads);
  std::fflush(stdout);
  // The pipeline is still storing and sending behind the callers; the figures are printed. The
  // settings the start changed are written now, so that their coalesced save does not make the
  // scratch folder again after it was removed.
  platform::SettingsStore::standardUserDefaults()->synchronize();
  scratch.remove();
  std::_Exit(0);
}
