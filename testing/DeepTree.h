#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace qvtesting {

// A chain of `levels` folders, each named `name`, below `folder` (made one folder at a time with
// descriptors, since the whole path is longer than the system lets a path be), holding at the bottom
// the file `fileName` with `content`. Answers the file's path relative to `folder`.
std::string makeDeepTree(const std::filesystem::path& folder, int levels, const std::string& name,
                         const std::string& fileName, const std::string& content);

// The bytes of the file at `relative` below `folder`, reached one folder at a time; nullopt when it
// cannot be opened.
std::optional<std::string> readDeepFile(const std::filesystem::path& folder, const std::string& relative);

// Removes `folder` and everything below it, however deep: the content of each folder below is moved
// up into `folder` before that folder goes, so no path grows long and no descriptor is held per
// level (a removal that descends would run out of either). False when something could not go.
bool removeDeepTree(const std::filesystem::path& folder);

}  // namespace qvtesting
