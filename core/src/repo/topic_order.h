// The order of topics wherever they are listed: topics with a position
// first, then by key, update time and id, all ascending. A fixed ORDER BY
// fragment of the code, for a query that names `topics` by the alias `t`
// and for one without an alias.
#pragma once

namespace quorvel::repo {

inline constexpr char TOPIC_ORDER_T[] = "t.position IS NULL, t.position, t.updated_at, t.id";
inline constexpr char TOPIC_ORDER[] = "position IS NULL, position, updated_at, id";

}  // namespace quorvel::repo
