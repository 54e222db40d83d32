#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/Data.h"
#include "platform/Date.h"
#include "platform/Error.h"
#include "ziparchive/ZAZipArchiveDelegate.h"
#include "ziparchive/ZAZipInfo.h"

struct zip;
class ZAArchiveTarget;

namespace platform::files {
class Descriptor;
}

inline constexpr const char* ZAZipArchiveErrorDomain = "ZAZipArchiveErrorDomain";

// Error codes of ZAZipArchiveErrorDomain.
enum ZAZipArchiveErrorCode : std::int64_t {
  ZAZipArchiveErrorCodeFailedOpenZipFile = -1,    // "failed to open zip file"
  ZAZipArchiveErrorCodeFailedOpenFileInZip = -2,  // "failed to open (first) file in zip file"
  ZAZipArchiveErrorCodeFileInfoNotLoadable =
      -3,  // "failed to retrieve info for file", "crc check failed for file"
  ZAZipArchiveErrorCodeFileContentNotReadable = -4,  // "failed to read contents of file entry"
  ZAZipArchiveErrorCodeFailedToWriteFile = -5,       // "Failed to write file (check your free space)"; user
                                                     // info "errno": the system's reason, when it gave one
  ZAZipArchiveErrorCodeInvalidArguments = -6,        // "received invalid argument(s)"
  ZAZipArchiveErrorCodeUnsafeEntryName = -7,         // a name that would leave the destination
  ZAZipArchiveErrorCodeSymbolicLinkInPath = -8,      // a path that would be written through a symbolic link
  ZAZipArchiveErrorCodeUnsafeSymbolicLink = -9,  // a link whose target leaves the destination or is too long
  ZAZipArchiveErrorCodeNameTooLong = -10,        // a name (or part of one) too long for the file system
  ZAZipArchiveErrorCodeSizeMismatch = -11,       // content longer or shorter than the entry declares
};

// The system's only access to zip archives.
//
// Reading: class methods extract an archive file into a folder, optionally with a password,
// without overwriting, keeping dates and permissions, re-creating symbolic links and opening zip
// files nested inside the archive, and report to a delegate and to blocks. Extraction never writes
// outside the destination folder.
//
// Writing: an instance bound to one archive path is opened, receives files, folders and bytes as
// entries, and is closed; class methods build a whole archive from a list of files or a folder.
// The archive appears at its path only when `close` succeeds; a failed or abandoned archive leaves
// nothing behind (and an older file at the path untouched), nor does a process killed while it writes
// one. The folder that is to hold the archive is opened by `open` and written through: one moved,
// removed or replaced (by a link to another folder) before the archive is complete fails `close`, with
// an error naming the folder, and the archive is put nowhere else.
class ZAZipArchive {
 public:
  // Called after each extracted entry: entry name, entry information, entry number from 0, total.
  using ProgressHandler = std::function<void(const std::string& entry, const unz_file_info& zipInfo,
                                             std::int64_t entryNumber, std::int64_t total)>;
  // Called once at the end: archive path (none when the archive could not be opened or walked),
  // success, error.
  using CompletionHandler = std::function<void(const std::optional<std::string>& path, bool succeeded,
                                               const std::optional<platform::Error>& error)>;
  // Items of a folder handled so far, total number of items.
  using CreateProgressHandler = std::function<void(std::uint64_t entryNumber, std::uint64_t total)>;

  // ---- Extraction (passwords: an empty text means none) ----

