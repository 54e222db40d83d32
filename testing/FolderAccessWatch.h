#pragma once

#include <sys/types.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace qvtesting {

// Watches the files directly in one folder through the kernel's fanotify, so that tests can see what
// threads really do with them:
// - which threads wrote to them (each modification reports the writing thread's id);
// - a disk that does not answer: while opens are held, a thread opening a file whose name contains
//   the given text waits inside open() until the test releases it, as it would on a hung or very
//   slow disk.
// fanotify needs CAP_SYS_ADMIN. Where it is refused (an account without that power), the watch sees
// this process's opens of the folder's files for writing instead, through a seccomp filter that stays
// for the rest of the process and slows its every open for writing a little: a writer is then a thread
// that opened the file for writing, and only opens for writing are held. Where neither can be had,
// isAvailable() is false and the test skips.
// Held opens are released by releaseOpens(), by the destructor, and at the latest after 20 s, so a
// failing test does not hang.
class FolderAccessWatch {
 public:
  explicit FolderAccessWatch(const std::filesystem::path& folder);
  ~FolderAccessWatch();
  FolderAccessWatch(const FolderAccessWatch&) = delete;
  FolderAccessWatch& operator=(const FolderAccessWatch&) = delete;

  bool isAvailable() const;
  // The ids of the threads (gettid) that modified a file whose name contains `fragment`, one entry
  // per modification seen so far.
  std::vector<pid_t> writers(const std::string& fragment) const;
  // From now on, opens of files whose name contains `fragment` wait until releaseOpens().
  void holdOpens(const std::string& fragment);
  void releaseOpens();
  // Opens waiting now; opens held since holdOpens().
  int heldNow() const;
  int heldInAll() const;

  // The calling thread's id, as writers() reports it.
  static pid_t currentThreadID();

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace qvtesting
