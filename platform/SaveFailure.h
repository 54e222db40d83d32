#pragma once

#include <memory>
#include <string>

#include "platform/Error.h"
#include "platform/NotificationCenter.h"

namespace platform {

// A save of the user's data that did not reach the disk: the settings store, the secrets file and the
// module engine's groups post it, on the thread that failed, as kSaveDidFailNotification on the default
// notification centre (object: a std::shared_ptr<const SaveFailure>), when a run of failures begins. The
// file keeps what it held before; the application tells the user in a window what to do.
inline constexpr const char* kSaveDidFailNotification = "QVSaveDidFail";

struct SaveFailure {
  // Whose data.
  enum class Store { groups, settings, secrets };
  // Why it was not saved:
  // - refused: its reader would refuse what would be written (too large, nested too deeply);
  // - unreadable: the file there cannot be read (no permission to, or larger than its reader reads), so
  //   nothing is written over it;
  // - notWritten: the file could not be written (a full disk, a folder without permission).
  enum class Cause { refused, unreadable, notWritten };

  Store store = Store::groups;
  Cause cause = Cause::notWritten;
  std::string path;    // the file
  std::string reason;  // the error, in words

  static void post(SaveFailure failure);
  // The failure a notification carries; null for another notification.
  static std::shared_ptr<const SaveFailure> of(const Notification& notification);
};

// Whether a read of a file failed because the file may not be read (or is larger than the reader
// reads), rather than because it is damaged: such a file is kept where it is, and not saved over.
bool isUnreadableRatherThanDamaged(const Error& error);

}  // namespace platform
