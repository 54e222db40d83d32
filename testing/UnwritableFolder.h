#pragma once

#include <filesystem>
#include <string>

namespace qvtesting {

// While alive, nothing can be made, removed or renamed in `path` (its own entries; what lies below them
// stays writable), as in a folder the user may not write: mode 0555, or, for root, whom modes do not
// stop, the file system's immutable flag. applied() is false, with why(), where neither holds. Put back
// as it was when the object goes.
class UnwritableFolder {
 public:
  explicit UnwritableFolder(std::filesystem::path path);
  ~UnwritableFolder();
  UnwritableFolder(const UnwritableFolder&) = delete;
  UnwritableFolder& operator=(const UnwritableFolder&) = delete;

  bool applied() const { return applied_; }
  const std::string& why() const { return why_; }

 private:
  std::filesystem::path path_;
  bool applied_ = false;
  bool immutable_ = false;
  int oldFlags_ = 0;
  std::filesystem::perms oldMode_{};
  std::string why_;
};

}  // namespace qvtesting
