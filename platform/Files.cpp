#include "platform/Files.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>

#include "platform/FileTree.h"
#include "platform/Log.h"
#include "platform/UUID.h"

namespace platform::files {

namespace fs = std::filesystem;

namespace {

Error errorFromCode(const std::error_code& ec, const std::string& context) {
  return Error::fromErrno(ec.value(), context);
}

bool writeAll(int fd, const char* bytes, std::size_t size) {
  while (size > 0) {
    ssize_t written = ::write(fd, bytes, size);
    if (written < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes += written;
    size -= static_cast<std::size_t>(written);
  }
  return true;
}

}  // namespace

bool syncFolder(const fs::path& folder) {
  int fd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool synced = ::fsync(fd) == 0;
  ::close(fd);
  return synced;
}

bool writeAtomically(const fs::path& path, std::string_view bytes, Error* error, unsigned mode) {
  if (!writeAtomicallyLeavingFolderUnsynced(path, bytes, error, mode)) return false;
  // The folder entry of the rename, so that it survives a power loss.
  syncFolder(path.parent_path());
  return true;
}

bool writeAtomicallyLeavingFolderUnsynced(const fs::path& path, std::string_view bytes, Error* error,
                                          unsigned mode) {
  fs::path dir = path.parent_path();
  struct stat existing {};
  if (::stat(path.c_str(), &existing) == 0) mode = existing.st_mode & 07777;
  // The temporary file stays locked from its creation until it has been renamed into place: that is
  // how a clean-up of temporaries left by a killed process (removeAtomicWriteTemporaries, in this
  // process or in a second start of the program) tells a write under way from a dead one. A clean-up
  // can still take the file between its creation and its lock; the write then starts again.
  fs::path temp;
  int fd = -1;
  // The temporary file is named after the file, so that a clean-up can tell whose it is; where that
  // name is too long for the file system (a file whose own name nearly fills the limit), it gets the
  // short name that needs no room for the file's.
  bool named = true;
  for (int attempt = 0; fd < 0; ++attempt) {
    const std::string uuid = makeUUIDString();
    temp = dir / (named ? "." + path.filename().string() + "." + uuid + ".tmp" : "." + uuid + ".tmp");
    fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd < 0 && errno == ENAMETOOLONG && named) {
      named = false;
      continue;
    }
    if (fd < 0) return fail(error, Error::fromErrno(errno, "Could not create " + temp.string()));
    struct stat created {};
    while (::flock(fd, LOCK_EX) != 0 && errno == EINTR) {
    }
    if (::fstat(fd, &created) == 0 && created.st_nlink > 0) break;
    ::close(fd);
    fd = -1;
    // A sweep that keeps running (a second start of the program clearing the folder) can take a few
    // fresh files in a row on a loaded machine; the write gives up only when one never outlives it.
    if (attempt == 63) return fail(error, Error::fromErrno(EAGAIN, "Could not create " + temp.string()));
  }
  // The process umask must not narrow the mode of an existing file.
  ::fchmod(fd, mode);
  bool ok = writeAll(fd, bytes.data(), bytes.size());
  int saved = errno;
  if (ok && ::fsync(fd) != 0) {
    ok = false;
    saved = errno;
  }
  if (ok && ::rename(temp.c_str(), path.c_str()) != 0) {
    ok = false;
    saved = errno;
  }
  if (!ok) ::unlink(temp.c_str());
  if (::close(fd) != 0 && ok) {
    ok = false;
    saved = errno;
  }
  if (!ok) return fail(error, Error::fromErrno(saved, "Could not write " + path.string()));
  return true;
}

namespace {

constexpr std::string_view kTemporarySuffix = ".tmp";
constexpr std::size_t kUUIDLength = 36;

bool isUpperCaseUUID(std::string_view text) {
  if (text.size() != kUUIDLength) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'))) {
      return false;
    }
  }
  return true;
}

// "." + UUID + ".tmp": the name of a temporary file whose file's name left no room for it in its own.
bool isShortAtomicWriteTemporary(std::string_view name) {
  return name.size() == 1 + kUUIDLength + kTemporarySuffix.size() && name.front() == '.' &&
         name.ends_with(kTemporarySuffix) && isUpperCaseUUID(name.substr(1, kUUIDLength));
}

}  // namespace

