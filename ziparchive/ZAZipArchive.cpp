/*
 * Reads zip archives through libzip. It lists entry names decoded to UTF-8, tells whether any
 * entry is encrypted and whether a password opens the archive, and holds shared helpers for
 * errors, opening entries, DOS dates and name and byte encodings. openEntry checks that an entry's
 * compression and encryption methods are supported before opening it, and sets a specific libzip
 * code on the archive's error when they are not. The password test reads an encrypted entry to its
 * end. There isSpuriousCRCFailure, backed by aesEntryAuthenticates, lets an AES entry whose stored
 * checksum is zero pass when its authentication code matches.
 */
#include "ziparchive/ZAZipArchive.h"

#include <iconv.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <zip.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <vector>

#include "ziparchive/ZAZipArchiveParts.h"

// The reading side (entry names, password tests) and the helpers of every side. Extraction lives in
// ZAZipArchiveExtraction.cpp, writing in ZAZipArchiveWriting.cpp.

namespace za {

platform::Error zipError(std::int64_t code, std::string text) {
  return platform::Error::make(ZAZipArchiveErrorDomain, code, std::move(text));
}

// This is libzip's own code from the file's error, not the system errno.
int zipFileErrorCode(zip_file_t* file) { return zip_error_code_zip(zip_file_get_error(file)); }

// These codes mean the entry's bytes or the password are bad rather than an I/O or resource
// failure; isPasswordValidForArchiveAtPath reads them as a wrong password.
bool isDataError(int code) {
  return code == ZIP_ER_CRC || code == ZIP_ER_ZLIB || code == ZIP_ER_COMPRESSED_DATA || code == ZIP_ER_EOF ||
         code == ZIP_ER_WRONGPASSWD || code == ZIP_ER_NOPASSWD || code == ZIP_ER_INCONS;
}

namespace {

// Checks a WinZip AES entry's authentication code (HMAC-SHA1 over the encrypted bytes, keyed from
// the password by PBKDF2) against the raw entry: salt, password verifier, encrypted data, code.
bool aesEntryAuthenticates(zip_t* archive, zip_uint64_t index, const std::string& password) {
  // Both the encryption method and the compressed size must be known, or the entry cannot be
  // checked.
  zip_stat_t stat;
  zip_stat_init(&stat);
  if (zip_stat_index(archive, index, 0, &stat) != 0 || !(stat.valid & ZIP_STAT_ENCRYPTION_METHOD) ||
      !(stat.valid & ZIP_STAT_COMP_SIZE)) {
    return false;
  }
  // Key length follows the AES method: 16, 24 or 32 bytes. Any other method is not AES and fails.
  std::size_t keyLength;
  switch (stat.encryption_method) {
    case ZIP_EM_AES_128:
      keyLength = 16;
      break;
    case ZIP_EM_AES_192:
      keyLength = 24;
      break;
    case ZIP_EM_AES_256:
      keyLength = 32;
      break;
    default:
      return false;
  }
  constexpr std::size_t kCodeLength = 10;
  // The salt is half the key length (8, 12 or 16 bytes). It is followed by a 2-byte verifier, the
  // data and a 10-byte code, so for AES-256 the entry needs at least 16+2+10 = 28 bytes.
  const std::size_t saltLength = keyLength / 2;
  if (stat.comp_size < saltLength + 2 + kCodeLength) return false;
  // ZIP_FL_ENCRYPTED reads the stored encrypted bytes instead of decrypting them.
  ZipFileHandle raw(zip_fopen_index(archive, index, ZIP_FL_ENCRYPTED));
  if (!raw) return false;
  // Fails on end or error before size bytes arrive, so a truncated entry gives false instead of a
  // partial check.
  auto readExactly = [&](void* out, std::size_t size) {
    auto* p = static_cast<std::uint8_t*>(out);
    while (size > 0) {
      zip_int64_t got = zip_fread(raw.get(), p, size);
      if (got <= 0) return false;
      p += got;
      size -= static_cast<std::size_t>(got);
    }
    return true;
  };
  std::uint8_t salt[16];
  std::uint8_t verifier[2];
  if (!readExactly(salt, saltLength) || !readExactly(verifier, 2)) return false;
  // PBKDF2 yields 2*keyLength+2 bytes, which is 66 for AES-256 (the array's full size). The first
  // keyLength bytes are unused here, the next keyLength are the HMAC key, and the last 2 are
  // compared with the stored verifier, which rejects most wrong passwords before the full read.
  std::uint8_t keys[2 * 32 + 2];
  if (PKCS5_PBKDF2_HMAC_SHA1(password.data(), static_cast<int>(password.size()), salt,
                             static_cast<int>(saltLength), 1000, static_cast<int>(2 * keyLength + 2),
                             keys) != 1 ||
      std::memcmp(keys + 2 * keyLength, verifier, 2) != 0) {
    return false;
  }
  // Each later step runs only while ok holds, and the context and MAC are freed on every path;
  // both free calls accept null.
  EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  EVP_MAC_CTX* context = mac ? EVP_MAC_CTX_new(mac) : nullptr;
  char digest[] = "SHA1";
  OSSL_PARAM parameters[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                             OSSL_PARAM_construct_end()};
  bool ok = context && EVP_MAC_init(context, keys + keyLength, keyLength, parameters) == 1;
  // Length of the encrypted data is comp_size less the salt, verifier and code. For example, 1028
  // bytes with AES-256 leaves 1000, read in 64 KiB chunks.
  std::uint64_t left = stat.comp_size - saltLength - 2 - kCodeLength;
  std::vector<std::uint8_t> buffer(64 * 1024);
  while (ok && left > 0) {
    const std::size_t chunk = static_cast<std::size_t>(std::min<std::uint64_t>(left, buffer.size()));
    ok = readExactly(buffer.data(), chunk) && EVP_MAC_update(context, buffer.data(), chunk) == 1;
    left -= chunk;
  }
  std::uint8_t computed[EVP_MAX_MD_SIZE];
  std::size_t computedLength = 0;
  std::uint8_t stored[kCodeLength];
  // The stored code is the first 10 bytes of the HMAC-SHA1 digest. It is read after the data and
  // compared against the computed digest.
  ok = ok && EVP_MAC_final(context, computed, &computedLength, sizeof computed) == 1 &&
       computedLength >= kCodeLength && readExactly(stored, kCodeLength) &&
       std::memcmp(computed, stored, kCodeLength) == 0;
  EVP_MAC_CTX_free(context);
  EVP_MAC_free(mac);
  return ok;
}

}  // namespace

// True only when all of these hold: the read failed on a CRC error, a password was given, libzip
// had delivered exactly the entry's full size, the stored CRC is zero, and the AES code
// authenticates. The content was then complete and authenticated, and the failure comes only from
// the zero checksum.
bool isSpuriousCRCFailure(zip_t* archive, zip_uint64_t index, zip_file_t* file, std::uint64_t delivered,
                          const std::string& password) {
  if (zipFileErrorCode(file) != ZIP_ER_CRC || password.empty()) return false;
  zip_stat_t stat;
  zip_stat_init(&stat);
  if (zip_stat_index(archive, index, 0, &stat) != 0 || !(stat.valid & ZIP_STAT_SIZE) ||
      stat.size != delivered) {
    return false;
  }
  return (stat.valid & ZIP_STAT_CRC) && stat.crc == 0 && aesEntryAuthenticates(archive, index, password);
}

// Errors are set on the archive's error because no file handle exists yet, and callers read them
// there with zip_get_error. An empty password opens the entry without one.
zip_file_t* openEntry(zip_t* archive, zip_uint64_t index, const std::string& password) {
  zip_stat_t stat;
  zip_stat_init(&stat);
  if (zip_stat_index(archive, index, 0, &stat) != 0) return nullptr;
  if ((stat.valid & ZIP_STAT_COMP_METHOD) && !zip_compression_method_supported(stat.comp_method, 0)) {
    zip_error_set(zip_get_error(archive), ZIP_ER_COMPNOTSUPP, 0);
    return nullptr;
  }
  if ((stat.valid & ZIP_STAT_ENCRYPTION_METHOD) && stat.encryption_method != ZIP_EM_NONE &&
      !zip_encryption_method_supported(stat.encryption_method, 0)) {
    zip_error_set(zip_get_error(archive), ZIP_ER_ENCRNOTSUPP, 0);
    return nullptr;
  }
  return zip_fopen_index_encrypted(archive, index, 0, password.empty() ? nullptr : password.c_str());
}
}  // namespace za

