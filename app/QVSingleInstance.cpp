#include "app/QVSingleInstance.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <pwd.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <QtCore/QCoreApplication>
#include <QtCore/QCryptographicHash>
#include <QtCore/QDir>
#include <QtCore/QFileInfo>
#include <QtCore/QJsonArray>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>
#include <QtCore/QRandomGenerator>
#include <QtCore/QSocketNotifier>
#include <QtCore/QTimer>
#include <QtNetwork/QLocalSocket>
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/Log.h"
#include "platform/Paths.h"
#include "platform/SettingsStore.h"
#include "platform/ThreadChecks.h"

namespace {

// In the cache folder: the socket's place when the shared one in the temporary folder is refused.
constexpr char kPrivateSocketFolder[] = "Instance";
// The socket's name in builds that named one socket for all data sets. A start that finds the lock
// held and no one at the socket of its data set looks there too, so that it hands over to a running
// instance of such a build (after an update) instead of failing.
constexpr char kEarlierSocketName[] = "quorvane-dashboard.socket";
// The longest socket path Qt's local sockets take on Linux: the address (108 bytes) leaves room for
// the leading NUL of the abstract namespace and the ending one.
constexpr qsizetype kMaximumSocketPath = static_cast<qsizetype>(sizeof(sockaddr_un::sun_path)) - 2;
// Marks a name in the abstract socket namespace, which no file of the file system holds.
constexpr QChar kAbstractMark = QLatin1Char('@');
// In the data folder: held by the running instance, which writes into it where it listens.
constexpr char kLockName[] = "Instance.lock";
// What the running instance writes into its lock: one line, {"socket": "<where it listens>"}. Read
// whole or not at all: a start reads it only up to this many bytes.
constexpr char kPublishedSocketKey[] = "socket";
constexpr std::size_t kMaximumPublished = 4096;
// Begins the answer to a start whose arguments were refused; the reasons follow.
constexpr char kRefused[] = "refused ";

QByteArray encodeArguments(const QStringList& arguments) {
  QJsonArray array;
  for (const auto& argument : arguments) array.append(argument);
  return QJsonDocument(array).toJson(QJsonDocument::Compact) + '\n';
}

std::optional<QStringList> decodeArguments(const QByteArray& line) {
  QJsonParseError error{};
  const auto document = QJsonDocument::fromJson(line.trimmed(), &error);
  if (error.error != QJsonParseError::NoError || !document.isArray()) return std::nullopt;
  QStringList arguments;
  for (const auto& value : document.array()) {
    if (!value.isString()) return std::nullopt;
    arguments << value.toString();
  }
  return arguments;
}

// Random hex digits for names no one can know before they are made.
QString randomHex(std::size_t bytes);

// What the object at the lock's place is, when it is no lock this start may take: anything but a
// regular file of this user's. Nothing when it is one, or when nothing is there.
std::optional<std::string> improperLock(const struct stat& info) {
  if (S_ISDIR(info.st_mode)) return std::string("a folder");
  if (S_ISLNK(info.st_mode)) return std::string("a symbolic link");
  if (S_ISFIFO(info.st_mode)) return std::string("a named pipe");
  if (S_ISSOCK(info.st_mode)) return std::string("a socket");
  if (!S_ISREG(info.st_mode)) return std::string("a device");
  if (info.st_uid != ::getuid()) return fmt::format("a file of user {}", info.st_uid);
  return std::nullopt;
}

// Opens the lock file, made when missing. The descriptor, or -1 and (when something that is no
// proper lock is in the way) what that is. Never follows a link nor waits on a named pipe.
int tryToOpenInstanceLock(const std::string& path, std::optional<std::string>* inTheWay) {
  *inTheWay = std::nullopt;
  struct stat info {};
  if (::lstat(path.c_str(), &info) == 0) {
    if ((*inTheWay = improperLock(info))) return -1;
  }
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
  if (fd < 0) {
    const int error = errno;
    if (::lstat(path.c_str(), &info) == 0) *inTheWay = improperLock(info);
    if (!*inTheWay && (error == EACCES || error == EPERM) && ::lstat(path.c_str(), &info) == 0)
      *inTheWay = fmt::format("a file this user may not open (of user {})", info.st_uid);
    errno = error;
    return -1;
  }
  // Replaced between the look and the open.
  if (::fstat(fd, &info) != 0 || (*inTheWay = improperLock(info))) {
    ::close(fd);
    errno = EEXIST;
    return -1;
  }
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return fd;
}

// Takes the lock unless another start holds it.
bool tryLock(int fd) {
  int result;
  while ((result = ::flock(fd, LOCK_EX | LOCK_NB)) != 0 && errno == EINTR) {
  }
  return result == 0;
}

// A user for a message: "name (number)", or the number where the user has no name.
std::string userName(uid_t user) {
  passwd entry{};
  passwd* found = nullptr;
  char buffer[4096];
  if (::getpwuid_r(user, &entry, buffer, sizeof buffer, &found) == 0 && found && found->pw_name)
    return fmt::format("{} ({})", found->pw_name, user);
  return std::to_string(user);
}

// Whether a process holds a lock on the object at the lock's place, as lstat found it (`info`).
enum class Holder { nobody, someone, unknown };

// The kernel's table of locks: whether it lists a lock held (not awaited) on the object; nothing where
// it cannot be read.
std::optional<bool> listedAsLocked(const struct stat& info) {
  std::ifstream table("/proc/locks");
  if (!table) return std::nullopt;
  // "1: FLOCK  ADVISORY  WRITE 1234 fe:00:5678 0 EOF"; a process waiting for it: "1: -> FLOCK ...".
  const std::string object = fmt::format(" {:02x}:{:02x}:{} ", major(info.st_dev), minor(info.st_dev),
                                         static_cast<std::uint64_t>(info.st_ino));
  for (std::string line; std::getline(table, line);) {
    if (line.find("->") == std::string::npos && line.find(object) != std::string::npos) return true;
  }
  return false;
}

// Where this start may open the object (a file or a folder: opening anything else may do more), a lock
// it can take tells; that lock then stays held on *probe until the caller closes it, so that no start
// takes it meanwhile. Elsewhere the kernel's table of locks tells.
Holder lockHolder(const std::string& path, const struct stat& info, int* probe) {
  *probe = -1;
  if (S_ISREG(info.st_mode) || S_ISDIR(info.st_mode)) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd >= 0) {
      struct stat opened {};
      if (::fstat(fd, &opened) != 0 || opened.st_dev != info.st_dev || opened.st_ino != info.st_ino) {
        // Replaced since it was looked at.
        ::close(fd);
        return Holder::unknown;
      }
      if (tryLock(fd)) {
        *probe = fd;
        return Holder::nobody;
      }
      const int error = errno;
      ::close(fd);
      if (error == EWOULDBLOCK) return Holder::someone;
    }
  }
  const auto listed = listedAsLocked(info);
  if (!listed) return Holder::unknown;
  return *listed ? Holder::someone : Holder::nobody;
}

