/*
 * Raises a broken invariant as a thrown exception, never returning normally.
 */
#include "base/bug.h"

namespace quorvel {

void raise_bug(const std::string& message) { throw Bug(message); }

}  // namespace quorvel
