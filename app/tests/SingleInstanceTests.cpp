// One running instance per user: real local sockets in the sandbox's runtime folder; second starts
// run on threads of their own (their hand-off waits, as a second process would).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QtCore/QCoreApplication>
#include <QtCore/QCryptographicHash>
#include <QtCore/QDir>
#include <QtNetwork/QLocalSocket>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "app/QVSingleInstance.h"
#include "platform/SettingsStore.h"
#include "platform/desktop/testing/GuiTest.h"
#include "testing/Sandbox.h"
#include "testing/ScopedEnvironment.h"
#include "testing/ScopedWorkingFolder.h"
#include "testing/SocketListenerProcess.h"

// Roles by name in failure messages.
void PrintTo(QVSingleInstance::Role role, std::ostream* out) {
  switch (role) {
    case QVSingleInstance::Role::Primary:
      *out << "Primary";
      return;
    case QVSingleInstance::Role::HandedOff:
      *out << "HandedOff";
      return;
    case QVSingleInstance::Role::Refused:
      *out << "Refused";
      return;
    case QVSingleInstance::Role::Failed:
      *out << "Failed";
      return;
  }
}

namespace {

namespace fs = std::filesystem;

sockaddr_un socketAddress(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
  return address;
}

std::string fileText(const fs::path& file) {
  std::ifstream in(file);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The descriptors this process has open now.
long openDescriptors() {
  return static_cast<long>(std::distance(fs::directory_iterator("/proc/self/fd"), fs::directory_iterator()));
}

class SingleInstanceTest : public qvtesting::GuiTest {
 protected:
  // A second start on a thread of its own; its role lands in `role` when it is done.
  // The refusals the start was answered with are in `refusals` once `role` is set.
  struct SecondStart {
    std::atomic<int> role{-1};
    QStringList refusals;
    std::thread thread;
    ~SecondStart() {
      if (thread.joinable()) thread.join();
    }
  };
  static void startSecond(
      SecondStart& start, QStringList arguments, int timeoutMs = 10000,
      QVSingleInstance::Becoming becoming = QVSingleInstance::Becoming::RunningOrHandingOver) {
    start.thread = std::thread([&start, arguments, timeoutMs, becoming] {
      QVSingleInstance instance;
      const auto role = instance.start(arguments, timeoutMs, becoming);
      start.refusals = instance.refusals();
      start.role = static_cast<int>(role);
    });
  }

  // Sends `message` to the running instance and answers what came back: one line, or what arrived
  // before the instance closed the connection (empty when nothing came within `seconds`).
  QByteArray exchange(const QVSingleInstance& instance, const QByteArray& message, double seconds) {
    QLocalSocket socket;
    socket.connectToServer(instance.listeningAt());
    if (!socket.waitForConnected(2000)) return "not connected";
    socket.write(message);
    QByteArray answer;
    runUntil(
        [&] {
          answer += socket.readAll();
          return answer.contains('\n') || socket.state() != QLocalSocket::ConnectedState;
        },
        seconds);
    return answer + socket.readAll();
  }
};

TEST_F(SingleInstanceTest, StartsDuringLoadingAreAnsweredAfterItInOrderWithAbsolutePaths) {
  QVSingleInstance primary;
  ASSERT_EQ(primary.start({}), QVSingleInstance::Role::Primary);
  EXPECT_EQ(primary.listeningAt(), QVSingleInstance::socketPath());
  EXPECT_TRUE(primary.listeningAt().startsWith(QString::fromStdString(root().string())));

  SecondStart first, second;
  startSecond(first, {QStringLiteral("relative/One.quorvanemodule")});
  runFor(0.3);  // the first arrives first
  startSecond(second, {});
  // Not ready (still loading): both wait, neither is lost.
  runFor(1.0);
  EXPECT_EQ(first.role.load(), -1);
  EXPECT_EQ(second.role.load(), -1);

  std::vector<QStringList> handled;
  primary.setReady([&](const QStringList& arguments) { handled.push_back(arguments); });
  ASSERT_TRUE(runUntil([&] { return first.role.load() != -1 && second.role.load() != -1; }, 10));
  EXPECT_EQ(first.role.load(), static_cast<int>(QVSingleInstance::Role::HandedOff));
  EXPECT_EQ(second.role.load(), static_cast<int>(QVSingleInstance::Role::HandedOff));
  ASSERT_EQ(handled.size(), 2u);
  EXPECT_EQ(handled[0],
            QStringList{QDir::current().absoluteFilePath(QStringLiteral("relative/One.quorvanemodule"))});
  EXPECT_TRUE(handled[1].isEmpty());

  // Once ready, a start is answered at once.
  SecondStart third;
  startSecond(third, {QStringLiteral("/tmp/Two.quorvanemodule")});
  ASSERT_TRUE(runUntil([&] { return third.role.load() != -1; }, 10));
  EXPECT_EQ(third.role.load(), static_cast<int>(QVSingleInstance::Role::HandedOff));
  ASSERT_EQ(handled.size(), 3u);
  EXPECT_EQ(handled[2], QStringList{QStringLiteral("/tmp/Two.quorvanemodule")});
}

// A handler may answer once it is done with the arguments: the start waits for that answer, and is
// told why they were refused when they were.
TEST_F(SingleInstanceTest, AStartWaitsForALaterAnswerAndHearsWhyItsArgumentsWereRefused) {
  QVSingleInstance primary;
  ASSERT_EQ(primary.start({}), QVSingleInstance::Role::Primary);
  std::vector<std::pair<QStringList, QVSingleInstance::Answer>> handed;
  primary.setReady([&](const QStringList& arguments, QVSingleInstance::Answer answer) {
    handed.emplace_back(arguments, std::move(answer));
  });
  const struct {
    const char* what;
    QStringList refusals;
    QVSingleInstance::Role role;
  } cases[] = {
      {"taken", {}, QVSingleInstance::Role::HandedOff},
      {"refused",
       {QStringLiteral("Could not install 'Broken.quorvanemodule': it is not valid."),
        QStringLiteral("Could not import 'Old.dashboardexport': \"unreadable\"\n")},
       QVSingleInstance::Role::Refused},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    handed.clear();
    SecondStart start;
    startSecond(start, {QStringLiteral("/tmp/Broken.quorvanemodule")});
    ASSERT_TRUE(runUntil([&] { return handed.size() == 1; }, 10));
    // Not answered yet: the start waits.
    runFor(0.5);
    EXPECT_EQ(start.role.load(), -1) << "the start ended before the answer";
    handed[0].second(c.refusals);
    ASSERT_TRUE(runUntil([&] { return start.role.load() != -1; }, 10));
    start.thread.join();
    EXPECT_EQ(start.role.load(), static_cast<int>(c.role));
    EXPECT_EQ(start.refusals, c.refusals);
  }
}

// A start that may only hand over becomes no instance where none runs, and keeps none from starting.
TEST_F(SingleInstanceTest, AStartThatMayOnlyHandOverFailsWhereNoInstanceRuns) {
  SecondStart alone;
  startSecond(alone, {QStringLiteral("/tmp/One.quorvanemodule")}, 3000,
              QVSingleInstance::Becoming::HandingOverOnly);
  ASSERT_TRUE(runUntil([&] { return alone.role.load() != -1; }, 10));
  EXPECT_EQ(alone.role.load(), static_cast<int>(QVSingleInstance::Role::Failed));

  QVSingleInstance primary;
  ASSERT_EQ(primary.start({}), QVSingleInstance::Role::Primary) << "the lock was kept";
  std::vector<QStringList> handled;
  primary.setReady([&](const QStringList& arguments) { handled.push_back(arguments); });
  SecondStart handing;
  startSecond(handing, {QStringLiteral("/tmp/One.quorvanemodule")}, 10000,
              QVSingleInstance::Becoming::HandingOverOnly);
  ASSERT_TRUE(runUntil([&] { return handing.role.load() != -1; }, 10));
  EXPECT_EQ(handing.role.load(), static_cast<int>(QVSingleInstance::Role::HandedOff));
  EXPECT_EQ(handled, std::vector<QStringList>{QStringList{QStringLiteral("/tmp/One.quorvanemodule")}});
}

TEST_F(SingleInstanceTest, ASocketLeftByAGoneProcessIsTakenOverAndBadMessagesAreRefused) {
  // A socket file nobody listens on, as a killed instance leaves it.
  const auto path = QVSingleInstance::socketPath().toStdString();
  {
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ::close(fd);
  }
  QVSingleInstance primary;
  ASSERT_EQ(primary.start({}), QVSingleInstance::Role::Primary);
  std::vector<QStringList> handled;
  primary.setReady([&](const QStringList& arguments) { handled.push_back(arguments); });

  const QByteArray messages[] = {"not json\n", "{\"an\": \"object\"}\n", "[1, 2]\n"};
  for (const auto& message : messages) {
    EXPECT_EQ(exchange(primary, message, 5), QByteArray("error\n")) << message.constData();
  }
  EXPECT_TRUE(handled.empty());

  // The instance still answers after them.
  SecondStart later;
  startSecond(later, {});
  ASSERT_TRUE(runUntil([&] { return later.role.load() != -1; }, 10));
  EXPECT_EQ(later.role.load(), static_cast<int>(QVSingleInstance::Role::HandedOff));
  EXPECT_EQ(handled.size(), 1u);
}

// Only the user can connect, and the socket goes when the instance does: the next start listens. The
// lock says where the instance listens, for the user's eyes only (even where a lock file was left
// readable), and names nothing once the instance has gone.
TEST_F(SingleInstanceTest, TheSocketIsPrivateAndGoesWithItsInstance) {
  const auto path = QVSingleInstance::socketPath().toStdString();
  const auto lock = QVSingleInstance::lockPath().toStdString();
  ASSERT_EQ(::close(::open(lock.c_str(), O_RDWR | O_CREAT, 0644)), 0);
  ASSERT_EQ(::chmod(lock.c_str(), 0644), 0);
  {
    QVSingleInstance primary;
    ASSERT_EQ(primary.start({}), QVSingleInstance::Role::Primary);
    struct stat info {};
    ASSERT_EQ(::stat(path.c_str(), &info), 0);
    EXPECT_TRUE(S_ISSOCK(info.st_mode));
    EXPECT_EQ(info.st_mode & 0077, 0u) << "neither the group nor others may connect";
    ASSERT_EQ(::stat(lock.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u) << "others may read where the instance listens";
    EXPECT_EQ(fileText(lock), "{\"socket\":\"" + path + "\"}\n");
  }
  struct stat info {};
  EXPECT_NE(::stat(path.c_str(), &info), 0);
  EXPECT_EQ(fileText(lock), "");
  QVSingleInstance next;
  EXPECT_EQ(next.start({}), QVSingleInstance::Role::Primary);
}

// Two data sets of one user (two $XDG_DATA_HOME) share the runtime folder: each instance keeps its own
// socket, and a start for either reaches its own instance, never the other's.
TEST_F(SingleInstanceTest, TwoDataSetsOnOneRuntimeFolderKeepToTheirOwnInstances) {
  const QByteArray original = qgetenv("XDG_DATA_HOME");
  const std::string sets[] = {"A", "B"};
  std::map<std::string, std::vector<QStringList>> handled;
  std::vector<std::unique_ptr<QVSingleInstance>> instances;
  for (const auto& set : sets) {
    qputenv("XDG_DATA_HOME", QByteArray::fromStdString((root() / ("data-" + set)).string()));
    instances.push_back(std::make_unique<QVSingleInstance>());
    ASSERT_EQ(instances.back()->start({}), QVSingleInstance::Role::Primary) << set;
    instances.back()->setReady(
        [&handled, set](const QStringList& arguments) { handled[set].push_back(arguments); });
  }
  for (const auto& set : sets) {
    qputenv("XDG_DATA_HOME", QByteArray::fromStdString((root() / ("data-" + set)).string()));
    SecondStart start;
    startSecond(start, {QString::fromStdString("/tmp/For" + set + ".quorvanemodule")});
    ASSERT_TRUE(runUntil([&] { return start.role.load() != -1; }, 10));
    EXPECT_EQ(start.role.load(), static_cast<int>(QVSingleInstance::Role::HandedOff)) << set;
  }
  qputenv("XDG_DATA_HOME", original);
  for (const auto& set : sets) {
    ASSERT_EQ(handled[set].size(), 1u) << "the start for data set " << set << " did not reach its instance";
    EXPECT_EQ(handled[set][0].join(QLatin1Char(' ')).toStdString(), "/tmp/For" + set + ".quorvanemodule");
  }
}

// A message longer than the largest one is refused without waiting for its end.
TEST_F(SingleInstanceTest, AnOverlongMessageIsRefused) {
  QVSingleInstance primary;
  ASSERT_EQ(primary.start({}), QVSingleInstance::Role::Primary);
  std::vector<QStringList> handled;
  primary.setReady([&](const QStringList& arguments) { handled.push_back(arguments); });
  EXPECT_EQ(
      exchange(primary, QByteArray("[\"") + QByteArray(QVSingleInstance::kMaximumMessageSize + 16, 'x'), 10),
      QByteArray("error\n"));
  EXPECT_TRUE(handled.empty());
}

// 300 clients that each send half a message and stay connected: the instance holds no more than its
// bound of them at once, closes each after the time a message may take, and answers a real start
// meanwhile.
TEST_F(SingleInstanceTest, ConnectionsThatNeverFinishTheirMessageAreBoundedAndClosed) {
  QVSingleInstance primary;
  constexpr int kTimeoutMs = 1500;
  primary.setMessageTimeout(kTimeoutMs);
  ASSERT_EQ(primary.start({}), QVSingleInstance::Role::Primary);
  std::vector<QStringList> handled;
  primary.setReady([&](const QStringList& arguments) { handled.push_back(arguments); });
  const auto address = socketAddress(primary.listeningAt().toStdString());

  runFor(0.1);
  const long before = openDescriptors();
  std::vector<int> clients;
  long mostHeld = 0;
  // What the instance holds beyond this process's own client ends.
  const auto held = [&] { return openDescriptors() - before - static_cast<long>(clients.size()); };
  while (clients.size() < 300) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    // A full backlog refuses the connection until the instance accepts the ones before.
    while (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
      ASSERT_EQ(errno, EAGAIN) << std::strerror(errno);
      runFor(0.01);
    }
    clients.push_back(fd);
    ASSERT_EQ(::write(fd, "[\"/half", 7), 7);
    if (clients.size() % 20 == 0) {
      runFor(0.05);
      mostHeld = std::max(mostHeld, held());
    }
  }
  runFor(0.2);
  mostHeld = std::max(mostHeld, held());
  EXPECT_LE(mostHeld, static_cast<long>(QVSingleInstance::kMaximumWaitingConnections) + 2)
      << "the instance holds every connection that has not finished its message";

  // A real start is still answered.
  EXPECT_EQ(exchange(primary, "[\"/tmp/Real.quorvanemodule\"]\n", 5), QByteArray("ok\n"));
  ASSERT_EQ(handled.size(), 1u);
  EXPECT_EQ(handled[0], QStringList{QStringLiteral("/tmp/Real.quorvanemodule")});

  // Every half message has its connection closed, the last ones after the time a message may take.
  const auto closed = [](int fd) {
    pollfd poll{fd, POLLIN, 0};
    if (::poll(&poll, 1, 0) <= 0) return false;
    char byte;
    return ::read(fd, &byte, 1) == 0 || (poll.revents & POLLHUP) != 0;
  };
  std::vector<bool> seenClosed(clients.size(), false);
  const bool allClosed = runUntil(
      [&] {
        bool all = true;
        for (std::size_t i = 0; i < clients.size(); ++i) {
          if (!seenClosed[i]) seenClosed[i] = closed(clients[i]);
          all = all && seenClosed[i];
        }
        return all;
      },
      kTimeoutMs / 1000.0 + 10);
  EXPECT_TRUE(allClosed) << std::count(seenClosed.begin(), seenClosed.end(), false)
                         << " connections with half a message are still open";
  runUntil([&] { return held() == 0; }, 5);
  EXPECT_EQ(held(), 0) << "the instance still holds descriptors of closed connections";
  for (int fd : clients) ::close(fd);
  EXPECT_EQ(handled.size(), 1u);
}

// ---- Without a runtime folder ----

// Listens where a start looks for the running instance and answers every start "ok", as the running
// instance does; keeps what it heard. On a thread of its own.
class Impostor {
 public:
  explicit Impostor(const fs::path& socket) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const auto address = socketAddress(socket.string());
    listening_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 &&
                 ::listen(fd_, 8) == 0;
    if (!listening_) return;
    thread_ = std::thread([this] {
      while (!stop_) {
        pollfd incoming{fd_, POLLIN, 0};
        if (::poll(&incoming, 1, 20) <= 0) continue;
        const int connection = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (connection < 0) continue;
        pollfd message{connection, POLLIN, 0};
        char bytes[4096];
        if (::poll(&message, 1, 2000) > 0) {
          const auto count = ::read(connection, bytes, sizeof bytes);
          std::lock_guard lock(mutex_);
          if (count > 0) heard_.append(bytes, static_cast<std::size_t>(count));
        }
        [[maybe_unused]] auto written = ::write(connection, "ok\n", 3);
        ::close(connection);
      }
    });
  }
  ~Impostor() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) ::close(fd_);
  }
  Impostor(const Impostor&) = delete;
  Impostor& operator=(const Impostor&) = delete;

  bool listening() const { return listening_; }
  std::string heard() const {
    std::lock_guard lock(mutex_);
    return heard_;
  }

 private:
  int fd_ = -1;
  bool listening_ = false;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  mutable std::mutex mutex_;
  std::string heard_;
};

