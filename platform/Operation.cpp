/*
 * Runs one unit of work through the states ready, executing and finished, guarded by one mutex.
 * start() moves a ready operation to executing and calls main(), or finishes a cancelled one
 * without calling it. A synchronous operation finishes when main() returns; an asynchronous one
 * finishes only when main() throws or markFinished() is called later. markFinished() takes effect
 * once: it runs the completion block, wakes waitUntilFinished(), then tells the listener that
 * attach() set.
 */
#include "platform/Operation.h"

#include <exception>
#include <utility>

#include "platform/Log.h"

namespace platform {

namespace {
template <typename F>
void runBlockGuarded(const char* what, F&& fn) {
  // Exceptions from a completion block are logged and swallowed, so markFinished() still wakes
  // waiters and tells the queue.
  try {
    fn();
  } catch (const std::exception& error) {
    platform::log("Operation {} threw: {}", what, error.what());
  } catch (...) {
    platform::log("Operation {} threw an unknown exception", what);
  }
}
}  // namespace

Operation::Operation() = default;

Operation::~Operation() = default;

void Operation::start() {
  // Keeps the operation alive while it runs, should its queue drop it meanwhile.
  auto self = weak_from_this().lock();
  bool skip = false;
  {
    std::lock_guard lock(mutex_);
    // Only a ready operation starts; a second start(), or one on a finished operation, does
    // nothing.
    if (state_ != State::ready) return;
    if (cancelled_) {
      skip = true;
    } else {
      state_ = State::executing;
    }
  }
  if (skip) {
    markFinished();
    return;
  }
  bool failed = false;
  try {
    main();
  } catch (const std::exception& error) {
    platform::log("Operation main threw: {}", error.what());
    failed = true;
  } catch (...) {
    platform::log("Operation main threw an unknown exception");
    failed = true;
  }
  // An asynchronous operation whose main() threw will not finish by itself.
  if (failed || !isAsynchronous()) markFinished();
}

void Operation::cancel() {
  std::shared_ptr<detail::OperationListener> listener;
  {
    std::lock_guard lock(mutex_);
    if (cancelled_ || state_ == State::finished) return;
    cancelled_ = true;
    // The listener is told only while the operation is still ready, so a queue can hand it to
    // start() at once, which then finishes it without running main().
    if (state_ == State::ready) listener = listener_.lock();
  }
  if (listener) listener->operationWasCancelled(*this);
}

bool Operation::isCancelled() const {
  std::lock_guard lock(mutex_);
  return cancelled_;
}

bool Operation::isExecuting() const {
  std::lock_guard lock(mutex_);
  return state_ == State::executing;
}

bool Operation::isFinished() const {
  std::lock_guard lock(mutex_);
  return state_ == State::finished;
}

bool Operation::isReady() const { return true; }

void Operation::setCompletionBlock(std::function<void()> block) {
  std::function<void()> replaced;
  // The old block is moved into a local declared before the lock, so it is destroyed after the
  // lock is let go.
  std::lock_guard lock(mutex_);
  replaced = std::exchange(completionBlock_, std::move(block));
}

bool Operation::hasCompletionBlock() const {
  std::lock_guard lock(mutex_);
  return static_cast<bool>(completionBlock_);
}

std::string Operation::name() const {
  std::lock_guard lock(mutex_);
  return name_;
}

void Operation::setName(std::string name) {
  std::lock_guard lock(mutex_);
  name_ = std::move(name);
}

void Operation::waitUntilFinished() {
  std::unique_lock lock(mutex_);
  finishedCondition_.wait(lock, [this] { return completed_; });
}

void Operation::markFinished() {
  // The queue may hold the last reference and drop it when told.
  auto self = weak_from_this().lock();
  std::function<void()> completion;
  std::shared_ptr<detail::OperationListener> listener;
  std::shared_ptr<Operation> keptAlive;
  {
    std::lock_guard lock(mutex_);
    if (state_ == State::finished) return;
    state_ = State::finished;
    // Moving keepAlive_ into a local lets the self-reference set by detachFromQueue() go only when
    // this function returns.
    keptAlive = std::move(keepAlive_);
    completion = std::move(completionBlock_);
    listener = listener_.lock();
  }
  if (completion) runBlockGuarded("completion block", completion);
  completion = nullptr;
  {
    std::lock_guard lock(mutex_);
    completed_ = true;
    // An operation that no shared pointer holds may be gone as soon as its waiter sees the flag.
    if (!self) finishedCondition_.notify_all();
  }
  // Otherwise told after the lock is let go, so that a woken waiter does not wait for it at once.
  if (self) finishedCondition_.notify_all();
  if (listener) listener->operationDidFinish(*this);
}

bool Operation::attach(std::weak_ptr<detail::OperationListener> listener) {
  std::lock_guard lock(mutex_);
  // An operation joins at most one queue, and only before it starts.
  if (attached_ || state_ != State::ready) return false;
  attached_ = true;
  listener_ = std::move(listener);
  return true;
}

void Operation::detachFromQueue() {
  bool finishNow = false;
  {
    std::lock_guard lock(mutex_);
    listener_.reset();
    // A never-started operation is cancelled and finished now, since no queue will start it. A
    // running one holds a reference to itself until it finishes.
    if (state_ == State::ready) {
      cancelled_ = true;
      finishNow = true;
    } else if (state_ == State::executing) {
      keepAlive_ = weak_from_this().lock();
    }
  }
  if (finishNow) markFinished();
}

std::shared_ptr<BlockOperation> BlockOperation::blockOperationWithBlock(std::function<void()> block) {
  return std::make_shared<BlockOperation>(std::move(block));
}

BlockOperation::BlockOperation(std::function<void()> block) : block_(std::move(block)) {}

void BlockOperation::main() {
  if (block_) block_();
}

}  // namespace platform