  static bool unzipFileAtPath(const std::string& path, const std::string& destination);
  static bool unzipFileAtPath(const std::string& path, const std::string& destination,
                              ZAZipArchiveDelegate* delegate);
  static bool unzipFileAtPath(const std::string& path, const std::string& destination, bool overwrite,
                              const std::string& password, platform::Error* error);
  static bool unzipFileAtPath(const std::string& path, const std::string& destination, bool overwrite,
                              const std::string& password, platform::Error* error,
                              ZAZipArchiveDelegate* delegate);
  static bool unzipFileAtPath(const std::string& path, const std::string& destination, bool overwrite,
                              const std::string& password, ProgressHandler progressHandler,
                              CompletionHandler completionHandler);
  static bool unzipFileAtPath(const std::string& path, const std::string& destination,
                              ProgressHandler progressHandler, CompletionHandler completionHandler);
  static bool unzipFileAtPath(const std::string& path, const std::string& destination,
                              bool preserveAttributes, bool overwrite, const std::string& password,
                              platform::Error* error, ZAZipArchiveDelegate* delegate);
  static bool unzipFileAtPath(const std::string& path, const std::string& destination,
                              bool preserveAttributes, bool overwrite, const std::string& password,
                              platform::Error* error, ZAZipArchiveDelegate* delegate,
                              ProgressHandler progressHandler, CompletionHandler completionHandler);
  // The full form. `nestedZipLevel` above 0 opens ".zip" files found in the archive, that many
  // levels deep, in place of writing them.
  static bool unzipFileAtPath(const std::string& path, const std::string& destination,
                              bool preserveAttributes, bool overwrite, int nestedZipLevel,
                              const std::string& password, platform::Error* error,
                              ZAZipArchiveDelegate* delegate, ProgressHandler progressHandler,
                              CompletionHandler completionHandler);

  // The full form without nesting, delegate or blocks, for callers that wait only for the result
  // (the backup import): the entries are extracted on up to `threads` threads at once (0: one per
  // processor this process may use, at most kMaximumExtractionThreads), largest first, each thread
  // with its own handle on the archive. Every entry has the checks of the full form. Beyond it:
  // - every entry name is checked before anything is written, so a name that would leave the
  //   destination refuses the whole archive;
  // - a failing entry stops the other threads after the entry each is on, and the error told is that
  //   of the first failing entry in archive order; entries after it in the archive may have been
  //   written meanwhile (extract into a folder of your own that a failure drops);
  // - entries that meet (the same path twice, or a path below a file or link entry) are extracted
  //   on one thread, in archive order, since their order decides what is left.
  // With one thread this is the full form. With a `linkLeftOut` handler, a link entry whose target
  // leads outside the destination is left out (nothing is written or dated at its path) and the
  // handler is told its entry name and target, on whichever extraction thread met it, and the others
  // are extracted, where it would otherwise refuse the archive. The caller words the line that names
  // it: the destination may be a staging folder that the user never sees.
  static constexpr unsigned kMaximumExtractionThreads = 8;
  using LinkLeftOutHandler = std::function<void(const std::string& entryName, const std::string& target)>;
  static bool unzipFileAtPathOnThreads(const std::string& path, const std::string& destination,
                                       bool preserveAttributes, bool overwrite, const std::string& password,
                                       platform::Error* error, unsigned threads = 0,
                                       LinkLeftOutHandler linkLeftOut = {});

  // The names of the archive's entries, from its entry list (nothing is extracted), "\\" read as
  // "/"; nullopt with the error when the archive cannot be opened or its list read.
  static std::optional<std::vector<std::string>> entryNamesOfArchiveAtPath(const std::string& path,
                                                                           platform::Error* error = nullptr);

  // ---- Password tests ----

  // True when some entry of the archive is encrypted.
  static bool isFilePasswordProtectedAtPath(const std::string& path);
  // True when the password opens the archive's first encrypted entry (or nothing is encrypted).
  static bool isPasswordValidForArchiveAtPath(const std::string& path, const std::string& password,
                                              platform::Error* error);

  // ---- Writing: whole archives ----

  static bool createZipFileAtPathWithFilesAtPaths(const std::string& path,
                                                  const std::vector<std::string>& paths);
  static bool createZipFileAtPathWithFilesAtPaths(const std::string& path,
                                                  const std::vector<std::string>& paths,
                                                  const std::string& password);
  static bool createZipFileAtPathWithContentsOfDirectory(const std::string& path,
                                                         const std::string& directoryPath);
  static bool createZipFileAtPathWithContentsOfDirectory(const std::string& path,
                                                         const std::string& directoryPath,
                                                         const std::string& password);
  // Keeps a text literal from choosing the `keepParentDirectory` form.
  static bool createZipFileAtPathWithContentsOfDirectory(const std::string& path,
                                                         const std::string& directoryPath,
                                                         const char* password);
  static bool createZipFileAtPathWithContentsOfDirectory(const std::string& path,
                                                         const std::string& directoryPath,
                                                         bool keepParentDirectory);
  static bool createZipFileAtPathWithContentsOfDirectory(const std::string& path,
                                                         const std::string& directoryPath,
                                                         bool keepParentDirectory,
                                                         const std::string& password);
  static bool createZipFileAtPathWithContentsOfDirectory(const std::string& path,
                                                         const std::string& directoryPath,
                                                         bool keepParentDirectory,
                                                         const std::string& password,
                                                         CreateProgressHandler progressHandler);
  // The full form: every item below the folder (hidden ones too; symbolic links stored as links);
  // folders without content become folder entries. Compression level -1 is the default (6),
  // 0 stores, 1 to 9 deflate at that level. With a password, `aes` chooses AES-256 over the
  // traditional zip encryption.
  static bool createZipFileAtPathWithContentsOfDirectory(const std::string& path,
                                                         const std::string& directoryPath,
                                                         bool keepParentDirectory, int compressionLevel,
                                                         const std::string& password, bool aes,
                                                         CreateProgressHandler progressHandler);

