// The built-in migration list. The texts live one per file under
// db/migrations/ and are only ever included here.
#include "db/migrations.h"
#include "db/migrations/v0001.h"
#include "db/migrations/v0002.h"
#include "db/migrations/v0003.h"
#include "db/migrations/v0004.h"
#include "db/migrations/v0005.h"
#include "db/migrations/v0006.h"
#include "db/migrations/v0007.h"
#include "db/migrations/v0008.h"
#include "db/migrations/v0009.h"
#include "db/migrations/v0010.h"
#include "db/migrations/v0011.h"
#include "db/migrations/v0012.h"
#include "db/migrations/v0013.h"
#include "db/migrations/v0014.h"
#include "db/migrations/v0015.h"
#include "db/migrations/v0016.h"
#include "db/migrations/v0017.h"
#include "db/migrations/v0018.h"
#include "db/migrations/v0019.h"
#include "db/migrations/v0020.h"
#include "db/migrations/v0021.h"
#include "db/migrations/v0022.h"
#include "db/migrations/v0023.h"
#include "db/migrations/v0024.h"
#include "db/migrations/v0025.h"
#include "db/migrations/v0026.h"
#include "db/migrations/v0027.h"
#include "db/migrations/v0028.h"
#include "db/migrations/v0029.h"
#include "db/migrations/v0030.h"
#include "db/migrations/v0031.h"
#include "db/migrations/v0032.h"
#include "db/migrations/v0033.h"
#include "db/migrations/v0034.h"
#include "db/migrations/v0035.h"
#include "db/migrations/v0036.h"
#include "db/migrations/v0037.h"

namespace quorvel::db {

// The views point at string literals, so a caller may keep them for as long as it likes.
std::string_view debug_name(ForeignKeys foreign_keys) {
  switch (foreign_keys) {
    case ForeignKeys::Enforced:
      return "Enforced";
    case ForeignKeys::DisabledDuringBody:
      return "DisabledDuringBody";
  }
  // Reached only by a value that is no enumerator, such as one cast from an integer. With no
  // default label in the switch, compilers can warn when a new enumerator lacks a case.
  return "ForeignKeys(?)";
}

namespace {

using enum ForeignKeys;
namespace sql = migration_sql;

// One entry per line, so that a declaration stands out in review.
// clang-format off
constexpr std::array<Migration, LATEST_SCHEMA_VERSION> kMigrations = {{
    {1, Enforced, sql::V0001},
    {2, Enforced, sql::V0002},
    {3, Enforced, sql::V0003},
    {4, Enforced, sql::V0004},
    {5, Enforced, sql::V0005},
    {6, Enforced, sql::V0006},
    {7, Enforced, sql::V0007},
    {8, Enforced, sql::V0008},
    {9, Enforced, sql::V0009},
    {10, Enforced, sql::V0010},
    {11, Enforced, sql::V0011},
    {12, Enforced, sql::V0012},
    {13, Enforced, sql::V0013},
    {14, Enforced, sql::V0014},
    {15, Enforced, sql::V0015},
    {16, Enforced, sql::V0016},
    {17, Enforced, sql::V0017},
    {18, Enforced, sql::V0018},
    {19, Enforced, sql::V0019},
    {20, Enforced, sql::V0020},
    {21, Enforced, sql::V0021},
    {22, Enforced, sql::V0022},
    {23, Enforced, sql::V0023},
    {24, Enforced, sql::V0024},
    {25, Enforced, sql::V0025},
    {26, Enforced, sql::V0026},
    {27, Enforced, sql::V0027},
    {28, Enforced, sql::V0028},
    {29, Enforced, sql::V0029},
    {30, Enforced, sql::V0030},
    {31, Enforced, sql::V0031},
    {32, Enforced, sql::V0032},
    {33, Enforced, sql::V0033},
    {34, Enforced, sql::V0034},
    {35, Enforced, sql::V0035},
    {36, DisabledDuringBody, sql::V0036},
    {37, Enforced, sql::V0037},
}};
// clang-format on

constexpr bool versions_ascend_without_gaps() {
  for (size_t i = 0; i < kMigrations.size(); ++i) {
    // The index counts from 0 and versions from 1, so slot 0 must hold 1 and slot 36 must hold 37.
    // Swapping entries 5 and 6 puts version 6 at index 4, where 5 is expected, and the check
    // fails; a duplicate or a gap fails the same way.
    if (kMigrations[i].version != static_cast<int64_t>(i) + 1) return false;
  }
  return true;
}
// Also catches a raised LATEST_SCHEMA_VERSION without a new entry: the unfilled last slot is
// zeroed, and its version 0 does not match. Order matters because the runner walks the list front
// to back and stores each version as it goes, so a misplaced entry would leave a lower
// user_version behind.
static_assert(versions_ascend_without_gaps(), "migration versions must run 1, 2, 3 ... 37");

}  // namespace

// The header's extern declaration gives this const array external linkage. The checks above use
// the constexpr copy, since a constinit const array cannot be read in a static_assert. constinit
// makes the build fail if initialisation would ever need to run at startup.
constinit const std::array<Migration, LATEST_SCHEMA_VERSION> MIGRATIONS = kMigrations;

}  // namespace quorvel::db
