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

}  // namespace qvtesting
