#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/FileTree.h"

// Where the bytes of a file added to an archive may come from when the archive is written, which is
// later than the file was added: the regular file that then lies at the path inside the folder
// `within` (a path the file's path begins with), reached without following any link on the way.
// That holds for the file that was added and for one a save put in its place. The file's device and
// inode are no proof of where it lies: an inode number freed by a removal goes to the next file made,
// wherever that is. An empty `within` lets the file come from wherever its path leads.
struct ZAFileOrigin {
  std::string within;
  // `within` as it was opened when the file was added: the file is looked for in that folder, whatever
  // is put at its path meanwhile (a link to another folder). None: `within` is opened by its path
  // (a real path then) at each read.
  std::shared_ptr<const platform::files::Descriptor> folder;

  // Whether `path` names an item below `within` (any path, when `within` is empty).
  bool holds(const std::string& path) const;
  // Opens the file at `path` for reading: -1 with errno set when it cannot be opened, is not a regular
  // file (EINVAL: a pipe or device is neither waited on nor read), or lies elsewhere than its origin
  // allows (EXDEV: a link put in its place or on its way, or a path outside `within`). `met`, when
  // given, receives on failure the path of the item that failed the open: the link met, the file, or
  // what stood in a folder's place on the way.
  int open(const std::string& path, std::string* met = nullptr) const;

 private:
  std::size_t prefixLength() const;  // of `within` and the slash after it
};

// Deflates files on worker threads ahead of the archive writer, which then copies the finished
// bytes into the archive in entry order. Workers run at most a bounded number of source bytes
// ahead of the writer, so memory stays flat whatever the size of the tree.
class ZACompressionPool {
 public:
  // One file to deflate. The result fields are valid once `wait` has returned.
  struct Job {
    Job(std::string path, int level, ZAFileOrigin origin = {})
        : path(std::move(path)), level(level), origin(std::move(origin)) {}
    const std::string path;
    const int level;
    const ZAFileOrigin origin;
    std::uint64_t scheduledSize = 0;  // the file's size when queued, for the window
    bool queued = false;
    bool started = false;
    bool done = false;
    bool released = false;
    int error = 0;                         // errno of a failed read, or -1 for a compression failure
    std::string failedItem;                // the item that failed the read (the file, or a link met)
    std::vector<std::uint8_t> compressed;  // raw deflate stream, dropped when released
    std::uint64_t compressedSize = 0;
    std::uint32_t crc = 0;
    std::uint64_t size = 0;
  };

  // `threads` workers; they run ahead of the writer by at most `windowBytes` of source files.
  ZACompressionPool(unsigned threads, std::uint64_t windowBytes);
  ~ZACompressionPool();
  ZACompressionPool(const ZACompressionPool&) = delete;
  ZACompressionPool& operator=(const ZACompressionPool&) = delete;

  // Queues a job; jobs are taken in the order they were queued.
  void add(const std::shared_ptr<Job>& job);
  // Blocks until the job is done.
  void wait(Job& job);
  // The writer is done with the job: its bytes are dropped and the window moves on.
  void release(Job& job);

 private:
  void work();
  bool mayStartNext() const;
  void deflateFile(Job& job);
  void dropBytes(Job& job);

  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::shared_ptr<Job>> queue_;  // not started yet
  std::uint64_t windowBytes_;
  std::uint64_t bytesAhead_ = 0;  // scheduled size of jobs started and not released
  unsigned running_ = 0;
  std::atomic<bool> stopping_ = false;
  std::vector<std::thread> threads_;
};
