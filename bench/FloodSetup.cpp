// Prepares a home for the flooding-module benchmarks (bench/flood_memory.py):
//
//   qv_bench_flood_setup <resource folder> <modules> <floods>
//
// with XDG_DATA_HOME and XDG_CONFIG_HOME pointing at the home: a user module "Flood" installed, whose
// every run prints 3,000 log lines of 6 KB on standard output and 3,000 lines on standard error; then
// <modules> modules in groups of ten, of which <floods> are copies of Flood on the 5-second interval
// (spread over the groups, one in each group first) and the rest built-in modules that need nothing
// from the user on the one-minute interval. The default data is marked as imported and the first
// launch as done, so the program starts straight into that dashboard. The uid of each flood is printed,
// one a line.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "FloodModule.h"
#include "engine/QVDashboardGroup.h"
#include "engine/QVDashboardModuleManager.h"
#include "engine/QVEngineEnvironment.h"
#include "engine/QVEngineSettings.h"
#include "platform/AsioMainQueue.h"
#include "platform/SecretStore.h"
#include "shell/QVUserDefaults.h"

namespace fs = std::filesystem;

namespace {

bool writeFile(const fs::path& path, const char* text) {
  std::ofstream file(path, std::ios::binary);
  file << text;
  return static_cast<bool>(file);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: qv_bench_flood_setup <resource folder> <modules> <floods>\n");
    return 1;
  }
  const int count = std::atoi(argv[2]);
  const int floods = std::atoi(argv[3]);
  auto mainQueue = platform::AsioMainQueue::make();
  platform::MainQueue::install(mainQueue);
  platform::SecretStore::setShared(platform::SecretStore::memoryStore());
  QVEngineEnvironment::setResourceFolder(fs::path(argv[1]));
  int status = 0;
  {
    auto manager = QVDashboardModuleManager::make();
    if (!manager->configure()) return 1;
    manager->reloadBundledModules();

    // The package is made beside the home's data and installed as a user installs one.
    const char* dataHome = std::getenv("XDG_DATA_HOME");
    const fs::path package = fs::path(dataHome ? dataHome : ".") / "Flood.quorvanemodule";
    fs::create_directories(package);
    if (!writeFile(package / "package.json", qvbench::kFloodPackage) ||
        !writeFile(package / "main.js", qvbench::kFloodScript))
      return 1;
    manager->installUserModuleAtPath(package.string());
    fs::remove_all(package);
    manager->reloadUserModules();
    QVDashboardModule::Pointer flood;
    for (const auto& module : manager->userModules())
      if (module->bundleID() == qvbench::kFloodBundleID) flood = module;
    if (!flood) {
      std::fprintf(stderr, "qv_bench_flood_setup: the flood package did not install\n");
      return 1;
    }

    const char* const kinds[] = {"com.quorvane.clock", "com.quorvane.uptime", "com.quorvane.memory",
                                 "com.quorvane.systemload", "com.quorvane.diskspace"};
    const int groupCount = (count + 9) / 10;
    std::vector<QVDashboardGroup::Pointer> groups;
    for (int g = 0; g < groupCount; ++g)
      groups.push_back(QVDashboardGroup::groupWithName("Group " + std::to_string(g + 1)));
    // Flood i goes to group i % groupCount, in that group's first free place.
    std::vector<bool> isFlood(static_cast<std::size_t>(count), false);
    for (int i = 0; i < floods && i < count; ++i) {
      const int slot = (i % groupCount) * 10 + i / groupCount;
      isFlood[static_cast<std::size_t>(slot < count ? slot : i)] = true;
    }
    for (int i = 0; i < count; ++i) {
      QVDashboardModule::Pointer copy;
      if (isFlood[static_cast<std::size_t>(i)]) {
        copy = flood->copy();
        copy->setRefreshInterval(5);
        std::printf("%s\n", copy->uid().c_str());
      } else {
        for (const auto& module : manager->bundledModules()) {
          if (module->bundleID() != kinds[i % 5]) continue;
          copy = module->copy();
          copy->setRefreshInterval(60);
          break;
        }
      }
      if (copy) groups[static_cast<std::size_t>(i / 10)]->addModule(copy, false);
    }
    manager->updateGroups(groups);
    if (!manager->saveToFile()) status = 1;
    QVEngineSettings::setLoadedDefaults(true);
    QVUserDefaults::standardUserDefaults()->setFirstLaunch(false);
    mainQueue->runFor(platform::Seconds(0.2));
  }
  QVEngineEnvironment::setResourceFolder(std::nullopt);
  platform::SecretStore::setShared(nullptr);
  platform::MainQueue::install(nullptr);
  return status;
}
