#include "platform/Paths.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <mutex>
#include <string>
#include <system_error>

#include "platform/BundleInfo.h"
#include "platform/Log.h"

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

namespace {

// Whether `folder` is a real folder (not a link) of `user`; one that is but that others may enter or
// write is made private first.
bool isPrivateFolderOf(const fs::path& folder, uid_t user) {
  struct stat info {};
  if (::lstat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != user) return false;
  return (info.st_mode & 077) == 0 || ::chmod(folder.c_str(), 0700) == 0;
}

// A fresh private folder beside `taken`, made once for each such name in the process's life.
fs::path privateFolderBeside(const fs::path& taken, uid_t user) {
  static std::mutex mutex;
  static std::map<fs::path, fs::path> made;
  std::lock_guard lock(mutex);
  if (auto found = made.find(taken); found != made.end() && isPrivateFolderOf(found->second, user))
    return found->second;
  std::string pattern = taken.string() + "-XXXXXX";
  if (!::mkdtemp(pattern.data())) return taken;  // nowhere better: its users check it before writing
  platform::log("The temporary folder {} is not this user's own; {} is used instead", taken.string(),
                pattern);
  return made[taken] = pattern;
}

}  // namespace

fs::path temporaryDirectory() {
  auto base = folderFromEnvironment("TMPDIR");
  if (base.empty()) base = "/tmp";
  // A temporary folder of the user's own holds the program's folder under the bundle's name. One that
  // others may write (/tmp, shared by every user of the machine) holds it under a name with the user's
  // id: under the bundle's name alone it would be the first user's, and every other user's module runs,
  // uploads and crash reports would find no place there. A name of the user's that something else has
  // taken (another user, a link) gives way to a fresh private folder beside it.
  const uid_t user = ::geteuid();
  struct stat info {};
  if (::stat(base.c_str(), &info) == 0 && info.st_uid == user && (info.st_mode & (S_IWGRP | S_IWOTH)) == 0)
    return ensure(base);
  const fs::path folder = base / (std::string(bundleinfo::kIdentifier) + "-" + std::to_string(user));
  if (::mkdir(folder.c_str(), 0700) == 0 || isPrivateFolderOf(folder, user)) return folder;
  return privateFolderBeside(folder, user);
}

fs::path runtimeDirectory() {
  auto base = folderFromEnvironment("XDG_RUNTIME_DIR");
  if (base.empty()) return temporaryDirectory();
  return ensure(base);
}

}  // namespace platform::paths
