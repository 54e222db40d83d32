#pragma once

#include <filesystem>
#include <string>

namespace platform::paths {

// Each folder lies under the bundle identifier and is created on demand; the XDG variables are
// read on every call so that tests can point them at a sandbox.
std::filesystem::path applicationSupportDirectory();  // $XDG_DATA_HOME or ~/.local/share
std::filesystem::path cachesDirectory();              // $XDG_CACHE_HOME or ~/.cache
std::filesystem::path configDirectory();              // $XDG_CONFIG_HOME or ~/.config
// $TMPDIR or /tmp; where others may write there, a folder of the user's own whose name carries the
// user's id.
std::filesystem::path temporaryDirectory();
std::filesystem::path runtimeDirectory();  // $XDG_RUNTIME_DIR, else the temporary folder
std::filesystem::path homeDirectory();     // $HOME, else the password database

// Where applicationSupportDirectory() and configDirectory() are, without making anything: for a look
// before a start makes its files.
std::filesystem::path applicationSupportDirectoryPath();
std::filesystem::path configDirectoryPath();

// The folder an XDG variable (or $HOME, $TMPDIR) names, read now: an empty path when it is unset or
// not an absolute path. A relative one counts as unset, as the XDG base directory rules have it: it
// would name another folder from each working folder.
std::filesystem::path folderFromEnvironment(const char* variable);

// The folder `name` inside the application support folder, created with its parents when it is
// missing. One system call when it is there (the folders above it are then there too). As text: it
// is asked for on every module run, and a path object costs more to build than the call.
std::string applicationSupportFolder(const std::string& name);

}  // namespace platform::paths
