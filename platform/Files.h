#pragma once

#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include "platform/Data.h"
#include "platform/Error.h"

namespace platform::files {

// Replaces the file's content atomically: the bytes go to a temporary file beside it (named after it,
// or a short name when the file's own leaves no room for that), are flushed to disk, and the
// temporary file is renamed over the target. On any failure the old file is left
// as it was and the temporary file is removed. `mode` applies to a new file; an existing file
// keeps its permission bits.
bool writeAtomically(const std::filesystem::path& path, std::string_view bytes, Error* error = nullptr,
                     unsigned mode = 0644);
// The same without flushing the folder's entry afterwards: for a caller that writes several files
// of one folder and flushes the folder once (syncFolder) when they are all in place.
bool writeAtomicallyLeavingFolderUnsynced(const std::filesystem::path& path, std::string_view bytes,
                                          Error* error = nullptr, unsigned mode = 0644);
// Flushes a folder's entries (the renames and new files in it) to disk; false when it cannot be
// opened or flushed.
bool syncFolder(const std::filesystem::path& folder);
bool writeAtomically(const std::filesystem::path& path, const Data& bytes, Error* error = nullptr,
                     unsigned mode = 0644);

// True when `name` is a name writeAtomically gives its temporary file: "." + the file's name + "." +
// an upper-case UUID + ".tmp", or, where that name would be too long for the file system, "." + an
// upper-case UUID + ".tmp". Such a file outlives its write only when the process was killed during
// the write.
bool isAtomicWriteTemporary(std::string_view name);
// Removes, from the folder itself (not below it), the temporary files that writeAtomically left
// behind (regular files named as above, nothing else), or only those of the file `forName` when it
// is given (those named after it: the short names tell no file, and only the whole folder's clean-up
// takes them). A write under way (in this process or another) keeps its temporary file: it holds it
// locked until the file is renamed into place. Answers how many were removed; each one is logged.
std::size_t removeAtomicWriteTemporaries(const std::filesystem::path& folder,
                                         std::optional<std::string_view> forName = std::nullopt);

// Reads the whole file; nullopt (with the error) when it cannot be opened or read, or is larger
// than `maxSize` bytes.
std::optional<Data> readFile(const std::filesystem::path& path, Error* error = nullptr,
                             std::uint64_t maxSize = std::uint64_t(1) << 32);
std::optional<std::string> readTextFile(const std::filesystem::path& path, Error* error = nullptr,
                                        std::uint64_t maxSize = std::uint64_t(1) << 32);
// The bytes of a regular file of at most `maxSize` bytes, as far as the size it had when asked (what
// is appended meanwhile is left out); nullopt with the error when it is missing, larger (code EFBIG),
// cannot be read, or is not a regular file. Unlike readFile it never reads a folder, a pipe or a
// device, and never waits on one: the file is opened without blocking and checked before any read.
// For files from outside (packages, help documents), whose kind and size are not to be trusted.
std::optional<Data> readSmallRegularFile(const std::filesystem::path& path, std::uint64_t maxSize,
                                         Error* error = nullptr);

// True when `text` can name a file (or be part of its name) inside a folder without reaching out of
// it, putting control characters into file names or looking like another name: no "/", no control
// character (C0 with NUL, DEL, C1), no format character (Unicode's category Cf: bidirectional
// controls, zero-width spaces and joiners, U+FEFF, tag characters, ...) and no line or paragraph
// separator, all as UTF-8. Letters of other scripts that look alike are not its business, nor are
// leading dots.
bool isPlainFileNamePart(std::string_view text);
// True when `text` can go on naming a file it already names (or be part of that name) inside its
// folder without reaching out of it or putting control characters into file names: no "/" and no
// control character (C0 with NUL, DEL, C1), all as UTF-8. The invisible characters that
// isPlainFileNamePart refuses (format characters, bidirectional controls among them, line and
// paragraph separators) are let through: a name that was stored with them (a module's bundle id or
// uid, kept in the groups archive and naming its log and database) must keep finding its files.
// New names from outside are held to isPlainFileNamePart; shown, a stored name goes through
// visibleText.
bool isStoredFileNamePart(std::string_view text);
// The text for a message that quotes a name (an identifier, a part of a file name, a module's name):
// every character that isPlainFileNamePart refuses but "/" (control and format characters, the line
// and paragraph separators) written as "\xNN" for each of its bytes, and so is every byte that is no
// part of a UTF-8 character, so that the message shows what the name holds, stays one line and is
// read in its order.
std::string visibleText(std::string_view text);

// Moves a file or folder; across file systems it copies recursively and then removes the source.
// Fails when the destination exists.
bool moveItem(const std::filesystem::path& from, const std::filesystem::path& to, Error* error = nullptr);
// Copies a file or a folder recursively (symbolic links are copied as links; anything else that is
// not a file or a folder, such as a pipe, fails the copy). Folders of any depth are copied through
// descriptors. Fails when the destination exists; a failed copy removes what it had written, and its
// error names the item and the cause.
bool copyItem(const std::filesystem::path& from, const std::filesystem::path& to, Error* error = nullptr);
// Removes a file, a link or a folder recursively. A missing item is a failure.
bool removeItem(const std::filesystem::path& path, Error* error = nullptr);
// Creates the folder and its missing parents; an existing folder is fine.
bool createDirectory(const std::filesystem::path& path, Error* error = nullptr);
// The names of the folder's entries, sorted; nullopt when it cannot be read.
std::optional<std::vector<std::string>> contentsOfDirectory(const std::filesystem::path& path,
                                                            Error* error = nullptr);
bool fileExists(const std::filesystem::path& path, bool* isDirectory = nullptr);

}  // namespace platform::files
