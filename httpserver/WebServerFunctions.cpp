/*
 * Implements the server's shared helpers: a log sink, HTTP and ISO 8601 dates in UTC, header
 * parameters, charset decoding into checked UTF-8, MIME lookup, percent and form decoding,
 * socket-address text, MD5 and Base64 through OpenSSL, and bounded decimal parsing. Every accepted
 * date text goes through a DateScanner chain and then dateFromParts, which rejects days that
 * timegm would roll over. WebServerBodyDescription chains the parameter lookup, the charset check
 * and the iconv decoder. The MIME table and the standard-error terminal test are computed on first
 * use and then shared by all callers.
 */
#include "httpserver/WebServerFunctions.h"

#include <arpa/inet.h>
#include <iconv.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <net/route.h>
#include <netdb.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <fstream>
#include <mutex>
#include <sstream>
#include <unordered_map>
#include <vector>

#include "platform/Escaping.h"
#include "platform/Log.h"

namespace {

// Only A–Z change, so bytes of 0x80 and above and the process locale never affect matching.
char lowerASCII(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string lowerASCII(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = lowerASCII(c);
  return out;
}

bool functionsEqualsIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lowerASCII(a[i]) != lowerASCII(b[i])) return false;
  }
  return true;
}

// The delimiters WebServerHeaderParameterValue accepts before a parameter name and stops an
// unquoted value at.
bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

// ---- Logging state ----

std::atomic<int> gLogLevel{kWebServerLoggingLevel_Info};
// -1 means standard error has not been tested yet; WebServerLogLine stores 0 or 1 after its first
// test.
std::atomic<int> gStandardErrorIsTerminal{-1};
std::mutex gLogHandlerMutex;
// Guarded by gLogHandlerMutex; gHasLogHandler mirrors whether it is non-empty so logging without a
// handler never takes the lock.
WebServerLogHandler gLogHandler;
std::atomic<bool> gHasLogHandler{false};

// Level 4 and any value outside 0–3 print as "ERROR".
const char* levelName(int level) {
  switch (level) {
    case kWebServerLoggingLevel_Debug:
      return "DEBUG";
    case kWebServerLoggingLevel_Verbose:
      return "VERBOSE";
    case kWebServerLoggingLevel_Info:
      return "INFO";
    case kWebServerLoggingLevel_Warning:
      return "WARNING";
    default:
      return "ERROR";
  }
}

// ---- Dates ----

