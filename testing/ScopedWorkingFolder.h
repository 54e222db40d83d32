#pragma once

#include <filesystem>
#include <system_error>

namespace qvtesting {

// Makes the folder the process's working folder while alive, as a shell opened in it would have it
// (the programs the test starts meanwhile start there too), and puts the one before back when it goes.
class ScopedWorkingFolder {
 public:
  explicit ScopedWorkingFolder(const std::filesystem::path& folder)
      : before_(std::filesystem::current_path()) {
    std::filesystem::current_path(folder);
  }
  ~ScopedWorkingFolder() {
    std::error_code ec;
    std::filesystem::current_path(before_, ec);
  }
  ScopedWorkingFolder(const ScopedWorkingFolder&) = delete;
  ScopedWorkingFolder& operator=(const ScopedWorkingFolder&) = delete;

 private:
  std::filesystem::path before_;
};

}  // namespace qvtesting
