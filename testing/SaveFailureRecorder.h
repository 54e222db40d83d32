/*
 * Registers an observer for save-failure notifications at construction and copies each failure
 * that decodes into a list under a mutex, since posts may come from any thread. failures() returns
 * a copy.
 */
#pragma once

#include <mutex>
#include <vector>

#include "platform/NotificationCenter.h"
#include "platform/SaveFailure.h"

namespace qvtesting {

// Keeps every save failure posted while alive (platform::SaveFailure), from any thread.
class SaveFailureRecorder {
 public:
  SaveFailureRecorder()
      : token_(platform::NotificationCenter::defaultCenter().addObserverForName(
            platform::kSaveDidFailNotification, nullptr, [this](const platform::Notification& note) {
              if (auto failure = platform::SaveFailure::of(note)) {
                std::lock_guard lock(mutex_);
                failures_.push_back(*failure);
              }
            })) {}

  std::vector<platform::SaveFailure> failures() const {
    std::lock_guard lock(mutex_);
    return failures_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<platform::SaveFailure> failures_;
  // Declared after the mutex and the list, so it is destroyed before them.
  platform::ObserverToken token_;
};

}  // namespace qvtesting