bool isAtomicWriteTemporary(std::string_view name) {
  if (isShortAtomicWriteTemporary(name)) return true;
  // "." + at least one character + "." + UUID + ".tmp"
  if (name.size() < 1 + 1 + 1 + kUUIDLength + kTemporarySuffix.size() || name.front() != '.' ||
      !name.ends_with(kTemporarySuffix)) {
    return false;
  }
  std::string_view rest = name.substr(0, name.size() - kTemporarySuffix.size());
  std::string_view uuid = rest.substr(rest.size() - kUUIDLength);
  rest.remove_suffix(kUUIDLength);
  return isUpperCaseUUID(uuid) && rest.size() >= 3 && rest.back() == '.';
}

std::size_t removeAtomicWriteTemporaries(const fs::path& folder, std::optional<std::string_view> forName) {
  std::size_t removed = 0;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!isAtomicWriteTemporary(name)) continue;
    if (isShortAtomicWriteTemporary(name)) {
      // Whose it is is not told: only a clean-up of the whole folder takes it.
      if (forName) continue;
    } else {
      // ".<file>." + UUID + ".tmp": the file's name lies between the first dot and the UUID.
      const std::string_view target =
          std::string_view(name).substr(1, name.size() - 1 - 1 - kUUIDLength - kTemporarySuffix.size());
      if (forName && target != *forName) continue;
    }
    std::error_code typeError;
    if (!it->is_regular_file(typeError) || it->is_symlink(typeError)) continue;
    // A write under way holds its temporary file locked (writeAtomically): that one stays.
    const int fd = ::open(it->path().c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) continue;
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      ::close(fd);
      continue;
    }
    if (::unlink(it->path().c_str()) == 0) {
      ++removed;
      log("Removed {}, left by a save that was cut short", it->path().string());
    } else if (errno != ENOENT) {
      log("Could not remove {}: {}", it->path().string(), std::strerror(errno));
    }
    ::close(fd);
  }
  return removed;
}

bool writeAtomically(const fs::path& path, const Data& bytes, Error* error, unsigned mode) {
  return writeAtomically(path, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()),
                         error, mode);
}

namespace {

template <typename Buffer>
std::optional<Buffer> readInto(const fs::path& path, Error* error, std::uint64_t maxSize) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    fail(error, Error::fromErrno(errno, "Could not open " + path.string()));
    return std::nullopt;
  }
  struct stat info {};
  if (::fstat(fd, &info) != 0 || S_ISDIR(info.st_mode)) {
    int saved = S_ISDIR(info.st_mode) ? EISDIR : errno;
    ::close(fd);
    fail(error, Error::fromErrno(saved, "Could not read " + path.string()));
    return std::nullopt;
  }
  Buffer buffer;
  // The stat size is only a hint (files may grow or be special); read until end of file.
  buffer.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(info.st_size, maxSize)));
  char chunk[65536];
  for (;;) {
    ssize_t got = ::read(fd, chunk, sizeof chunk);
    if (got < 0) {
      if (errno == EINTR) continue;
      int saved = errno;
      ::close(fd);
      fail(error, Error::fromErrno(saved, "Could not read " + path.string()));
      return std::nullopt;
    }
    if (got == 0) break;
    if (buffer.size() + static_cast<std::uint64_t>(got) > maxSize) {
      ::close(fd);
      fail(error, Error::fromErrno(EFBIG, "File too large: " + path.string()));
      return std::nullopt;
    }
    buffer.insert(buffer.end(), chunk, chunk + got);
  }
  ::close(fd);
  return buffer;
}

}  // namespace

std::optional<Data> readFile(const fs::path& path, Error* error, std::uint64_t maxSize) {
  return readInto<Data>(path, error, maxSize);
}

std::optional<std::string> readTextFile(const fs::path& path, Error* error, std::uint64_t maxSize) {
  return readInto<std::string>(path, error, maxSize);
}