// The lock that makes a start the running instance, in the user's own data folder: held on an open
// descriptor for the instance's whole life, so that the kernel lets it go however the process ends.
// Not inherited by the programs it starts. Whatever else is found at its place (a folder, a link, a
// named pipe, a file of another user, left by hand or by an archive) is moved aside, and a proper lock
// is made there: a lock this start cannot hold would let every start run. But what a live process
// holds a lock on is that process's instance, whoever's file it is (another user's, or root's started
// with the user's environment): it is never moved aside, and `held` says why this start does not run.
// -1 when no lock file can be had (logged, unless `held`).
int openInstanceLock(const std::string& path, QString* held) {
  std::optional<std::string> inTheWay;
  int fd = tryToOpenInstanceLock(path, &inTheWay);
  if (fd < 0 && inTheWay) {
    // Under a lock on the data folder: two starts that find it so at once never move aside the proper
    // lock that one of them has just made in its place.
    const std::string folderPath = std::filesystem::path(path).parent_path().string();
    const int folder = ::open(folderPath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder >= 0) {
      while (::flock(folder, LOCK_EX) != 0 && errno == EINTR) {
      }
    }
    fd = tryToOpenInstanceLock(path, &inTheWay);
    struct stat info {};
    if (fd < 0 && inTheWay && ::lstat(path.c_str(), &info) == 0) {
      int probe = -1;
      switch (lockHolder(path, info, &probe)) {
        case Holder::someone:
          *held = QString::fromStdString(
              info.st_uid != ::getuid()
                  ? fmt::format("Quorvane Dashboard of user {} runs on this data folder (it holds {}); "
                                "this start does not run beside it",
                                userName(info.st_uid), path)
                  : fmt::format("a process holds the instance lock {}, which is {}; this start does not "
                                "run beside it",
                                path, *inTheWay));
          break;
        case Holder::unknown:
          platform::log("The instance lock {} is {}, and whether a process holds it cannot be told: it stays",
                        path, *inTheWay);
          break;
        case Holder::nobody: {
          const std::string aside = path + ".moved-aside-" + randomHex(6).toStdString();
          if (::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, aside.c_str(), RENAME_NOREPLACE) == 0) {
            platform::log("The instance lock {} was {}; it is moved to {} and a new lock is made", path,
                          *inTheWay, aside);
            fd = tryToOpenInstanceLock(path, &inTheWay);
          } else {
            platform::log("The instance lock {} is {} and cannot be moved aside: {}", path, *inTheWay,
                          std::strerror(errno));
          }
          break;
        }
      }
      if (probe >= 0) ::close(probe);
    }
    if (folder >= 0) ::close(folder);
  }
  if (fd < 0 && held->isEmpty())
    platform::log("Could not open the instance lock {}: {}", path, std::strerror(errno));
  return fd;
}

// Why this start may not run on the user's files: the data folder, the settings folder or the
// settings file, or where one is missing the folder it would be made in, belongs to another user
// (root started with a user's environment, sudo -E: what it writes there would be root's, which the
// user could not write after it). Nothing when they are this user's; a folder above them may also be
// root's (/home, /tmp). Looks before anything is made.
std::optional<std::string> anotherUsersFiles() {
  const uid_t self = ::geteuid();
  const auto foreign = [self](const std::filesystem::path& path,
                              const char* what) -> std::optional<std::string> {
    std::filesystem::path at = path;
    struct stat info {};
    while (::stat(at.c_str(), &info) != 0) {
      if (at == at.parent_path()) return std::nullopt;
      at = at.parent_path();
    }
    if (info.st_uid == self || (at != path && info.st_uid == 0)) return std::nullopt;
    const std::string owner =
        at == path ? fmt::format("{} {} belongs to user {}", what, path.string(), userName(info.st_uid))
                   : fmt::format("{} {} would be made in {}, which belongs to user {}", what, path.string(),
                                 at.string(), userName(info.st_uid));
    return fmt::format("{}, not to user {}: this start does not run on another user's files", owner,
                       userName(self));
  };
  if (auto why = foreign(platform::paths::applicationSupportDirectoryPath(), "the data folder")) return why;
  if (auto why = foreign(platform::paths::configDirectoryPath(), "the settings folder")) return why;
  // The folder is this user's (or may be made): the settings file's place may be had.
  return foreign(platform::SettingsStore::standardPath(), "the settings file");
}

// Why a folder for the socket cannot be trusted, or nothing when it can: a folder, not a link, of this
// user's, that nobody else may enter.
std::optional<std::string> distrust(const QByteArray& folder) {
  struct stat info {};
  if (::lstat(folder.constData(), &info) != 0) return std::string("cannot be read");
  if (S_ISLNK(info.st_mode)) return std::string("is a symbolic link");
  if (!S_ISDIR(info.st_mode)) return std::string("is not a folder");
  if (info.st_uid != ::getuid()) return fmt::format("belongs to user {}", info.st_uid);
  if ((info.st_mode & 07777) != 0700) return fmt::format("has mode {:04o}, not 0700", info.st_mode & 07777);
  return std::nullopt;
}

