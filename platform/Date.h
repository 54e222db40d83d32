#pragma once

#include <chrono>
#include <iosfwd>
#include <optional>
#include <string>

namespace platform {

// A point in time with sub-second precision, held as seconds since the 2001-01-01 reference date
// (UTC), the form archives and property lists store: a date read from one is kept to the bit, and
// written back unchanged.
class Date {
 public:
  // Seconds from 1970-01-01 to the 2001-01-01 reference date used by archives.
  static constexpr double kReferenceOffset = 978307200.0;

  Date() = default;
  static Date now();
  static Date fromTimeIntervalSince1970(double seconds) { return Date(seconds - kReferenceOffset); }
  static Date fromTimeIntervalSinceReferenceDate(double seconds) { return Date(seconds); }
  static Date distantPast() { return fromTimeIntervalSince1970(-62135769600.0); }
  static Date distantFuture() { return fromTimeIntervalSince1970(64092211200.0); }
  // Parses ISO 8601 texts such as "2024-05-01T12:30:00Z", "2024-05-01T12:30:00.250+02:00" or
  // "2024-05-01"; nullopt for anything else.
  static std::optional<Date> fromISO8601(const std::string& text);

  double timeIntervalSince1970() const { return sinceReference_ + kReferenceOffset; }
  double timeIntervalSinceReferenceDate() const { return sinceReference_; }
  double timeIntervalSinceNow() const { return sinceReference_ - now().sinceReference_; }
  double timeIntervalSince(const Date& other) const { return sinceReference_ - other.sinceReference_; }
  Date addingTimeInterval(double seconds) const { return Date(sinceReference_ + seconds); }

  // "2024-05-01T12:30:00Z" (UTC); with milliseconds "2024-05-01T12:30:00.250Z". Years before 1000
  // have four digits too ("0999-...").
  std::string iso8601(bool withMilliseconds = false) const;

  auto operator<=>(const Date&) const = default;

 private:
  explicit Date(double sinceReference) : sinceReference_(sinceReference) {}
  double sinceReference_ = -kReferenceOffset;  // a date made empty is 1970-01-01
};

// The date in a readable form (seconds since 2001 and, within the years 1 to 9999, the calendar
// form), for diagnostics and failed test comparisons.
std::ostream& operator<<(std::ostream& out, const Date& value);

}  // namespace platform
