#include "platform/Paths.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <system_error>

#include "platform/BundleInfo.h"

namespace platform::paths {

namespace fs = std::filesystem;

namespace {

// Makes the folder with its parents unless it is there; one system call when it is (nearly always).
void makeFolder(const char* path) {
  struct stat info {};
  if (::stat(path, &info) == 0 && S_ISDIR(info.st_mode)) return;
  std::error_code ec;
  fs::create_directories(path, ec);
}

fs::path ensure(const fs::path& base) {
  fs::path dir = base / bundleinfo::kIdentifier;
  makeFolder(dir.c_str());
  return dir;
}

}  // namespace

fs::path folderFromEnvironment(const char* variable) {
  const char* value = std::getenv(variable);
  if (!value || value[0] != '/') return {};
  return fs::path(value);
}

fs::path homeDirectory() {
  if (auto home = folderFromEnvironment("HOME"); !home.empty()) return home;
  if (const passwd* entry = getpwuid(getuid()); entry && entry->pw_dir) return entry->pw_dir;
  return "/";
}

fs::path applicationSupportDirectoryPath() {
  auto base = folderFromEnvironment("XDG_DATA_HOME");
  return (base.empty() ? homeDirectory() / ".local/share" : base) / bundleinfo::kIdentifier;
}

fs::path applicationSupportDirectory() {
  fs::path dir = applicationSupportDirectoryPath();
  makeFolder(dir.c_str());
  return dir;
}

std::string applicationSupportFolder(const std::string& name) {
  const char* base = std::getenv("XDG_DATA_HOME");
  std::string folder =
      base && base[0] == '/' ? std::string(base) : (homeDirectory() / ".local/share").string();
  while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
  folder.append(1, '/').append(bundleinfo::kIdentifier).append(1, '/').append(name);
  makeFolder(folder.c_str());
  return folder;
}

fs::path cachesDirectory() {
  auto base = folderFromEnvironment("XDG_CACHE_HOME");
  return ensure(base.empty() ? homeDirectory() / ".cache" : base);
}

fs::path configDirectoryPath() {
  auto base = folderFromEnvironment("XDG_CONFIG_HOME");
  return (base.empty() ? homeDirectory() / ".config" : base) / bundleinfo::kIdentifier;
}

fs::path configDirectory() {
  fs::path dir = configDirectoryPath();
  makeFolder(dir.c_str());
  return dir;
}

fs::path temporaryDirectory() {
  auto base = folderFromEnvironment("TMPDIR");
  return ensure(base.empty() ? fs::path("/tmp") : base);
}

fs::path runtimeDirectory() {
  auto base = folderFromEnvironment("XDG_RUNTIME_DIR");
  if (base.empty()) return temporaryDirectory();
  return ensure(base);
}

}  // namespace platform::paths