// Makes the folder private unless it is there, and answers why it cannot be trusted (distrust).
std::optional<std::string> makePrivateFolder(const QByteArray& folder) {
  // Made here: the umask may have taken bits that the check asks for.
  if (::mkdir(folder.constData(), 0700) == 0) ::chmod(folder.constData(), 0700);
  return distrust(folder);
}

// Whether a socket of that name in the folder has a path short enough for a socket address.
bool fitsASocketAddress(const QByteArray& folder, const QString& name) {
  return folder.size() + 1 + QFile::encodeName(name).size() <= kMaximumSocketPath;
}
bool fitsASocketAddress(const QByteArray& folder) {
  return fitsASocketAddress(folder, QVSingleInstance::socketFileName());
}

// The process at the other end of a connected local socket; nothing when it cannot be told.
std::optional<ucred> peer(qintptr descriptor) {
  ucred credentials{};
  socklen_t length = sizeof credentials;
  if (descriptor < 0 ||
      ::getsockopt(static_cast<int>(descriptor), SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0) {
    return std::nullopt;
  }
  return credentials;
}

std::optional<uid_t> peerUser(qintptr descriptor) {
  const auto credentials = peer(descriptor);
  if (!credentials) return std::nullopt;
  return credentials->uid;
}

// Whether the process holds the lock on the file (an open descriptor of it that carries an exclusive
// lock, as the kernel lists it in the descriptor's fdinfo); false when that cannot be told.
bool holdsLock(pid_t pid, const struct stat& lock) {
  const std::string process = "/proc/" + std::to_string(pid);
  DIR* descriptors = ::opendir((process + "/fd").c_str());
  if (!descriptors) return false;
  bool held = false;
  while (const dirent* entry = ::readdir(descriptors)) {
    if (entry->d_name[0] == '.') continue;
    struct stat info {};
    if (::stat((process + "/fd/" + entry->d_name).c_str(), &info) != 0 || info.st_dev != lock.st_dev ||
        info.st_ino != lock.st_ino) {
      continue;
    }
    // "lock:\t1: FLOCK  ADVISORY  WRITE <pid> <device>:<inode> 0 EOF"
    std::ifstream fdinfo(process + "/fdinfo/" + entry->d_name);
    for (std::string line; std::getline(fdinfo, line);) {
      if (line.rfind("lock:", 0) == 0 && line.find(" FLOCK ") != std::string::npos &&
          line.find(" WRITE ") != std::string::npos && line.find("->") == std::string::npos) {
        held = true;
      }
    }
    if (held) break;
  }
  ::closedir(descriptors);
  return held;
}

// The name in the abstract namespace that the builds before the published name listened at where no
// folder would do: after the user and the data set, so that anyone could compute it (and take it
// first). A start looks there for such a build's instance; this build listens there only where it
// has no lock to write its own name into.
QString computedAbstractSocket() {
  return kAbstractMark + QVSingleInstance::socketFileName().chopped(7) +
         QStringLiteral("-%1").arg(::getuid());
}

QString randomHex(std::size_t count) {
  std::vector<unsigned char> bytes(count);
  std::size_t got = 0;
  while (got < count) {
    const ssize_t read = ::getrandom(bytes.data() + got, count - got, 0);
    if (read < 0 && errno == EINTR) continue;
    if (read <= 0) {
      // No getrandom (an old kernel or a filter): the system's generator reads the kernel's source
      // its own way.
      QRandomGenerator::system()->generate(bytes.begin() + static_cast<std::ptrdiff_t>(got), bytes.end());
      break;
    }
    got += static_cast<std::size_t>(read);
  }
  return QString::fromLatin1(
      QByteArray(reinterpret_cast<const char*>(bytes.data()), static_cast<qsizetype>(count)).toHex());
}

// A fresh name in the abstract namespace that no one can guess, for the running instance to listen
// at and write into its lock: 128 random bits. Having no file, the name has no permissions, so each
// end checks who the other one is.
QString randomAbstractSocket() {
  return kAbstractMark + QStringLiteral("quorvane-dashboard-") + randomHex(16);
}

// The address of a path, or of a name in the abstract namespace marked with a leading "@"; nothing
// when it does not fit.
std::optional<std::pair<sockaddr_un, socklen_t>> socketAddress(const QString& at) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const bool abstract = at.startsWith(kAbstractMark);
  const QByteArray name = abstract ? QFile::encodeName(at.mid(1)) : QFile::encodeName(at);
  // An abstract name begins with a NUL and has no ending one; a path ends with one.
  const std::size_t size = static_cast<std::size_t>(name.size()) + 1;
  if (name.isEmpty() || size > sizeof address.sun_path) return std::nullopt;
  std::memcpy(address.sun_path + (abstract ? 1 : 0), name.constData(), static_cast<std::size_t>(name.size()));
  return std::pair{address, static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + size)};
}

// A connected socket to whoever listens at the path or "@name", or -1 with errno: EAGAIN when it
// listens but its queue is full, ECONNREFUSED or ENOENT when no one listens there.
int connectTo(const QString& at) {
  const auto address = socketAddress(at);
  if (!address) {
    errno = ENAMETOOLONG;
    return -1;
  }
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return -1;
  int result;
  while ((result = ::connect(fd, reinterpret_cast<const sockaddr*>(&address->first), address->second)) != 0 &&
         errno == EINTR) {
  }
  if (result != 0) {
    const int error = errno;
    ::close(fd);
    errno = error;
    return -1;
  }
  return fd;
}

// Waits until the descriptor is ready for `events` or the deadline has passed.
bool waitFor(int fd, short events, std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd ready{fd, events, 0};
    const int result = ::poll(&ready, 1, static_cast<int>(std::max<std::int64_t>(0, left.count())));
    if (result > 0) return true;
    if (result == 0 || errno != EINTR) return false;
  }
}

