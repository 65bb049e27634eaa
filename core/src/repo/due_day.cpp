/*
 * Tells by plain arithmetic whether a text is a calendar day: is_calendar_day checks the shape,
 * reads three numbers through digits and bounds the day with days_in_month, and ensure_due_day
 * turns a refusal into the constraint error.
 */
#include "repo/due_day.h"

#include <sqlite3.h>

namespace quorvel::repo {
namespace {

// SQLite's message for a failed column CHECK names the expression as it was
// written in the table's definition.
constexpr char kDueOnCheckFailed[] =
    "CHECK constraint failed: due_on IS NULL OR (date(due_on) IS NOT NULL AND date(due_on) = "
    "due_on)";

// The caller checks the length first: text[i] is read without a bounds test.
bool digits(std::string_view text, size_t from, size_t count, int& value) {
  value = 0;
  for (size_t i = from; i < from + count; ++i) {
    char c = text[i];
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
  }
  return true;
}

bool is_leap_year(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

int days_in_month(int year, int month) {
  static constexpr int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && is_leap_year(year) ? 29 : kDays[month - 1];
}

}  // namespace

bool is_calendar_day(std::string_view text) {
  if (text.size() != 10 || text[4] != '-' || text[7] != '-') return false;
  int year = 0;
  int month = 0;
  int day = 0;
  if (!digits(text, 0, 4, year) || !digits(text, 5, 2, month) || !digits(text, 8, 2, day)) {
    return false;
  }
  // The month is tested before days_in_month runs, which indexes its table with month - 1;
  // "2026-02-30" passes the month and fails on 30 > 28.
  return month >= 1 && month <= 12 && day >= 1 && day <= days_in_month(year, month);
}

Status ensure_due_day(const std::optional<std::string>& day) {
  if (!day || is_calendar_day(*day)) return {};
  return Error{kDueOnCheckFailed, SQLITE_CONSTRAINT_CHECK};
}

}  // namespace quorvel::repo