  // ---- Writing: one archive, entry by entry ----

  // The longest entry name a zip archive holds (its length field has 16 bits); longer ones are refused.
  static constexpr std::size_t kMaximumEntryNameBytes = 0xFFFF;

  // A writer for the archive at `path`; an empty path is refused with std::invalid_argument.
  static std::shared_ptr<ZAZipArchive> initWithPath(const std::string& path);
  ~ZAZipArchive();
  ZAZipArchive(const ZAZipArchive&) = delete;
  ZAZipArchive& operator=(const ZAZipArchive&) = delete;

  const std::string& path() const { return path_; }

  // Starts a new, empty archive. False, with the error saying why, when it could not be started or its
  // folder is not writable.
  bool open();
  bool open(platform::Error* error);
  // Adds the file at `path` under `fileName` (its last path component when empty). A symbolic link
  // is stored as a link. False when the file cannot be read or the entry cannot be added.
  bool writeFileAtPath(const std::string& path, const std::string& fileName, int compressionLevel,
                       const std::string& password, bool aes);
  bool writeFileAtPath(const std::string& path, const std::string& fileName, const std::string& password);
  bool writeFile(const std::string& path, const std::string& password);
  // Adds what the file at `path` holds under `fileName`: a symbolic link is followed, and the entry
  // holds the bytes, date and permissions of the file it leads to (a backup keeps the content of
  // links that lead out of what it holds). Paths of any length are read. False, with the error
  // naming the file and the cause, when it is not a file, cannot be read, or its name is longer than
  // kMaximumEntryNameBytes.
  bool writeContentsOfFileAtPath(const std::string& path, const std::string& fileName,
                                 const std::string& password, platform::Error* error = nullptr);
  // Adds the regular file at `path`, below the folder `within` (a real path), with its bytes. They are
  // read when the archive is written, from the regular file that then lies at `path` inside that
  // folder: the same file or one a save put in its place. Bytes from anywhere else (a link put in the
  // file's place or on its way) fail that write. A file gone by then (a save's temporary file, renamed;
  // a folder on its way removed) is left out of the archive (see leftOutFiles), and the rest is written.
  // False, with the error naming the file and the cause, when it is not a regular file reached without a
  // link (a link there: EXDEV), cannot be read (gone already: ENOENT), or its name is longer than
  // kMaximumEntryNameBytes; the error's user info "path" names the item met.
  bool writeItemAtPath(const std::string& path, const std::string& fileName, const std::string& password,
                       const std::string& within, platform::Error* error = nullptr);
  // The same below the folder `within` as it is open at `withinFolder` (opened once, by its walk): the
  // file is looked for in that folder when the archive is written, whatever is put at its path meanwhile
  // (a link to another folder). The archive keeps the descriptor until it is written.
  bool writeItemAtPath(const std::string& path, const std::string& fileName, const std::string& password,
                       const std::string& within,
                       std::shared_ptr<const platform::files::Descriptor> withinFolder,
                       platform::Error* error = nullptr);
  // Adds a symbolic link leading to `target` under `fileName`, dated and with the permissions of `info`
  // (the link's own status): the target given is the one stored, whatever a link at any path leads to
  // by then. False, with the error, when the target or the name is too long or the entry cannot be
  // added.
  bool writeSymbolicLink(const std::string& target, const std::string& fileName, const struct stat& info,
                         const std::string& password, platform::Error* error = nullptr);
  // Adds bytes as an entry dated now.
  bool writeData(const platform::Data& data, const std::string& filename, int compressionLevel,
                 const std::string& password, bool aes);
  bool writeData(const platform::Data& data, const std::string& filename, const std::string& password);
  // Adds a folder entry named `folderName` + "/" carrying the folder's date and permissions.
  bool writeFolderAtPath(const std::string& path, const std::string& folderName, const std::string& password);
  // Writes the archive out. Content is read from the added files now; any read, compression or
  // write failure makes this false and leaves no archive file behind. The error names the file whose
  // read failed (its user info "path": the item met, a link on its way included) and the cause, or the
  // archive's folder (its user info "folder") when that is no longer where the archive was to go.
  bool close();
  bool close(platform::Error* error);
  // The files added by writeItemAtPath that were gone when `close` wrote the archive (removed after
  // they were added, or a folder on their way removed), left out of it, by path in name order.
  const std::vector<std::string>& leftOutFiles() const { return leftOutFiles_; }

