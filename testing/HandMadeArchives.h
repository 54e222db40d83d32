#pragma once

#include <cstddef>
#include <string>

namespace qvtesting {

// A groups archive made by hand, as no writer of the program makes it: one group whose "modules" holds
// `count` records of the class `className` that each hold nothing but their class and, when they are
// not empty, the one shared text `path` under "path" (a module's package) and `uid` under "uid". Each
// record takes a few bytes of the file, while a reader makes a whole object of each (a module of its
// package, an option, a group) before the group keeps the modules among them.
std::string groupsArchiveOfTinyRecords(std::size_t count, const std::string& className,
                                       const std::string& path = {}, const std::string& uid = {});

}  // namespace qvtesting
