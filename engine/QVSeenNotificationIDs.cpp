#include "engine/QVSeenNotificationIDs.h"

#include <exception>
#include <limits>

#include "platform/ArchiveObject.h"
#include "platform/KeyedArchiver.h"
#include "platform/KeyedUnarchiver.h"
#include "platform/Log.h"
#include "platform/SettingsStore.h"

std::optional<std::vector<nlohmann::json>> QVReadSeenNotificationIDs(
    const platform::SettingsStore& settings) {
  if (!settings.objectForKey(QVSeenNotificationIDsKey)) return std::nullopt;
  std::vector<nlohmann::json> ids;
  auto data = settings.dataForKey(QVSeenNotificationIDsKey);
  if (!data || data->empty()) return ids;
  try {
    // Each id is copied into JSON while the decoder lives, so that the copies count against its bound
    // with what it decoded: an id that the archive refers to from many places is a copy at each.
    platform::KeyedUnarchiver unarchiver(*data);
    if (!unarchiver.containsValueForKey("root")) return ids;
    platform::ArchiveObject root = unarchiver.decodeObjectForKey("root");
    if (const auto* array = root.asArray()) {
      ids.reserve(array->size());
      for (const auto& item : *array) ids.push_back(unarchiver.copiedJson(item));
    }
  } catch (const std::exception& exception) {
    platform::log("The delivered notification ids cannot be read: {}", exception.what());
    ids.clear();
  }
  return ids;
}

bool QVWriteSeenNotificationIDs(platform::SettingsStore& settings, const std::vector<nlohmann::json>& ids) {
  platform::ArchiveObject::Array array;
  array.reserve(ids.size());
  for (const auto& id : ids) array.push_back(platform::ArchiveObject::fromJson(id));
  platform::Data archive;
  try {
    // Ids its reader would refuse are not stored: the reader copies every id as JSON.
    archive = platform::KeyedArchiver::archivedDataWithRootObject(
        platform::ArchiveObject(std::move(array)), std::numeric_limits<std::uint64_t>::max(),
        platform::KeyedArchiver::ReaderCopies::json);
  } catch (const std::exception& exception) {
    platform::log("The delivered notification ids cannot be stored: {}", exception.what());
    return false;
  }
  settings.setObject(platform::PropertyList(std::move(archive)), QVSeenNotificationIDsKey);
  return settings.synchronize();
}
