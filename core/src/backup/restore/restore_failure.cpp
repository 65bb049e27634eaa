/*
 * Turns a read error into a restore failure of the same-named kind, keeping its display text.
 */
#include "backup/restore/restore_failure.h"

namespace quorvel::backup::restore {

RestoreFailure RestoreFailure::of_read(const ReadError& error) {
  Kind kind = Kind::Format;
  // There is no default case, so a compiler that checks enum switches can point out a kind added
  // later.
  switch (error.kind) {
    case ReadError::Kind::Missing: kind = Kind::Missing; break;
    case ReadError::Kind::Io: kind = Kind::Io; break;
    case ReadError::Kind::Format: kind = Kind::Format; break;
    case ReadError::Kind::Auth: kind = Kind::Auth; break;
    case ReadError::Kind::Mismatch: kind = Kind::Mismatch; break;
    case ReadError::Kind::WrongKey: kind = Kind::WrongKey; break;
    case ReadError::Kind::NotAFile: kind = Kind::NotAFile; break;
  }
  return of(kind, error.display_text());
}

}  // namespace quorvel::backup::restore
