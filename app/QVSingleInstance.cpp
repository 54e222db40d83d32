#include "app/QVSingleInstance.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <QtCore/QCryptographicHash>
#include <QtCore/QDir>
#include <QtCore/QFileInfo>
#include <QtCore/QJsonArray>
#include <QtCore/QJsonDocument>
#include <QtCore/QTimer>
#include <QtNetwork/QLocalServer>
#include <QtNetwork/QLocalSocket>
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/Log.h"
#include "platform/Paths.h"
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
// In the data folder: held by the running instance.
constexpr char kLockName[] = "Instance.lock";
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

// The lock that makes a start the running instance, in the user's own data folder: held on an open
// descriptor for the instance's whole life, so that the kernel lets it go however the process ends.
// Not inherited by the programs it starts. -1 when no lock file can be had (logged).
int openInstanceLock(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) platform::log("Could not open the instance lock {}: {}", path, std::strerror(errno));
  return fd;
}

// Takes the lock unless another start holds it.
bool tryLock(int fd) {
  int result;
  while ((result = ::flock(fd, LOCK_EX | LOCK_NB)) != 0 && errno == EINTR) {
  }
  return result == 0;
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

// Sets a socket or server to the abstract namespace for a name marked as such, and answers the name
// to listen on or connect to.
template <typename Endpoint, typename Options>
QString endpointName(Endpoint& endpoint, const QString& path, Options abstract) {
  if (!path.startsWith(kAbstractMark)) return path;
  endpoint.setSocketOptions(abstract);
  return path.mid(1);
}

// The name in the abstract namespace of the user's and the data set's socket, which every start finds
// alike; having no file, it has no permissions, so each end checks who the other one is.
QString abstractSocket() {
  return kAbstractMark + QVSingleInstance::socketFileName().chopped(7) +
         QStringLiteral("-%1").arg(::getuid());
}

// The socket where there is no runtime folder of the user's (see socketPath()); `why` tells what the
// runtime folder was found to be, if there is one.
QString socketWithoutARuntimeFolder(const std::string& why = {}) {
  const QString folder = QDir::tempPath() + QStringLiteral("/quorvane-dashboard-%1").arg(::getuid());
  const QByteArray name = QFile::encodeName(folder);
  auto refusal = makePrivateFolder(name);
  if (!refusal && !fitsASocketAddress(name)) refusal = "is too long a path for a socket";
  if (!refusal) {
    if (!why.empty()) platform::log("{}: the socket is kept in {}", why, name.toStdString());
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
    platform::log("{}: the socket is kept in {}", passedBy, own.toStdString());
    return QFile::decodeName(own) + QLatin1Char('/') + QVSingleInstance::socketFileName();
  }
  // Last, a name of the user's and the data set's in the abstract namespace.
  const QString abstract = abstractSocket();
  platform::log("{}, and {} {}: the socket is {} in the abstract namespace", passedBy, own.toStdString(),
                *ownRefusal, abstract.mid(1).toStdString());
  return abstract;
}

// Where earlier builds listened, as they chose it, for the start to look when it finds the lock held
// and no one at its own socket: builds that named one socket ("quorvane-dashboard.socket") for every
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
  const auto runtime = qEnvironmentVariable("XDG_RUNTIME_DIR");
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

QString QVSingleInstance::socketPath() {
  const auto configured = qEnvironmentVariable("QV_INSTANCE_SOCKET");
  if (!configured.isEmpty()) return configured;
  const auto folder = qEnvironmentVariable("XDG_RUNTIME_DIR");
  if (folder.isEmpty() || !QFileInfo(folder).isDir()) return socketWithoutARuntimeFolder();
  const QByteArray name = QFile::encodeName(folder);
  // A runtime folder shared with others (a sticky one such as /tmp) lets anyone take the name first.
  if (const auto refusal = distrust(name)) {
    return socketWithoutARuntimeFolder(fmt::format("The runtime folder {} {}", name.toStdString(), *refusal));
  }
  if (!fitsASocketAddress(name)) {
    const QString abstract = abstractSocket();
    platform::log(
        "The runtime folder {} is too long a path for a socket: the socket is {} in the abstract "
        "namespace",
        name.toStdString(), abstract.mid(1).toStdString());
    return abstract;
  }
  return folder + QLatin1Char('/') + socketFileName();
}

QString QVSingleInstance::lockPath() {
  return QString::fromStdString((platform::paths::applicationSupportDirectory() / kLockName).string());
}

QVSingleInstance::QVSingleInstance(QObject* parent) : QObject(parent) {}

QVSingleInstance::~QVSingleInstance() {
  if (server_) server_->close();
  // After the socket: a start that then takes the lock finds no one listening.
  if (lock_ >= 0) ::close(lock_);
}

QVSingleInstance::HandOff QVSingleInstance::handOff(const QString& path, const QStringList& arguments,
                                                    int answerTimeoutMs, QStringList* refusals,
                                                    const struct stat* lockHeld) {
  QLocalSocket socket;
  socket.connectToServer(endpointName(socket, path, QLocalSocket::AbstractNamespaceOption));
  if (!socket.waitForConnected(1000)) return HandOff::notReached;
  // Only an instance of this user's hears what this start hands over, and where one name serves every
  // data set, only the one that holds this data set's lock.
  const auto other = peer(socket.socketDescriptor());
  if (!other || other->uid != ::getuid()) return HandOff::anotherUser;
  if (lockHeld && !holdsLock(other->pid, *lockHeld)) return HandOff::anotherDataSet;
  socket.write(encodeArguments(arguments));
  if (!socket.waitForBytesWritten(5000)) return HandOff::noAnswer;
  QByteArray answer;
  while (!answer.contains('\n')) {
    if (!socket.waitForReadyRead(answerTimeoutMs)) return HandOff::noAnswer;
    answer += socket.readAll();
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

QVSingleInstance::Role QVSingleInstance::start(const QStringList& arguments, int answerTimeoutMs,
                                               Becoming becoming) {
  const auto path = socketPath();
  QStringList absolute;
  for (const auto& argument : arguments) {
    absolute << (argument.startsWith('-') ? argument : QFileInfo(argument).absoluteFilePath());
  }
  refusals_.clear();
  const std::string lock = lockPath().toStdString();
  const int fd = openInstanceLock(lock);
  if (fd >= 0 && !tryLock(fd)) {
    const auto role = handOffToHolder(fd, lock, path, absolute, answerTimeoutMs, &refusals_);
    if (role != Role::Primary) {
      ::close(fd);
      return role;
    }
  } else if (fd < 0) {
    // Without the lock only the socket tells whether an instance runs.
    switch (handOff(path, absolute, answerTimeoutMs, &refusals_)) {
      case HandOff::handedOff:
        return Role::HandedOff;
      case HandOff::refused:
        return Role::Refused;
      case HandOff::noAnswer:
        platform::log("The running Quorvane Dashboard did not answer");
        return Role::Failed;
      case HandOff::anotherUser:
        platform::log("A program of another user listens at {}; nothing is handed to it", path.toStdString());
        break;
      case HandOff::notReached:
      case HandOff::anotherDataSet:
        break;
    }
  }
  if (becoming == Becoming::HandingOverOnly) {
    // Held for no longer than this: a start that comes meanwhile takes it a moment later.
    if (fd >= 0) ::close(fd);
    platform::log("No Quorvane Dashboard runs with {} to take the arguments", lock);
    return Role::Failed;
  }
  lock_ = fd;
  server_ = new QLocalServer(this);
  server_->setSocketOptions(QLocalServer::UserAccessOption);
  const QString name = endpointName(*server_, path, QLocalServer::AbstractNamespaceOption);
  // This start holds the lock: a file left at the socket's place belongs to a process that has gone.
  if (name == path) QLocalServer::removeServer(path);
  if (!server_->listen(name)) {
    platform::log("Could not listen on {}: {}", path.toStdString(), server_->errorString().toStdString());
    return Role::Failed;
  }
  connect(server_, &QLocalServer::newConnection, this, &QVSingleInstance::newConnection);
  return Role::Primary;
}

QVSingleInstance::Role QVSingleInstance::handOffToHolder(int fd, const std::string& lock, const QString& path,
                                                         const QStringList& arguments, int answerTimeoutMs,
                                                         QStringList* refusals) {
  // An instance of an earlier build is found where that build listened, and handed over to only when
  // it is the one holding this lock: builds that named one socket for every data set may have an
  // instance of another data set there.
  struct stat lockFile {};
  std::vector<QString> sockets{path};
  if (::fstat(fd, &lockFile) == 0) {
    for (auto& earlier : earlierBuildSockets()) {
      if (std::find(sockets.begin(), sockets.end(), earlier) == sockets.end())
        sockets.push_back(std::move(earlier));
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
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kReachTimeoutMs);
  for (;;) {
    for (std::size_t i = 0; i < sockets.size(); ++i) {
      const QString& at = sockets[i];
      const bool earlierBuild = i > 0;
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
          tellOnce(at, "An instance of another data set");
          break;
        case HandOff::notReached:
          break;
      }
    }
    // The holder has ended meanwhile: this start takes its place.
    if (tryLock(fd)) return Role::Primary;
    if (std::chrono::steady_clock::now() >= deadline) {
      std::string places;
      for (std::size_t i = 1; i < sockets.size(); ++i) places += " nor at " + sockets[i].toStdString();
      platform::log("Quorvane Dashboard is running already (it holds {}), but it cannot be reached at {}{}",
                    lock, path.toStdString(), places);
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

void QVSingleInstance::newConnection() {
  while (auto* socket = server_->nextPendingConnection()) {
    connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
    // A start of another user's is never heard (a socket in the abstract namespace has no permissions
    // that would keep it out).
    if (const auto user = peerUser(socket->socketDescriptor()); user != ::getuid()) {
      platform::log("A start by another user ({}) was refused",
                    user ? std::to_string(*user) : std::string("unknown"));
      socket->abort();
      continue;
    }
    if (waitingConnections() >= kMaximumWaitingConnections) {
      if (reading_.empty()) {
        platform::log("{} second starts wait already; one more is refused", pending_.size());
        socket->write("error\n");
        socket->disconnectFromServer();
        continue;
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
