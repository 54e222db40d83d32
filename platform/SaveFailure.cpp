/*
 * Posts a save failure as a shared object on the default notification center, and of() takes it
 * back only from a notification of that name, giving null for any other.
 */
#include "platform/SaveFailure.h"

#include <cerrno>

namespace platform {

void SaveFailure::post(SaveFailure failure) {
  NotificationCenter::defaultCenter().postNotificationName(
      kSaveDidFailNotification, nullptr, std::make_shared<const SaveFailure>(std::move(failure)));
}

std::shared_ptr<const SaveFailure> SaveFailure::of(const Notification& notification) {
  if (notification.name != kSaveDidFailNotification) return nullptr;
  return notification.objectAs<const SaveFailure>();
}

// True only for POSIX-domain errors whose code is EACCES, EPERM or EFBIG; every other domain or
// code gives false.
bool isUnreadableRatherThanDamaged(const Error& error) {
  return error.domain == kPOSIXErrorDomain &&
         (error.code == EACCES || error.code == EPERM || error.code == EFBIG);
}

}  // namespace platform
