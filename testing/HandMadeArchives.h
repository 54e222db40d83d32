#pragma once

#include <cstddef>
#include <string>

namespace qvtesting {

// A groups archive made by hand, as no writer of the program makes it: one group whose "modules" holds
// `count` module records that each hold nothing but their class and the one shared text `packagePath`
// (no uid, no name, no options). Each record takes a few bytes of the file, while a reader makes a
// whole module of each.
std::string groupsArchiveOfTinyModuleRecords(std::size_t count, const std::string& packagePath);

}  // namespace qvtesting