// Where the instance that holds the lock on `fd` says it listens, or nothing when it has written
// nothing there (an earlier build's instance), or not yet all of it.
std::optional<QString> publishedSocket(int fd) {
  char buffer[kMaximumPublished];
  ssize_t count;
  while ((count = ::pread(fd, buffer, sizeof buffer, 0)) < 0 && errno == EINTR) {
  }
  if (count <= 0 || buffer[count - 1] != '\n') return std::nullopt;
  const auto document = QJsonDocument::fromJson(QByteArray(buffer, static_cast<qsizetype>(count)));
  const QString socket = document.object().value(QLatin1String(kPublishedSocketKey)).toString();
  // A path, or a name in the abstract namespace.
  if (socket.size() < 2 || (!socket.startsWith(QLatin1Char('/')) && !socket.startsWith(kAbstractMark))) {
    return std::nullopt;
  }
  return socket;
}

// Writes into the lock where its holder listens, readable by the user alone; a start reads it there
// whatever its own environment says.
void publishSocket(int fd, const std::string& lock, const QString& socket) {
  const QByteArray line = QJsonDocument(QJsonObject{{QLatin1String(kPublishedSocketKey), socket}})
                              .toJson(QJsonDocument::Compact) +
                          '\n';
  Q_ASSERT(static_cast<std::size_t>(line.size()) <= kMaximumPublished);
  // A lock file left readable by others (made by hand, or under another umask) is made private. The
  // name is written even where it cannot be: it is written only once the instance listens there, so
  // knowing it lets no one take it first.
  if (::fchmod(fd, 0600) != 0) platform::log("Could not make {} private: {}", lock, std::strerror(errno));
  // A start that reads between the two calls finds nothing whole, and reads again.
  if (::ftruncate(fd, 0) != 0 ||
      ::pwrite(fd, line.constData(), static_cast<std::size_t>(line.size()), 0) != line.size()) {
    platform::log("Could not write where the instance listens into {}: {}", lock, std::strerror(errno));
  }
}

// The socket where there is no runtime folder of the user's (see socketPath()); `why` tells what the
// runtime folder was found to be, if there is one. What made it choose where it did goes to `note`.
QString socketWithoutARuntimeFolder(std::string* note, const std::string& why = {}) {
  const QString folder = QDir::tempPath() + QStringLiteral("/quorvane-dashboard-%1").arg(::getuid());
  const QByteArray name = QFile::encodeName(folder);
  auto refusal = makePrivateFolder(name);
  if (!refusal && !fitsASocketAddress(name)) refusal = "is too long a path for a socket";
  if (!refusal) {
    if (!why.empty()) *note = fmt::format("{}: the socket is kept in {}", why, name.toStdString());
    return folder + QLatin1Char('/') + QVSingleInstance::socketFileName();
  }
  const std::string passedBy =
      why.empty() ? fmt::format("The folder {} {}", name.toStdString(), *refusal)
                  : fmt::format("{}, and the folder {} {}", why, name.toStdString(), *refusal);
  // The user's own folder, which no one else can have made first, is where every start looks next.
  const QByteArray own = QFile::encodeName(
      QString::fromStdString((platform::paths::cachesDirectory() / kPrivateSocketFolder).string()));
  auto ownRefusal = makePrivateFolder(own);
  if (!ownRefusal && !fitsASocketAddress(own)) ownRefusal = "is too long a path for a socket";
  if (!ownRefusal) {
    *note = fmt::format("{}: the socket is kept in {}", passedBy, own.toStdString());
    return QFile::decodeName(own) + QLatin1Char('/') + QVSingleInstance::socketFileName();
  }
  // Last, a name in the abstract namespace.
  *note = fmt::format("{}, and {} {}: the instance listens at a name of its own in the abstract namespace",
                      passedBy, own.toStdString(), *ownRefusal);
  return {};
}

// Where earlier builds listened, as they chose it, for the start to look when it finds the lock held
// and no one where it says it listens: builds that named one socket ("quorvane-dashboard.socket") for every
// data set, and builds that named it after the text of the lock's path. Each took the runtime folder
// whatever it was; without one, the temporary folder's private folder when it was the user's, else
// the cache folder's when it was the user's and short enough by their own measure (a path under 108
// bytes); the later ones, with neither, a name in the abstract namespace.
std::vector<QString> earlierBuildSockets() {
  const QByteArray pathHash =
      QCryptographicHash::hash(QFile::encodeName(QVSingleInstance::lockPath()), QCryptographicHash::Sha256)
          .toHex()
          .left(12);
  const QString names[] = {QLatin1String(kEarlierSocketName),
                           QStringLiteral("quorvane-dashboard-%1.socket").arg(QLatin1String(pathHash))};
  const auto runtime =
      QString::fromStdString(platform::paths::folderFromEnvironment("XDG_RUNTIME_DIR").string());
  const QString temporary = QDir::tempPath() + QStringLiteral("/quorvane-dashboard-%1").arg(::getuid());
  const QByteArray own = QFile::encodeName(
      QString::fromStdString((platform::paths::cachesDirectory() / kPrivateSocketFolder).string()));
  std::vector<QString> sockets;
  for (const QString& name : names) {
    if (!runtime.isEmpty() && QFileInfo(runtime).isDir()) {
      sockets.push_back(runtime + QLatin1Char('/') + name);
    } else if (!distrust(QFile::encodeName(temporary))) {
      sockets.push_back(temporary + QLatin1Char('/') + name);
    } else if (!distrust(own) && own.size() + 1 + QFile::encodeName(name).size() <
                                     static_cast<qsizetype>(sizeof(sockaddr_un::sun_path))) {
      sockets.push_back(QFile::decodeName(own) + QLatin1Char('/') + name);
    } else if (&name != &names[0]) {
      sockets.push_back(kAbstractMark + name.chopped(7) + QStringLiteral("-%1").arg(::getuid()));
    }
  }
  return sockets;
}