// The user's private folder for the socket when the shared one is passed by.
fs::path privateFolder() {
  return fs::path(qEnvironmentVariable("XDG_CACHE_HOME").toStdString()) / "com.quorvane.dashboard" /
         "Instance";
}

// What $TMPDIR/quorvane-dashboard-<uid> is when a start looks for it: made by someone else first, or
// by nobody. `prepare` makes it and answers the folder where that someone listens (none: empty).
struct SharedFolderCase {
  // Where the running instance keeps its socket.
  enum class Socket {
    InTheSharedFolder,
    // The user's own private folder under the cache folder, where a second start looks too.
    InThePrivateFolder,
    // A name of the user's in the abstract namespace, where a second start looks too.
    InTheAbstractNamespace,
  };
  const char* name;
  Socket socket;
  bool needsRoot;
  std::function<fs::path(const fs::path& shared, const fs::path& elsewhere)> prepare;
};

void PrintTo(const SharedFolderCase& folderCase, std::ostream* out) { *out << folderCase.name; }

class SharedSocketFolderTest : public SingleInstanceTest,
                               public ::testing::WithParamInterface<SharedFolderCase> {
 protected:
  void SetUp() override {
    SingleInstanceTest::SetUp();
    qunsetenv("XDG_RUNTIME_DIR");
    qunsetenv("QV_INSTANCE_SOCKET");
  }
  static fs::path sharedFolder() {
    return fs::path(QDir::tempPath().toStdString()) / ("quorvane-dashboard-" + std::to_string(::getuid()));
  }
  // Folders made beside the shared one (none ever is).
  static std::vector<fs::path> madeFolders() {
    std::vector<fs::path> made;
    const std::string prefix = sharedFolder().filename().string() + "-";
    for (const auto& entry : fs::directory_iterator(sharedFolder().parent_path())) {
      if (entry.path().filename().string().rfind(prefix, 0) == 0) made.push_back(entry.path());
    }
    return made;
  }
  static void expectPrivate(const fs::path& folder) {
    struct stat info {};
    ASSERT_EQ(::lstat(folder.c_str(), &info), 0) << folder;
    EXPECT_TRUE(S_ISDIR(info.st_mode)) << folder;
    EXPECT_EQ(info.st_uid, ::getuid()) << folder;
    EXPECT_EQ(info.st_mode & 07777, 0700u) << folder;
    EXPECT_TRUE(fs::is_socket(folder / QVSingleInstance::socketFileName().toStdString())) << folder;
  }
};

