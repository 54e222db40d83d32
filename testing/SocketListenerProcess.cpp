/*
 * Forks a child that may switch user and take an exclusive flock, then listens on a Unix stream
 * socket and writes one byte to a ready pipe. For each connection it reads until a newline, 4096
 * bytes or five seconds of silence, copies those bytes into a second pipe and sends "ok". The
 * parent waits up to ten seconds for the ready byte and keeps the read end of the heard pipe.
 * heard() drains that pipe without blocking, and the destructor kills and reaps the child.
 */
#include "testing/SocketListenerProcess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstddef>
#include <cstdio>
#include <cstring>

namespace qvtesting {

SocketListenerProcess::SocketListenerProcess(const Options& options) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // "@name": a name in the abstract namespace, which begins with a NUL and has no file.
  const std::string& socket = options.socket.native();
  const bool abstract = !socket.empty() && socket[0] == '@';
  // For "@name" the name is copied from index 1, so sun_path[0] stays NUL. The length then counts
  // that NUL plus the name: "@qv" gives the sun_path offset plus 3.
  std::snprintf(address.sun_path + (abstract ? 1 : 0), sizeof address.sun_path - (abstract ? 1 : 0), "%s",
                socket.c_str() + (abstract ? 1 : 0));
  const auto addressLength = static_cast<socklen_t>(
      abstract ? offsetof(sockaddr_un, sun_path) + 1 + std::strlen(address.sun_path + 1) : sizeof address);
  const std::string lock = options.lock ? options.lock->string() : std::string();
  const bool holdsLock = options.lock.has_value();
  const bool becomes = options.user.has_value();
  const uid_t user = options.user.value_or(0);
  int ready[2], heard[2];
  if (::pipe2(ready, O_CLOEXEC) != 0) return;
  if (::pipe2(heard, O_CLOEXEC) != 0) {
    ::close(ready[0]);
    ::close(ready[1]);
    return;
  }
  pid_ = ::fork();
  if (pid_ == 0) {
    ::close(ready[0]);
    ::close(heard[0]);
    // The group is changed first, because after setuid the child could no longer change it. Each
    // exit code tells which step failed.
    if (becomes && (::setgid(user) != 0 || ::setuid(user) != 0)) ::_exit(2);
    if (holdsLock) {
      const int fd = ::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
      if (fd < 0 || ::flock(fd, LOCK_EX | LOCK_NB) != 0) ::_exit(3);
    }
    const int server = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // A leftover socket file at the path would make bind fail.
    if (!abstract) ::unlink(address.sun_path);
    if (server < 0 || ::bind(server, reinterpret_cast<const sockaddr*>(&address), addressLength) != 0 ||
        ::listen(server, 8) != 0) {
      ::_exit(4);
    }
    const char byte = 1;
    if (::write(ready[1], &byte, 1) != 1) ::_exit(5);
    for (;;) {
      const int connection = ::accept4(server, nullptr, nullptr, SOCK_CLOEXEC);
      if (connection < 0) continue;
      char line[4096];
      std::size_t got = 0;
      while (got < sizeof line && !std::memchr(line, '\n', got)) {
        pollfd readable{connection, POLLIN, 0};
        if (::poll(&readable, 1, 5000) <= 0) break;
        const ssize_t count = ::read(connection, line + got, sizeof line - got);
        if (count <= 0) break;
        got += static_cast<std::size_t>(count);
      }
      [[maybe_unused]] auto told = ::write(heard[1], line, got);
      [[maybe_unused]] auto answered = ::send(connection, "ok\n", 3, MSG_NOSIGNAL);
      ::close(connection);
    }
  }
  ::close(ready[1]);
  ::close(heard[1]);
  heard_ = heard[0];
  pollfd started{ready[0], POLLIN, 0};
  char byte = 0;
  // A failed fork leaves pid_ at -1 and listening_ false. A child that exits early closes its
  // write end, so the read returns 0 and listening_ stays false.
  listening_ = pid_ > 0 && ::poll(&started, 1, 10000) == 1 && ::read(ready[0], &byte, 1) == 1;
  ::close(ready[0]);
}

SocketListenerProcess::~SocketListenerProcess() {
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  if (heard_ >= 0) ::close(heard_);
}

std::string SocketListenerProcess::heard() {
  pollfd readable{heard_, POLLIN, 0};
  while (heard_ >= 0 && ::poll(&readable, 1, 0) == 1 && (readable.revents & POLLIN) != 0) {
    char bytes[4096];
    const ssize_t count = ::read(heard_, bytes, sizeof bytes);
    if (count <= 0) break;
    heardSoFar_.append(bytes, static_cast<std::size_t>(count));
  }
  return heardSoFar_;
}

}  // namespace qvtesting
