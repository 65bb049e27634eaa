// The drill-down of an expanded topic: the filed ideas and the tasks that
// carry it, as read-only cards. Page thread only.
import { copyButton, translate } from '/theme-mode/theme-mode.js';
import { dueLabel, dueState, fullTimestamp, todayText } from '../kit/dates.js';
import { priorityName } from '../kit/time-chips.js';
import { windowedList } from '../kit/windowed.js';
import { el } from '/shared/dom.js';

const PRIORITIES = new Set([1, 2, 3]);

function ideaCard(idea) {
  const card = el('article', 'tnote');
  card.dataset.id = idea.id;
  card.append(el('p', 'tnote-text', String(idea.content ?? '')), el('div', 'tnote-time', fullTimestamp(idea.created_at)));
  return card;
}

// Throws when the task's column is unknown: the column list and the task
// list come from one refresh, so that is a fault of ours, not of the user.
function checkColumn(task, columnNames) {
  if (!columnNames.has(task.status)) throw new Error(`task ${task.id} sits in unknown column ${task.status}`);
}

function taskCard(task, columnNames, today) {
  const card = el('article', 'dtask');
  card.dataset.id = task.id;
  const meta = el('div', 'dtask-meta');
  meta.append(el('span', 'chip dtask-col', columnNames.get(task.status)));
  if (task.due_on) {
    const due = el('span', 'chip dtask-due ' + dueState(task.due_on, today), dueLabel(task.due_on, today));
    due.title = task.due_on;
    meta.append(due);
  }
  if (PRIORITIES.has(task.priority)) {
    meta.append(el('span', 'chip dtask-pri p' + task.priority,
      translate('topics.priority', { label: priorityName(task.priority) })));
  }
  card.append(el('p', 'dtask-title', String(task.title ?? '')), meta, copyButton(String(task.title ?? ''), 'dtask-copy'));
  return card;
}

// The cards of a long section are drawn in windows as `scroller` scrolls.
function drillSection(heading, items, build, emptyKey, scroller) {
  const section = el('section', 'drill-sec');
  section.append(el('h3', 'drill-h', heading));
  if (items.length === 0) section.append(el('div', 'drill-empty', translate(emptyKey)));
  else windowedList(section, items, build, { root: scroller });
  return section;
}

/** The drill-down body of a topic {notes} with its tasks, scrolled in
 *  `scroller`; throws on a task in an unknown column. */
export function drillBody(topic, tasks, columnNames, scroller) {
  const today = todayText();
  const ideas = Array.isArray(topic.notes) ? topic.notes : [];
  // Every task's column is known before any card is drawn.
  for (const task of tasks) checkColumn(task, columnNames);
  const body = el('div', 'topic-body');
  body.append(
    drillSection(translate('topics.ideasCount', { n: ideas.length }), ideas, ideaCard, 'topics.noIdeas', scroller),
    drillSection(translate('topics.tasksCount', { n: tasks.length }), tasks,
      (task) => taskCard(task, columnNames, today), 'topics.noTasks', scroller));
  return body;
}