constexpr const char* kDayNames[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr const char* kLongDayNames[] = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                         "Thursday", "Friday", "Saturday"};
constexpr const char* kMonthNames[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                       "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Whole seconds since 1970, rounded toward the past (a date is shown in the second it falls in).
std::int64_t wholeSeconds(const platform::Date& date) {
  double seconds = date.timeIntervalSince1970();
  auto whole = static_cast<std::int64_t>(seconds);
  // Truncation moves negative values toward zero: -1.5 becomes -1, which is later than -1.5, so it
  // is lowered to -2; 1.9 stays 1.
  if (static_cast<double>(whole) > seconds) --whole;
  return whole;
}

// False when gmtime_r cannot represent the second; both formatters then return the empty string.
bool brokenDownUTC(const platform::Date& date, std::tm* out) {
  auto seconds = static_cast<std::time_t>(wholeSeconds(date));
  return gmtime_r(&seconds, out) != nullptr;
}

// A small cursor over date text.
class DateScanner {
 public:
  // Holds a view, so the text must outlive the scanner; the cursor moves only on a successful
  // match.
  explicit DateScanner(std::string_view text) : text_(text) {}
  bool literal(std::string_view word) {
    if (text_.substr(pos_, word.size()) != word) return false;
    pos_ += word.size();
    return true;
  }
  // Takes exactly `digits` characters, all of them digits: number(2) on "08:" gives 8 and leaves
  // the cursor on ":".
  bool number(int digits, int* out) {
    if (pos_ + static_cast<std::size_t>(digits) > text_.size()) return false;
    int value = 0;
    for (int i = 0; i < digits; ++i) {
      char c = text_[pos_ + static_cast<std::size_t>(i)];
      if (c < '0' || c > '9') return false;
      value = value * 10 + (c - '0');
    }
    pos_ += static_cast<std::size_t>(digits);
    *out = value;
    return true;
  }
  // A day of the month written with one digit after a space ("Nov  6") or two digits.
  bool paddedDay(int* out) {
    if (literal(" ")) return number(1, out);
    return number(2, out);
  }
  // Takes the first name that is a prefix of the remaining text; within each day table and the
  // month table no name is a prefix of another, so order does not matter.
  bool oneOf(const char* const* names, int count, int* index) {
    for (int i = 0; i < count; ++i) {
      if (literal(names[i])) {
        *index = i;
        return true;
      }
    }
    return false;
  }
  // Every parser ends its chain with this, so trailing text after a valid date makes the whole
  // text invalid.
  bool atEnd() const { return pos_ == text_.size(); }

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
};

// The month is 0-based. Only upper limits are checked for the time fields, since DateScanner never
// yields negative numbers. A second of 60 passes and timegm carries it into the next minute.
std::optional<platform::Date> dateFromParts(int year, int month, int day, int hour, int minute, int second) {
  if (month < 0 || month > 11 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 60) {
    return std::nullopt;
  }
  std::tm parts{};
  parts.tm_year = year - 1900;
  parts.tm_mon = month;
  parts.tm_mday = day;
  parts.tm_hour = hour;
  parts.tm_min = minute;
  parts.tm_sec = second;
  // timegm both returns the seconds and normalises `parts` in place; the check below reads those
  // normalised fields.
  std::time_t seconds = timegm(&parts);
  // timegm normalises impossible days (Feb 31); such texts are not dates.
  if (parts.tm_mday != day || parts.tm_mon != month) return std::nullopt;
  return platform::Date::fromTimeIntervalSince1970(static_cast<double>(seconds));
}

// ---- Charsets ----

struct IconvHandle {
  // -1 is iconv_open's failure value; the destructor closes only a real handle, so every early
  // return releases the converter.
  iconv_t handle = reinterpret_cast<iconv_t>(-1);
  ~IconvHandle() {
    if (handle != reinterpret_cast<iconv_t>(-1)) iconv_close(handle);
  }
};

// ---- MIME types ----

const std::unordered_map<std::string, std::string>& systemMIMETypes() {
  // Built once on the first call; C++ runs a local static's initialiser only once, even when calls
  // overlap.
  static const std::unordered_map<std::string, std::string> table = [] {
    std::unordered_map<std::string, std::string> types;
    // When the file is missing, getline fails at once and only the fallback entries below are
    // used.
    std::ifstream in("/etc/mime.types");
    std::string line;
    while (std::getline(in, line)) {
      if (auto hash = line.find('#'); hash != std::string::npos) line.erase(hash);
      std::istringstream words(line);
      std::string type;
      // Blank and comment-only lines are skipped; a type listed without extensions adds nothing.
      if (!(words >> type)) continue;
      std::string extension;
      while (words >> extension) types.emplace(lowerASCII(extension), type);
    }
    // Used where the system has no table (or lacks these entries).
    const std::pair<const char*, const char*> fallback[] = {
        {"html", "text/html"},       {"htm", "text/html"},       {"txt", "text/plain"},
        {"js", "text/javascript"},   {"mjs", "text/javascript"}, {"json", "application/json"},
        {"xml", "application/xml"},  {"png", "image/png"},       {"jpg", "image/jpeg"},
        {"jpeg", "image/jpeg"},      {"gif", "image/gif"},       {"svg", "image/svg+xml"},
        {"ico", "image/x-icon"},     {"webp", "image/webp"},     {"woff", "font/woff"},
        {"woff2", "font/woff2"},     {"ttf", "font/ttf"},        {"otf", "font/otf"},
        {"pdf", "application/pdf"},  {"zip", "application/zip"}, {"wasm", "application/wasm"},
        {"map", "application/json"}, {"mp3", "audio/mpeg"},      {"mp4", "video/mp4"},
    };
    // emplace never replaces a key, so a system-file entry for an extension wins over the fallback
    // one, and within the file the first listing wins.
    for (const auto& [extension, type] : fallback) types.emplace(extension, type);
    return types;
  }();
  return table;
}

std::string defaultRouteInterface() {
  // Each row has the columns Iface, Destination, Gateway and Flags; destination and flags are hex.
  std::ifstream in("/proc/net/route");
  std::string line;
  std::getline(in, line);  // column titles
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string name, destination, gateway, flags;
    if (!(fields >> name >> destination >> gateway >> flags)) continue;
    unsigned long flagBits = std::strtoul(flags.c_str(), nullptr, 16);
    // An all-zero destination is the default route; RTF_UP skips routes that are down. The first
    // such row wins.
    if (destination == "00000000" && (flagBits & RTF_UP)) return name;
  }
  // Reached when the file cannot be read or has no usable default route.
  return "lo";
}

}  // namespace

