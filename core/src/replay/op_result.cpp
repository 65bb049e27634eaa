/*
 * Turns storage errors into classified OpErrors and the two replay enums into their names.
 */
#include "replay/op_result.h"

#include <sqlite3.h>

namespace quorvel::replay {

std::string_view class_name(OpErrorClass c) {
  switch (c) {
    case OpErrorClass::Unknown: return "Unknown";
    case OpErrorClass::Rejected: return "Rejected";
    case OpErrorClass::MissingDependency: return "MissingDependency";
    case OpErrorClass::Local: return "Local";
  }
  // Reached only by a value outside the enumerators, such as a cast one; without a default label
  // the compiler can warn about a new enumerator left out above.
  return "?";
}

std::string_view kind_name(OutcomeKind k) {
  switch (k) {
    case OutcomeKind::Applied: return "Applied";
    case OutcomeKind::AlreadyLogged: return "AlreadyLogged";
    case OutcomeKind::Superseded: return "Superseded";
    case OutcomeKind::TargetTombstoned: return "TargetTombstoned";
    case OutcomeKind::ParentTombstoned: return "ParentTombstoned";
    case OutcomeKind::Renumbered: return "Renumbered";
  }
  return "?";
}

OpError local(const Error& error) { return {OpErrorClass::Local, error.message}; }

OpError db_err(std::string_view context, const Error& error) {
  // An extended SQLite code keeps its primary code in the low byte: SQLITE_CONSTRAINT_UNIQUE is
  // 2067, and 2067 & 0xff is 19, SQLITE_CONSTRAINT.
  bool constraint = (error.sqlite_code & 0xff) == SQLITE_CONSTRAINT;
  std::string message(context);
  message += ":";
  message += error.message;
  return {constraint ? OpErrorClass::Rejected : OpErrorClass::Local, std::move(message)};
}

}  // namespace quorvel::replay
