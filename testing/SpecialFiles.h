#pragma once

#include <array>
#include <cstdint>
#include <filesystem>

namespace qvtesting {

// What can stand where a program expects a small file from outside, and that a reader must neither
// wait on nor read to its end.
enum class SpecialFile {
  pipe,         // a named pipe without a writer: a plain open waits for one
  linkToZeros,  // a symbolic link to /dev/zero, which never ends
  zerosDevice,  // a character device of its own (/dev/zero's numbers); making one needs root
  oversize,     // a regular file larger than the reader's bound
  folder,       // a folder in the file's place
};
inline constexpr std::array<SpecialFile, 5> kSpecialFiles = {SpecialFile::pipe, SpecialFile::linkToZeros,
                                                             SpecialFile::zerosDevice, SpecialFile::oversize,
                                                             SpecialFile::folder};

// A name for messages and file names: "Pipe", "LinkToZeros", "Device", "Oversize", "Folder".
const char* nameOf(SpecialFile kind);

// Makes `kind` at `path` (an oversize file of `oversizeBytes` spaces); false when this machine cannot
// (a device without root).
bool makeSpecialFile(const std::filesystem::path& path, SpecialFile kind, std::uint64_t oversizeBytes = 0);

// Lets a reader that waits to open the pipe at `path` go on (a writer comes and goes at once), so that
// a test of code that wrongly waits fails instead of hanging.
void releasePipeReader(const std::filesystem::path& path);

}  // namespace qvtesting
