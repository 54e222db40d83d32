#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

namespace qvtesting {

// While alive, a tmpfs of `bytes` mounted at `path` (made when missing): a file system of its own, as
// a partition, an encrypted or a container volume is, and one that fills up. Mounting needs root
// (CAP_SYS_ADMIN); where it is refused, mounted() is false and why() says so, for the test's skip
// message. Unmounted (lazily, so that a file still open does not keep it) when the object goes.
class TmpfsMount {
 public:
  TmpfsMount(std::filesystem::path path, std::uint64_t bytes);
  ~TmpfsMount();
  TmpfsMount(const TmpfsMount&) = delete;
  TmpfsMount& operator=(const TmpfsMount&) = delete;

  bool mounted() const { return mounted_; }
  const std::string& why() const { return why_; }
  const std::filesystem::path& path() const { return path_; }

  // Writes a file `name` at the mount's top until the file system is full; removeFiller() frees it.
  void fill(const std::string& name = ".filler");
  void removeFiller(const std::string& name = ".filler");

 private:
  std::filesystem::path path_;
  bool mounted_ = false;
  std::string why_;
};

}  // namespace qvtesting
