#include "platform/BackgroundFileWriter.h"

#include <cassert>
#include <condition_variable>
#include <deque>
#include <exception>
#include <map>
#include <mutex>
#include <set>
#include <vector>

#include "platform/DispatchQueue.h"
#include "platform/Files.h"
#include "platform/Log.h"

namespace platform {

namespace fs = std::filesystem;

namespace {

// One file's hand-overs. Tickets count hand-overs across the writer, so that a wait can tell
// whether what it waits for (or something newer) has finished.
struct Slot {
  BackgroundFileWriter::Job pending;  // empty when nothing waits to be written
  std::string what;
  std::uint64_t handedOver = 0;  // ticket of the latest hand-over
  std::uint64_t finished = 0;    // ticket of the latest one written, failed or dropped
  bool lastWritten = false;      // whether that one reached the disk
};

}  // namespace

struct BackgroundFileWriter::State : std::enable_shared_from_this<State> {
  explicit State(const std::string& name) : label(name), queue(DispatchQueue::serial(name)) {}

  const std::string label;
  const std::shared_ptr<DispatchQueue> queue;

  mutable std::mutex mutex;
  std::condition_variable changed;
  std::map<fs::path, Slot> slots;
  std::deque<fs::path> order;  // files with contents waiting, in the order first handed over
  bool draining = false;       // a drain is queued or running
  std::uint64_t lastTicket = 0;
  std::uint64_t replaced = 0;

  void drain() {
    struct Done {
      fs::path path;
      std::uint64_t ticket;
      bool written;
    };
    for (;;) {
      std::size_t batch = 0;
      {
        std::lock_guard lock(mutex);
        if (order.empty()) {
          draining = false;
          changed.notify_all();
          return;
        }
        batch = order.size();
      }
      // The files waiting now make the batch; what is handed over meanwhile waits for the next one.
      std::vector<Done> done;
      std::set<fs::path> folders;
      for (std::size_t i = 0; i < batch; ++i) {
        fs::path path;
        Job job;
        std::string what;
        std::uint64_t ticket = 0;
        {
          std::lock_guard lock(mutex);
          if (order.empty()) break;  // dropped by discardPending
          path = std::move(order.front());
          order.pop_front();
          Slot& slot = slots[path];
          job = std::move(slot.pending);
          slot.pending = nullptr;
          what = slot.what;
          ticket = slot.handedOver;
        }
        const Outcome outcome = performOne(job, what);
        if (outcome.folderChanged) folders.insert(path.parent_path());
        done.push_back({std::move(path), ticket, outcome.written});
      }
      for (const auto& folder : folders) files::syncFolder(folder);
      std::lock_guard lock(mutex);
      for (const auto& [path, ticket, written] : done) {
        Slot& slot = slots[path];
        // Dropped meanwhile by discardPending, which already counted a newer ticket as finished.
        if (ticket > slot.finished) {
          slot.finished = ticket;
          slot.lastWritten = written;
        }
      }
      changed.notify_all();
    }
  }

  static Outcome performOne(const Job& job, const std::string& what) {
    Outcome outcome;
    try {
      outcome = job();
    } catch (const std::exception& exception) {
      outcome = {false, false, exception.what()};
    }
    if (!outcome.failure.empty()) log("Could not write {}: {}", what, outcome.failure);
    return outcome;
  }

  // The job that replaces the file with what `contents` makes.
  static Job replacing(const fs::path& path, Contents contents) {
    return [path, contents = std::move(contents)]() -> Outcome {
      const std::optional<std::string> bytes = contents();
      if (!bytes) return {};
      Error error;
      if (!files::writeAtomicallyLeavingFolderUnsynced(path, *bytes, &error))
        return {false, false, error.description};
      return {true, true, {}};
    };
  }