// "Host" and "host" are neither less than the other, so the map keeps them as one key; "Accept"
// sorts before "accept-encoding" because it is a shorter equal prefix.
bool WebServerCaseInsensitiveLess::operator()(std::string_view a, std::string_view b) const {
  std::size_t n = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < n; ++i) {
    char x = lowerASCII(a[i]);
    char y = lowerASCII(b[i]);
    // Compared as unsigned bytes so that bytes of 0x80 and above sort after every ASCII character.
    if (x != y) return static_cast<unsigned char>(x) < static_cast<unsigned char>(y);
  }
  return a.size() < b.size();
}

// ---- Logging ----

int WebServerGetLogLevel() { return gLogLevel.load(std::memory_order_relaxed); }

void WebServerSetLogLevel(int level) { gLogLevel.store(level, std::memory_order_relaxed); }

// The flag and the function change together under the lock, so WebServerLogLine's locked recheck
// always sees a matching pair.
void WebServerSetLogHandler(WebServerLogHandler handler) {
  std::lock_guard lock(gLogHandlerMutex);
  gHasLogHandler = static_cast<bool>(handler);
  gLogHandler = std::move(handler);
}

void WebServerLogLine(int level, std::string_view message) {
  // The unlocked flag test is only a fast path; the handler may be cleared before the lock is
  // taken, so it is tested again under the lock.
  if (gHasLogHandler.load()) {
    std::lock_guard lock(gLogHandlerMutex);
    if (gLogHandler) {
      // The handler runs while gLogHandlerMutex is held, so it must not log through this function
      // or change the handler.
      gLogHandler(level, message);
      return;
    }
  }
  int terminal = gStandardErrorIsTerminal.load();
  if (terminal < 0) {
    // Concurrent first calls may both call isatty; they store the same answer.
    terminal = isatty(STDERR_FILENO) ? 1 : 0;
    gStandardErrorIsTerminal.store(terminal);
  }
  // With no handler and no terminal the line is dropped.
  if (!terminal) return;
  platform::writeToStandardError(fmt::format("[{}] {}\n", levelName(level), message));
}

// ---- Dates ----

void WebServerPrepareDateFormatters() {}

std::string WebServerRFC822FromDate(const platform::Date& date) {
  std::tm parts{};
  if (!brokenDownUTC(date, &parts)) return {};
  // A date 1.9 s into 08:49:37 prints ":37", since wholeSeconds rounds toward the past.
  return fmt::format("{}, {:02d} {} {:04d} {:02d}:{:02d}:{:02d} GMT", kDayNames[parts.tm_wday], parts.tm_mday,
                     kMonthNames[parts.tm_mon], parts.tm_year + 1900, parts.tm_hour, parts.tm_min,
                     parts.tm_sec);
}