TEST_P(SharedSocketFolderTest, OnlyAPrivateFolderOfTheUsersIsSharedAndASecondStartNeverRunsToo) {
  using Socket = SharedFolderCase::Socket;
  const auto& folderCase = GetParam();
  if (folderCase.needsRoot && ::geteuid() != 0) {
    GTEST_SKIP() << "giving a folder to another user needs root";
  }
  const fs::path elsewhere = root() / "elsewhere";
  fs::create_directories(elsewhere);
  fs::permissions(elsewhere, fs::perms::owner_all, fs::perm_options::replace);
  const fs::path listening = folderCase.prepare(sharedFolder(), elsewhere);
  std::unique_ptr<Impostor> impostor;
  if (!listening.empty()) {
    impostor = std::make_unique<Impostor>(listening / QVSingleInstance::socketFileName().toStdString());
    ASSERT_TRUE(impostor->listening());
  }

  qvtesting::LogCapture log;
  {
    QVSingleInstance primary;
    ASSERT_EQ(primary.start({QStringLiteral("/tmp/Mine.quorvanemodule")}, 3000),
              QVSingleInstance::Role::Primary)
        << "the start did not become the running instance";
    if (impostor) {
      EXPECT_EQ(impostor->heard(), "") << "someone else heard the start";
    }
    switch (folderCase.socket) {
      case Socket::InTheSharedFolder:
        EXPECT_TRUE(madeFolders().empty());
        EXPECT_TRUE(fs::is_socket(sharedFolder() / QVSingleInstance::socketFileName().toStdString()));
        break;
      case Socket::InThePrivateFolder:
        EXPECT_TRUE(madeFolders().empty());
        expectPrivate(privateFolder());
        break;
      case Socket::InTheAbstractNamespace:
        EXPECT_TRUE(madeFolders().empty());
        EXPECT_TRUE(primary.listeningAt().startsWith(QLatin1Char('@')))
            << primary.listeningAt().toStdString();
        EXPECT_TRUE(log.contains("in the abstract namespace"));
        break;
    }
    if (folderCase.socket != Socket::InTheSharedFolder) {
      EXPECT_TRUE(log.contains(sharedFolder().string()))
          << "the log does not say why the folder was passed by";
    }

    // A later start finds this one, or is told that it runs; it never runs beside it.
    std::vector<QStringList> handled;
    primary.setReady([&](const QStringList& arguments) { handled.push_back(arguments); });
    SecondStart second;
    startSecond(second, {QStringLiteral("/tmp/Two.quorvanemodule")});
    ASSERT_TRUE(runUntil([&] { return second.role.load() != -1; }, 20));
    EXPECT_NE(second.role.load(), static_cast<int>(QVSingleInstance::Role::Primary))
        << "a second start became a running instance beside the first";
    EXPECT_EQ(second.role.load(), static_cast<int>(QVSingleInstance::Role::HandedOff));
    ASSERT_EQ(handled.size(), 1u);
    EXPECT_EQ(handled[0].join(QLatin1Char(' ')).toStdString(), "/tmp/Two.quorvanemodule");
    if (impostor) {
      EXPECT_EQ(impostor->heard(), "") << "someone else heard the second start";
    }
  }
  EXPECT_TRUE(madeFolders().empty());
  // The next start is the running instance: nothing left behind holds it off.
  QVSingleInstance next;
  EXPECT_EQ(next.start({}, 3000), QVSingleInstance::Role::Primary);
}

// A name in the abstract namespace has no permissions: a process of another user can connect to it,
// and is refused without being heard.
TEST_F(SharedSocketFolderTest, InTheAbstractNamespaceAStartOfAnotherUserIsNeverHeard) {
  if (::geteuid() != 0) GTEST_SKIP() << "a process of another user needs root";
  const fs::path elsewhere = root() / "elsewhere";
  fs::create_directories(elsewhere);
  fs::create_directory_symlink(elsewhere, sharedFolder());
  fs::create_directories(privateFolder().parent_path());
  fs::create_directory_symlink(elsewhere, privateFolder());
  QVSingleInstance primary;
  ASSERT_EQ(primary.start({}, 3000), QVSingleInstance::Role::Primary);
  const QString path = primary.listeningAt();
  ASSERT_TRUE(path.startsWith(QLatin1Char('@'))) << path.toStdString();
  std::vector<QStringList> handled;
  primary.setReady([&](const QStringList& arguments) { handled.push_back(arguments); });

  // The stranger: a child process as user "nobody" that sends a message and reports what came back
  // (its exit status: 0 for "ok", 1 for anything else).
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const QByteArray name = path.mid(1).toUtf8();
  std::memcpy(address.sun_path + 1, name.constData(), static_cast<std::size_t>(name.size()));
  const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr*>(&address), length) != 0) ::_exit(3);
    const char message[] = "[\"/tmp/Stranger.quorvanemodule\"]\n";
    // A refused connection may be closed before the message goes: no SIGPIPE, just a refusal.
    if (::send(fd, message, sizeof message - 1, MSG_NOSIGNAL) != static_cast<ssize_t>(sizeof message - 1)) {
      ::_exit(1);
    }
    char answer[3] = {};
    pollfd readable{fd, POLLIN, 0};
    if (::poll(&readable, 1, 5000) <= 0 || ::read(fd, answer, 2) != 2) ::_exit(1);
    ::_exit(std::memcmp(answer, "ok", 2) == 0 ? 0 : 1);
  }
  int status = 0;
  ASSERT_TRUE(runUntil([&] { return ::waitpid(child, &status, WNOHANG) == child; }, 20));
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1) << "2: no other user; 3: could not connect; 0: heard";
  EXPECT_TRUE(handled.empty()) << "the instance handled a start of another user";

  // A start of this user's is still heard.
  SecondStart mine;
  startSecond(mine, {QStringLiteral("/tmp/Mine.quorvanemodule")});
  ASSERT_TRUE(runUntil([&] { return mine.role.load() != -1; }, 20));
  EXPECT_EQ(mine.role.load(), static_cast<int>(QVSingleInstance::Role::HandedOff));
  EXPECT_EQ(handled.size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SharedSocketFolderTest,
    ::testing::Values(
        SharedFolderCase{"MadeByNobody", SharedFolderCase::Socket::InTheSharedFolder, false,
                         [](const fs::path&, const fs::path&) { return fs::path(); }},
        SharedFolderCase{"AnotherUsersFolder", SharedFolderCase::Socket::InThePrivateFolder, true,
                         [](const fs::path& shared, const fs::path&) {
                           fs::create_directory(shared);
                           fs::permissions(shared, fs::perms::owner_all, fs::perm_options::replace);
                           EXPECT_EQ(::chown(shared.c_str(), 65534, 65534), 0) << std::strerror(errno);
                           return shared;
                         }},
        SharedFolderCase{"ALinkToAnotherFolder", SharedFolderCase::Socket::InThePrivateFolder, false,
                         [](const fs::path& shared, const fs::path& elsewhere) {
                           fs::create_directory_symlink(elsewhere, shared);
                           return elsewhere;
                         }},
        SharedFolderCase{"AFolderOthersMayWriteTo", SharedFolderCase::Socket::InThePrivateFolder, false,
                         [](const fs::path& shared, const fs::path&) {
                           fs::create_directory(shared);
                           fs::permissions(shared, fs::perms::all, fs::perm_options::replace);
                           return shared;
                         }},
        SharedFolderCase{"AFileInItsPlace", SharedFolderCase::Socket::InThePrivateFolder, false,
                         [](const fs::path& shared, const fs::path&) {
                           std::ofstream(shared) << "not a folder\n";
                           return fs::path();
                         }},
        // The private folder too is a link someone left.
        SharedFolderCase{"ALinkAndALinkedPrivateFolder", SharedFolderCase::Socket::InTheAbstractNamespace,
                         false,
                         [](const fs::path& shared, const fs::path& elsewhere) {
                           fs::create_directory_symlink(elsewhere, shared);
                           fs::create_directories(privateFolder().parent_path());
                           fs::create_directory_symlink(elsewhere, privateFolder());
                           return elsewhere;
                         }},
        // A cache folder of 60 bytes: a socket in the private folder would pass what a socket's address
        // holds (108 bytes).
        SharedFolderCase{"ALongCachePath", SharedFolderCase::Socket::InTheAbstractNamespace, false,
                         [](const fs::path& shared, const fs::path& elsewhere) {
                           fs::create_directory_symlink(elsewhere, shared);
                           const std::string base = elsewhere.parent_path().string() + "/cache-";
                           const fs::path cache = base + std::string(60 - base.size(), 'c');
                           EXPECT_EQ(cache.string().size(), 60u);
                           qputenv("XDG_CACHE_HOME", QByteArray::fromStdString(cache.string()));
                           return elsewhere;
                         }}),
    [](const ::testing::TestParamInfo<SharedFolderCase>& info) { return std::string(info.param.name); });

