#pragma once

#include <sys/types.h>
#include <zip.h>

#include <memory>
#include <string>
#include <string_view>

#include "platform/Error.h"

// The file a new archive is written into. The folder that is to hold the archive is opened once, when
// the archive is started, and everything is written through that descriptor: into a file without a
// name (O_TMPFILE), which gets the archive's name only when the archive is complete (`publish`). So a
// failed archive, or a process killed while it writes one, leaves no file behind; and a folder moved,
// removed or replaced (by a link to another folder) while the archive is written makes `publish` fail
// with an error that names the folder, instead of putting the archive wherever the path then leads.
// On a file system without unnamed files the archive is written under a hidden temporary name, the
// one platform::files::writeAtomically uses, held locked while it is written: it is removed when the
// archive fails, and one left by a killed process is removed when the next archive of that name is
// started in that folder.
class ZAArchiveTarget {
 public:
  // Opens the folder of `path` for an archive named as `path`'s last component. Nullptr, with the error
  // naming the folder and why, when the folder cannot be opened or written to, or a folder is at `path`.
  // `unnamedFiles` false writes under a temporary name even where unnamed files are possible (tests).
  static std::unique_ptr<ZAArchiveTarget> open(const std::string& path, platform::Error* error,
                                               bool unnamedFiles = true);
  ~ZAArchiveTarget();
  ZAArchiveTarget(const ZAArchiveTarget&) = delete;
  ZAArchiveTarget& operator=(const ZAArchiveTarget&) = delete;

  const std::string& folder() const { return folder_; }

  // A new library source over the target, for zip_open_from_source: it reads the archive as it was
  // written last (none at first: a new archive) and writes each new version aside until the library
  // commits it. The target must outlive the source; the caller owns the source until the library
  // takes it.
  zip_source_t* makeSource(zip_error_t* error);
  // True once an archive was written (committed) into the target.
  bool hasContent() const { return contentFd_ >= 0; }
  // Replaces the content with these bytes.
  bool setContent(std::string_view bytes, platform::Error* error);
  // Puts the content written last at the archive's path, replacing a file there, once it is on disk.
  // False, leaving nothing at the path, when the folder is no longer the one opened, or the content
  // cannot be flushed or named.
  bool publish(platform::Error* error);

 private:
  ZAArchiveTarget() = default;
  // A new file in the folder, unnamed where possible; -1 with errno set.
  int createFile(std::string& temporaryName);
  void dropFile(int& fd, std::string& temporaryName);
  zip_int64_t handle(void* data, zip_uint64_t length, zip_source_cmd_t command);
  static zip_int64_t callback(void* userdata, void* data, zip_uint64_t length, zip_source_cmd_t command);
  zip_int64_t fail(int zipCode, int systemCode);
  platform::Error folderError(int code, const std::string& why) const;

  std::string path_;
  std::string folder_;
  std::string name_;
  bool unnamedFiles_ = true;
  int folderFd_ = -1;  // O_PATH
  dev_t folderDevice_ = 0;
  ino_t folderInode_ = 0;
  // The archive as committed last, and its temporary name when it has one.
  int contentFd_ = -1;
  std::string contentName_;
  zip_uint64_t readOffset_ = 0;
  // The version being written, and its temporary name when it has one.
  int writeFd_ = -1;
  std::string writeName_;
  zip_error_t error_;
};
