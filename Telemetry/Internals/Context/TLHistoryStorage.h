#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Telemetry/Internals/Context/TLHistoryInfo.h"
#include "Telemetry/Internals/Model/TLArchiving.h"
#include "Telemetry/Internals/Util/TLLogger.h"
#include "Telemetry/Internals/Util/TLUserDefaults.h"
#include "platform/KeyedArchiver.h"

// Reads and writes a history (an array of entries of class T) kept as a keyed archive in the
// settings. A value that is missing, not data, not an archive, or not an array of T entries counts
// as an empty history; anything but "missing" is logged.
template <typename T>
std::vector<std::shared_ptr<T>> TLLoadHistory(TLUserDefaults& settings, const std::string& key) {
  auto stored = settings.objectForKey(key);
  if (!stored) return {};
  const platform::Data* data = stored->asData();
  platform::ArchiveObject root = data ? TLUnarchivedObject(*data) : platform::ArchiveObject();
  const platform::ArchiveObject::Array* array = root.asArray();
  std::vector<std::shared_ptr<T>> history;
  bool damaged = !array;
  if (array) {
    for (const auto& item : *array) {
      auto entry = item.asObjectOfClass<T>();
      if (!entry) {
        damaged = true;
        break;
      }
      history.push_back(std::move(entry));
    }
  }
  if (damaged) {
    TLLogWarning(kTLLogTag, "The stored history \"{}\" cannot be read; starting a new one.", key);
    return {};
  }
  return history;
}

template <typename T>
void TLStoreHistory(TLUserDefaults& settings, const std::string& key,
                    const std::vector<std::shared_ptr<T>>& history) {
  settings.setObject(platform::PropertyList(TLArchivedData(platform::ArchiveObject(history))), key);
}

// The entry that a crash of an earlier launch belongs to, in a history of one entry per launch (oldest
// first; `current` is this launch's, begun at `launchTimestamp`). The crash's time (`crashTime`) may be
// rounded up, to the end of its second, so it may lie after the start of a later launch; its launch, when
// the report names it, decides:
// - the entry recorded by the crashed launch, whenever it was made: the launch of the same process id
//   and start tick where both name it (of the same boot where both name theirs, else started in the
//   reported start second), else the one that started in the reported start second (see
//   TLLaunch::fitToReported). A launch that started after the crash cannot be the one that crashed: by
//   the wall clock where the start second decides (the same start tick needs no such test, and the wall
//   clock may have been set back since the launch began). Of launches that fit equally (the same pid
//   reused within one second, where the report or the history has no start ticks), the earliest: a
//   crash ends its launch, and a launcher starts the next after it;
// - when no entry is, the crashed launch recorded none: no entry, unless the newest entry of an earlier
//   launch strictly before the crash time was stored by a build that recorded no launches, whose entries
//   are matched by time alone (as are all entries when the report names no launch).
template <typename T>
std::shared_ptr<T> TLEntryOfCrashedLaunch(const std::vector<std::shared_ptr<T>>& history,
                                          const std::shared_ptr<T>& current,
                                          const platform::Date& launchTimestamp,
                                          const platform::Date& crashTime,
                                          const std::optional<TLLaunch>& crashed) {
  if (crashed) {
    std::shared_ptr<T> best;
    TLLaunch::Fit bestFit = TLLaunch::Fit::none;
    for (const auto& entry : history) {
      if (entry == current || !entry->launch()) continue;
      const TLLaunch& launch = *entry->launch();
      const TLLaunch::Fit fit = launch.fitToReported(*crashed);
      if (fit != TLLaunch::Fit::sameStart && launch.startTime && crashTime < *launch.startTime) continue;
      if (fit > bestFit) {
        best = entry;
        bestFit = fit;
      }
    }
    if (best) return best;
  }
  for (auto it = history.rbegin(); it != history.rend(); ++it) {
    const auto& timestamp = (*it)->timestamp();
    if (*it == current || !timestamp || !(*timestamp < launchTimestamp) || !(*timestamp < crashTime))
      continue;
    if (crashed && (*it)->launch()) return nullptr;
    return *it;
  }
  return nullptr;
}
