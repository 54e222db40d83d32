#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <type_traits>
#include <utility>

namespace platform {

// A value and the mutex that guards it, as one object: the value is reached only through lock(),
// whose handle holds the mutex for as long as it lives, so that a read or write of the value without
// its lock does not compile. Several fields that one lock keeps consistent go into one struct.
//
//   platform::Guarded<std::vector<Item>> items_;
//   items_.lock()->push_back(item);              // locked for the one expression
//   { auto items = items_.lock(); ... }           // locked for the block
//   auto copy = items_.copy();                    // a copy taken under the lock
//
// A thread that waits for the value to change waits on the handle, which lets the lock go while it
// sleeps; whoever changes the value wakes the waiters with notifyAll():
//
//   items_.lock().wait([](const auto& items) { return !items.empty(); });
//   { items_.lock()->push_back(item); } items_.notifyAll();
//
// Never call out (delegates, observers, blocks) while holding a handle: leave the lock for the call
// with withoutLock(), and read the value again afterwards.
template <typename T>
class Guarded {
 public:
  // The value under the lock; Value is T, or const T for a const Guarded.
  template <typename Value>
  class [[nodiscard]] Handle {
   public:
    Value* operator->() const { return value_; }
    Value& operator*() const { return *value_; }

    // Sleeps without the lock until the predicate, asked of the value under the lock, holds.
    template <typename Predicate>
    void wait(Predicate&& predicate) {
      condition_->wait(lock_, [&] { return predicate(std::as_const(*value_)); });
    }
    // As wait(), for at most `timeout`; false when the predicate still does not hold at its end.
    template <typename Rep, typename Period, typename Predicate>
    bool waitFor(std::chrono::duration<Rep, Period> timeout, Predicate&& predicate) {
      return condition_->wait_for(lock_, timeout, [&] { return predicate(std::as_const(*value_)); });
    }
    template <typename Clock, typename Duration, typename Predicate>
    bool waitUntil(std::chrono::time_point<Clock, Duration> deadline, Predicate&& predicate) {
      return condition_->wait_until(lock_, deadline, [&] { return predicate(std::as_const(*value_)); });
    }

    // Runs the function with the lock let go (a call out, a blocking read), then takes the lock
    // again; what the value held before may have changed meanwhile.
    template <typename Function>
    decltype(auto) withoutLock(Function&& function) {
      lock_.unlock();
      struct Relock {
        std::unique_lock<std::mutex>& lock;
        ~Relock() { lock.lock(); }
      } relock{lock_};
      return function();
    }

   private:
    friend class Guarded;
    Handle(std::mutex& mutex, std::condition_variable& condition, Value& value)
        : lock_(mutex), condition_(&condition), value_(&value) {}

    std::unique_lock<std::mutex> lock_;
    std::condition_variable* condition_;
    Value* value_;
  };

  Guarded() = default;
  explicit Guarded(T value) : value_(std::move(value)) {}
  Guarded(const Guarded&) = delete;
  Guarded& operator=(const Guarded&) = delete;

  [[nodiscard]] Handle<T> lock() { return Handle<T>(mutex_, condition_, value_); }
  [[nodiscard]] Handle<const T> lock() const { return Handle<const T>(mutex_, condition_, value_); }

  // Wakes the threads that wait on a handle, to ask their predicates again. Called after a change,
  // with or without a handle held.
  void notifyAll() const { condition_.notify_all(); }
  void notifyOne() const { condition_.notify_one(); }

  // A copy of the value, taken under the lock.
  T copy() const {
    std::lock_guard lock(mutex_);
    return value_;
  }

  // Replaces the value under the lock; the old value is destroyed after the lock is released.
  void set(T value) {
    {
      std::lock_guard lock(mutex_);
      std::swap(value_, value);
    }
  }

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable condition_;
  T value_{};
};

}  // namespace platform