  // Called while `close` writes the archive, with the share done (0 to 1).
  void setWriteProgressHandler(std::function<void(double fraction)> handler);

  // ---- Helpers ----

  // A DOS date and time (as stored in archives) as a date in the local time zone.
  static platform::Date _dateWithMSDOSFormat(std::uint32_t msdosDateTime);
  // A date in the local time zone as a DOS date and time (1980 to 2107, two-second resolution).
  static std::uint32_t dosDateWithDate(const platform::Date& date);
  static void zipInfoSetDate(zip_fileinfo& zipInfo, const platform::Date& date);
  // Fills date and external attributes from the item on disk (not following a symbolic link).
  static void zipInfoSetAttributesOfItemAtPath(zip_fileinfo& zipInfo, const std::string& path);
  // The same from the item's status (a link's own, or what it leads to).
  static void zipInfoSetAttributes(zip_fileinfo& zipInfo, const struct stat& info);
  // An entry name as text: UTF-8 as it is; other bytes decoded by the zip format's legacy code page
  // when they read as a name; otherwise the bytes in upper-case hexadecimal.
  static std::string _filenameStringWithCString(const char* bytes, std::size_t size);
  // The name of an entry made on the host `host` (the upper byte of its "version made by"). On Unix a
  // name is bytes, and an entry made there keeps them, UTF-8 or not, as Info-ZIP's unzip keeps them: a
  // name that is not UTF-8 comes back as it was stored (unless it holds control characters). Names
  // from other hosts, and those, read as _filenameStringWithCString reads them.
  static std::string _entryNameWithBytes(const char* bytes, std::size_t size, std::uint8_t host);
  // True when entries of these names (a folder's ending in "/") would meet when extracted: the same
  // file path twice, or a path at or below a file's. Such entries are extracted in archive order,
  // one at a time, even on several threads. A name that extraction refuses throws
  // std::invalid_argument.
  static bool _entriesMeet(const std::vector<std::string>& entryNames);
  // Tests: called with an entry's index on the thread that is about to extract it, for every entry
  // that an extraction on several threads hands to its threads (never for the entries of an
  // extraction that runs in archive order); a test holds an entry back there to force an order.
  // Empty for none. Any thread; each thread of an extraction under way keeps the hook it started with.
  static void _setThreadedEntryHookForTesting(std::function<void(std::uint64_t entryIndex)> hook);
  static std::string _hexString(const platform::Data& data);
  static std::string _base64RFC4648(const platform::Data& data);

  // Internal: the files being deflated ahead while the archive is written.
  struct Precompression;

 private:
  explicit ZAZipArchive(std::string path);
  bool writeItemAtPath(const std::string& path, const std::string& fileName, int compressionLevel,
                       const std::string& password, bool aes, bool followLinks, const std::string* within,
                       std::shared_ptr<const platform::files::Descriptor> withinFolder,
                       platform::Error* error);
  // Writes the archive once more without the entries of files that were gone when it was written;
  // the error when that fails.
  std::optional<platform::Error> leaveOutVanishedFiles(std::int64_t entries);

  std::string path_;
  zip* handle_ = nullptr;
  std::unique_ptr<ZAArchiveTarget> target_;  // while open
  std::vector<std::string> leftOutFiles_;
  std::shared_ptr<Precompression> precompression_;
  std::function<void(double)> writeProgressHandler_;
};
