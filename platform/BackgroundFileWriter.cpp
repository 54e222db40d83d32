#include "platform/BackgroundFileWriter.h"

#include <cassert>
#include <condition_variable>
#include <deque>
#include <exception>
#include <map>
#include <mutex>

#include "platform/DispatchQueue.h"
#include "platform/Files.h"
#include "platform/Log.h"

namespace platform {

namespace fs = std::filesystem;

namespace {

// One file's hand-overs. Tickets count hand-overs across the writer, so that a wait can tell
// whether what it waits for (or something newer) has finished.
struct Slot {
  BackgroundFileWriter::Contents pending;  // empty when nothing waits to be written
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
    for (;;) {
      fs::path path;
      Contents contents;
      std::string what;
      std::uint64_t ticket = 0;
      {
        std::lock_guard lock(mutex);
        if (order.empty()) {
          draining = false;
          changed.notify_all();
          return;
        }
        path = std::move(order.front());
        order.pop_front();
        Slot& slot = slots[path];
        contents = std::move(slot.pending);
        slot.pending = nullptr;
        what = slot.what;
        ticket = slot.handedOver;
      }
      const bool written = writeOne(path, contents, what);
      std::lock_guard lock(mutex);
      Slot& slot = slots[path];
      // Dropped meanwhile by discardPending, which already counted a newer ticket as finished.
      if (ticket > slot.finished) {
        slot.finished = ticket;
        slot.lastWritten = written;
      }
      changed.notify_all();
    }
  }

  static bool writeOne(const fs::path& path, const Contents& contents, const std::string& what) {
    try {
      const std::optional<std::string> bytes = contents();
      if (!bytes) return false;
      Error error;
      if (files::writeAtomically(path, *bytes, &error)) return true;
      log("Could not write {}: {}", what, error.description);
    } catch (const std::exception& exception) {
      log("Could not write {}: {}", what, exception.what());
    }
    return false;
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

BackgroundFileWriter::~BackgroundFileWriter() {
  // A drain under way holds the state (and with it the queue) until it ends, so nothing here has to
  // outlive a write that is stuck.
  if (!state_->queue->isCurrent()) waitUntilIdle(Seconds(kDestructionWaitLimit));
}

void BackgroundFileWriter::write(const fs::path& path, std::string bytes, std::string what) {
  handOver(
      path, [bytes = std::move(bytes)]() -> std::optional<std::string> { return bytes; }, std::move(what));
}

void BackgroundFileWriter::write(const fs::path& path, Data bytes, std::string what) {
  handOver(
      path, [bytes = std::move(bytes)]() -> std::optional<std::string> { return stringFromData(bytes); },
      std::move(what));
}

void BackgroundFileWriter::write(const fs::path& path, Contents contents, std::string what) {
  handOver(path, std::move(contents), std::move(what));
}

void BackgroundFileWriter::handOver(const fs::path& path, Contents contents, std::string what) {
  // Nothing to make writes nothing, as a function answering nullopt does.
  if (!contents) contents = [] { return std::optional<std::string>(); };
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