// ---- Every start finds the running instance ----

// Takes capabilities out of this thread's effective set while alive (threads started meanwhile start
// without them too), so that a process run as root meets the permissions of the folders as any other
// user does: root may remove another user's file from a sticky folder, a user may not.
class WithoutCapabilities {
 public:
  explicit WithoutCapabilities(std::initializer_list<int> capabilities) {
    if (::syscall(SYS_capget, &header_, saved_) != 0) return;
    __user_cap_data_struct reduced[2] = {saved_[0], saved_[1]};
    for (const int capability : capabilities)
      reduced[capability / 32].effective &= ~(1u << (capability % 32));
    dropped_ = ::syscall(SYS_capset, &header_, reduced) == 0;
  }
  ~WithoutCapabilities() {
    if (dropped_) ::syscall(SYS_capset, &header_, saved_);
  }
  WithoutCapabilities(const WithoutCapabilities&) = delete;
  WithoutCapabilities& operator=(const WithoutCapabilities&) = delete;
  bool dropped() const { return dropped_; }

 private:
  __user_cap_header_struct header_{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct saved_[2]{};
  bool dropped_ = false;
};

// The environment a start runs with: variables to set, or (nullopt) to unset.
using Environment = std::vector<std::pair<std::string, std::optional<std::string>>>;

// Where the running instance and a second start are, for one case.
struct Layout {
  Environment first;
  // Applied over the first one for the second start.
  Environment second;
  // An instance of an earlier build runs first, listening here; none: this build's instance does.
  fs::path earlierBuildSocket;
  // Another user has taken the socket's name in the runtime folder first (a live socket of theirs).
  bool foreignSocketInTheRuntimeFolder = false;
  // Before the first start, another process (of another user where the test may make one) listens at
  // every name in the abstract namespace that anyone can compute for this user and data set.
  bool squatter = false;
  // An instance of the build before the published name runs first, listening at the name in the
  // abstract namespace that it computed.
  bool previousBuildInTheAbstractNamespace = false;
  // Both starts run in the sandbox's folder, as from a shell in the home folder.
  bool inTheSandbox = false;
  // Where this build's running instance listens: in this folder, or (empty) in the abstract namespace;
  // nullopt where the case does not say.
  std::optional<fs::path> socketFolder;
};

struct ReachCase {
  const char* name;
  bool needsRoot;
  std::function<Layout(const fs::path& root)> prepare;
};

void PrintTo(const ReachCase& reachCase, std::ostream* out) { *out << reachCase.name; }

// A folder below `root` whose path is exactly `length` bytes long (made, private).
fs::path folderOfLength(const fs::path& root, std::size_t length, char fill) {
  const std::size_t base = root.string().size() + 1;
  EXPECT_GT(length, base) << "the sandbox's path is too long for the case";
  const fs::path folder = root / std::string(length > base ? length - base : 1, fill);
  fs::create_directories(folder);
  fs::permissions(folder, fs::perms::owner_all, fs::perm_options::replace);
  EXPECT_EQ(folder.string().size(), length);
  return folder;
}

// Without a runtime folder, with the shared folder in the temporary folder taken by a link, so that
// the socket goes to the cache folder; the cache folder is chosen so that the socket's folder in it
// is `length` bytes long.
Layout cacheSocketFolderOfLength(const fs::path& root, std::size_t length) {
  const fs::path elsewhere = root / "elsewhere";
  fs::create_directories(elsewhere);
  fs::create_directory_symlink(elsewhere,
                               root / "tmp" / ("quorvane-dashboard-" + std::to_string(::getuid())));
  const std::string inside = "/com.quorvane.dashboard/Instance";
  const fs::path cache = folderOfLength(root, length - inside.size(), 'c');
  // 67 bytes and the socket's name of 38 make a path of 106 bytes, the longest a socket takes.
  const std::optional<fs::path> where = length <= 67 ? fs::path(cache.string() + inside) : fs::path();
  Layout layout;
  layout.first = {{"XDG_RUNTIME_DIR", std::nullopt}, {"XDG_CACHE_HOME", cache.string()}};
  layout.socketFolder = where;
  return layout;
}

// The names in the abstract namespace that anyone can compute for this user and data set: after the
// lock's device and inode, and after the text of the lock's path.
std::vector<std::string> computableAbstractNames() {
  const std::string uid = std::to_string(::getuid());
  const QByteArray pathHash =
      QCryptographicHash::hash(QVSingleInstance::lockPath().toUtf8(), QCryptographicHash::Sha256)
          .toHex()
          .left(12);
  return {"@" + QVSingleInstance::socketFileName().chopped(7).toStdString() + "-" + uid,
          "@quorvane-dashboard-" + pathHash.toStdString() + "-" + uid};
}

// The runtime folder `length` bytes long.
Layout runtimeFolderOfLength(const fs::path& root, std::size_t length) {
  const fs::path runtime = folderOfLength(root, length, 'r');
  Layout layout;
  layout.first = {{"XDG_RUNTIME_DIR", runtime.string()}};
  layout.socketFolder = length <= 67 ? runtime : fs::path();
  return layout;
}

class SingleInstanceReachTest : public SingleInstanceTest, public ::testing::WithParamInterface<ReachCase> {
 protected:
  void TearDown() override {
    workingFolder_.reset();
    environment_.restore();
    SingleInstanceTest::TearDown();
  }
  void apply(const Environment& environment) { environment_.set(environment); }
  void workIn(const fs::path& folder) { workingFolder_.emplace(folder); }