std::optional<platform::Date> WebServerDateFromRFC822(std::string_view text) {
  int weekday = 0, day = 0, month = 0, year = 0, hour = 0, minute = 0, second = 0;
  {
    // Sun, 06 Nov 1994 08:49:37 GMT
    DateScanner s(text);
    // Each form gets a fresh scanner because a failed chain leaves the cursor partway through the
    // text. The weekday is read only for its shape and is not compared with the date.
    if (s.oneOf(kDayNames, 7, &weekday) && s.literal(", ") && s.number(2, &day) && s.literal(" ") &&
        s.oneOf(kMonthNames, 12, &month) && s.literal(" ") && s.number(4, &year) && s.literal(" ") &&
        s.number(2, &hour) && s.literal(":") && s.number(2, &minute) && s.literal(":") &&
        s.number(2, &second) && s.literal(" GMT") && s.atEnd()) {
      return dateFromParts(year, month, day, hour, minute, second);
    }
  }
  {
    // Sunday, 06-Nov-94 08:49:37 GMT
    DateScanner s(text);
    if (s.oneOf(kLongDayNames, 7, &weekday) && s.literal(", ") && s.number(2, &day) && s.literal("-") &&
        s.oneOf(kMonthNames, 12, &month) && s.literal("-") && s.number(2, &year) && s.literal(" ") &&
        s.number(2, &hour) && s.literal(":") && s.number(2, &minute) && s.literal(":") &&
        s.number(2, &second) && s.literal(" GMT") && s.atEnd()) {
      // Two-digit years: 70-99 are 1970-1999, the rest 2000-2069.
      return dateFromParts(year >= 70 ? 1900 + year : 2000 + year, month, day, hour, minute, second);
    }
  }
  {
    // Sun Nov  6 08:49:37 1994
    DateScanner s(text);
    // In "Nov  6" the literal takes the first space and paddedDay the second; "Nov 16" takes two
    // digits.
    if (s.oneOf(kDayNames, 7, &weekday) && s.literal(" ") && s.oneOf(kMonthNames, 12, &month) &&
        s.literal(" ") && s.paddedDay(&day) && s.literal(" ") && s.number(2, &hour) && s.literal(":") &&
        s.number(2, &minute) && s.literal(":") && s.number(2, &second) && s.literal(" ") &&
        s.number(4, &year) && s.atEnd()) {
      return dateFromParts(year, month, day, hour, minute, second);
    }
  }
  return std::nullopt;
}

std::string WebServerISO8601FromDate(const platform::Date& date) {
  std::tm parts{};
  if (!brokenDownUTC(date, &parts)) return {};
  return fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}+00:00", parts.tm_year + 1900,
                     parts.tm_mon + 1, parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec);
}

// Only the "+00:00" offset is read; "Z" or any other offset gives nullopt.
std::optional<platform::Date> WebServerDateFromISO8601(std::string_view text) {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  DateScanner s(text);
  if (s.number(4, &year) && s.literal("-") && s.number(2, &month) && s.literal("-") && s.number(2, &day) &&
      s.literal("T") && s.number(2, &hour) && s.literal(":") && s.number(2, &minute) && s.literal(":") &&
      s.number(2, &second) && s.literal("+00:00") && s.atEnd()) {
    // The text's month runs 1–12; dateFromParts wants 0–11.
    return dateFromParts(year, month - 1, day, hour, minute, second);
  }
  return std::nullopt;
}

// ---- Header values ----

std::optional<std::string> WebServerCanonicalHeaderValue(const std::optional<std::string>& value) {
  if (!value) return std::nullopt;
  auto semicolon = value->find(';');
  if (semicolon == std::string::npos) return lowerASCII(*value);
  // "Text/HTML; Charset=UTF-8" becomes "text/html; Charset=UTF-8".
  return lowerASCII(std::string_view(*value).substr(0, semicolon)) + value->substr(semicolon);
}

std::optional<std::string> WebServerHeaderValueBase(const std::optional<std::string>& value) {
  if (!value) return std::nullopt;
  // With no ";" find returns npos and substr keeps the whole value.
  return value->substr(0, value->find(';'));
}

std::optional<std::string> WebServerHeaderParameterValue(const std::optional<std::string>& value,
                                                         std::string_view name) {
  // An empty name would match at every delimiter, so it is refused outright.
  if (!value || name.empty()) return std::nullopt;
  const std::string& text = *value;
  const std::size_t n = text.size();
  bool inQuotes = false;
  for (std::size_t i = 0; i < n; ++i) {
    char c = text[i];
    // Quoted sections are skipped whole, and a backslash skips the next character, so `a="x;
    // charset=y"` never matches charset.
    if (inQuotes) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        inQuotes = false;
      }
      continue;
    }
    if (c == '"') {
      inQuotes = true;
      continue;
    }
    // A parameter name starts right after a delimiter, never at the very start of the value.
    if (i == 0) continue;
    char before = text[i - 1];
    if (!(isSpace(before) || before == ';' || before == ',')) continue;
    // The "=" must follow the name directly, so "charsets=" and "charset =" do not match; the size
    // test keeps that "=" inside the text.
    if (i + name.size() >= n ||
        !functionsEqualsIgnoringCase(std::string_view(text).substr(i, name.size()), name) ||
        text[i + name.size()] != '=') {
      continue;
    }
    std::size_t p = i + name.size() + 1;
    while (p < n && (text[p] == ' ' || text[p] == '\t')) ++p;
    std::string result;
    // Copies up to the closing quote, taking each escaped character as it is; an unclosed quote
    // yields the rest of the text.
    if (p < n && text[p] == '"') {
      for (++p; p < n && text[p] != '"'; ++p) {
        if (text[p] == '\\' && p + 1 < n) ++p;
        result.push_back(text[p]);
      }
      return result;
    }
    while (p < n && !isSpace(text[p]) && text[p] != ';' && text[p] != ',') result.push_back(text[p++]);
    return result;
  }
  return std::nullopt;
}