// What identifies the data set: the instance lock's device and inode, which every spelling of the data
// folder's path reaches alike (through a link, with "." or ".." in it). The lock file is made here
// when it is not there yet, as the start makes it. Where no lock file can be had, the data folder's
// real path.
QByteArray dataSetIdentity() {
  const std::string lock = QVSingleInstance::lockPath().toStdString();
  struct stat info {};
  bool known = ::lstat(lock.c_str(), &info) == 0;
  if (!known) {
    const int fd = ::open(lock.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) {
      known = ::fstat(fd, &info) == 0;
      ::close(fd);
    }
  }
  if (known) {
    return QByteArray::fromStdString(fmt::format("lock {}:{}", static_cast<std::uint64_t>(info.st_dev),
                                                 static_cast<std::uint64_t>(info.st_ino)));
  }
  const std::string folder = std::filesystem::path(lock).parent_path().string();
  char real[PATH_MAX];
  if (::realpath(folder.c_str(), real)) return QByteArray("folder ") + real;
  return QByteArray("folder ") + QByteArray::fromStdString(folder);
}

}  // namespace

QString QVSingleInstance::socketFileName() {
  // The data set is the instance's: a start for another data set (another $XDG_DATA_HOME) has a lock of
  // its own and must never take or reach this one's socket, and a start for the same one, however its
  // folder is spelt, finds it.
  const QByteArray hash =
      QCryptographicHash::hash(dataSetIdentity(), QCryptographicHash::Sha256).toHex().left(12);
  return QStringLiteral("quorvane-dashboard-%1.socket").arg(QLatin1String(hash));
}

namespace {

// Where a start listens (see socketPath()); what made it choose there, other than the runtime folder,
// goes to `note`.
QString socketPlace(std::string& note) {
  const auto configured = qEnvironmentVariable("QV_INSTANCE_SOCKET");
  if (!configured.isEmpty()) return configured;
  // A relative runtime folder counts as none, as the other XDG folders do.
  const auto folder =
      QString::fromStdString(platform::paths::folderFromEnvironment("XDG_RUNTIME_DIR").string());
  if (folder.isEmpty() || !QFileInfo(folder).isDir()) return socketWithoutARuntimeFolder(&note);
  const QByteArray name = QFile::encodeName(folder);
  // A runtime folder shared with others (a sticky one such as /tmp) lets anyone take the name first.
  if (const auto refusal = distrust(name)) {
    return socketWithoutARuntimeFolder(&note,
                                       fmt::format("The runtime folder {} {}", name.toStdString(), *refusal));
  }
  if (!fitsASocketAddress(name)) {
    note = fmt::format(
        "The runtime folder {} is too long a path for a socket: the instance listens at a name of its "
        "own in the abstract namespace",
        name.toStdString());
    return {};
  }
  return folder + QLatin1Char('/') + QVSingleInstance::socketFileName();
}

}  // namespace

QString QVSingleInstance::socketPath(std::string* why) {
  std::string note;
  const QString path = socketPlace(note);
  if (!note.empty()) {
    if (why) {
      *why = std::move(note);
    } else {
      platform::log("{}", note);
    }
  }
  return path;
}

QString QVSingleInstance::lockPath() {
  return QString::fromStdString((platform::paths::applicationSupportDirectory() / kLockName).string());
}

QVSingleInstance::QVSingleInstance(QObject* parent) : QObject(parent) {}

QVSingleInstance::~QVSingleInstance() {
  if (refused_ > 0) logRefusals();
  delete acceptor_;
  if (listener_ >= 0) {
    ::close(listener_);
    // The socket file, unless another start has put its own in its place meanwhile.
    struct stat info {};
    const QByteArray file = QFile::encodeName(listeningAt_);
    if (!listeningAt_.startsWith(kAbstractMark) && ::lstat(file.constData(), &info) == 0 &&
        info.st_dev == socketDevice_ && info.st_ino == socketInode_) {
      ::unlink(file.constData());
    }
  }
  // After the socket: a start that then takes the lock finds no one listening, and no name of a
  // socket that is gone.
  if (lock_ >= 0) {
    if (listener_ >= 0 && ::ftruncate(lock_, 0) != 0) platform::logDebug("Could not empty the instance lock");
    ::close(lock_);
  }
}

bool QVSingleInstance::listen(const QString& at, bool holdingTheLock) {
  const auto address = socketAddress(at);
  if (!address) {
    platform::log("Could not listen at {}: too long a name for a socket", at.toStdString());
    return false;
  }
  const bool abstract = at.startsWith(kAbstractMark);
  const QByteArray file = QFile::encodeName(at);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) {
    platform::log("Could not make a socket to listen at {}: {}", at.toStdString(), std::strerror(errno));
    return false;
  }
  // This start holds the lock: a file left at the socket's place belongs to a process that has gone.
  if (!abstract && holdingTheLock) ::unlink(file.constData());
  // Without it, starts take turns at the socket's folder from binding to listening: a socket another
  // start has bound but does not listen on yet is never taken for one left over (and removed).
  struct FolderTurn {
    int fd = -1;
    ~FolderTurn() {
      if (fd >= 0) ::close(fd);
    }
  } turn;
  if (!abstract && !holdingTheLock) {
    const QByteArray folder = QFile::encodeName(QFileInfo(at).absolutePath());
    turn.fd = ::open(folder.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (turn.fd >= 0) {
      while (::flock(turn.fd, LOCK_EX) != 0 && errno == EINTR) {
      }
    }
  }
  const auto bindTo = [&] {
    return ::bind(fd, reinterpret_cast<const sockaddr*>(&address->first), address->second);
  };
  int bound = bindTo();
  if (bound != 0 && errno == EADDRINUSE && !abstract && !holdingTheLock) {
    // Without the lock, only a socket no one listens on is left over.
    const int probe = connectTo(at);
    if (probe >= 0) {
      ::close(probe);
      errno = EADDRINUSE;
    } else if (errno == ECONNREFUSED) {
      ::unlink(file.constData());
      bound = bindTo();
    } else {
      errno = EADDRINUSE;
    }
  }
  if (bound != 0 || ::listen(fd, kListenBacklog) != 0) {
    platform::log("Could not listen at {}: {}", at.toStdString(), std::strerror(errno));
    ::close(fd);
    return false;
  }
  if (!abstract) {
    // The folder is the user's own and private; the socket is too.
    struct stat info {};
    if (::chmod(file.constData(), 0700) != 0 || ::lstat(file.constData(), &info) != 0) {
      platform::log("Could not make the socket {} private: {}", at.toStdString(), std::strerror(errno));
      ::unlink(file.constData());
      ::close(fd);
      return false;
    }
    socketDevice_ = info.st_dev;
    socketInode_ = info.st_ino;
  }
  listener_ = fd;
  listeningAt_ = at;
  if (QCoreApplication::instance()) acceptStarts();
  return true;
}