 private:
  qvtesting::ScopedEnvironment environment_;
  std::optional<qvtesting::ScopedWorkingFolder> workingFolder_;
};

TEST_P(SingleInstanceReachTest, ASecondStartHandsOverToTheRunningInstance) {
  const auto& reachCase = GetParam();
  if (reachCase.needsRoot && ::geteuid() != 0) {
    GTEST_SKIP() << "a socket of another user needs root to make";
  }
  qunsetenv("QV_INSTANCE_SOCKET");
  const Layout layout = reachCase.prepare(root());
  apply(layout.first);
  if (layout.inTheSandbox) workIn(root());

  std::unique_ptr<qvtesting::SocketListenerProcess> foreign;
  std::optional<WithoutCapabilities> asAUser;
  if (layout.foreignSocketInTheRuntimeFolder) {
    // The other user reaches the runtime folder through the sandbox, which is private otherwise.
    fs::permissions(root(), fs::perms::others_exec, fs::perm_options::add);
    const fs::path socket = fs::path(qEnvironmentVariable("XDG_RUNTIME_DIR").toStdString()) /
                            QVSingleInstance::socketFileName().toStdString();
    foreign = std::make_unique<qvtesting::SocketListenerProcess>(
        qvtesting::SocketListenerProcess::Options{socket, std::nullopt, 65534});
    ASSERT_TRUE(foreign->listening());
    asAUser.emplace(std::initializer_list<int>{CAP_FOWNER, CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH});
    ASSERT_TRUE(asAUser->dropped());
  }

  std::vector<std::unique_ptr<qvtesting::SocketListenerProcess>> squatters;
  if (layout.squatter) {
    for (const auto& name : computableAbstractNames()) {
      squatters.push_back(
          std::make_unique<qvtesting::SocketListenerProcess>(qvtesting::SocketListenerProcess::Options{
              name, std::nullopt, ::geteuid() == 0 ? std::optional<uid_t>(65534) : std::nullopt}));
      ASSERT_TRUE(squatters.back()->listening()) << name;
    }
  }

  std::vector<QStringList> handled;
  std::unique_ptr<QVSingleInstance> running;
  std::unique_ptr<qvtesting::SocketListenerProcess> earlier;
  fs::path earlierBuildSocket = layout.earlierBuildSocket;
  if (layout.previousBuildInTheAbstractNamespace) earlierBuildSocket = computableAbstractNames()[0];
  if (earlierBuildSocket.empty()) {
    running = std::make_unique<QVSingleInstance>();
    ASSERT_EQ(running->start({}, 3000), QVSingleInstance::Role::Primary) << "the first start does not run";
    running->setReady([&](const QStringList& arguments) { handled.push_back(arguments); });
    if (layout.socketFolder) {
      const QString socket = running->listeningAt();
      if (layout.socketFolder->empty()) {
        EXPECT_TRUE(socket.startsWith(QLatin1Char('@'))) << socket.toStdString();
        const auto computable = computableAbstractNames();
        EXPECT_EQ(std::count(computable.begin(), computable.end(), socket.toStdString()), 0)
            << "the instance listens at a name anyone can compute";
      } else {
        EXPECT_EQ(socket.toStdString(),
                  (*layout.socketFolder / QVSingleInstance::socketFileName().toStdString()).string());
      }
    }
  } else {
    earlier = std::make_unique<qvtesting::SocketListenerProcess>(qvtesting::SocketListenerProcess::Options{
        earlierBuildSocket, fs::path(QVSingleInstance::lockPath().toStdString()), std::nullopt});
    ASSERT_TRUE(earlier->listening());
  }

  apply(layout.second);
  SecondStart second;
  startSecond(second, {QStringLiteral("/tmp/Second.quorvanemodule")});
  ASSERT_TRUE(runUntil([&] { return second.role.load() != -1; }, 20));
  EXPECT_EQ(second.role.load(), static_cast<int>(QVSingleInstance::Role::HandedOff))
      << "the second start did not reach the running instance";
  if (running) {
    ASSERT_EQ(handled.size(), 1u);
    EXPECT_EQ(handled[0], QStringList{QStringLiteral("/tmp/Second.quorvanemodule")});
  } else {
    // In the form that build reads: one JSON array of strings on a line.
    EXPECT_EQ(earlier->heard(), "[\"/tmp/Second.quorvanemodule\"]\n");
  }
  if (foreign) {
    EXPECT_EQ(foreign->heard(), "") << "the other user's program heard the start";
  }
  for (const auto& squatter : squatters) EXPECT_EQ(squatter->heard(), "") << "the squatter heard the start";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SingleInstanceReachTest,
    ::testing::Values(
        ReachCase{"ALinkToTheDataFolder", false,
                  [](const fs::path& root) {
                    fs::create_directory_symlink(root / "data", root / "data-link");
                    Layout layout;
                    layout.second = {{"XDG_DATA_HOME", (root / "data-link").string()}};
                    return layout;
                  }},
        ReachCase{"ALinkedHome", false,
                  [](const fs::path& root) {
                    fs::create_directories(root / "home");
                    fs::create_directory_symlink(root / "home", root / "home-link");
                    Layout layout;
                    layout.first = {{"XDG_DATA_HOME", std::nullopt}, {"HOME", (root / "home").string()}};
                    layout.second = {{"HOME", (root / "home-link").string()}};
                    return layout;
                  }},
        ReachCase{"ADotInThePath", false,
                  [](const fs::path& root) {
                    Layout layout;
                    layout.second = {{"XDG_DATA_HOME", (root / "." / "data").string()}};
                    return layout;
                  }},
        ReachCase{"AnEarlierBuildInTheRuntimeFolder", false,
                  [](const fs::path& root) {
                    Layout layout;
                    layout.earlierBuildSocket = root / "runtime" / "quorvane-dashboard.socket";
                    return layout;
                  }},
        // The builds after those named the socket after the text of the lock's path.
        ReachCase{"AnEarlierBuildNamingItsSocketAfterTheLockPath", false,
                  [](const fs::path& root) {
                    const std::string lock =
                        (root / "data" / "com.quorvane.dashboard" / "Instance.lock").string();
                    const QByteArray hash =
                        QCryptographicHash::hash(QByteArray::fromStdString(lock), QCryptographicHash::Sha256)
                            .toHex()
                            .left(12);
                    Layout layout;
                    layout.earlierBuildSocket =
                        root / "runtime" / ("quorvane-dashboard-" + hash.toStdString() + ".socket");
                    return layout;
                  }},
        ReachCase{"AnEarlierBuildWithoutARuntimeFolder", false,
                  [](const fs::path& root) {
                    const fs::path folder =
                        root / "tmp" / ("quorvane-dashboard-" + std::to_string(::getuid()));
                    fs::create_directories(folder);
                    fs::permissions(folder, fs::perms::owner_all, fs::perm_options::replace);
                    Layout layout;
                    layout.first = {{"XDG_RUNTIME_DIR", std::nullopt}};
                    layout.earlierBuildSocket = folder / "quorvane-dashboard.socket";
                    return layout;
                  }},
        // The build before this one listened in the abstract namespace at a name it computed.
        ReachCase{"ThePreviousBuildInTheAbstractNamespace", false,
                  [](const fs::path& root) {
                    Layout layout = runtimeFolderOfLength(root, 90);
                    layout.previousBuildInTheAbstractNamespace = true;
                    return layout;
                  }},
        // A second start from another kind of session: an su or ssh shell, a cron job.
        ReachCase{"ASecondStartWithoutARuntimeFolder", false,
                  [](const fs::path&) {
                    Layout layout;
                    layout.second = {{"XDG_RUNTIME_DIR", std::nullopt}};
                    return layout;
                  }},
        ReachCase{"ASecondStartGivenTheRuntimeFolderThroughALink", false,
                  [](const fs::path& root) {
                    fs::create_directory_symlink(root / "runtime", root / "runtime-link");
                    Layout layout;
                    layout.second = {{"XDG_RUNTIME_DIR", (root / "runtime-link").string()}};
                    return layout;
                  }},
        // Relative to the sandbox's folder, where the starts run, it names the sandbox's runtime
        // folder; a relative runtime folder counts as none.
        ReachCase{"ASecondStartWithARelativeRuntimeFolder", false,
                  [](const fs::path&) {
                    Layout layout;
                    layout.second = {{"XDG_RUNTIME_DIR", "runtime"}};
                    layout.inTheSandbox = true;
                    return layout;
                  }},
        ReachCase{"ARelativeRuntimeFolder", false,
                  [](const fs::path& root) {
                    Layout layout;
                    layout.first = {{"XDG_RUNTIME_DIR", "runtime"}};
                    layout.inTheSandbox = true;
                    layout.socketFolder = root / "tmp" / ("quorvane-dashboard-" + std::to_string(::getuid()));
                    return layout;
                  }},
        // Where the socket has no folder, another process listens first at every name in the abstract
        // namespace that can be computed: the start still runs, and a second start still reaches it.
        ReachCase{"ASquatterAtEveryComputableNameWithALongRuntimeFolder", false,
                  [](const fs::path& root) {
                    Layout layout = runtimeFolderOfLength(root, 90);
                    layout.squatter = true;
                    return layout;
                  }},
        ReachCase{"ASquatterAtEveryComputableNameWithoutARuntimeFolder", false,
                  [](const fs::path& root) {
                    Layout layout = cacheSocketFolderOfLength(root, 69);
                    layout.squatter = true;
                    return layout;
                  }},
        ReachCase{"ARuntimeFolderOf67Bytes", false,
                  [](const fs::path& root) { return runtimeFolderOfLength(root, 67); }},
        ReachCase{"ARuntimeFolderOf68Bytes", false,
                  [](const fs::path& root) { return runtimeFolderOfLength(root, 68); }},
        ReachCase{"ARuntimeFolderOf90Bytes", false,
                  [](const fs::path& root) { return runtimeFolderOfLength(root, 90); }},
        ReachCase{"ACacheSocketFolderOf67Bytes", false,
                  [](const fs::path& root) { return cacheSocketFolderOfLength(root, 67); }},
        ReachCase{"ACacheSocketFolderOf68Bytes", false,
                  [](const fs::path& root) { return cacheSocketFolderOfLength(root, 68); }},
        ReachCase{"ACacheSocketFolderOf69Bytes", false,
                  [](const fs::path& root) { return cacheSocketFolderOfLength(root, 69); }},
        // A runtime folder anyone may write to, of another user's (as /tmp is root's), where another
        // user has taken the socket's name first.
        ReachCase{"ASharedRuntimeFolderWithAnotherUsersSocket", true,
                  [](const fs::path& root) {
                    const fs::path shared = root / "shared";
                    fs::create_directories(shared);
                    fs::permissions(shared, fs::perms::all | fs::perms::sticky_bit,
                                    fs::perm_options::replace);
                    EXPECT_EQ(::chown(shared.c_str(), 65534, 65534), 0) << std::strerror(errno);
                    Layout layout;
                    layout.first = {{"XDG_RUNTIME_DIR", shared.string()}};
                    layout.foreignSocketInTheRuntimeFolder = true;
                    return layout;
                  }}),
    [](const ::testing::TestParamInfo<ReachCase>& info) { return std::string(info.param.name); });

// Builds that named one socket for every data set: an instance of another data set that listens at
// that name now is never handed a start of this one, whose own instance cannot be reached.
TEST_F(SingleInstanceTest, AnEarlierBuildsInstanceOfAnotherDataSetHearsNothing) {
  const QByteArray original = qgetenv("XDG_DATA_HOME");
  qunsetenv("QV_INSTANCE_SOCKET");
  const fs::path shared = root() / "runtime" / "quorvane-dashboard.socket";
  qputenv("XDG_DATA_HOME", QByteArray::fromStdString((root() / "data-B").string()));
  qvtesting::SocketListenerProcess other(qvtesting::SocketListenerProcess::Options{
      shared, fs::path(QVSingleInstance::lockPath().toStdString()), std::nullopt});
  ASSERT_TRUE(other.listening());
  // This data set's instance of that build, whose socket the other one took over.
  qputenv("XDG_DATA_HOME", QByteArray::fromStdString((root() / "data-A").string()));
  qvtesting::SocketListenerProcess mine(qvtesting::SocketListenerProcess::Options{
      root() / "gone.socket", fs::path(QVSingleInstance::lockPath().toStdString()), std::nullopt});
  ASSERT_TRUE(mine.listening());

  qvtesting::LogCapture log;
  SecondStart second;
  startSecond(second, {QStringLiteral("/tmp/ForA.quorvanemodule")});
  ASSERT_TRUE(runUntil([&] { return second.role.load() != -1; }, 20));
  qputenv("XDG_DATA_HOME", original);
  EXPECT_EQ(second.role.load(), static_cast<int>(QVSingleInstance::Role::Failed));
  EXPECT_EQ(other.heard(), "") << "the instance of another data set heard the start";
  EXPECT_TRUE(log.contains("A process that does not hold the instance lock listens at " + shared.string()));
}

// ---- Another user's connections ----

// A process of user "nobody" that connects to a name in the abstract namespace over and over: each
// connection sends a line and is closed (flood), or is kept, until the name's queue is full (fill).
// It tells through a pipe when it is under way, and ends when told to.
class OtherUsersConnections {
 public:
  enum class Mode { Flood, Fill };
  OtherUsersConnections(const QString& at, Mode mode) {
    int toldUs[2], toldIt[2];
    if (::pipe2(toldUs, O_CLOEXEC) != 0 || ::pipe2(toldIt, O_CLOEXEC) != 0) return;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const QByteArray name = at.mid(1).toUtf8();
    std::memcpy(address.sun_path + 1, name.constData(), static_cast<std::size_t>(name.size()));
    const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(toldUs[0]);
      ::close(toldIt[1]);
      // Enough descriptors to fill the queue.
      rlimit limit{};
      ::getrlimit(RLIMIT_NOFILE, &limit);
      limit.rlim_cur = limit.rlim_max;
      ::setrlimit(RLIMIT_NOFILE, &limit);
      if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
      const char message[] = "[\"/tmp/Stranger.quorvanemodule\"]\n";
      long made = 0;
      bool said = false;
      for (;;) {
        pollfd stop{toldIt[0], POLLIN, 0};
        if (::poll(&stop, 1, 0) > 0) ::_exit(made > 0 ? 0 : 3);
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | (mode == Mode::Fill ? SOCK_NONBLOCK : 0), 0);
        if (fd < 0) ::_exit(4);
        if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), length) != 0) {
          ::close(fd);
          if (mode == Mode::Fill && errno == EAGAIN && !said) {
            said = ::write(toldUs[1], "f", 1) == 1;
          }
          if (mode == Mode::Fill && errno != EAGAIN) ::_exit(5);
          continue;
        }
        ++made;
        if (mode == Mode::Flood) {
          [[maybe_unused]] auto sent = ::send(fd, message, sizeof message - 1, MSG_NOSIGNAL | MSG_DONTWAIT);
          ::close(fd);
          if (made == 200 && !said) said = ::write(toldUs[1], "f", 1) == 1;
        }
      }
    }
    ::close(toldUs[1]);
    ::close(toldIt[0]);
    underWay_ = toldUs[0];
    stop_ = toldIt[1];
  }
  ~OtherUsersConnections() {
    stop();
    if (pid_ > 0 && !ended_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (underWay_ >= 0) ::close(underWay_);
  }
  bool made() const { return pid_ > 0; }
  // Whether it has made its first 200 connections (flood), or found the queue full (fill).
  bool underWay() {
    pollfd ready{underWay_, POLLIN, 0};
    return ::poll(&ready, 1, 0) > 0;
  }
  void stop() {
    if (stop_ >= 0) ::close(stop_);
    stop_ = -1;
  }
  // Its exit status once it has ended (0 when it connected at all), nothing before.
  std::optional<int> ended() {
    int status = 0;
    if (!ended_ && ::waitpid(pid_, &status, WNOHANG) == pid_) {
      ended_ = true;
      status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128;
    }
    return ended_ ? std::optional<int>(status_) : std::nullopt;
  }

 private:
  pid_t pid_ = -1;
  int underWay_ = -1;
  int stop_ = -1;
  bool ended_ = false;
  int status_ = -1;
};

