/*
 * Builds, reads and removes chains of folders too deep for one path by opening each level with
 * openat() against a descriptor of the level above. Each descriptor is closed as soon as the next
 * one is open, so at most two are held at a time. makeDeepTree returns the relative path that
 * readDeepFile splits back into components. removeDeepTree uses short paths below `folder` and
 * flattens one level at a time.
 */
#include "testing/DeepTree.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <stdexcept>
#include <system_error>
#include <vector>

namespace qvtesting {

namespace {

// Opens `relative` below the folder `fd` one component at a time; -1 when one is missing.
int openComponents(int fd, const std::string& relative, int lastFlags) {
  // Splits on '/' and drops empty pieces, so "a//b/" gives "a" and "b".
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (start <= relative.size()) {
    std::size_t end = relative.find('/', start);
    if (end == std::string::npos) end = relative.size();
    if (end > start) parts.push_back(relative.substr(start, end - start));
    start = end + 1;
  }
  // A duplicate, so the loop can close every level's descriptor without closing the caller's; an
  // empty `relative` returns this duplicate of `fd` itself.
  int current = ::dup(fd);
  for (std::size_t i = 0; i < parts.size() && current >= 0; ++i) {
    // Only the last component takes `lastFlags`; every one above it must open as a folder.
    const int flags = i + 1 == parts.size() ? lastFlags : O_RDONLY | O_DIRECTORY | O_CLOEXEC;
    const int next = ::openat(current, parts[i].c_str(), flags);
    ::close(current);
    current = next;
  }
  return current;
}

}  // namespace

std::string makeDeepTree(const std::filesystem::path& folder, int levels, const std::string& name,
                         const std::string& fileName, const std::string& content) {
  std::filesystem::create_directories(folder);
  int current = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  std::string relative;
  for (int i = 0; i < levels && current >= 0; ++i) {
    ::mkdirat(current, name.c_str(), 0755);
    const int next = ::openat(current, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ::close(current);
    current = next;
    relative += name + "/";
  }
  if (current < 0) throw std::runtime_error("could not make a deep tree in " + folder.string());
  const int file = ::openat(current, fileName.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  ::close(current);
  if (file < 0 || ::write(file, content.data(), content.size()) != static_cast<ssize_t>(content.size())) {
    if (file >= 0) ::close(file);
    throw std::runtime_error("could not write the file of a deep tree in " + folder.string());
  }
  ::close(file);
  // Example: levels 2, name "d", fileName "f" gives "d/d/f".
  return relative + fileName;
}

std::optional<std::string> readDeepFile(const std::filesystem::path& folder, const std::string& relative) {
  const int root = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (root < 0) return std::nullopt;
  const int file = openComponents(root, relative, O_RDONLY | O_CLOEXEC);
  ::close(root);
  if (file < 0) return std::nullopt;
  std::string bytes;
  char chunk[4096];
  ssize_t got;
  while ((got = ::read(file, chunk, sizeof chunk)) > 0) bytes.append(chunk, static_cast<std::size_t>(got));
  ::close(file);
  return bytes;
}

bool removeDeepTree(const std::filesystem::path& folder) {
  namespace fs = std::filesystem;
  std::error_code ec;
  std::uint64_t moved = 0;
  // Each pass lists the top folder again. Each folder found there hands its children up as ".up-N"
  // before it goes, so deeper levels reach the top one pass at a time. `moved` keeps those names
  // unique across passes, and the loop ends when the top folder is empty.
  for (;;) {
    std::vector<fs::path> items;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
      items.push_back(it->path());
    if (ec) return false;
    if (items.empty()) break;
    for (const auto& item : items) {
      // symlink_status, so a link to a folder is removed as a link and never entered.
      if (!fs::is_directory(fs::symlink_status(item, ec))) {
        if (!fs::remove(item, ec)) return false;
        continue;
      }
      std::vector<fs::path> inner;
      for (fs::directory_iterator it(item, ec), end; !ec && it != end; it.increment(ec))
        inner.push_back(it->path());
      if (ec) return false;
      for (const auto& child : inner) {
        fs::rename(child, folder / (".up-" + std::to_string(++moved)), ec);
        if (ec) return false;
      }
      if (!fs::remove(item, ec)) return false;
    }
  }
  return fs::remove(folder, ec);
}

}  // namespace qvtesting