// ---- Text encodings and bodies ----

WebServerStringEncoding WebServerEncodingFromCharsetName(const std::optional<std::string>& name) {
  // A missing, empty or longer-than-64-character name falls back to UTF-8.
  if (!name || name->empty() || name->size() > 64) return kWebServerUTF8Encoding;
  std::string upper = *name;
  for (char& c : upper) c = (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
  if (upper == "UTF-8" || upper == "UTF8") return kWebServerUTF8Encoding;
  // Only plain charset names: the converter gives "/" a meaning of its own.
  for (char c : upper) {
    bool allowed = (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.' ||
                   c == ':' || c == '+';
    if (!allowed) return kWebServerUTF8Encoding;
  }
  // The converter is opened only to test that the system knows the name; the handle closes on
  // return and WebServerStringFromData opens its own from the returned upper-case name.
  IconvHandle probe;
  probe.handle = iconv_open("UTF-8", upper.c_str());
  if (probe.handle == reinterpret_cast<iconv_t>(-1)) return kWebServerUTF8Encoding;
  return upper;
}

bool WebServerIsValidUTF8(std::string_view text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* end = p + text.size();
  while (p < end) {
    unsigned char c = *p;
    if (c < 0x80) {
      ++p;
      continue;
    }
    int extra = 0;
    std::uint32_t code = 0;
    // The lead byte's high bits give the sequence length: 110xxxxx one continuation byte, 1110xxxx
    // two, 11110xxx three.
    if ((c & 0xE0) == 0xC0) {
      extra = 1;
      code = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      extra = 2;
      code = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      extra = 3;
      code = c & 0x07;
    } else {
      // A continuation byte (10xxxxxx) or F8–FF cannot start a character.
      return false;
    }
    // end - p counts the lead byte too, so at least extra + 1 bytes must remain.
    if (end - p <= extra) return false;
    for (int i = 1; i <= extra; ++i) {
      if ((p[i] & 0xC0) != 0x80) return false;
      code = (code << 6) | (p[i] & 0x3F);
    }
    static constexpr std::uint32_t kMinimum[] = {0, 0x80, 0x800, 0x10000};
    // C0 80 decodes to 0, below 0x80, an overlong form; ED A0 80 decodes to the surrogate 0xD800;
    // F4 90 80 80 decodes to 0x110000, past the last code point.
    if (code < kMinimum[extra] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return false;
    p += extra + 1;
  }
  return true;
}

std::optional<std::string> WebServerStringFromData(std::span<const std::uint8_t> data,
                                                   const WebServerStringEncoding& encoding) {
  // UTF-8 input is only checked and copied, never converted.
  if (encoding == kWebServerUTF8Encoding) {
    std::string text(data.begin(), data.end());
    if (!WebServerIsValidUTF8(text)) return std::nullopt;
    return text;
  }
  IconvHandle converter;
  converter.handle = iconv_open("UTF-8", encoding.c_str());
  if (converter.handle == reinterpret_cast<iconv_t>(-1)) return std::nullopt;
  std::string out;
  // A first guess of twice the input plus 16 bytes: 10 input bytes start with 36.
  out.resize(data.size() * 2 + 16);
  char* in = const_cast<char*>(reinterpret_cast<const char*>(data.data()));
  std::size_t inLeft = data.size();
  std::size_t produced = 0;
  while (true) {
    // Recomputed on each pass because the resize below may move the buffer.
    char* outPtr = out.data() + produced;
    std::size_t outLeft = out.size() - produced;
    // Once all input is consumed, a null input asks iconv to write any closing shift sequence.
    std::size_t result = iconv(converter.handle, inLeft > 0 ? &in : nullptr, &inLeft, &outPtr, &outLeft);
    produced = static_cast<std::size_t>(outPtr - out.data());
    if (result != static_cast<std::size_t>(-1)) {
      if (inLeft == 0) break;
      continue;
    }
    // E2BIG means the output ran out of room; iconv has kept its place in the input, so the buffer
    // doubles and the loop resumes.
    if (errno == E2BIG) {
      out.resize(out.size() * 2);
      continue;
    }
    return std::nullopt;  // an invalid or incomplete sequence
  }
  out.resize(produced);
  // Checks the converter's output with the same rules as for UTF-8 input.
  if (!WebServerIsValidUTF8(out)) return std::nullopt;
  return out;
}

bool WebServerIsTextualType(std::string_view contentType) {
  // Prefix matches are case-sensitive: "Text/plain" is not textual, while "application/json;
  // charset=utf-8" is.
  return contentType.starts_with("text/") || contentType.starts_with("application/json") ||
         contentType.starts_with("application/xml");
}

std::string WebServerBodyDescription(std::span<const std::uint8_t> data,
                                     const std::optional<std::string>& contentType) {
  if (contentType && WebServerIsTextualType(*contentType)) {
    auto charset = WebServerHeaderParameterValue(contentType, "charset");
    // No charset parameter means UTF-8; an unknown charset or bytes that fail to decode fall
    // through to the byte count.
    if (auto text = WebServerStringFromData(data, WebServerEncodingFromCharsetName(charset))) return *text;
  }
  // A 1024-byte image body reads "<1024 bytes>".
  return fmt::format("<{} bytes>", data.size());
}

std::string WebServerMIMETypeForExtension(std::string_view extension,
                                          const WebServerMIMETypeOverrides* overrides) {
  std::string lower = lowerASCII(extension);
  // An empty extension never reaches the overrides.
  if (lower.empty()) return "application/octet-stream";
  if (overrides) {
    // Override keys must already be lower case to match the lowered extension.
    if (auto it = overrides->find(lower); it != overrides->end()) return it->second;
  }
  // Fixed before the system table, so /etc/mime.types cannot change it.
  if (lower == "css") return "text/css";
  const auto& table = systemMIMETypes();
  if (auto it = table.find(lower); it != table.end()) return it->second;
  return "application/octet-stream";
}

// ---- Escaping ----

std::optional<std::string> WebServerPercentUnescape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out.push_back(text[i]);
      continue;
    }
    // The escape needs two more characters: "%4" or a trailing "%" gives nullopt.
    if (i + 2 >= text.size()) return std::nullopt;
    int high = platform::hexDigitValue(text[i + 1]);
    int low = platform::hexDigitValue(text[i + 2]);
    if (high < 0 || low < 0) return std::nullopt;
    // "%41" gives "A".
    out.push_back(static_cast<char>(high * 16 + low));
    i += 2;
  }
  // The decoded bytes must be UTF-8, so "%FF" alone gives nullopt.
  if (!WebServerIsValidUTF8(out)) return std::nullopt;
  return out;
}