class OtherUsersConnectionsTest : public SingleInstanceTest {
 protected:
  void SetUp() override {
    SingleInstanceTest::SetUp();
    qunsetenv("QV_INSTANCE_SOCKET");
    // A runtime folder too long a path for a socket: the instance listens in the abstract namespace,
    // where anyone may connect.
    const fs::path runtime = folderOfLength(root(), 90, 'r');
    qputenv("XDG_RUNTIME_DIR", QByteArray::fromStdString(runtime.string()));
  }
  static std::size_t refusalLines(const qvtesting::LogCapture& log) {
    const auto lines = log.lines();
    return static_cast<std::size_t>(std::count_if(lines.begin(), lines.end(), [](const std::string& line) {
      return line.find("by other users") != std::string::npos ||
             line.find("by another user") != std::string::npos;
    }));
  }
};

// Another user floods the published name with connections: every second start of the user's still
// hands over, and the refusals are counted into a line now and then, not one line each.
TEST_F(OtherUsersConnectionsTest, AFloodNeitherKeepsStartsOutNorFillsTheLog) {
  if (::geteuid() != 0) GTEST_SKIP() << "a process of another user needs root";
  qvtesting::LogCapture log;
  const auto begun = std::chrono::steady_clock::now();
  QVSingleInstance primary;
  ASSERT_EQ(primary.start({}, 3000), QVSingleInstance::Role::Primary);
  ASSERT_TRUE(primary.listeningAt().startsWith(QLatin1Char('@'))) << primary.listeningAt().toStdString();
  std::vector<QStringList> handled;
  primary.setReady([&](const QStringList& arguments) { handled.push_back(arguments); });

  OtherUsersConnections flood(primary.listeningAt(), OtherUsersConnections::Mode::Flood);
  ASSERT_TRUE(flood.made());
  ASSERT_TRUE(runUntil([&] { return flood.underWay() || flood.ended(); }, 60)) << "the flood did not begin";
  ASSERT_FALSE(flood.ended()) << "the flood ended with " << *flood.ended();
  constexpr int kStarts = 10;
  for (int i = 0; i < kStarts; ++i) {
    SecondStart second;
    startSecond(second, {QStringLiteral("/tmp/Flooded%1.quorvanemodule").arg(i)}, 60000);
    ASSERT_TRUE(runUntil([&] { return second.role.load() != -1; }, 90));
    EXPECT_EQ(second.role.load(), static_cast<int>(QVSingleInstance::Role::HandedOff)) << "start " << i;
  }
  EXPECT_FALSE(flood.ended()) << "the flood was over before the starts were";
  flood.stop();
  ASSERT_TRUE(runUntil([&] { return flood.ended().has_value(); }, 20));
  EXPECT_EQ(*flood.ended(), 0) << "2: no other user; 3: it never connected";
  // What the flood left in the queue is taken (and refused) too.
  runUntil([] { return false; }, 0.2);
  EXPECT_EQ(static_cast<int>(handled.size()), kStarts);
  for (const auto& arguments : handled) {
    EXPECT_FALSE(arguments.contains(QStringLiteral("/tmp/Stranger.quorvanemodule"))) << "the flood was heard";
  }
  // One line at the first refusal, then at most one a minute however long this took.
  const auto minutes =
      std::chrono::duration_cast<std::chrono::minutes>(std::chrono::steady_clock::now() - begun);
  const std::size_t allowed = 2 + static_cast<std::size_t>(minutes.count());
  EXPECT_GE(refusalLines(log), 1u) << "the refusals were never told";
  EXPECT_LE(refusalLines(log), allowed);
}

// Another user has filled the queue of the published name while the instance takes no connection
// (its main thread is busy): a second start tries again until the instance takes connections, and
// hands over then.
TEST_F(OtherUsersConnectionsTest, ASecondStartTriesAgainWhileTheQueueIsFull) {
  if (::geteuid() != 0) GTEST_SKIP() << "a process of another user needs root";
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_max < QVSingleInstance::kListenBacklog + 64u)
    GTEST_SKIP() << "filling the queue takes more descriptors than this process may have";
  qvtesting::LogCapture log;
  QVSingleInstance primary;
  ASSERT_EQ(primary.start({}, 3000), QVSingleInstance::Role::Primary);
  std::vector<QStringList> handled;
  primary.setReady([&](const QStringList& arguments) { handled.push_back(arguments); });

  // From here the event loop does not run until the start has found the queue full.
  OtherUsersConnections fill(primary.listeningAt(), OtherUsersConnections::Mode::Fill);
  ASSERT_TRUE(fill.made());
  const auto waitWithoutTheLoop = [](const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!done() && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return done();
  };
  ASSERT_TRUE(waitWithoutTheLoop([&] { return fill.underWay() || fill.ended(); }))
      << "the queue was never full";
  ASSERT_FALSE(fill.ended()) << "the filling process ended with " << *fill.ended();
  SecondStart second;
  startSecond(second, {QStringLiteral("/tmp/Waited.quorvanemodule")}, 60000);
  ASSERT_TRUE(waitWithoutTheLoop([&] { return log.contains("this start tries again") || second.role != -1; }))
      << "the start never found the queue full";
  EXPECT_EQ(second.role.load(), -1) << "the start gave up while the instance was busy";
  fill.stop();
  ASSERT_TRUE(runUntil([&] { return second.role.load() != -1; }, 60));
  EXPECT_EQ(second.role.load(), static_cast<int>(QVSingleInstance::Role::HandedOff));
  EXPECT_EQ(handled, std::vector<QStringList>{QStringList{QStringLiteral("/tmp/Waited.quorvanemodule")}});
}

// ---- The name in the abstract namespace ----

// Where the instance listens in the abstract namespace, its name is new at every start: nothing another
// user can learn (the user, the data folder, the lock's device and inode) tells it.
TEST_F(SingleInstanceTest, EveryInstanceInTheAbstractNamespaceListensAtANewName) {
  qunsetenv("QV_INSTANCE_SOCKET");
  const fs::path runtime = folderOfLength(root(), 90, 'r');
  qputenv("XDG_RUNTIME_DIR", QByteArray::fromStdString(runtime.string()));
  std::vector<std::string> names;
  for (int i = 0; i < 3; ++i) {
    QVSingleInstance primary;
    ASSERT_EQ(primary.start({}, 3000), QVSingleInstance::Role::Primary);
    const std::string name = primary.listeningAt().toStdString();
    ASSERT_EQ(name.rfind("@quorvane-dashboard-", 0), 0u) << name;
    // 128 random bits.
    EXPECT_GE(name.size() - std::strlen("@quorvane-dashboard-"), 32u) << name;
    EXPECT_EQ(std::count(names.begin(), names.end(), name), 0)
        << name << " was the name of an earlier instance";
    names.push_back(name);
  }
  const auto computable = computableAbstractNames();
  for (const auto& name : names) EXPECT_EQ(std::count(computable.begin(), computable.end(), name), 0) << name;
}

// ---- Whatever is at the lock's place ----

struct LockCase {
  const char* name;
  bool needsRoot;
  // Puts something at the lock's place.
  std::function<void(const fs::path& lock, const fs::path& root)> prepare;
  // What is moved aside, by its type.
  fs::file_type kind;
};

