// The two other modes of the board: the trash (deleted tasks, to restore
// or delete for good) and the sealed book of archived tasks by the day
// they were finished. `view` is the board mount (see board.js): {area (the
// board area, the lists' scroller), mode, listSpan(mode), listPlace,
// watchImages(root), unwatchImages(root), mutate, ...}.
import { translate } from '/theme-mode/theme-mode.js';
import { dayKey, dayLabel, weekStart } from '../kit/dates.js';
import { actButton, askInHost } from './board-actions.js';
import { titleElement } from './board-card.js';
import { redrawRun, windowedList } from '../kit/windowed.js';
import { el } from '/shared/dom.js';

function message(title, hint) {
  const box = el('div', 'center');
  box.append(el('div', 'big', title), el('div', '', hint));
  return box;
}

function listCard(task, kind) {
  const root = el('article', 'tcard ' + kind);
  root.dataset.taskId = task.id;
  const acts = el('div', 'acts');
  root.append(titleElement(task), acts);
  return { root, task, acts };
}

/** When a sealed task was finished: its done time, else its sealing time. */
export function completedAt(task) {
  if (!task.sealed_at) throw new Error('归档条目缺 sealed_at:' + task.id);
  return task.done_at || task.sealed_at;
}

// The list's cards are drawn in windows as the list scrolls (the board
// area is its scroller), opened where the list was last read; cardOf(id)
// draws a card, and reach(scroller, top) the cards a scroll position needs.
function windowedCards(view, list, rows, draw) {
  const at = new Map();
  rows.forEach((row, i) => { if (row.task) at.set(row.task.id, i); });
  const cards = new Map();
  const place = view.listPlace && view.listPlace.mode === view.mode ? view.listPlace.place : null;
  const run = redrawRun(view.listSpan(view.mode), place && place.id ? at.get(place.id) : undefined);
  const windowed = windowedList(list, rows, (row) => {
    if (!row.task) return el('div', 'tl-date', row.day);
    const card = draw(row.task);
    cards.set(row.task.id, card);
    view.watchImages(card.root);
    return card.root;
  }, {
    ...run,
    root: view.area,
    forget(row) {
      const card = row.task ? cards.get(row.task.id) : null;
      if (!card) return;
      cards.delete(row.task.id);
      view.unwatchImages(card.root);
    },
    held: (node) => node.classList.contains('asking'),
  });
  return {
    cardOf(id) {
      if (!at.has(id)) return null;
      windowed.ensure(at.get(id));
      return cards.get(id) || null;
    },
    span: windowed.span,
    reach: windowed.reach,
    stop: windowed.stop,
  };
}

const nothing = { cardOf: () => null, span: () => ({ from: 0, to: 0 }), reach() {}, stop() {} };

/** The trash: {nodes, cardOf, span, reach, stop}; nodes replace the board area's children. */
export function trashList(view, trashed) {
  if (trashed.length === 0) {
    return { nodes: [message(translate('board.trashEmpty'), translate('board.trashEmptyHint'))], ...nothing };
  }
  const bar = el('div', 'trash-bar');
  const barActs = el('span', 'trash-acts');
  const idleBar = () => barActs.replaceChildren(actButton('act ghost', translate('board.emptyTrash'), () =>
    askInHost(view, { host: barActs, restore: idleBar }, translate('board.purgeAllQ', { n: trashed.length }),
      translate('board.purgeAllYes'), () => view.mutate('purge_archived_tasks', {}))));
  idleBar();
  bar.append(el('span', 'trash-count', translate('board.trashCount', { n: trashed.length })), barActs);

  const list = el('div', 'trash-list');
  const shown = windowedCards(view, list, trashed.map((task) => ({ task })), (task) => {
    const card = listCard(task, 'archived');
    const idle = () => card.acts.replaceChildren(
      actButton('act primary', translate('board.restore'), () => view.mutate('restore_task', { id: task.id })),
      actButton('act ghost', translate('board.deleteForever'), () =>
        askInHost(view, { host: card.acts, restore: idle, card: card.root }, translate('board.deleteForeverQ'),
          translate('board.deleteForever'), () => view.mutate('purge_task', { id: task.id }))));
    idle();
    return card;
  });
  return { nodes: [bar, list], ...shown };
}

/** The sealed book: {nodes, cardOf, span, reach, stop}; throws for a sealed task without its sealing time. */
export function sealedList(view, sealed) {
  const times = sealed.map(completedAt);
  if (sealed.length === 0) {
    return { nodes: [message(translate('board.sealedEmpty'), translate('board.sealedEmptyHint'))], ...nothing };
  }
  const monday = weekStart().getTime();
  const week = times.filter((time) => new Date(time).getTime() >= monday).length;
  const bar = el('div', 'trash-bar', translate('board.sealedStats', { week, total: sealed.length }));
  const list = el('div', 'trash-list');
  // A day's heading comes before its first card.
  const rows = [];
  let lastDay = null;
  sealed.forEach((task, i) => {
    const day = dayKey(times[i]);
    if (day !== lastDay) {
      lastDay = day;
      rows.push({ day: dayLabel(times[i]) });
    }
    rows.push({ task });
  });
  const shown = windowedCards(view, list, rows, (task) => {
    const card = listCard(task, 'sealed');
    card.acts.append(actButton('act ghost', translate('board.unseal'), () => view.mutate('unseal_task', { id: task.id })));
    return card;
  });
  return { nodes: [bar, list], ...shown };
}