  // Waits with the lock held; false (logged) when the time ran out first.
  template <typename Predicate>
  bool waitFor(std::unique_lock<std::mutex>& lock, Seconds timeout, const std::string& what, Predicate done) {
    if (queue->isCurrent()) {
      assert(false && "a background file writer waits for itself");
      log("{}: a wait for {} from the writer's own thread is refused", label, what);
      return done();
    }
    if (changed.wait_for(lock, steadyDuration(timeout), done)) return true;
    log("{}: gave up waiting for {} after {:g} s; the write goes on in the background", label, what,
        timeout.count());
    return false;
  }
};

std::shared_ptr<BackgroundFileWriter> BackgroundFileWriter::make(std::string label) {
  return std::shared_ptr<BackgroundFileWriter>(
      new BackgroundFileWriter(std::make_shared<State>(std::move(label))));
}

BackgroundFileWriter::BackgroundFileWriter(std::shared_ptr<State> state) : state_(std::move(state)) {}

void BackgroundFileWriter::joinThreadAtExit() { state_->queue->joinWorkersAtExit(); }

BackgroundFileWriter::~BackgroundFileWriter() {
  // A drain under way holds the state (and with it the queue) until it ends, so nothing here has to
  // outlive a write that is stuck.
  if (!state_->queue->isCurrent()) waitUntilIdle(Seconds(kDestructionWaitLimit));
}

void BackgroundFileWriter::write(const fs::path& path, std::string bytes, std::string what) {
  write(
      path, [bytes = std::move(bytes)]() -> std::optional<std::string> { return bytes; }, std::move(what));
}

void BackgroundFileWriter::write(const fs::path& path, Data bytes, std::string what) {
  write(
      path, [bytes = std::move(bytes)]() -> std::optional<std::string> { return stringFromData(bytes); },
      std::move(what));
}

void BackgroundFileWriter::write(const fs::path& path, Contents contents, std::string what) {
  // Nothing to make writes nothing, as a function answering nullopt does.
  if (!contents) contents = [] { return std::optional<std::string>(); };
  handOver(path, State::replacing(path, std::move(contents)), std::move(what));
}

void BackgroundFileWriter::write(const fs::path& path, Data bytes, std::string what, Finished finished) {
  Job job = State::replacing(
      path, [bytes = std::move(bytes)]() -> std::optional<std::string> { return stringFromData(bytes); });
  if (finished) {
    job = [job = std::move(job), finished = std::move(finished)] {
      Outcome outcome = job();
      finished(outcome.written, outcome.failure);
      return outcome;
    };
  }
  handOver(path, std::move(job), std::move(what));
}

void BackgroundFileWriter::perform(const fs::path& path, Job job, std::string what) {
  if (!job) job = [] { return Outcome{}; };
  handOver(path, std::move(job), std::move(what));
}

void BackgroundFileWriter::handOver(const fs::path& path, Job contents, std::string what) {
  bool startDrain = false;
  {
    std::lock_guard lock(state_->mutex);
    Slot& slot = state_->slots[path];
    if (slot.pending) {
      ++state_->replaced;
    } else {
      state_->order.push_back(path);
    }
    slot.pending = std::move(contents);
    slot.what = std::move(what);
    slot.handedOver = ++state_->lastTicket;
    startDrain = !state_->draining;
    state_->draining = true;
  }
  if (startDrain) state_->queue->async([state = state_] { state->drain(); });
}

bool BackgroundFileWriter::waitUntilWritten(const fs::path& path, Seconds timeout) {
  std::unique_lock lock(state_->mutex);
  auto found = state_->slots.find(path);
  if (found == state_->slots.end()) return false;
  // Slots are never removed, so the reference stays good while the lock is released in the wait.
  const Slot& slot = found->second;
  const std::uint64_t awaited = slot.handedOver;
  if (!state_->waitFor(lock, timeout, path.filename().string(), [&] { return slot.finished >= awaited; }))
    return false;
  return slot.lastWritten;
}

bool BackgroundFileWriter::waitUntilIdle(Seconds timeout) {
  std::unique_lock lock(state_->mutex);
  return state_->waitFor(lock, timeout, "its writes", [this] { return !state_->draining; });
}

bool BackgroundFileWriter::discardPending(Seconds timeout) {
  std::unique_lock lock(state_->mutex);
  for (const auto& path : state_->order) {
    Slot& slot = state_->slots[path];
    slot.pending = nullptr;
    slot.finished = slot.handedOver;
    slot.lastWritten = false;
  }
  state_->order.clear();
  state_->changed.notify_all();
  return state_->waitFor(lock, timeout, "the write under way", [this] { return !state_->draining; });
}

std::uint64_t BackgroundFileWriter::replacedCount() const {
  std::lock_guard lock(state_->mutex);
  return state_->replaced;
}

}  // namespace platform
