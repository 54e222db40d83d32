#include "app/QVSingleInstance.h"

#include <fcntl.h>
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
#include <cstring>
#include <optional>
#include <string>
#include <thread>

#include "platform/Log.h"
#include "platform/Paths.h"

namespace {

// In the cache folder: the socket's place when the shared one in the temporary folder is refused.
constexpr char kPrivateSocketFolder[] = "Instance";
// Marks a name in the abstract socket namespace, which no file of the file system holds.
constexpr QChar kAbstractMark = QLatin1Char('@');
// In the data folder: held by the running instance.
constexpr char kLockName[] = "Instance.lock";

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

// Whether a socket in the folder has a path short enough for a socket address.
bool fitsASocketAddress(const QByteArray& folder) {
  return folder.size() + 1 + QFile::encodeName(QVSingleInstance::socketFileName()).size() <
         static_cast<qsizetype>(sizeof(sockaddr_un::sun_path));
}

// The user id of the process at the other end of a connected local socket; nothing when it cannot be
// told.
std::optional<uid_t> peerUser(qintptr descriptor) {
  ucred credentials{};
  socklen_t length = sizeof credentials;
  if (descriptor < 0 ||
      ::getsockopt(static_cast<int>(descriptor), SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0) {
    return std::nullopt;
  }
  return credentials.uid;
}

// Sets a socket or server to the abstract namespace for a name marked as such, and answers the name
// to listen on or connect to.
template <typename Endpoint, typename Options>
QString endpointName(Endpoint& endpoint, const QString& path, Options abstract) {
  if (!path.startsWith(kAbstractMark)) return path;
  endpoint.setSocketOptions(abstract);
  return path.mid(1);
}

// The socket where there is no runtime folder (see socketPath()).
QString socketWithoutARuntimeFolder() {
  const QString folder = QDir::tempPath() + QStringLiteral("/quorvane-dashboard-%1").arg(::getuid());
  const QByteArray name = QFile::encodeName(folder);
  const auto refusal = makePrivateFolder(name);
  if (!refusal) return folder + QLatin1Char('/') + QVSingleInstance::socketFileName();
  // The user's own folder, which no one else can have made first, is where every start looks next.
  const QByteArray own = QFile::encodeName(
      QString::fromStdString((platform::paths::cachesDirectory() / kPrivateSocketFolder).string()));
  auto ownRefusal = makePrivateFolder(own);
  if (!ownRefusal && !fitsASocketAddress(own)) ownRefusal = "is too long a path for a socket";
  if (!ownRefusal) {
    platform::log("The folder {} {}: the socket is kept in {}", name.toStdString(), *refusal,
                  own.toStdString());
    return QFile::decodeName(own) + QLatin1Char('/') + QVSingleInstance::socketFileName();
  }
  // Last, a name of the user's and the data set's in the abstract namespace, which every start finds
  // alike; having no file, it has no permissions, so each end checks who the other one is.
  const QString abstract =
      kAbstractMark + QVSingleInstance::socketFileName().chopped(7) + QStringLiteral("-%1").arg(::getuid());
  platform::log("The folder {} {}, and {} {}: the socket is {} in the abstract namespace", name.toStdString(),
                *refusal, own.toStdString(), *ownRefusal, abstract.mid(1).toStdString());
  return abstract;
}

}  // namespace

QString QVSingleInstance::socketFileName() {
  // The data set is the instance's: a start for another data set (another $XDG_DATA_HOME) has a lock of
  // its own and must never take or reach this one's socket.
  const QByteArray hash =
      QCryptographicHash::hash(QFile::encodeName(lockPath()), QCryptographicHash::Sha256).toHex().left(12);
  return QStringLiteral("quorvane-dashboard-%1.socket").arg(QLatin1String(hash));
}

QString QVSingleInstance::socketPath() {
  const auto configured = qEnvironmentVariable("QV_INSTANCE_SOCKET");
  if (!configured.isEmpty()) return configured;
  const auto folder = qEnvironmentVariable("XDG_RUNTIME_DIR");
  if (folder.isEmpty() || !QFileInfo(folder).isDir()) return socketWithoutARuntimeFolder();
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

bool QVSingleInstance::handOff(const QString& path, const QStringList& arguments, int answerTimeoutMs,
                               bool* connected) {
  QLocalSocket socket;
  socket.connectToServer(endpointName(socket, path, QLocalSocket::AbstractNamespaceOption));
  *connected = socket.waitForConnected(1000);
  if (!*connected) return false;
  // Only an instance of this user's hears what this start hands over.
  if (const auto user = peerUser(socket.socketDescriptor()); user != ::getuid()) {
    platform::log("A program of another user ({}) listens at {}; nothing is handed to it",
                  user ? std::to_string(*user) : std::string("unknown"), path.toStdString());
    *connected = false;
    return false;
  }
  socket.write(encodeArguments(arguments));
  if (!socket.waitForBytesWritten(5000)) return false;
  QByteArray answer;
  while (!answer.contains('\n')) {
    if (!socket.waitForReadyRead(answerTimeoutMs)) return false;
    answer += socket.readAll();
  }
  return answer.startsWith("ok");
}

QVSingleInstance::Role QVSingleInstance::start(const QStringList& arguments, int answerTimeoutMs) {
  const auto path = socketPath();
  QStringList absolute;
  for (const auto& argument : arguments) {
    absolute << (argument.startsWith('-') ? argument : QFileInfo(argument).absoluteFilePath());
  }
  const std::string lock = lockPath().toStdString();
  const int fd = openInstanceLock(lock);
  if (fd >= 0 && !tryLock(fd)) {
    const auto role = handOffToHolder(fd, lock, path, absolute, answerTimeoutMs);
    if (role != Role::Primary) {
      ::close(fd);
      return role;
    }
  } else if (fd < 0) {
    // Without the lock only the socket tells whether an instance runs.
    bool connected = false;
    if (handOff(path, absolute, answerTimeoutMs, &connected)) return Role::HandedOff;
    if (connected) {
      platform::log("The running Quorvane Dashboard did not answer");
      return Role::Failed;
    }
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
                                                         const QStringList& arguments, int answerTimeoutMs) {
  // The holder listens a moment after it takes the lock; until then its socket is missing or left
  // over from a process that has gone.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kReachTimeoutMs);
  for (;;) {
    bool connected = false;
    if (handOff(path, arguments, answerTimeoutMs, &connected)) return Role::HandedOff;
    if (connected) {
      platform::log("The running Quorvane Dashboard did not answer");
      return Role::Failed;
    }
    // The holder has ended meanwhile: this start takes its place.
    if (tryLock(fd)) return Role::Primary;
    if (std::chrono::steady_clock::now() >= deadline) {
      platform::log("Quorvane Dashboard is running already (it holds {}), but it cannot be reached at {}",
                    lock, path.toStdString());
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
  handler_(pending.arguments);
  if (pending.socket) {
    pending.socket->write("ok\n");
    pending.socket->flush();
    pending.socket->disconnectFromServer();
  }
}

void QVSingleInstance::setReady(Handler handler) {
  handler_ = std::move(handler);
  auto waiting = std::move(pending_);
  pending_.clear();
  for (auto& pending : waiting) deliver(std::move(pending));
}