void QVSingleInstance::acceptStarts() {
  if (listener_ < 0 || acceptor_) return;
  if (!socketNote_.empty()) platform::log("{}", std::exchange(socketNote_, {}));
  acceptor_ = new QSocketNotifier(listener_, QSocketNotifier::Read, this);
  connect(acceptor_, &QSocketNotifier::activated, this, &QVSingleInstance::acceptConnections);
  refusalLog_ = new QTimer(this);
  refusalLog_->setSingleShot(true);
  refusalLog_->setInterval(kRefusalLogIntervalMs);
  connect(refusalLog_, &QTimer::timeout, this, [this] {
    // Refusals came since the last line: said now, and the next ones an interval later at the earliest.
    if (refused_ == 0) return;
    logRefusals();
    refusalLog_->start();
  });
  // Connections made before the application was there wait in the queue.
  QTimer::singleShot(0, this, &QVSingleInstance::acceptConnections);
}

QVSingleInstance::HandOff QVSingleInstance::handOff(const QString& path, const QStringList& arguments,
                                                    int answerTimeoutMs, QStringList* refusals,
                                                    const struct stat* lockHeld) {
  const int fd = connectTo(path);
  if (fd < 0) return errno == EAGAIN ? HandOff::busy : HandOff::notReached;
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  // Only an instance of this user's hears what this start hands over, and where one name serves every
  // data set, only the one that holds this data set's lock.
  const auto other = peer(fd);
  if (!other || other->uid != ::getuid()) return HandOff::anotherUser;
  if (lockHeld && !holdsLock(other->pid, *lockHeld)) return HandOff::anotherDataSet;
  // The running instance answers once it has done with the arguments: the whole exchange has the
  // answer's time, however busy it is.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(answerTimeoutMs);
  const QByteArray message = encodeArguments(arguments);
  for (qsizetype sent = 0; sent < message.size();) {
    const ssize_t count =
        ::send(fd, message.constData() + sent, static_cast<std::size_t>(message.size() - sent), MSG_NOSIGNAL);
    if (count > 0) {
      sent += count;
    } else if (count < 0 && errno == EINTR) {
      continue;
    } else if (count < 0 && errno == EAGAIN) {
      if (!waitFor(fd, POLLOUT, deadline)) return HandOff::noAnswer;
    } else {
      return HandOff::noAnswer;
    }
  }
  QByteArray answer;
  while (!answer.contains('\n')) {
    char buffer[4096];
    const ssize_t count = ::recv(fd, buffer, sizeof buffer, 0);
    if (count > 0) {
      if (answer.size() + count > kMaximumMessageSize) return HandOff::noAnswer;
      answer.append(buffer, static_cast<qsizetype>(count));
    } else if (count < 0 && errno == EINTR) {
      continue;
    } else if (count < 0 && errno == EAGAIN) {
      if (!waitFor(fd, POLLIN, deadline)) return HandOff::noAnswer;
    } else {
      return HandOff::noAnswer;
    }
  }
  if (answer.startsWith("ok")) return HandOff::handedOff;
  // "refused" and the reasons as a message's array of strings.
  if (answer.startsWith(kRefused)) {
    const auto reasons = decodeArguments(answer.mid(static_cast<qsizetype>(std::strlen(kRefused))));
    if (!reasons) return HandOff::noAnswer;
    if (refusals) *refusals = *reasons;
    return HandOff::refused;
  }
  return HandOff::noAnswer;
}

