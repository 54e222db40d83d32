#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>

namespace qvtesting {

// A process of its own that listens at a local socket, as a running instance of another program, or
// of an earlier build of this one, does: it may hold an instance lock first (an exclusive flock) and
// run as another user. It reads one line from each connection, answers "ok" (the hand-over that the
// single-instance socket answers) and hands what it heard back to the test through a pipe, until it
// is killed with the object. The child only makes system calls: everything it needs is made before
// the fork, so that the test process's other threads cannot hold it up.
class SocketListenerProcess {
 public:
  struct Options {
    // A path, or "@name" for a name in the abstract namespace.
    std::filesystem::path socket;
    // Held for the process's life; made when missing.
    std::optional<std::filesystem::path> lock;
    // The process runs as this user (and the group of the same number); needs root.
    std::optional<uid_t> user;
  };

  explicit SocketListenerProcess(const Options& options);
  ~SocketListenerProcess();
  SocketListenerProcess(const SocketListenerProcess&) = delete;
  SocketListenerProcess& operator=(const SocketListenerProcess&) = delete;

  // Whether the process holds its lock and listens (it has said so within ten seconds).
  bool listening() const { return listening_; }
  pid_t pid() const { return pid_; }
  // What it has heard so far, every connection's line one after the other.
  std::string heard();

 private:
  pid_t pid_ = -1;
  int heard_ = -1;
  bool listening_ = false;
  std::string heardSoFar_;
};

}  // namespace qvtesting
