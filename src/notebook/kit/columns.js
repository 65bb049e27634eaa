// Board columns as the board, the column manager and the topics view show
// them: which columns appear and under what name. Columns are the
// `list_board_columns` records {id, title, kind, title_overridden, deleted,
// live_items, deletable}. Pure functions; page thread only.
import { translate } from '/theme-mode/theme-mode.js';

// The dictionary keys of the seed task columns' local names.
const CANONICAL_NAME_KEYS = Object.freeze({
  todo: 'board.colTodo',
  doing: 'board.colDoing',
  confirming: 'board.colConfirming',
  done: 'board.colDone',
});

/** The name a column is shown under. A seed-named column without a local
 *  name is a fault of ours, so it throws and the view shows its failure state. */
export function columnDisplayName(column) {
  if (column.title_overridden === true) return String(column.title ?? '');
  const key = CANONICAL_NAME_KEYS[column.id];
  if (!key) throw new Error(`board column ${column.id} is canonical-named but has no local name`);
  return translate(key);
}

/** Task columns that are live, or deleted but still holding tasks (shown
 *  read-only), in the back end's order. */
export function shownColumns(columns) {
  return (Array.isArray(columns) ? columns : []).filter(
    (column) => column && column.kind === 'task' && (column.deleted !== true || Number(column.live_items) > 0));
}

/** The shown columns tasks can be moved into by keys. */
export function movableColumns(columns) {
  return shownColumns(columns).filter((column) => column.deleted !== true);
}

/** Task column id → display name, for every task column, deleted ones included. */
export function taskColumnNames(columns) {
  const names = new Map();
  for (const column of Array.isArray(columns) ? columns : []) {
    if (column && column.kind === 'task') names.set(column.id, columnDisplayName(column));
  }
  return names;
}
