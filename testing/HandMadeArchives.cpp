/*
 * Builds a binary NSKeyedArchiver property list by hand: an object table of a root array, one
 * group, its modules array, three class records and the shared path and uid strings, then `count`
 * identical records that all point at the same class, path and uid entries by UID. The written
 * bytes come back as a string.
 */
#include "testing/HandMadeArchives.h"

#include "platform/PropertyList.h"

namespace qvtesting {

std::string groupsArchiveOfTinyRecords(std::size_t count, const std::string& className,
                                       const std::string& path, const std::string& uid) {
  using platform::PropertyList;
  using UID = PropertyList::UID;
  auto classRecord = [](const std::string& name) {
    return PropertyList::Dictionary{{"$classname", name},
                                    {"$classes", PropertyList::Array{name, "NSObject"}}};
  };
  // 1 the root array, 2 the group, 3 its modules, 4-6 the classes, 7 the path, 8 the uid, then the records.
  constexpr std::uint64_t kFirstRecord = 9;
  PropertyList::Array records;
  records.reserve(count);
  for (std::size_t i = 0; i < count; ++i) records.emplace_back(UID{kFirstRecord + i});
  PropertyList::Array objects{
      "$null",
      PropertyList::Dictionary{{"NS.objects", PropertyList::Array{UID{2}}}, {"$class", UID{4}}},
      PropertyList::Dictionary{{"modules", UID{3}}, {"$class", UID{5}}},
      PropertyList::Dictionary{{"NS.objects", std::move(records)}, {"$class", UID{4}}},
      classRecord("NSArray"),
      classRecord("QVDashboardGroup"),
      classRecord(className),
      path,
      uid};
  objects.reserve(kFirstRecord + count);
  PropertyList::Dictionary record{{"$class", UID{6}}};
  // An empty path or uid leaves its key out of every record, but the string still fills its slot,
  // so record indices stay at 9 and up.
  if (!path.empty()) record.emplace("path", UID{7});
  if (!uid.empty()) record.emplace("uid", UID{8});
  for (std::size_t i = 0; i < count; ++i) objects.emplace_back(record);
  const PropertyList archive(PropertyList::Dictionary{{"$archiver", "NSKeyedArchiver"},
                                                      {"$version", 100000},
                                                      {"$top", PropertyList::Dictionary{{"root", UID{1}}}},
                                                      {"$objects", std::move(objects)}});
  const auto bytes = archive.write(PropertyList::Format::Binary);
  // A failed write yields an empty string rather than throwing.
  return bytes ? std::string(bytes->begin(), bytes->end()) : std::string();
}

}  // namespace qvtesting
