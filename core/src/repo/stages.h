// The stage sets: SQL fragments that stand for every board column of one
// kind, spliced after `stage IN` or `i.stage IN`. They take tombstoned
// columns too, since columns are never physically deleted and an item in the
// recycle bin whose column was deleted still counts as an idea or a task.
// Fixed texts of the code; nothing from outside is ever spliced with them.
#pragma once

namespace quorvel::repo {

inline constexpr char IDEA_STAGES[] = "(SELECT id FROM board_column WHERE kind = 'idea')";
inline constexpr char TASK_STAGES[] = "(SELECT id FROM board_column WHERE kind = 'task')";

}  // namespace quorvel::repo