namespace {

using namespace za;
using platform::Error;

// A strict check. Lead bytes C0, C1 and above F4 are refused, and 2-byte overlong forms are
// excluded by the C2 floor. After decoding, overlong 3- and 4-byte forms, values above 0x10FFFF
// and surrogates are refused. The n - i <= extra test catches a sequence cut off at the end: a
// 3-byte lead with 2 bytes left gives 2 <= 2 and fails.
bool isValidUTF8(const unsigned char* s, std::size_t n) {
  std::size_t i = 0;
  while (i < n) {
    unsigned char c = s[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t extra;
    std::uint32_t code;
    if (c >= 0xC2 && c <= 0xDF) {
      extra = 1;
      code = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
      extra = 2;
      code = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      extra = 3;
      code = c & 0x07;
    } else {
      return false;
    }
    if (n - i <= extra) return false;
    for (std::size_t k = 1; k <= extra; ++k) {
      if ((s[i + k] & 0xC0) != 0x80) return false;
      code = (code << 6) | (s[i + k] & 0x3F);
    }
    if ((extra == 2 && code < 0x800) || (extra == 3 && (code < 0x10000 || code > 0x10FFFF)) ||
        (code >= 0xD800 && code <= 0xDFFF)) {
      return false;
    }
    i += extra + 1;
  }
  return true;
}

// The zip format's legacy code page for names without the UTF-8 flag; nullopt when the bytes do
// not read as a name (control characters) or cannot be converted.
std::optional<std::string> decodeLegacyName(const unsigned char* s, std::size_t n) {
  // Control bytes are refused before conversion, so binary-looking names fall through to the hex
  // form in _filenameStringWithCString.
  for (std::size_t i = 0; i < n; ++i) {
    if (s[i] < 0x20 || s[i] == 0x7F) return std::nullopt;
  }
  iconv_t cd = ::iconv_open("UTF-8", "CP437");
  if (cd == reinterpret_cast<iconv_t>(-1)) return std::nullopt;
  // All CP437 characters lie in the Basic Multilingual Plane, so each byte needs at most 3 UTF-8
  // bytes and n*4+4 always leaves room; the unused tail is cut afterwards.
  std::string out(n * 4 + 4, '\0');
  char* in = const_cast<char*>(reinterpret_cast<const char*>(s));
  std::size_t inLeft = n;
  char* o = out.data();
  std::size_t outLeft = out.size();
  std::size_t result = ::iconv(cd, &in, &inLeft, &o, &outLeft);
  ::iconv_close(cd);
  // Any conversion error or leftover input rejects the whole name.
  if (result == static_cast<std::size_t>(-1) || inLeft != 0) return std::nullopt;
  out.resize(out.size() - outLeft);
  return out;
}

}  // namespace

std::optional<std::vector<std::string>> ZAZipArchive::entryNamesOfArchiveAtPath(const std::string& path,
                                                                                platform::Error* error) {
  int openError = 0;
  // Names are fetched raw and decoded here according to the host system. Backslashes then become
  // slashes so both separators split alike. One entry whose name cannot be read fails the whole
  // listing.
  ZipHandle archive(zip_open(path.c_str(), ZIP_RDONLY, &openError));
  if (!archive) {
    platform::fail(error, zipError(ZAZipArchiveErrorCodeFailedOpenZipFile, "failed to open zip file"));
    return std::nullopt;
  }
  const zip_int64_t count = zip_get_num_entries(archive.get(), 0);
  std::vector<std::string> names;
  names.reserve(count > 0 ? static_cast<std::size_t>(count) : 0);
  for (zip_int64_t index = 0; index < count; ++index) {
    const char* raw = zip_get_name(archive.get(), static_cast<zip_uint64_t>(index), ZIP_FL_ENC_RAW);
    if (!raw) {
      platform::fail(error,
                     zipError(ZAZipArchiveErrorCodeFileInfoNotLoadable, "failed to retrieve info for file"));
      return std::nullopt;
    }
    zip_uint8_t host = 0;
    zip_uint32_t attributes = 0;
    zip_file_get_external_attributes(archive.get(), static_cast<zip_uint64_t>(index), 0, &host, &attributes);
    std::string name = _entryNameWithBytes(raw, std::strlen(raw), host);
    std::replace(name.begin(), name.end(), '\\', '/');
    names.push_back(std::move(name));
  }
  return names;
}

// ---------------------------------------------------------------------------------------------
// Password tests

bool ZAZipArchive::isFilePasswordProtectedAtPath(const std::string& path) {
  // Returns true at the first entry with any encryption method. An archive that cannot be opened,
  // an entry that cannot be examined, or an archive with no entries gives false.
  int openError = 0;
  ZipHandle archive(path.empty() ? nullptr : zip_open(path.c_str(), ZIP_RDONLY, &openError));
  if (!archive) return false;
  zip_int64_t count = zip_get_num_entries(archive.get(), 0);
  for (zip_int64_t index = 0; index < count; ++index) {
    zip_stat_t stat;
    zip_stat_init(&stat);
    if (zip_stat_index(archive.get(), static_cast<zip_uint64_t>(index), 0, &stat) != 0) return false;
    if ((stat.valid & ZIP_STAT_ENCRYPTION_METHOD) && stat.encryption_method != ZIP_EM_NONE) return true;
  }
  return false;
}

bool ZAZipArchive::isPasswordValidForArchiveAtPath(const std::string& path, const std::string& password,
                                                   Error* error) {
  // The error is cleared first, so false with an empty error means a wrong password and false with
  // an error means a failure. Unencrypted entries only need to open, and an archive with no
  // encrypted entries gives true.
  if (error) *error = Error{};
  int openError = 0;
  ZipHandle archive(path.empty() ? nullptr : zip_open(path.c_str(), ZIP_RDONLY, &openError));
  if (!archive) {
    return platform::fail(error, zipError(ZAZipArchiveErrorCodeFailedOpenZipFile, "failed to open zip file"));
  }
  zip_int64_t count = zip_get_num_entries(archive.get(), 0);
  for (zip_int64_t i = 0; i < count; ++i) {
    const auto index = static_cast<zip_uint64_t>(i);
    zip_stat_t stat;
    zip_stat_init(&stat);
    if (zip_stat_index(archive.get(), index, 0, &stat) != 0) {
      return platform::fail(
          error, zipError(ZAZipArchiveErrorCodeFileInfoNotLoadable, "failed to retrieve info for file"));
    }
    const bool encrypted = (stat.valid & ZIP_STAT_ENCRYPTION_METHOD) && stat.encryption_method != ZIP_EM_NONE;
    ZipFileHandle file(openEntry(archive.get(), index, password));
    if (!file) {
      int code = zip_error_code_zip(zip_get_error(archive.get()));
      // A wrong or missing password at open is a plain false for an encrypted entry; for an
      // unencrypted entry the same codes are reported as a failure.
      if (encrypted && (code == ZIP_ER_WRONGPASSWD || code == ZIP_ER_NOPASSWD)) return false;
      return platform::fail(
          error, zipError(ZAZipArchiveErrorCodeFailedOpenFileInZip, "failed to open first file in zip file"));
    }
    if (!encrypted) continue;
    // The whole entry is read: only its checksum (or authentication code) tells a wrong password
    // that passed the header's quick check from the right one.
    std::vector<char> buffer(64 * 1024);
    std::uint64_t delivered = 0;
    for (;;) {
      zip_int64_t got = zip_fread(file.get(), buffer.data(), buffer.size());
      // The first encrypted entry read to its end settles the answer: true is returned without
      // looking at later entries.
      if (got == 0) return true;
      if (got > 0) delivered += static_cast<std::uint64_t>(got);
      // delivered counts only bytes actually returned, so isSpuriousCRCFailure can confirm the
      // whole entry arrived.
      if (got < 0 && isSpuriousCRCFailure(archive.get(), index, file.get(), delivered, password)) return true;
      if (got < 0) {
        if (isDataError(zipFileErrorCode(file.get()))) return false;
        return platform::fail(error, zipError(ZAZipArchiveErrorCodeFileContentNotReadable,
                                              "failed to read contents of file entry"));
      }
    }
  }
  return true;
}

// ---------------------------------------------------------------------------------------------
// Helpers

platform::Date ZAZipArchive::_dateWithMSDOSFormat(std::uint32_t d) {
  // Bit layout, high to low: year since 1980 in bits 31–25, month 24–21, day 20–16, hour 15–11,
  // minute 10–5, seconds/2 in bits 4–0. mktime reads this as local time, and tm_isdst -1 lets it
  // decide daylight saving. For example, 0x00210000 is 1980-01-01 00:00:00.
  std::tm parts{};
  parts.tm_year = static_cast<int>((d >> 25) + 1980 - 1900);
  parts.tm_mon = static_cast<int>((d >> 21) & 15) - 1;
  parts.tm_mday = static_cast<int>((d >> 16) & 31);
  parts.tm_hour = static_cast<int>((d >> 11) & 31);
  parts.tm_min = static_cast<int>((d >> 5) & 63);
  parts.tm_sec = static_cast<int>((d & 31) * 2);
  parts.tm_isdst = -1;
  return platform::Date::fromTimeIntervalSince1970(static_cast<double>(std::mktime(&parts)));
}

// The inverse of the decoding above, in local time. A date before 1980, or one that cannot be
// converted, clamps to 1980-01-01 00:00:00. A date after 2107 clamps to 2107-12-31 23:59:58, since
// 127 fills the 7-bit year field. Odd seconds round down: 13 s is stored as 6, meaning 12 s.
std::uint32_t ZAZipArchive::dosDateWithDate(const platform::Date& date) {
  auto seconds = static_cast<std::time_t>(std::floor(date.timeIntervalSince1970()));
  std::tm parts{};
  if (!::localtime_r(&seconds, &parts)) return (1u << 21) | (1u << 16);
  int year = parts.tm_year + 1900;
  if (year < 1980) return (1u << 21) | (1u << 16);  // 1980-01-01 00:00:00
  if (year > 2107) return (127u << 25) | (12u << 21) | (31u << 16) | (23u << 11) | (59u << 5) | 29u;
  return (static_cast<std::uint32_t>(year - 1980) << 25) |
         (static_cast<std::uint32_t>(parts.tm_mon + 1) << 21) |
         (static_cast<std::uint32_t>(parts.tm_mday) << 16) |
         (static_cast<std::uint32_t>(parts.tm_hour) << 11) | (static_cast<std::uint32_t>(parts.tm_min) << 5) |
         static_cast<std::uint32_t>(parts.tm_sec / 2);
}

// Stops at the first NUL. Valid UTF-8 is kept as it is, otherwise the CP437 reading is used,
// otherwise the hex of all size bytes, including any past the NUL, so every name yields some text.
std::string ZAZipArchive::_filenameStringWithCString(const char* bytes, std::size_t size) {
  const auto* s = reinterpret_cast<const unsigned char*>(bytes);
  const std::size_t length = std::find(s, s + size, 0) - s;
  if (isValidUTF8(s, length)) return std::string(bytes, length);
  if (auto decoded = decodeLegacyName(s, length)) return *decoded;
  return _hexString(platform::Data(s, s + size));
}

// A name made on Unix with no control characters is taken byte for byte, even when it is not valid
// UTF-8. Names from other hosts, or with control characters, go through the decoding above.
std::string ZAZipArchive::_entryNameWithBytes(const char* bytes, std::size_t size, std::uint8_t host) {
  const auto* s = reinterpret_cast<const unsigned char*>(bytes);
  const std::size_t length = std::find(s, s + size, 0) - s;
  const bool printable = std::none_of(s, s + length, [](unsigned char c) { return c < 0x20 || c == 0x7F; });
  if (host == kZAHostUnix && printable) return std::string(bytes, length);
  return _filenameStringWithCString(bytes, size);
}

// Upper-case, two digits per byte, high nibble first: {0x0A, 0xFF} gives "0AFF".
std::string ZAZipArchive::_hexString(const platform::Data& data) {
  static const char kDigits[] = "0123456789ABCDEF";
  std::string text;
  text.reserve(data.size() * 2);
  for (std::uint8_t byte : data) {
    text += kDigits[byte >> 4];
    text += kDigits[byte & 15];
  }
  return text;
}

// Uses the URL-safe alphabet, with '-' and '_' as the last two symbols, and '=' padding. Each 3
// bytes give 4 characters, a 1-byte tail gives 2 characters plus "==", and a 2-byte tail gives 3
// plus "=". For example, {0xFB, 0xFF} gives "-_8=".
std::string ZAZipArchive::_base64RFC4648(const platform::Data& data) {
  static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string text;
  text.reserve((data.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    std::uint32_t v = (data[i] << 16) | (data[i + 1] << 8) | data[i + 2];
    text += kAlphabet[(v >> 18) & 63];
    text += kAlphabet[(v >> 12) & 63];
    text += kAlphabet[(v >> 6) & 63];
    text += kAlphabet[v & 63];
  }
  if (data.size() - i == 1) {
    std::uint32_t v = data[i] << 16;
    text += kAlphabet[(v >> 18) & 63];
    text += kAlphabet[(v >> 12) & 63];
    text += "==";
  } else if (data.size() - i == 2) {
    std::uint32_t v = (data[i] << 16) | (data[i + 1] << 8);
    text += kAlphabet[(v >> 18) & 63];
    text += kAlphabet[(v >> 12) & 63];
    text += kAlphabet[(v >> 6) & 63];
    text += '=';
  }
  return text;
}