QVSingleInstance::HandOff QVSingleInstance::handOffWhileBusy(const QString& path,
                                                             const QStringList& arguments,
                                                             int answerTimeoutMs, QStringList* refusals) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(answerTimeoutMs);
  bool told = false;
  for (;;) {
    const auto result = handOff(path, arguments, answerTimeoutMs, refusals);
    if (result != HandOff::busy || std::chrono::steady_clock::now() >= deadline) return result;
    if (!told) {
      platform::log("The one listening at {} takes no connection now; this start tries again",
                    path.toStdString());
      told = true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

QVSingleInstance::Role QVSingleInstance::start(const QStringList& arguments, int answerTimeoutMs,
                                               Becoming becoming) {
  Q_ASSERT(listener_ < 0);
  QStringList absolute;
  for (const auto& argument : arguments) {
    absolute << (argument.startsWith('-') ? argument : QFileInfo(argument).absoluteFilePath());
  }
  refusals_.clear();
  failure_.clear();
  // Before anything is made: files of another user are not this start's to run on.
  if (const auto foreign = anotherUsersFiles()) {
    failure_ = QString::fromStdString(*foreign);
    return Role::Failed;
  }
  // First the lock, made proper where something else was in its place: the socket's name is after it.
  const std::string lock = lockPath().toStdString();
  const int fd = openInstanceLock(lock, &failure_);
  if (!failure_.isEmpty()) return Role::Failed;
  // Why it listens where it does is said only by the start that runs as the instance.
  std::string socketNote;
  const QString wanted = socketPath(&socketNote);
  // Where the instance listens without a name of its own in its lock (an earlier build's, or this
  // build's with no lock file), as every start computes it.
  const QString path = wanted.isEmpty() ? computedAbstractSocket() : wanted;
  if (fd >= 0 && !tryLock(fd)) {
    const auto role = handOffToHolder(fd, lock, path, absolute, answerTimeoutMs, &refusals_);
    if (role != Role::Primary) {
      ::close(fd);
      return role;
    }
  } else if (fd < 0) {
    // Without the lock only the socket tells whether an instance runs: the name every start computes
    // stands for the lock, and a start that cannot have it does not run.
    switch (handOffWhileBusy(path, absolute, answerTimeoutMs, &refusals_)) {
      case HandOff::handedOff:
        return Role::HandedOff;
      case HandOff::refused:
        return Role::Refused;
      case HandOff::noAnswer:
      case HandOff::busy:
        platform::log("The running Quorvane Dashboard did not answer");
        return Role::Failed;
      case HandOff::anotherUser:
        platform::log(
            "A program of another user listens at {}; without the instance lock this start cannot tell "
            "whether Quorvane Dashboard runs already, so it does not run",
            path.toStdString());
        return Role::Failed;
      case HandOff::notReached:
      case HandOff::anotherDataSet:
        break;
    }
  }
  if (becoming == Becoming::HandingOverOnly) {
    // Held for no longer than this: a start that comes meanwhile takes it a moment later.
    if (fd >= 0) ::close(fd);
    // The caller says it in its own words.
    platform::logDebug("No Quorvane Dashboard runs with {} to take the arguments", lock);
    return Role::Failed;
  }
  lock_ = fd;
  socketNote_ = std::move(socketNote);
  if (fd < 0) {
    // At the name every start computes alike, or not at all: a second instance must not run at a name
    // of its own beside one that runs there.
    if (!listen(path, false)) {
      platform::log("Without the instance lock, this start cannot listen at {}, so it does not run",
                    path.toStdString());
      return Role::Failed;
    }
    return Role::Primary;
  }
  // Where it wanted, or else at a name no one can have taken first: a start that cannot listen where
  // it wanted (another process has the name) still runs, and is found through its lock.
  bool listening = !wanted.isEmpty() && listen(wanted, true);
  for (int attempt = 0; !listening && attempt < 3; ++attempt)
    listening = listen(randomAbstractSocket(), true);
  if (!listening) return Role::Failed;
  if (!wanted.isEmpty() && listeningAt_ != wanted) {
    platform::log("The instance listens at a name of its own in the abstract namespace instead");
  }
  publishSocket(fd, lock, listeningAt_);
  return Role::Primary;
}

QVSingleInstance::Role QVSingleInstance::handOffToHolder(int fd, const std::string& lock, const QString& path,
                                                         const QStringList& arguments, int answerTimeoutMs,
                                                         QStringList* refusals) {
  // The holder says in the lock where it listens. An instance of an earlier build, which does not, is
  // found where that build listened, at names anyone can compute and take first, and is handed over
  // to only when it is the one holding this lock: another process may listen there (builds that named
  // one socket for every data set may have an instance of another data set there).
  struct stat lockFile {};
  std::vector<QString> earlier;
  if (::fstat(fd, &lockFile) == 0) {
    earlier.push_back(path);
    for (auto& socket : earlierBuildSockets()) {
      if (std::find(earlier.begin(), earlier.end(), socket) == earlier.end())
        earlier.push_back(std::move(socket));
    }
  }
  std::vector<QString> told;
  const auto tellOnce = [&told](const QString& at, const char* what) {
    if (std::find(told.begin(), told.end(), at) != told.end()) return;
    told.push_back(at);
    platform::log("{} listens at {}; nothing is handed to it", what, at.toStdString());
  };
  // The holder listens a moment after it takes the lock; until then its socket is missing or left
  // over from a process that has gone.
  const auto begun = std::chrono::steady_clock::now();
  auto deadline = begun + std::chrono::milliseconds(kReachTimeoutMs);
  std::optional<QString> published;
  bool toldBusy = false;
  for (;;) {
    // Read afresh each time: the holder writes it a moment after it listens.
    if (auto now = publishedSocket(fd)) published = std::move(now);
    std::vector<QString> sockets;
    if (published) sockets.push_back(*published);
    for (const auto& socket : earlier) {
      if (socket != published) sockets.push_back(socket);
    }
    for (std::size_t i = 0; i < sockets.size(); ++i) {
      const QString& at = sockets[i];
      // The name the holder wrote into the lock reaches it: no one else can know it before it listens
      // there, and only the user can read it.
      const bool earlierBuild = !published || i > 0;
      switch (handOff(at, arguments, answerTimeoutMs, refusals, earlierBuild ? &lockFile : nullptr)) {
        case HandOff::handedOff:
          if (earlierBuild) {
            platform::log("Handed over to the running Quorvane Dashboard of an earlier build at {}",
                          at.toStdString());
          }
          return Role::HandedOff;
        case HandOff::refused:
          return Role::Refused;
        case HandOff::noAnswer:
          platform::log("The running Quorvane Dashboard did not answer");
          return Role::Failed;
        case HandOff::anotherUser:
          tellOnce(at, "A program of another user");
          break;
        case HandOff::anotherDataSet:
          tellOnce(at, "A process that does not hold the instance lock");
          break;
        case HandOff::busy:
          // The holder listens where it says, but its queue of connections is full (it is busy, or
          // flooded): this start tries again for as long as it would wait for the answer.
          if (!earlierBuild) {
            deadline = std::max(deadline, begun + std::chrono::milliseconds(answerTimeoutMs));
            if (!toldBusy) {
              platform::log("The running Quorvane Dashboard takes no connection now; this start tries again");
              toldBusy = true;
            }
          }
          break;
        case HandOff::notReached:
          break;
      }
    }
    // The holder has ended meanwhile: this start takes its place.
    if (tryLock(fd)) return Role::Primary;
    if (std::chrono::steady_clock::now() >= deadline) {
      std::string places =
          published ? "at " + published->toStdString() : "(it says nowhere where it listens)";
      for (const auto& socket : earlier) {
        if (socket != published) places += " nor at " + socket.toStdString();
      }
      platform::log("Quorvane Dashboard is running already (it holds {}), but it cannot be reached {}", lock,
                    places);
      return Role::Failed;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

std::size_t QVSingleInstance::waitingConnections() {
  std::erase_if(reading_, [](const QPointer<QLocalSocket>& socket) {
    return !socket || socket->state() != QLocalSocket::ConnectedState;
  });
  // A start that went away before readiness is still opened then: it counts until it is.
  return reading_.size() + pending_.size();
}

void QVSingleInstance::acceptConnections() {
  for (int taken = 0; listener_ >= 0 && taken < kAcceptBatch; ++taken) {
    const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
        // No descriptor for it now: the connection waits in the queue, and the notifier rests a moment
        // instead of firing for it without end.
        platform::logDebug("Could not take a connection: {}", std::strerror(errno));
        acceptor_->setEnabled(false);
        QTimer::singleShot(100, this, [this] {
          if (acceptor_) acceptor_->setEnabled(true);
        });
      }
      return;
    }
    // A start of another user's is never heard (a socket in the abstract namespace has no permissions
    // that would keep it out): closed unread, before it costs more than this.
    if (const auto user = peerUser(fd); user != ::getuid()) {
      ::close(fd);
      noteRefusal(user);
      continue;
    }
    auto* socket = new QLocalSocket(this);
    if (!socket->setSocketDescriptor(fd, QLocalSocket::ConnectedState, QIODevice::ReadWrite)) {
      ::close(fd);
      delete socket;
      continue;
    }
    takeConnection(socket);
  }
}

void QVSingleInstance::noteRefusal(std::optional<uid_t> user) {
  ++refused_;
  if (refusedUsers_.size() < 4) refusedUsers_.insert(user ? static_cast<long long>(*user) : -1);
  // The first refusal is said at once; those within the interval after it are said together at its end.
  if (refusalLog_ && refusalLog_->isActive()) return;
  logRefusals();
  if (refusalLog_) refusalLog_->start();
}

void QVSingleInstance::logRefusals() {
  std::string users;
  for (const long long user : refusedUsers_) {
    if (!users.empty()) users += ", ";
    users += user < 0 ? std::string("unknown") : std::to_string(user);
  }
  if (refusedUsers_.size() >= 4) users += ", ...";
  if (refused_ == 1) {
    platform::log("A start by another user ({}) was refused", users);
  } else {
    platform::log("{} starts by other users ({}) were refused", refused_, users);
  }
  refused_ = 0;
  refusedUsers_.clear();
}

void QVSingleInstance::takeConnection(QLocalSocket* socket) {
  connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
  if (waitingConnections() >= kMaximumWaitingConnections) {
    if (reading_.empty()) {
      platform::log("{} second starts wait already; one more is refused", pending_.size());
      socket->write("error\n");
      socket->disconnectFromServer();
      return;
    }
    // The oldest one still sending has had the longest to send its message.
    platform::logDebug("{} connections wait for their message; the oldest is closed", reading_.size());
    QPointer<QLocalSocket> oldest = reading_.front();
    reading_.pop_front();
    oldest->abort();
  }
  reading_.push_back(socket);
  Q_ASSERT(reading_.size() + pending_.size() <= kMaximumWaitingConnections);
  // A message that never ends must not hold the connection, nor a descriptor, for ever.
  QTimer::singleShot(messageTimeoutMs_, socket, [this, socket] {
    if (std::find(reading_.begin(), reading_.end(), socket) == reading_.end()) return;
    platform::logDebug("A second start sent no whole message within {} ms; its connection is closed",
                       messageTimeoutMs_);
    stopReading(socket);
    socket->abort();
  });
  connect(socket, &QLocalSocket::readyRead, this, [this, socket] { readMessage(socket); });
  if (socket->bytesAvailable() > 0) readMessage(socket);
}

void QVSingleInstance::stopReading(QLocalSocket* socket) {
  std::erase(reading_, socket);
  disconnect(socket, &QLocalSocket::readyRead, this, nullptr);
}

void QVSingleInstance::readMessage(QLocalSocket* socket) {
  if (!socket->canReadLine()) {
    if (socket->bytesAvailable() > kMaximumMessageSize) {
      platform::log("A second start sent more than the largest message; it is refused");
      stopReading(socket);
      socket->write("error\n");
      socket->disconnectFromServer();
    }
    return;
  }
  const auto line = socket->readLine(kMaximumMessageSize);
  auto arguments = decodeArguments(line);
  // One message per connection.
  stopReading(socket);
  if (!arguments) {
    socket->write("error\n");
    socket->disconnectFromServer();
    return;
  }
  deliver({socket, *arguments});
}

void QVSingleInstance::deliver(Pending pending) {
  if (!handler_) {
    pending_.push_back(std::move(pending));
    return;
  }
  // The connection stays open until the handler answers; a start that has gone by then is told
  // nothing.
  QPointer<QLocalSocket> socket = pending.socket;
  handler_(pending.arguments, [socket](const QStringList& refusals) {
    QV_ASSERT_MAIN_THREAD();
    if (!socket) return;
    socket->write(refusals.isEmpty() ? QByteArray("ok\n") : kRefused + encodeArguments(refusals));
    socket->flush();
    socket->disconnectFromServer();
  });
}

void QVSingleInstance::setReady(Handler handler) {
  setReady([handler = std::move(handler)](const QStringList& arguments, const Answer& answer) {
    handler(arguments);
    answer({});
  });
}

void QVSingleInstance::setReady(AnsweringHandler handler) {
  handler_ = std::move(handler);
  auto waiting = std::move(pending_);
  pending_.clear();
  for (auto& pending : waiting) deliver(std::move(pending));
}