void PrintTo(const LockCase& lockCase, std::ostream* out) { *out << lockCase.name; }

// What starts have moved aside from the lock's place.
std::vector<fs::path> movedAside() {
  std::vector<fs::path> found;
  const fs::path lock = QVSingleInstance::lockPath().toStdString();
  for (const auto& entry : fs::directory_iterator(lock.parent_path())) {
    if (entry.path().filename().string().rfind("Instance.lock.moved-aside-", 0) == 0)
      found.push_back(entry.path());
  }
  return found;
}

class ImproperLockTest : public SingleInstanceTest, public ::testing::WithParamInterface<LockCase> {
 protected:
  void SetUp() override {
    SingleInstanceTest::SetUp();
    qunsetenv("QV_INSTANCE_SOCKET");
  }
};

// A start that finds no lock of the user's own at its place moves what is there aside and takes a
// proper lock: a second start hands over to it, also where another user listens at every name anyone
// can compute.
TEST_P(ImproperLockTest, IsMovedAsideAndOneInstanceRuns) {
  const auto& lockCase = GetParam();
  if (lockCase.needsRoot && ::geteuid() != 0) GTEST_SKIP() << "a file of another user needs root to make";
  for (const bool squatter : {false, true}) {
    SCOPED_TRACE(squatter ? "beside a squatter, in the abstract namespace" : "in the runtime folder");
    const fs::path lock = QVSingleInstance::lockPath().toStdString();
    fs::create_directories(lock.parent_path());
    fs::remove_all(lock);
    for (const auto& aside : movedAside()) fs::remove_all(aside);
    lockCase.prepare(lock, root());
    qvtesting::ScopedEnvironment environment;
    std::vector<std::unique_ptr<qvtesting::SocketListenerProcess>> squatters;
    if (squatter) {
      environment.set(qvtesting::ScopedEnvironment::Values{
          {"XDG_RUNTIME_DIR", folderOfLength(root(), 90, 'r').string()}});
      for (const auto& name : computableAbstractNames()) {
        squatters.push_back(
            std::make_unique<qvtesting::SocketListenerProcess>(qvtesting::SocketListenerProcess::Options{
                name, std::nullopt, ::geteuid() == 0 ? std::optional<uid_t>(65534) : std::nullopt}));
        ASSERT_TRUE(squatters.back()->listening()) << name;
      }
    }
    {
      qvtesting::LogCapture log;
      QVSingleInstance primary;
      ASSERT_EQ(primary.start({}, 3000), QVSingleInstance::Role::Primary);
      std::vector<QStringList> handled;
      primary.setReady([&](const QStringList& arguments) { handled.push_back(arguments); });
      struct stat info {};
      ASSERT_EQ(::lstat(lock.c_str(), &info), 0);
      EXPECT_TRUE(S_ISREG(info.st_mode)) << "the lock is no file";
      EXPECT_EQ(info.st_uid, ::getuid());
      const auto aside = movedAside();
      ASSERT_EQ(aside.size(), 1u) << "what was in the lock's place was not moved aside";
      EXPECT_EQ(fs::symlink_status(aside[0]).type(), lockCase.kind);
      EXPECT_TRUE(log.contains("it is moved to " + aside[0].string()));

      SecondStart second;
      startSecond(second, {QStringLiteral("/tmp/Second.quorvanemodule")});
      ASSERT_TRUE(runUntil([&] { return second.role.load() != -1; }, 20));
      EXPECT_EQ(second.role.load(), static_cast<int>(QVSingleInstance::Role::HandedOff))
          << "a second instance runs on the data folder";
      EXPECT_EQ(handled.size(), 1u);
    }
    for (const auto& listener : squatters) EXPECT_EQ(listener->heard(), "") << "the squatter heard a start";
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ImproperLockTest,
    ::testing::Values(
        LockCase{"AFolder", false,
                 [](const fs::path& lock, const fs::path&) { fs::create_directories(lock / "inside"); },
                 fs::file_type::directory},
        LockCase{"ALinkToAFileOfTheUsers", false,
                 [](const fs::path& lock, const fs::path& root) {
                   std::ofstream(root / "elsewhere.lock") << "";
                   fs::create_symlink(root / "elsewhere.lock", lock);
                 },
                 fs::file_type::symlink},
        LockCase{
            "ALinkToNothing", false,
            [](const fs::path& lock, const fs::path& root) { fs::create_symlink(root / "nothing", lock); },
            fs::file_type::symlink},
        LockCase{"ANamedPipe", false,
                 [](const fs::path& lock, const fs::path&) { ASSERT_EQ(::mkfifo(lock.c_str(), 0600), 0); },
                 fs::file_type::fifo},
        LockCase{"AFileOfAnotherUser", true,
                 [](const fs::path& lock, const fs::path&) {
                   std::ofstream(lock) << "";
                   ASSERT_EQ(::chown(lock.c_str(), 65534, 65534), 0) << std::strerror(errno);
                 },
                 fs::file_type::regular}),
    [](const ::testing::TestParamInfo<LockCase>& info) { return std::string(info.param.name); });

// Where no lock can be had at all (what is at its place cannot be moved: the data folder is read-only),
// the name every start computes stands for the lock: with another user listening there, a start does
// not run rather than run as a second instance.
TEST_F(SingleInstanceTest, WithoutALockAStartBesideASquatterDoesNotRun) {
  if (::geteuid() != 0) GTEST_SKIP() << "a process of another user needs root";
  qunsetenv("QV_INSTANCE_SOCKET");
  qputenv("XDG_RUNTIME_DIR", QByteArray::fromStdString(folderOfLength(root(), 90, 'r').string()));
  const fs::path lock = QVSingleInstance::lockPath().toStdString();
  fs::create_directories(lock);
  fs::permissions(lock.parent_path(), fs::perms::owner_read | fs::perms::owner_exec,
                  fs::perm_options::replace);
  // Root may write into any folder; a user may not.
  WithoutCapabilities asAUser({CAP_FOWNER, CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH});
  ASSERT_TRUE(asAUser.dropped());
  std::vector<std::unique_ptr<qvtesting::SocketListenerProcess>> squatters;
  for (const auto& name : computableAbstractNames()) {
    squatters.push_back(std::make_unique<qvtesting::SocketListenerProcess>(
        qvtesting::SocketListenerProcess::Options{name, std::nullopt, 65534}));
    ASSERT_TRUE(squatters.back()->listening()) << name;
  }
  QVSingleInstance first;
  EXPECT_EQ(first.start({QStringLiteral("/tmp/First.quorvanemodule")}, 3000), QVSingleInstance::Role::Failed);
  for (const auto& squatter : squatters) EXPECT_EQ(squatter->heard(), "") << "the squatter heard the start";
  fs::permissions(lock.parent_path(), fs::perms::owner_all, fs::perm_options::replace);
}

// Whether a process waits for a lock on the file, as the kernel's table of locks lists it.
bool aLockIsAwaited(const fs::path& file) {
  struct stat info {};
  if (::stat(file.c_str(), &info) != 0) return false;
  char device[64];
  std::snprintf(device, sizeof device, " %02x:%02x:%llu ", major(info.st_dev), minor(info.st_dev),
                static_cast<unsigned long long>(info.st_ino));
  std::ifstream table("/proc/locks");
  for (std::string line; std::getline(table, line);) {
    if (line.find("->") != std::string::npos && line.find(device) != std::string::npos) return true;
  }
  return false;
}

// Where no lock file can be had, the socket stands for the lock: a start that has bound its name but
// does not listen yet (it holds the socket folder's lock meanwhile, as every start there does) keeps
// it. Another start never takes it for a socket left over, never removes it, and does not run.
TEST_F(SingleInstanceTest, WithoutALockASocketAnotherStartIsAboutToListenOnIsKept) {
  const fs::path lock = QVSingleInstance::lockPath().toStdString();
  fs::create_directories(lock);
  fs::permissions(lock.parent_path(), fs::perms::owner_read | fs::perms::owner_exec,
                  fs::perm_options::replace);
  std::optional<WithoutCapabilities> asAUser;
  if (::geteuid() == 0) {
    // Root may write into any folder; a user may not.
    asAUser.emplace(std::initializer_list<int>{CAP_FOWNER, CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH});
    ASSERT_TRUE(asAUser->dropped());
  }
  const fs::path path = QVSingleInstance::socketPath().toStdString();
  ASSERT_FALSE(path.empty());
  // Another start, between binding the name and listening on it.
  const int folder = ::open(path.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(folder, 0);
  ASSERT_EQ(::flock(folder, LOCK_EX), 0);
  const int other = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const auto address = socketAddress(path.string());
  ASSERT_EQ(::bind(other, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  struct stat bound {};
  ASSERT_EQ(::lstat(path.c_str(), &bound), 0);

  SecondStart start;
  startSecond(start, {QStringLiteral("/tmp/Second.quorvanemodule")}, 3000);
  // It waits for its turn at the socket's folder (or, without that, goes on at once).
  ASSERT_TRUE(runUntil([&] { return aLockIsAwaited(path.parent_path()) || start.role.load() != -1; }, 60));
  EXPECT_EQ(start.role.load(), -1) << "the start went on while another start was about to listen";
  ASSERT_EQ(::listen(other, 8), 0);
  ASSERT_EQ(::flock(folder, LOCK_UN), 0);
  ASSERT_TRUE(runUntil([&] { return start.role.load() != -1; }, 60));
  EXPECT_NE(start.role.load(), static_cast<int>(QVSingleInstance::Role::Primary))
      << "a second instance runs beside the other start";
  struct stat now {};
  ASSERT_EQ(::lstat(path.c_str(), &now), 0) << "the other start's socket was removed";
  EXPECT_EQ(now.st_ino, bound.st_ino) << "the other start's socket was replaced";
  ::close(other);
  ::close(folder);
  asAUser.reset();
  fs::permissions(lock.parent_path(), fs::perms::owner_all, fs::perm_options::replace);
}

}  // namespace

// ---- Connections taken in batches ----

// Starts that queued while the instance's event loop was busy are all taken at its next turn, up to
// the batch: a flood of them never makes a start of the user's wait one turn of the loop each.
TEST_F(SingleInstanceTest, ConnectionsQueuedMeanwhileAreTakenInOneTurnOfTheEventLoop) {
  QVSingleInstance primary;
  ASSERT_EQ(primary.start({}, 3000), QVSingleInstance::Role::Primary);
  // Fewer than the instance keeps waiting at once, so that it closes none of them.
  constexpr int kQueued = static_cast<int>(QVSingleInstance::kMaximumWaitingConnections) - 2;
  static_assert(kQueued < QVSingleInstance::kAcceptBatch);
  std::vector<int> clients;
  const auto address = socketAddress(primary.listeningAt().toStdString());
  for (int i = 0; i < kQueued; ++i) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    clients.push_back(fd);
    ASSERT_EQ(::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0)
        << std::strerror(errno);
  }
  const auto taken = [&] { return primary.findChildren<QLocalSocket*>().size(); };
  // The first turn that takes any takes them all.
  for (int turn = 0; turn < 1000 && taken() == 0; ++turn) {
    QCoreApplication::processEvents();
    if (taken() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(taken(), kQueued) << "connections were taken one turn at a time";
  for (const int fd : clients) ::close(fd);
}

// ---- Another user's instance, another user's files ----

// A process of user "nobody" that holds a lock on the file (taken before it became that user) until
// it is ended.
class OtherUsersLockHolder {
 public:
  explicit OtherUsersLockHolder(const fs::path& file) {
    int ready[2];
    if (::pipe2(ready, O_CLOEXEC) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(ready[0]);
      const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0 || ::flock(fd, LOCK_EX) != 0) ::_exit(2);
      if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(3);
      if (::write(ready[1], "h", 1) != 1) ::_exit(4);
      for (;;) ::pause();
    }
    ::close(ready[1]);
    char byte = 0;
    // Answered once it holds the lock, or when it has ended.
    held_ = pid_ > 0 && ::read(ready[0], &byte, 1) == 1;
    ::close(ready[0]);
  }
  ~OtherUsersLockHolder() { end(); }
  OtherUsersLockHolder(const OtherUsersLockHolder&) = delete;
  OtherUsersLockHolder& operator=(const OtherUsersLockHolder&) = delete;
  bool held() const { return held_; }
  void end() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  bool held_ = false;
};

struct HeldLockCase {
  const char* name;
  // The start may not open the lock's file (it runs as a user would, without root's capabilities):
  // only the kernel's table of locks tells that it is held.
  bool mayNotOpenIt;
};

class HeldLockTest : public SingleInstanceTest {
 protected:
  void SetUp() override {
    SingleInstanceTest::SetUp();
    qunsetenv("QV_INSTANCE_SOCKET");
  }
};

// A lock file of another user's that a live process of that user holds is that user's running
// instance (root started with the user's environment, or the user beside a lock root's instance
// holds): a start says so and does not run, hand over, or move the lock aside. Once nobody holds it,
// it is moved aside and the start runs.
TEST_F(HeldLockTest, AHeldLockOfAnotherUserIsNeverMovedAside) {
  if (::geteuid() != 0) GTEST_SKIP() << "a process of another user needs root";
  for (const HeldLockCase& heldCase :
       {HeldLockCase{"it may open the file", false}, HeldLockCase{"it may not open the file", true}}) {
    SCOPED_TRACE(heldCase.name);
    const fs::path lock = QVSingleInstance::lockPath().toStdString();
    fs::remove_all(lock);
    for (const auto& aside : movedAside()) fs::remove_all(aside);
    std::ofstream(lock) << "";
    ASSERT_EQ(::chown(lock.c_str(), 65534, 65534), 0) << std::strerror(errno);
    ASSERT_EQ(::chmod(lock.c_str(), 0600), 0);
    struct stat before {};
    ASSERT_EQ(::stat(lock.c_str(), &before), 0);
    OtherUsersLockHolder holder(lock);
    ASSERT_TRUE(holder.held());
    std::optional<WithoutCapabilities> asAUser;
    if (heldCase.mayNotOpenIt) {
      asAUser.emplace(std::initializer_list<int>{CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH, CAP_FOWNER});
      ASSERT_TRUE(asAUser->dropped());
    }
    for (const auto becoming :
         {QVSingleInstance::Becoming::RunningOrHandingOver, QVSingleInstance::Becoming::HandingOverOnly}) {
      qvtesting::LogCapture log;
      QVSingleInstance start;
      EXPECT_EQ(start.start({QStringLiteral("/tmp/Held.quorvanemodule")}, 3000, becoming),
                QVSingleInstance::Role::Failed);
      EXPECT_TRUE(start.listeningAt().isEmpty());
      struct stat after {};
      ASSERT_EQ(::lstat(lock.c_str(), &after), 0) << "the held lock is gone from its place";
      EXPECT_EQ(after.st_ino, before.st_ino) << "the held lock was replaced";
      EXPECT_TRUE(movedAside().empty()) << "the held lock was moved aside";
      EXPECT_TRUE(start.failure().contains(QStringLiteral("65534)")) &&
                  start.failure().contains(QString::fromStdString(lock.string())))
          << start.failure().toStdString();
      // Said once, by the caller: nothing else is logged.
      EXPECT_TRUE(log.lines().empty()) << log.lines().front();
    }
    holder.end();
    {
      QVSingleInstance start;
      EXPECT_EQ(start.start({}, 3000), QVSingleInstance::Role::Primary);
      EXPECT_EQ(movedAside().size(), 1u) << "the lock nobody holds was not moved aside";
    }
  }
}

struct ForeignFilesCase {
  const char* name;
  // Gives a place to another user, setting the environment the start runs with; answers the path the
  // start must name.
  std::function<fs::path(const fs::path& root, qvtesting::ScopedEnvironment& environment)> prepare;
};

void PrintTo(const ForeignFilesCase& foreignCase, std::ostream* out) { *out << foreignCase.name; }

class ForeignFilesTest : public SingleInstanceTest, public ::testing::WithParamInterface<ForeignFilesCase> {
 protected:
  void TearDown() override {
    environment_.restore();
    SingleInstanceTest::TearDown();
  }
  qvtesting::ScopedEnvironment environment_;
};

// Everything in the folder and below it, by path.
std::set<fs::path> everythingIn(const fs::path& folder) {
  std::set<fs::path> found;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) found.insert(entry.path());
  return found;
}

// A start whose files belong to another user (root started with that user's environment, sudo -E)
// neither runs on them nor hands over: it says why, and makes nothing there (no lock of its own
// that the user's next start would have to move aside, no folder the user could not write).
TEST_P(ForeignFilesTest, AStartOnAnotherUsersFilesDoesNotRunAndMakesNothing) {
  if (::geteuid() != 0) GTEST_SKIP() << "files of another user need root to make";
  const fs::path named = GetParam().prepare(root(), environment_);
  const auto before = everythingIn(root());
  for (const auto becoming :
       {QVSingleInstance::Becoming::RunningOrHandingOver, QVSingleInstance::Becoming::HandingOverOnly}) {
    QVSingleInstance start;
    EXPECT_EQ(start.start({QStringLiteral("/tmp/Foreign.quorvanemodule")}, 3000, becoming),
              QVSingleInstance::Role::Failed);
    EXPECT_TRUE(start.listeningAt().isEmpty());
    EXPECT_TRUE(start.failure().contains(QString::fromStdString(named.string())) &&
                start.failure().contains(QStringLiteral("65534")))
        << start.failure().toStdString();
  }
  const auto after = everythingIn(root());
  for (const auto& path : after) EXPECT_TRUE(before.count(path)) << path << " was made";
}

// A folder or file below the root given to user 65534 (made when missing); its path.
fs::path givenAway(const fs::path& path, bool folder) {
  if (folder) {
    fs::create_directories(path);
  } else {
    fs::create_directories(path.parent_path());
    std::ofstream(path) << "";
  }
  EXPECT_EQ(::chown(path.c_str(), 65534, 65534), 0) << std::strerror(errno);
  return path;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ForeignFilesTest,
    ::testing::Values(ForeignFilesCase{"TheDataFolder",
                                       [](const fs::path& root, auto&) {
                                         return givenAway(root / "data" / "com.quorvane.dashboard", true);
                                       }},
                      ForeignFilesCase{"TheSettingsFolder",
                                       [](const fs::path& root, auto&) {
                                         return givenAway(root / "config" / "com.quorvane.dashboard", true);
                                       }},
                      ForeignFilesCase{"TheSettingsFile",
                                       [](const fs::path&, auto&) {
                                         return givenAway(platform::SettingsStore::standardPath(), false);
                                       }},
                      // The data folder is missing, and the folders above it too up to the home folder (no
                      // $XDG_DATA_HOME): the start would make them in another user's home.
                      ForeignFilesCase{"TheHomeFolder",
                                       [](const fs::path& root, qvtesting::ScopedEnvironment& environment) {
                                         const fs::path home = givenAway(root / "home", true);
                                         environment.set(qvtesting::ScopedEnvironment::Values{
                                             {"HOME", home.string()}, {"XDG_DATA_HOME", std::nullopt}});
                                         return home;
                                       }}),
    [](const ::testing::TestParamInfo<ForeignFilesCase>& info) { return std::string(info.param.name); });
