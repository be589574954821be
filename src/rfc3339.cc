/*
 * Converts between timestamp text and a count of seconds since 0001-01-01 UTC plus nanoseconds and
 * the written offset. Parsing moves one cursor, `pos`, left to right through the small readers,
 * checks each field's range, then turns the date into a day number and subtracts the offset.
 * Formatting runs the other way: it adds the offset back, splits the sum into day and second of
 * day, and turns the day number into a date. The two calendar functions must stay exact inverses,
 * or text would no longer survive the round trip.
 */
#include "rfc3339.h"

#include <cstdio>

namespace folvane {
namespace {

// Reads exactly `count` digits at `pos`, advancing it. False if any is missing.
bool readDigits(std::string_view text, size_t& pos, int count, int& value) {
  // The callers keep `pos` at or below the size, so this subtraction cannot wrap. On failure `pos`
  // stays put, but `value` may already be overwritten.
  if (text.size() - pos < static_cast<size_t>(count)) return false;
  value = 0;
  for (int i = 0; i < count; ++i) {
    char c = text[pos + i];
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
  }
  pos += count;
  return true;
}

bool expect(std::string_view text, size_t& pos, char c) {
  if (pos >= text.size() || text[pos] != c) return false;
  ++pos;
  return true;
}

bool isDigit(std::string_view text, size_t pos) {
  return pos < text.size() && text[pos] >= '0' && text[pos] <= '9';
}

bool isLeapYear(int year) { return year % 4 == 0 && (year % 100 != 0 || year % 400 == 0); }

// `month` must be 1..12, since it indexes the table; the parser tests it before calling.
int daysInMonth(int year, int month) {
  static constexpr int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && isLeapYear(year) ? 29 : kDays[month - 1];
}

// Days from 0001-01-01 to the given date of the proleptic Gregorian calendar
// (negative for year 0). Counts in 400-year eras starting on March 1, so that
// the leap day falls at the end of each shifted year.
int64_t daysSinceYearOne(int year, int month, int day) {
  int64_t y = year - (month <= 2 ? 1 : 0);
  // Division truncates toward zero, so a negative year is shifted first: January of year 0 has y =
  // -1 and lands in era -1 as year 399.
  int64_t era = (y >= 0 ? y : y - 399) / 400;
  int64_t yearOfEra = y - era * 400;                                                  // 0..399
  // With March as month 0, (153 * m + 2) / 5 gives the days before month m: 31 for April, 61 for
  // May.
  int64_t dayOfYear = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;  // 0..365
  int64_t dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
  // era * 146097 + dayOfEra counts from 0000-03-01; 0001-01-01 is day 306.
  return era * 146097 + dayOfEra - 306;
}

struct CivilDate {
  int64_t Year;
  int Month, Day;
};

// The inverse of daysSinceYearOne.
CivilDate civilDate(int64_t days) {
  int64_t d = days + 306;  // from 0000-03-01
  int64_t era = (d >= 0 ? d : d - 146096) / 146097;
  int64_t dayOfEra = d - era * 146097;
  // Takes the leap days out before dividing by 365. Day 1460, the first leap day of an era,
  // becomes 1459 and stays in year 3; a plain division would give year 4.
  int64_t yearOfEra =
      (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;  // 0..399
  int64_t dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
  int64_t shiftedMonth = (5 * dayOfYear + 2) / 153;  // 0 is March
  int day = static_cast<int>(dayOfYear - (153 * shiftedMonth + 2) / 5 + 1);
  int month = static_cast<int>(shiftedMonth < 10 ? shiftedMonth + 3 : shiftedMonth - 9);
  return {era * 400 + yearOfEra + (month <= 2 ? 1 : 0), month, day};
}

// Rounds down, so that a time before year 1 still gets a second of day in 0..86399: local second
// -1 is day -1, second 86399.
int64_t floorDiv(int64_t a, int64_t b) { return a / b - (a % b != 0 && (a < 0) != (b < 0)); }

}  // namespace

std::string FormatRfc3339(const Timestamp& t) {
  int64_t local = t.Seconds + t.OffsetSeconds;
  int64_t days = floorDiv(local, 86400);
  int64_t secondOfDay = local - days * 86400;
  CivilDate date = civilDate(days);
  char buf[64];
  if (t.OffsetSeconds == 0 && date.Year >= 0 && date.Year <= 9999 && t.Nanos >= 0 &&
      t.Nanos <= 999999999) {
    // The form every record of a night has, written digit by digit: a
    // manifest checks the text of one on each of its lines.
    char* p = buf;
    // Each number right-aligned in `width` digits, then `after`.
    auto put = [&p](int64_t v, int width, char after) {
      // Fills from the right and would silently drop digits beyond `width`, hence the range checks
      // on year and nanoseconds above.
      for (int i = width - 1; i >= 0; --i, v /= 10) p[i] = static_cast<char>('0' + v % 10);
      p += width;
      *p++ = after;
    };
    put(date.Year, 4, '-');
    put(date.Month, 2, '-');
    put(date.Day, 2, 'T');
    put(secondOfDay / 3600, 2, ':');
    put(secondOfDay / 60 % 60, 2, ':');
    put(secondOfDay % 60, 2, '.');
    put(t.Nanos, 9, 'Z');
    return std::string(buf, p);
  }
  int n =
      std::snprintf(buf, sizeof buf, "%04lld-%02d-%02dT%02d:%02d:%02d.%09d",
                    static_cast<long long>(date.Year), date.Month, date.Day,
                    static_cast<int>(secondOfDay / 3600), static_cast<int>(secondOfDay / 60 % 60),
                    static_cast<int>(secondOfDay % 60), static_cast<int>(t.Nanos));
  std::string out(buf, static_cast<size_t>(n));
  if (t.OffsetSeconds == 0) return out + "Z";
  // The sign is printed separately, so hours and minutes are taken from the magnitude: -19800
  // gives "-05:30".
  int offset = t.OffsetSeconds < 0 ? -t.OffsetSeconds : t.OffsetSeconds;
  std::snprintf(buf, sizeof buf, "%c%02d:%02d", t.OffsetSeconds < 0 ? '-' : '+', offset / 3600,
                offset / 60 % 60);
  return out + buf;
}

std::optional<Timestamp> ParseRfc3339(std::string_view text) {
  size_t pos = 0;
  int year, month, day, hour, minute, second;
  if (!readDigits(text, pos, 4, year) || !expect(text, pos, '-') ||
      !readDigits(text, pos, 2, month) || !expect(text, pos, '-') ||
      !readDigits(text, pos, 2, day) || !expect(text, pos, 'T')) {
    return std::nullopt;
  }
  if (month < 1 || month > 12 || day < 1 || day > daysInMonth(year, month)) {
    return std::nullopt;
  }
  // Some servers write the hour without its leading zero.
  if (!readDigits(text, pos, isDigit(text, pos + 1) ? 2 : 1, hour) || !expect(text, pos, ':') ||
      !readDigits(text, pos, 2, minute) || !expect(text, pos, ':') ||
      !readDigits(text, pos, 2, second)) {
    return std::nullopt;
  }
  if (hour > 23 || minute > 59 || second > 59) return std::nullopt;

  int32_t nanos = 0;
  if (pos < text.size() && (text[pos] == '.' || text[pos] == ',')) {
    ++pos;
    if (!isDigit(text, pos)) return std::nullopt;
    int digits = 0;
    for (; isDigit(text, pos); ++pos, ++digits) {
      // Further digits are consumed but not stored, which also keeps `nanos` within 32 bits.
      if (digits < 9) nanos = nanos * 10 + (text[pos] - '0');
    }
    // Scales a short fraction to nanoseconds: ".12" reads as 12 and becomes 120000000.
    for (; digits < 9; ++digits) nanos *= 10;
  }

  int32_t offset = 0;
  if (expect(text, pos, 'Z')) {
    // UTC.
  } else if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
    int sign = text[pos] == '-' ? -1 : 1;
    ++pos;
    int offsetHours, offsetMinutes;
    if (!readDigits(text, pos, 2, offsetHours) || !expect(text, pos, ':') ||
        !readDigits(text, pos, 2, offsetMinutes) || offsetHours > 23 || offsetMinutes > 59) {
      return std::nullopt;
    }
    offset = sign * (offsetHours * 3600 + offsetMinutes * 60);
  } else {
    return std::nullopt;
  }
  if (pos != text.size()) return std::nullopt;

  Timestamp t;
  int64_t secondOfDay = hour * 3600 + minute * 60 + second;
  // Local time minus offset is UTC, so "0001-01-01T00:00:00+01:00" gives -3600.
  t.Seconds = daysSinceYearOne(year, month, day) * 86400 + secondOfDay - offset;
  t.Nanos = nanos;
  t.OffsetSeconds = offset;
  return t;
}

}  // namespace folvane
