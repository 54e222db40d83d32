#pragma once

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
// Never call out (delegates, observers, blocks) while holding a handle.
template <typename T>
class Guarded {
 public:
  // The value under the lock; Value is T, or const T for a const Guarded.
  template <typename Value>
  class [[nodiscard]] Handle {
   public:
    Value* operator->() const { return value_; }
    Value& operator*() const { return *value_; }

   private:
    friend class Guarded;
    Handle(std::mutex& mutex, Value& value) : lock_(mutex), value_(&value) {}

    std::unique_lock<std::mutex> lock_;
    Value* value_;
  };

  Guarded() = default;
  explicit Guarded(T value) : value_(std::move(value)) {}
  Guarded(const Guarded&) = delete;
  Guarded& operator=(const Guarded&) = delete;

  [[nodiscard]] Handle<T> lock() { return Handle<T>(mutex_, value_); }
  [[nodiscard]] Handle<const T> lock() const { return Handle<const T>(mutex_, value_); }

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
  T value_{};
};

}  // namespace platform
