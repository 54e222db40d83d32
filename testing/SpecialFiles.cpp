/*
 * Names each SpecialFile kind and creates one at a path. Failure is reported as false rather than
 * thrown. It can also release a reader blocked opening a named pipe.
 */
#include "testing/SpecialFiles.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <fstream>
#include <string>

namespace qvtesting {

const char* nameOf(SpecialFile kind) {
  switch (kind) {
    case SpecialFile::pipe:
      return "Pipe";
    case SpecialFile::linkToZeros:
      return "LinkToZeros";
    case SpecialFile::zerosDevice:
      return "Device";
    case SpecialFile::oversize:
      return "Oversize";
    case SpecialFile::folder:
      return "Folder";
  }
  return "";
}

bool makeSpecialFile(const std::filesystem::path& path, SpecialFile kind, std::uint64_t oversizeBytes) {
  std::error_code ec;
  switch (kind) {
    case SpecialFile::pipe:
      return ::mkfifo(path.c_str(), 0600) == 0;
    case SpecialFile::linkToZeros:
      std::filesystem::create_symlink("/dev/zero", path, ec);
      return !ec;
    case SpecialFile::zerosDevice:
      return ::mknod(path.c_str(), S_IFCHR | 0600, ::makedev(1, 5)) == 0;
    case SpecialFile::oversize: {
      std::ofstream out(path, std::ios::binary);
      // The whole content is built in memory first, so a large oversizeBytes needs as much memory.
      out << std::string(static_cast<std::size_t>(oversizeBytes), ' ');
      return static_cast<bool>(out);
    }
    case SpecialFile::folder:
      return std::filesystem::create_directory(path, ec) && !ec;
  }
  return false;
}

void releasePipeReader(const std::filesystem::path& path) {
  // A nonblocking open for writing succeeds only while a reader is waiting, and opening then
  // closing it lets that reader's open return. With no reader the open fails and nothing happens.
  const int writer = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  if (writer >= 0) ::close(writer);
}

}  // namespace qvtesting