std::optional<Data> readSmallRegularFile(const fs::path& path, std::uint64_t maxSize, Error* error) {
  // Opened without blocking, so that a pipe without a writer (or a device that waits) cannot hold
  // the caller; its kind and size are checked on the descriptor before a byte is read.
  Descriptor file(openAnyPath(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!file.valid()) {
    fail(error, Error::fromErrno(errno, "Could not open " + path.string()));
    return std::nullopt;
  }
  struct stat info {};
  if (::fstat(file.get(), &info) != 0) {
    fail(error, Error::fromErrno(errno, "Could not read " + path.string()));
    return std::nullopt;
  }
  if (!S_ISREG(info.st_mode)) {
    fail(error, Error::make(kPOSIXErrorDomain, S_ISDIR(info.st_mode) ? EISDIR : EINVAL,
                            path.string() + " is not a regular file"));
    return std::nullopt;
  }
  const auto size = static_cast<std::uint64_t>(info.st_size);
  if (size > maxSize) {
    fail(error, Error::make(kPOSIXErrorDomain, EFBIG,
                            path.string() + " is larger than " + std::to_string(maxSize) + " bytes"));
    return std::nullopt;
  }
  Data data(static_cast<std::size_t>(size));
  std::size_t got = 0;
  while (got < data.size()) {
    const ssize_t n = ::read(file.get(), data.data() + got, data.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      fail(error, Error::fromErrno(errno, "Could not read " + path.string()));
      return std::nullopt;
    }
    if (n == 0) break;  // it shrank meanwhile
    got += static_cast<std::size_t>(n);
  }
  data.resize(got);
  return data;
}

namespace {

// Whether the character is one that makes a name read otherwise than it is: a control character, or
// an invisible one (a format character, the line or paragraph separator).
bool isInvisibleOrControl(UChar32 c) {
  switch (u_charType(c)) {
    case U_CONTROL_CHAR:         // C0, DEL and C1 controls
    case U_FORMAT_CHAR:          // invisible: bidirectional controls, zero-width ones, tags, U+FEFF
    case U_LINE_SEPARATOR:       // U+2028
    case U_PARAGRAPH_SEPARATOR:  // U+2029
      return true;
    default:
      return false;
  }
}

// Calls `visit(character, start, end)` for each UTF-8 character of the text (its bytes from `start`
// to `end`), and with -1 for each byte that is no part of one; stops when `visit` answers false, and
// answers false then. Texts past 2 GiB are refused (false) unread.
template <typename Visit>
bool forEachCharacter(std::string_view text, Visit visit) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto length = static_cast<std::int32_t>(std::min<std::size_t>(text.size(), INT32_MAX));
  if (static_cast<std::size_t>(length) != text.size()) return false;
  std::int32_t i = 0;
  while (i < length) {
    const std::int32_t start = i;
    UChar32 c;
    U8_NEXT(bytes, i, length, c);
    if (c < 0) {
      // Only the first byte of a sequence that is no character is passed over: the next may start one.
      i = start + 1;
    }
    if (!visit(c, static_cast<std::size_t>(start), static_cast<std::size_t>(i))) return false;
  }
  return true;
}

}  // namespace

bool isPlainFileNamePart(std::string_view text) {
  // Bytes that are not UTF-8 are no characters, so none of those refused.
  return forEachCharacter(text, [](UChar32 c, std::size_t, std::size_t) {
    return c < 0 || (c != '/' && !isInvisibleOrControl(c));
  });
}

bool isStoredFileNamePart(std::string_view text) {
  return forEachCharacter(text, [](UChar32 c, std::size_t, std::size_t) {
    return c < 0 || (c != '/' && u_charType(c) != U_CONTROL_CHAR);
  });
}

std::string visibleText(std::string_view text) {
  std::string visible;
  visible.reserve(text.size());
  const bool whole = forEachCharacter(text, [&](UChar32 c, std::size_t start, std::size_t end) {
    if (c >= 0 && !isInvisibleOrControl(c)) {
      visible.append(text, start, end - start);
      return true;
    }
    for (std::size_t i = start; i < end; ++i) {
      visible += fmt::format("\\x{:02X}", static_cast<unsigned char>(text[i]));
    }
    return true;
  });
  if (!whole) return "(a text of " + std::to_string(text.size()) + " bytes)";
  return visible;
}