WebServerQuery WebServerParseFormText(std::string_view text) {
  WebServerQuery arguments;
  std::size_t pos = 0;
  while (true) {
    std::size_t equals = text.find('=', pos);
    std::size_t keyEnd = equals == std::string_view::npos ? text.size() : equals;
    // Stops on empty text or an empty key: "=x" yields no pair.
    if (keyEnd == pos) break;  // nothing could be scanned
    std::string key(text.substr(pos, keyEnd - pos));
    // A trailing key without "=" is dropped: "a=1&b" yields only a.
    if (equals == std::string_view::npos) break;  // a last key without "="
    pos = equals + 1;
    std::size_t amp = text.find('&', pos);
    std::size_t valueEnd = amp == std::string_view::npos ? text.size() : amp;
    std::string value(text.substr(pos, valueEnd - pos));
    pos = valueEnd;
    // "+" becomes a space before unescaping, so "%2B" still decodes to a literal "+".
    for (char& c : key) c = c == '+' ? ' ' : c;
    for (char& c : value) c = c == '+' ? ' ' : c;
    auto unescapedKey = WebServerPercentUnescape(key);
    auto unescapedValue = WebServerPercentUnescape(value);
    if (unescapedKey && unescapedValue) {
      // A repeated key keeps its last value.
      arguments[*unescapedKey] = *unescapedValue;
    } else {
      // The logged key and value are the raw text with "+" already turned into spaces.
      WebServerLog(kWebServerLoggingLevel_Warning,
                   "Failed parsing URL encoded form for key \"{}\" and value \"{}\"", key, value);
    }
    if (pos >= text.size()) break;
    ++pos;  // the "&"
  }
  return arguments;
}

