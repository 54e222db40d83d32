#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/Data.h"
#include "platform/MainQueue.h"

namespace platform {

class DispatchQueue;

// Writes files on a thread of its own, so that the thread handing the contents over (the main
// thread, which also draws the windows) never waits on the disk. Each write replaces the file
// atomically (writeAtomically).
//
// The latest contents win: a hand-over for a file whose previous one has not started yet replaces
// that one, which is never written; a write under way is finished and the new contents follow. Files
// are written one at a time in the order they were first handed over. A failed write leaves the old
// file as it was and is logged.
//
// The contents are either bytes made by the caller or a function run on the writer's thread that
// makes them (serialising a snapshot there rather than on the caller's thread); a function that
// answers nullopt writes nothing. A caller that writes its file another way (appending to it, say)
// hands over a job that does the write itself on the writer's thread and says what it did.
//
// The writer works in batches: the files waiting when a batch starts are written, then the folder
// of each file renamed or made is flushed once for the whole batch, and only then do the waits for
// those files end. A burst of files in one folder costs one folder flush, not one each.
//
// Threads: every call is safe from any thread. write() never waits. The waits (waitUntilWritten,
// waitUntilIdle, discardPending) are bounded by the caller's timeout, log when it runs out, and are
// never called from the writer's own thread (they would wait for themselves). Destroying the last
// handle waits, bounded as well, for what was handed over; a write still stuck after that finishes
// on its own.
class BackgroundFileWriter {
 public:
  using Contents = std::function<std::optional<std::string>()>;
  // What a job that writes its file itself did.
  struct Outcome {
    bool written = false;        // the file holds what it should
    bool folderChanged = false;  // a file was made or renamed in the folder: flush it with the batch
    std::string failure;         // when not empty, logged as "Could not write <what>: <failure>"
  };
  using Job = std::function<Outcome()>;
  // How long destruction waits for the writes handed over before it.
  static constexpr double kDestructionWaitLimit = 5.0;

  // `label` names the writer's thread in log lines.
  static std::shared_ptr<BackgroundFileWriter> make(std::string label);
  ~BackgroundFileWriter();
  BackgroundFileWriter(const BackgroundFileWriter&) = delete;
  BackgroundFileWriter& operator=(const BackgroundFileWriter&) = delete;

  // Hands the file's next contents over and returns at once. `what` names the file in the line
  // logged when the write fails ("Could not write <what>: <error>").
  void write(const std::filesystem::path& path, std::string bytes, std::string what);
  void write(const std::filesystem::path& path, Data bytes, std::string what);
  void write(const std::filesystem::path& path, Contents contents, std::string what);
  // The same; `finished` runs on the writer's thread once the contents are written or failed to be:
  // whether the file holds them, and the error (also logged) when it does not. A hand-over replaced
  // before it was written never runs it.
  using Finished = std::function<void(bool written, const std::string& failure)>;
  void write(const std::filesystem::path& path, Data bytes, std::string what, Finished finished);
  // Hands over a job that writes the file itself, run on the writer's thread in the file's turn. As
  // with contents, a job not yet started is replaced by a newer one for the same file.
  void perform(const std::filesystem::path& path, Job job, std::string what);

  // Waits until the latest contents handed over for the file so far are written, or replaced by
  // newer ones that are written, at most `timeout`. True when they reached the disk; false when the
  // write failed, wrote nothing, was discarded, or did not end in time (logged).
  bool waitUntilWritten(const std::filesystem::path& path, Seconds timeout);
  // Waits until everything handed over so far is written (or failed), at most `timeout`; false
  // (logged) when time ran out.
  bool waitUntilIdle(Seconds timeout);
  // Drops every hand-over that has not started, then waits (bounded, as waitUntilIdle) for the write
  // under way: once it answers true, nothing handed over before the call is written any more.
  bool discardPending(Seconds timeout);

  // Hand-overs that a newer one replaced before they were written (for diagnostics and tests).
  std::uint64_t replacedCount() const;

  // For a writer kept for the whole process: its thread is let go and joined when the process ends (see
  // DispatchQueue::joinWorkersAtExit).
  void joinThreadAtExit();

  struct State;

 private:
  explicit BackgroundFileWriter(std::shared_ptr<State> state);
  void handOver(const std::filesystem::path& path, Job job, std::string what);

  std::shared_ptr<State> state_;
};

}  // namespace platform
