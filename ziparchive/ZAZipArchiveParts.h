#pragma once

// What the reading, extraction and writing sides of ZAZipArchive share. Only ZAZipArchive's own
// source files include this header.
#include <zip.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/Error.h"

namespace za {

// A symbolic link's target is read only up to this size; a longer one is refused.
inline constexpr std::size_t kMaxLinkTargetSize = 4096;

platform::Error zipError(std::int64_t code, std::string text);

struct ZipDiscard {
  void operator()(zip_t* archive) const {
    if (archive) zip_discard(archive);
  }
};
using ZipHandle = std::unique_ptr<zip_t, ZipDiscard>;

struct ZipFileClose {
  void operator()(zip_file_t* file) const {
    if (file) zip_fclose(file);
  }
};
using ZipFileHandle = std::unique_ptr<zip_file_t, ZipFileClose>;

int zipFileErrorCode(zip_file_t* file);

// Errors of an entry's content that mean "these bytes are not what was stored" (a wrong password
// that passed the quick check ends here too).
bool isDataError(int code);

// Decides a failed read at the end of an entry: true when it was only the CRC check of a WinZip
// AES entry of the AE-2 kind, which stores no CRC (a zero in its place). libzip 1.7 checks that CRC
// anyway for entries of 20 bytes or more (7-Zip writes AE-2 for every size) and fails them at
// their end; such content, delivered whole, is sound when its authentication code matches.
bool isSpuriousCRCFailure(zip_t* archive, zip_uint64_t index, zip_file_t* file, std::uint64_t delivered,
                          const std::string& password);

// Opens an entry for reading. Entries whose compression or encryption the library cannot undo are
// refused before the library tries: libzip 1.7 loses memory on that failure.
zip_file_t* openEntry(zip_t* archive, zip_uint64_t index, const std::string& password);

}  // namespace za
