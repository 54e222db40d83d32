#include "app/QVSingleInstance.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QtCore/QDir>
#include <QtCore/QFileInfo>
#include <QtCore/QJsonArray>
#include <QtCore/QJsonDocument>
#include <QtCore/QTimer>
#include <QtNetwork/QLocalServer>
#include <QtNetwork/QLocalSocket>
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <string>

#include "platform/Log.h"

namespace {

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

// Holds an exclusive lock on a file beside the socket while alive.
class InstanceLock {
 public:
  explicit InstanceLock(const QString& path) {
    fd_ = ::open(QFile::encodeName(path).constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd_ >= 0) ::flock(fd_, LOCK_EX);
  }
  ~InstanceLock() {
    if (fd_ >= 0) ::close(fd_);
  }
  InstanceLock(const InstanceLock&) = delete;
  InstanceLock& operator=(const InstanceLock&) = delete;

 private:
  int fd_ = -1;
};

// Why the shared folder for the socket in the temporary folder cannot be trusted, or nothing when it
// can: a folder, not a link, of this user's, that nobody else may enter.
std::optional<std::string> distrust(const QByteArray& folder) {
  struct stat info {};
  if (::lstat(folder.constData(), &info) != 0) return std::string("cannot be read");
  if (S_ISLNK(info.st_mode)) return std::string("is a symbolic link");
  if (!S_ISDIR(info.st_mode)) return std::string("is not a folder");
  if (info.st_uid != ::getuid()) return fmt::format("belongs to user {}", info.st_uid);
  if ((info.st_mode & 07777) != 0700) return fmt::format("has mode {:04o}, not 0700", info.st_mode & 07777);
  return std::nullopt;
}

// The folder for the socket where there is no runtime folder (see socketPath()); empty when no folder
// could be had.
QString temporarySocketFolder(QString* madeFolder) {
  const QString folder = QDir::tempPath() + QStringLiteral("/quorvane-dashboard-%1").arg(::getuid());
  const QByteArray name = QFile::encodeName(folder);
  // Made here: the umask may have taken bits that the check below asks for.
  if (::mkdir(name.constData(), 0700) == 0) ::chmod(name.constData(), 0700);
  const auto refusal = distrust(name);
  if (!refusal) return folder;
  QByteArray fresh = name + "-XXXXXX";
  if (!::mkdtemp(fresh.data())) {
    platform::log("The folder {} {}, and no private folder could be made: {}", name.toStdString(), *refusal,
                  std::strerror(errno));
    return {};
  }
  platform::log("The folder {} {}: this start keeps its socket in {}, where no other start looks",
                name.toStdString(), *refusal, fresh.toStdString());
  if (madeFolder) *madeFolder = QFile::decodeName(fresh);
  return QFile::decodeName(fresh);
}

}  // namespace

QString QVSingleInstance::socketPath() { return socketPath(nullptr); }

QString QVSingleInstance::socketPath(QString* madeFolder) {
  const auto configured = qEnvironmentVariable("QV_INSTANCE_SOCKET");
  if (!configured.isEmpty()) return configured;
  auto folder = qEnvironmentVariable("XDG_RUNTIME_DIR");
  if (folder.isEmpty() || !QFileInfo(folder).isDir()) {
    folder = temporarySocketFolder(madeFolder);
    if (folder.isEmpty()) return {};
  }
  return folder + QStringLiteral("/quorvane-dashboard.socket");
}

QVSingleInstance::QVSingleInstance(QObject* parent) : QObject(parent) {}

QVSingleInstance::~QVSingleInstance() {
  if (server_) server_->close();
  // Private to this start: nothing else is in it.
  if (!madeFolder_.isEmpty()) QDir(madeFolder_).removeRecursively();
}

bool QVSingleInstance::handOff(const QString& path, const QStringList& arguments, int answerTimeoutMs,
                               bool* connected) {
  QLocalSocket socket;
  socket.connectToServer(path);
  *connected = socket.waitForConnected(1000);
  if (!*connected) return false;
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
  const auto path = socketPath(&madeFolder_);
  if (path.isEmpty()) return Role::Failed;
  QStringList absolute;
  for (const auto& argument : arguments) {
    absolute << (argument.startsWith('-') ? argument : QFileInfo(argument).absoluteFilePath());
  }
  InstanceLock lock(path + QStringLiteral(".lock"));
  bool connected = false;
  if (handOff(path, absolute, answerTimeoutMs, &connected)) return Role::HandedOff;
  if (connected) {
    platform::log("The running Quorvane Dashboard did not answer");
    return Role::Failed;
  }
  // Nobody answers on the socket: a file left there belongs to a process that has gone.
  QLocalServer::removeServer(path);
  server_ = new QLocalServer(this);
  server_->setSocketOptions(QLocalServer::UserAccessOption);
  if (!server_->listen(path)) {
    platform::log("Could not listen on {}: {}", path.toStdString(), server_->errorString().toStdString());
    return Role::Failed;
  }
  connect(server_, &QLocalServer::newConnection, this, &QVSingleInstance::newConnection);
  return Role::Primary;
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