namespace {

// Copies one item that is not a folder from `fromFolder` into `toFolder` under the same kind: a link
// as a link, a regular file with its bytes and permission bits. `shown` names it in the error.
bool copyLeafItem(int fromFolder, const std::string& fromName, const struct stat& info, int toFolder,
                  const std::string& toName, const std::string& shown, Error* error) {
  if (S_ISLNK(info.st_mode)) {
    char target[PATH_MAX + 1];
    const ssize_t length = ::readlinkat(fromFolder, fromName.c_str(), target, sizeof target);
    if (length < 0) return fail(error, Error::fromErrno(errno, "Could not copy " + shown));
    if (static_cast<std::size_t>(length) >= sizeof target) {
      return fail(error, Error::fromErrno(ENAMETOOLONG, "Could not copy the link " + shown));
    }
    target[length] = '\0';
    if (::symlinkat(target, toFolder, toName.c_str()) != 0) {
      return fail(error, Error::fromErrno(errno, "Could not copy " + shown));
    }
    return true;
  }
  if (!S_ISREG(info.st_mode)) {
    return fail(error,
                Error::make(kPOSIXErrorDomain, ENOTSUP,
                            "Could not copy " + shown + ": it is neither a file, a folder nor a link"));
  }
  Descriptor in(::openat(fromFolder, fromName.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  struct stat opened {};
  if (!in.valid() || ::fstat(in.get(), &opened) != 0) {
    return fail(error, Error::fromErrno(errno, "Could not copy " + shown));
  }
  if (!S_ISREG(opened.st_mode)) {
    return fail(error, Error::make(kPOSIXErrorDomain, ENOTSUP,
                                   "Could not copy " + shown + ": it is no longer a file"));
  }
  Descriptor out(
      ::openat(toFolder, toName.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!out.valid()) return fail(error, Error::fromErrno(errno, "Could not copy " + shown));
  char chunk[65536];
  for (;;) {
    const ssize_t got = ::read(in.get(), chunk, sizeof chunk);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return fail(error, Error::fromErrno(errno, "Could not read " + shown));
    if (got == 0) break;
    if (!writeAll(out.get(), chunk, static_cast<std::size_t>(got))) {
      return fail(error, Error::fromErrno(errno, "Could not copy " + shown));
    }
  }
  if (::fchmod(out.get(), opened.st_mode & 07777) != 0 || ::close(out.release()) != 0) {
    return fail(error, Error::fromErrno(errno, "Could not copy " + shown));
  }
  return true;
}

// Copies the folder `from` into the new folder `toName` of `toParent`, one descriptor per side at a
// time whatever the depth. Folders are made writable for the copy and get their own bits at the end.
bool copyFolder(const fs::path& from, const struct stat& rootInfo, int toParent, const std::string& toName,
                Error* error) {
  if (::mkdirat(toParent, toName.c_str(), 0700) != 0) {
    return fail(error, Error::fromErrno(errno, "Could not copy " + from.string()));
  }
  Descriptor toRoot(::openat(toParent, toName.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!toRoot.valid()) return fail(error, Error::fromErrno(errno, "Could not copy " + from.string()));

  // The destination folder of the last item, opened again when the walk moves to another folder.
  std::string openedPath;
  Descriptor opened(::fcntl(toRoot.get(), F_DUPFD_CLOEXEC, 0));
  auto destinationFolder = [&](std::string_view itemPath) -> int {
    const std::size_t slash = itemPath.rfind('/');
    const std::string_view folder =
        slash == std::string_view::npos ? std::string_view() : itemPath.substr(0, slash);
    if (!opened.valid() || folder != openedPath) {
      opened = openBelow(toRoot.get(), folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      openedPath = folder;
    }
    return opened.get();
  };

  TreeWalk walk;
  walk.visit = [&](const TreeItem& item, Error* walkError) {
    const std::string shown = pathBelow(from, item.path);
    const int destination = destinationFolder(item.path);
    if (destination < 0) {
      fail(walkError, Error::fromErrno(errno, "Could not copy " + shown));
      return TreeStep::stop;
    }
    if (item.kind == TreeItemKind::folder) {
      if (::mkdirat(destination, item.name.c_str(), 0700) != 0) {
        fail(walkError, Error::fromErrno(errno, "Could not copy " + shown));
        return TreeStep::stop;
      }
      return TreeStep::proceed;
    }
    return copyLeafItem(item.folder, item.name, item.info, destination, item.name, shown, walkError)
               ? TreeStep::proceed
               : TreeStep::stop;
  };
  walk.leave = [&](const TreeItem& item, Error* walkError) {
    const int destination = destinationFolder(item.path);
    if (destination < 0 || ::fchmodat(destination, item.name.c_str(), item.info.st_mode & 07777, 0) != 0) {
      return fail(walkError, Error::fromErrno(errno, "Could not copy " + pathBelow(from, item.path)));
    }
    return true;
  };
  if (!walkTree(from, walk, error)) return false;
  if (::fchmod(toRoot.get(), rootInfo.st_mode & 07777) != 0) {
    return fail(error, Error::fromErrno(errno, "Could not copy " + from.string()));
  }
  return true;
}

}  // namespace

bool copyItem(const fs::path& from, const fs::path& to, Error* error) {
  std::string toName;
  Descriptor toParent = openContainingFolder(to, &toName);
  if (!toParent.valid()) return fail(error, Error::fromErrno(errno, "Could not copy to " + to.string()));
  struct stat existing {};
  if (::fstatat(toParent.get(), toName.c_str(), &existing, AT_SYMLINK_NOFOLLOW) == 0) {
    return fail(error, Error::fromErrno(EEXIST, "Could not copy to " + to.string()));
  }
  std::string fromName;
  Descriptor fromParent = openContainingFolder(from, &fromName);
  struct stat info {};
  if (!fromParent.valid() || ::fstatat(fromParent.get(), fromName.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
    return fail(error, Error::fromErrno(errno, "Could not copy " + from.string()));
  }
  const bool copied = S_ISDIR(info.st_mode) ? copyFolder(from, info, toParent.get(), toName, error)
                                            : copyLeafItem(fromParent.get(), fromName, info, toParent.get(),
                                                           toName, from.string(), error);
  if (!copied) {
    std::error_code ignored;
    fs::remove_all(to, ignored);
  }
  return copied;
}

bool moveItem(const fs::path& from, const fs::path& to, Error* error) {
  std::error_code ec;
  if (fs::symlink_status(to, ec).type() != fs::file_type::not_found) {
    return fail(error, Error::fromErrno(EEXIST, "Could not move to " + to.string()));
  }
  if (::rename(from.c_str(), to.c_str()) == 0) return true;
  if (errno != EXDEV) return fail(error, Error::fromErrno(errno, "Could not move " + from.string()));
  if (!copyItem(from, to, error)) return false;
  fs::remove_all(from, ec);
  if (ec) return fail(error, errorFromCode(ec, "Could not remove " + from.string() + " after moving it"));
  return true;
}

bool removeItem(const fs::path& path, Error* error) {
  std::error_code ec;
  if (fs::symlink_status(path, ec).type() == fs::file_type::not_found) {
    return fail(error, Error::fromErrno(ENOENT, "Could not remove " + path.string()));
  }
  fs::remove_all(path, ec);
  if (ec) return fail(error, errorFromCode(ec, "Could not remove " + path.string()));
  return true;
}

bool createDirectory(const fs::path& path, Error* error) {
  // A folder that is there already (nearly always) costs one system call.
  struct stat info {};
  if (::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) return true;
  std::error_code ec;
  fs::create_directories(path, ec);
  if (ec) return fail(error, errorFromCode(ec, "Could not create " + path.string()));
  if (!fs::is_directory(path, ec)) {
    return fail(error, Error::fromErrno(ENOTDIR, "Could not create " + path.string()));
  }
  return true;
}

std::optional<std::vector<std::string>> contentsOfDirectory(const fs::path& path, Error* error) {
  std::error_code ec;
  fs::directory_iterator it(path, ec);
  if (ec) {
    fail(error, errorFromCode(ec, "Could not list " + path.string()));
    return std::nullopt;
  }
  std::vector<std::string> names;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    names.push_back(it->path().filename().string());
  }
  if (ec) {
    fail(error, errorFromCode(ec, "Could not list " + path.string()));
    return std::nullopt;
  }
  std::sort(names.begin(), names.end());
  return names;
}

bool fileExists(const fs::path& path, bool* isDirectory) {
  std::error_code ec;
  auto status = fs::status(path, ec);
  bool exists = !ec && fs::exists(status);
  if (isDirectory) *isDirectory = exists && fs::is_directory(status);
  return exists;
}

}  // namespace platform::files
