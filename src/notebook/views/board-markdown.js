// The Markdown text the board copies: one "## name" heading per column,
// then one task-list line per task ("- [x] " for finished tasks, "- [ ] "
// for the rest). Pure functions of plain data.

// A title on one line: each line break, with the white space around it,
// becomes one space.
function oneLine(title) {
  return String(title ?? '').replace(/\s*[\r\n]\s*/g, ' ').trim();
}

/** The list line of one task. */
export function taskLine(title, done) {
  return '- ' + (done ? '[x]' : '[ ]') + ' ' + oneLine(title);
}

/** A column: {name, done, titles} → its heading and its lines. */
export function columnMarkdown({ name, done, titles }) {
  return ['## ' + name, ...titles.map((title) => taskLine(title, done))].join('\n');
}

/** The board: the columns that hold a task, a blank line between them. */
export function boardMarkdown(columns) {
  return columns.filter((column) => column.titles.length > 0).map(columnMarkdown).join('\n\n');
}
