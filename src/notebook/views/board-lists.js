// The two other modes of the board: the trash (deleted tasks, to restore
// or delete for good) and the sealed book of archived tasks by the day
// they were finished. `view` is the board mount (see board.js).
import { translate } from '/theme-mode/theme-mode.js';
import { dayKey, dayLabel, weekStart } from '../kit/dates.js';
import { actButton, askInHost } from './board-actions.js';
import { titleElement } from './board-card.js';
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

/** The trash: {nodes, cards}; nodes replace the board area's children. */
export function trashList(view, trashed) {
  if (trashed.length === 0) {
    return { nodes: [message(translate('board.trashEmpty'), translate('board.trashEmptyHint'))], cards: [] };
  }
  const bar = el('div', 'trash-bar');
  const barActs = el('span', 'trash-acts');
  const idleBar = () => barActs.replaceChildren(actButton('act ghost', translate('board.emptyTrash'), () =>
    askInHost(view, { host: barActs, restore: idleBar }, translate('board.purgeAllQ', { n: trashed.length }),
      translate('board.purgeAllYes'), () => view.mutate('purge_archived_tasks', {}))));
  idleBar();
  bar.append(el('span', 'trash-count', translate('board.trashCount', { n: trashed.length })), barActs);

  const list = el('div', 'trash-list');
  const cards = trashed.map((task) => {
    const card = listCard(task, 'archived');
    const idle = () => card.acts.replaceChildren(
      actButton('act primary', translate('board.restore'), () => view.mutate('restore_task', { id: task.id })),
      actButton('act ghost', translate('board.deleteForever'), () =>
        askInHost(view, { host: card.acts, restore: idle, card: card.root }, translate('board.deleteForeverQ'),
          translate('board.deleteForever'), () => view.mutate('purge_task', { id: task.id }))));
    idle();
    list.append(card.root);
    return card;
  });
  return { nodes: [bar, list], cards };
}

/** The sealed book: {nodes, cards}; throws for a sealed task without its sealing time. */
export function sealedList(view, sealed) {
  const times = sealed.map(completedAt);
  if (sealed.length === 0) {
    return { nodes: [message(translate('board.sealedEmpty'), translate('board.sealedEmptyHint'))], cards: [] };
  }
  const monday = weekStart().getTime();
  const week = times.filter((time) => new Date(time).getTime() >= monday).length;
  const bar = el('div', 'trash-bar', translate('board.sealedStats', { week, total: sealed.length }));
  const list = el('div', 'trash-list');
  let lastDay = null;
  const cards = sealed.map((task, i) => {
    const day = dayKey(times[i]);
    if (day !== lastDay) {
      lastDay = day;
      list.append(el('div', 'tl-date', dayLabel(times[i])));
    }
    const card = listCard(task, 'sealed');
    card.acts.append(actButton('act ghost', translate('board.unseal'), () => view.mutate('unseal_task', { id: task.id })));
    list.append(card.root);
    return card;
  });
  return { nodes: [bar, list], cards };
}
