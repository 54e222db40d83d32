#pragma once

#include <atomic>
#include <filesystem>
#include <map>
#include <string>
#include <thread>

namespace qvtesting {

// A folder on a file system that has stopped answering, as a network share (sshfs, NFS) whose server
// went away: the folder is listed and its files' sizes and dates are known (the client cached them),
// but a read of the stalled file waits for an answer that never comes. Served by this process through
// FUSE; mounting needs root (CAP_SYS_ADMIN) and /dev/fuse.
//
// A held read ends only when the reading thread is interrupted by a signal (the read then fails with
// EINTR, as on a share mounted so that a stalled read can be interrupted, and as a process that ends
// needs) or when this object goes away (the read fails with ECONNABORTED). Other files read as they are.
//
// The requests are answered on a thread of this object's own, which touches nothing of the test's;
// the counts may be read from any thread.
class StalledFileSystem {
 public:
  // Mounts at `mountPoint` (made when missing) a read-only folder holding `files` (name, content);
  // reading the one named `stalledFile` never ends.
  StalledFileSystem(std::filesystem::path mountPoint, std::map<std::string, std::string> files,
                    std::string stalledFile);
  // Unmounts; the reads still held fail.
  ~StalledFileSystem();
  StalledFileSystem(const StalledFileSystem&) = delete;
  StalledFileSystem& operator=(const StalledFileSystem&) = delete;

  // Whether the folder is mounted; when not, why.
  bool mounted() const { return serving_.joinable(); }
  const std::string& error() const { return error_; }
  // When not mounted: whether this machine allows no FUSE mount at all (no /dev/fuse, or no
  // permission to open it or to mount), rather than something going wrong.
  bool unavailableHere() const { return unavailable_; }

  // Reads of the stalled file that wait now, and all that have come.
  int readsHeld() const { return readsHeld_.load(); }
  int readsCome() const { return readsCome_.load(); }

 private:
  void serve();

  const std::filesystem::path mountPoint_;
  const std::map<std::string, std::string> files_;
  const std::string stalledFile_;
  int device_ = -1;  // /dev/fuse
  int wake_ = -1;    // an eventfd that stops the serving thread
  std::string error_;
  bool unavailable_ = false;
  std::atomic<int> readsHeld_{0};
  std::atomic<int> readsCome_{0};
  std::thread serving_;
};

}  // namespace qvtesting