// ---- Addresses ----

std::string WebServerAddressText(const platform::Data& address, bool includeService) {
  // Fewer bytes than a family field cannot be any address.
  if (address.size() < sizeof(sa_family_t)) return {};
  sockaddr_storage storage{};
  // Copied into sockaddr_storage so getnameinfo sees an aligned structure; the min keeps oversized
  // input from overrunning it.
  std::memcpy(&storage, address.data(), std::min(address.size(), sizeof storage));
  socklen_t length = 0;
  // The family must match a full-size structure of that family; any other family gives the empty
  // string.
  if (storage.ss_family == AF_INET && address.size() >= sizeof(sockaddr_in)) {
    length = sizeof(sockaddr_in);
  } else if (storage.ss_family == AF_INET6 && address.size() >= sizeof(sockaddr_in6)) {
    length = sizeof(sockaddr_in6);
  } else {
    return {};
  }
  char host[NI_MAXHOST] = {};
  char service[32] = {};
  if (getnameinfo(reinterpret_cast<const sockaddr*>(&storage), length, host, sizeof host, service,
                  sizeof service, NI_NUMERICHOST | NI_NUMERICSERV | NI_NOFQDN) != 0) {
    return {};
  }
  if (includeService) return fmt::format("{}:{}", host, service);
  return host;
}

std::optional<std::string> WebServerPrimaryInterfaceAddress(bool useIPv6) {
  // The interface is chosen from /proc/net/route even when IPv6 is asked for.
  std::string interfaceName = defaultRouteInterface();
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return std::nullopt;
  std::optional<std::string> result;
  int family = useIPv6 ? AF_INET6 : AF_INET;
  // Takes the first address of the wanted family on that interface while the interface is up.
  for (ifaddrs* entry = list; entry; entry = entry->ifa_next) {
    if (!entry->ifa_name || interfaceName != entry->ifa_name || !(entry->ifa_flags & IFF_UP) ||
        !entry->ifa_addr || entry->ifa_addr->sa_family != family) {
      continue;
    }
    std::size_t length = family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
    platform::Data bytes(reinterpret_cast<const std::uint8_t*>(entry->ifa_addr),
                         reinterpret_cast<const std::uint8_t*>(entry->ifa_addr) + length);
    result = WebServerAddressText(bytes, false);
    break;
  }
  // The list is freed on every path after getifaddrs succeeds.
  freeifaddrs(list);
  // The empty string from WebServerAddressText means the address could not be rendered.
  if (result && result->empty()) return std::nullopt;
  return result;
}

// ---- Digests ----

std::string WebServerMD5HexDigestOfText(std::string_view text) {
  // Bytes after the first zero byte are not hashed; with no zero byte find gives npos and the
  // whole text is kept.
  text = text.substr(0, text.find('\0'));
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(text.data(), text.size(), digest, &length, EVP_md5(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(32);
  for (unsigned int i = 0; i < length; ++i) {
    // Each digest byte yields two characters, high nibble first, so 16 MD5 bytes give 32.
    out.push_back(kHex[digest[i] >> 4]);
    out.push_back(kHex[digest[i] & 0x0F]);
  }
  return out;
}

std::string WebServerBase64(std::string_view bytes) {
  // Every 3 input bytes become 4 characters, plus 1 for the terminating zero EVP_EncodeBlock
  // writes: 5 bytes reserve 9.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  int written =
      EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                      reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  // Trims to the characters written, without the zero; empty input gives "".
  out.resize(static_cast<std::size_t>(std::max(written, 0)));
  return out;
}

// ---- Numbers ----

std::optional<std::uint64_t> WebServerParseDecimal(std::string_view text) {
  // Signs, spaces and empty text are all rejected; leading zeros are accepted.
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    auto digit = static_cast<std::uint64_t>(c - '0');
    // Rejects before multiplying: "18446744073709551615" is accepted, while "18446744073709551616"
    // fails at the last digit since 1844674407370955161 exceeds (UINT64_MAX - 6) / 10.
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}
