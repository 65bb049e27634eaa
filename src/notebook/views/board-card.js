// A task card of the board: title, finish line, time chips, topic chips,
// action area, card menu and image strip; its actions (menu and hotkeys)
// and the tag picker. `view` is the board mount (see board.js); `column`
// the record of the card's column. Page thread only.
import {
  clearMovePartial, copyText, invokeScoped, itemImageStrip, linkify, listItemImages, readMovePartial, translate,
} from '/theme-mode/theme-mode.js';
import { followImages, showImages } from '/shared/image-follow.js';
import { outsideCloser } from '../kit/closers.js';
import { commentBadge, openComments } from '../kit/comments.js';
import { dayLabel, dueState } from '../kit/dates.js';
import { buildDeepLink } from '../kit/deep-link-forms.js';
import { notedOnChip } from '../kit/device-alias.js';
import { tint } from '../kit/tag-colors.js';
import { tagPicker } from '../kit/tag-picker.js';
import { taskTimeChips } from '../kit/time-chips.js';
import { actButton, askInHost, deleteFlow, moveChooser } from './board-actions.js';
import { wireCardDrag } from './board-drag.js';
import { openTitleEditor } from './board-editor.js';
import { el } from '/shared/dom.js';

const NO_EDIT_TARGETS = 'a, button, input, textarea, .chip, .hk-menu-wrap, .img-strip';
const errorText = (error) => (error && error.message ? error.message : String(error));
const SAFE_CLASS = /^[A-Za-z][\w-]*$/;

async function copyFeedback(text) {
  return translate((await copyText(text)) ? 'board.copied' : 'board.copyFailed');
}

async function copyLinkFeedback(itemId) {
  try {
    return translate((await copyText(await buildDeepLink(itemId))) ? 'board.linkCopied' : 'board.copyFailed');
  } catch (e) {
    return translate('board.copyFailed');
  }
}

/** The task's title as text with its links (images come later, see board.js). */
export function titleElement(task) {
  const title = el('p', 'ttitle');
  title.append(linkify(task.title, []));
  return title;
}

function topicChip(view, card, topic) {
  const chip = el('span', 'chip topic set');
  chip.dataset.topicId = topic.id;
  if (topic.id === view.soleTopic) chip.classList.add('redundant');
  tint(chip, topic.color);
  chip.append(el('span', 'chip-label', topic.title));
  const x = el('button', 'chip-x', '✕');
  x.type = 'button';
  x.title = translate('board.removeTag');
  x.addEventListener('click', async (event) => {
    event.stopPropagation();
    view.hideOpErr();
    try {
      await invokeScoped('remove_task_topic', { id: card.task.id, topicId: topic.id });
    } catch (error) {
      view.showOpErr(errorText(error));
      return;
    }
    view.refresh();
  });
  chip.append(x);
  return chip;
}

function drawTopics(view, card) {
  card.tagSlot.replaceChildren(...(card.task.topics || []).map((topic) => topicChip(view, card, topic)));
  // Nothing to show: no chips but the hidden one of the sole topic filter, no picker.
  const picking = card.tagRow.childElementCount > 1;
  card.tagRow.hidden = !picking && !card.tagSlot.querySelector('.chip:not(.redundant)');
}

// The tag picker in the tag slot: stays open after each pick; closing it
// redraws the chips and refreshes when anything was added.
function openTags(view, card) {
  const { task } = card;
  if (card.tagRow.querySelector('.tag-pick')) return;
  const have = new Set((task.topics || []).map((topic) => topic.id));
  const box = el('span', 'tag-pick');
  card.tagRow.append(box);
  card.tagRow.hidden = false;
  let added = false;
  const gained = (topic) => {
    // The search starts afresh for the next pick.
    const search = box.querySelector('.topic-search');
    if (search) search.value = '';
    added = true;
    have.add(topic.id);
    // The card's own copy: the record is the kept list's, which stays as
    // the shell sent it.
    card.task = { ...card.task, topics: (card.task.topics || []).concat([topic]) };
    card.tagSlot.append(topicChip(view, card, topic));
  };
  let removeCloser = () => {};
  const close = () => {
    removeCloser();
    box.remove();
    drawTopics(view, card);
    if (added) view.refresh();
  };
  tagPicker(box, {
    allTopics: view.topics,
    have,
    keepOpen: true,
    async onPick(topicId) {
      view.hideOpErr();
      try {
        await invokeScoped('add_task_topic', { id: task.id, topicId });
      } catch (error) {
        view.showOpErr(errorText(error));
        return;
      }
      const topic = view.topics.find((one) => one.id === topicId);
      if (topic) gained(topic);
    },
    async onCreate(title) {
      view.hideOpErr();
      let topicId;
      try {
        topicId = await invokeScoped('add_task_topic_by_title', { id: task.id, title });
      } catch (error) {
        view.showOpErr(errorText(error));
        return;
      }
      let topic = view.topics.find((one) => one.id === topicId);
      if (!topic) {
        topic = { id: topicId, title: String(title).trim(), color: null, kind: null };
        view.topics.push(topic);
      }
      gained(topic);
    },
  });
  removeCloser = outsideCloser(box, close);
}

// What the action area holds when nothing is asked: the move-partial
// note of the task, if there is one.
function drawActs(view, card) {
  const note = readMovePartial(card.task.id, view.space);
  if (note === null) {
    card.acts.replaceChildren();
    return;
  }
  card.acts.replaceChildren(el('span', 'move-note', note), actButton('act ghost', translate('board.partialHandled'), () => {
    clearMovePartial(card.task.id, view.space);
    view.refresh();
  }));
}

function cardActions(view, card) {
  const { task, column } = card;
  const where = { host: card.acts, restore: () => drawActs(view, card), card: card.root };
  const actions = [
    { key: 'E', label: translate('board.edit'), run: () => view.requestEdit(task.id) },
    { key: 'C', label: translate('board.copy'), feedback: () => copyFeedback(task.title) },
    { key: 'K', label: translate('board.copyLink'), feedback: () => copyLinkFeedback(task.id) },
    { key: 'L', label: translate('board.tags'), run: () => openTags(view, card) },
    { key: 'S', label: translate('board.due'), run: () => { card.chipRow.hidden = false; card.chips.openDue(); } },
    { key: 'P', label: translate('board.priority'), run: () => { card.chipRow.hidden = false; card.chips.openPri(); } },
    { key: 'Y', label: translate('board.comments'), run: () => openComments(view.space, task.id, () => view.refresh('focus')) },
  ];
  const movable = view.movable;
  const at = movable.findIndex((one) => one.id === column.id);
  if (at >= 0 && at < movable.length - 1) {
    actions.push({ key: ']', label: translate('board.moveToCol', { col: view.names.get(movable[at + 1].id) }),
      run: () => view.keyMove(card, 1) });
  }
  if (at > 0) {
    actions.push({ key: '[', label: translate('board.moveToCol', { col: view.names.get(movable[at - 1].id) }),
      run: () => view.keyMove(card, -1) });
  }
  if (column.id === 'done') {
    actions.push({ key: 'A', label: translate('board.seal'), run: () => view.mutate('seal_task', { id: task.id }) });
  }
  if (column.id === 'todo') {
    actions.push({ key: 'B', label: translate('board.revertToIdea'), run: () => askInHost(view, where,
      translate('board.revertQ'), translate('board.revertYes'), () => view.mutate('revert_task_to_inbox', { id: task.id })) });
  }
  if (view.others.length > 0 && readMovePartial(task.id, view.space) === null) {
    actions.push({ key: 'M', label: translate('board.move'), run: () => moveChooser(view, where, task.id) });
  }
  actions.push({ key: 'D', label: translate('board.delete'), danger: true, run: () => deleteFlow(view, where, task.id) });
  return actions;
}

/** Once a board card comes near the screen: its images, if it has any, go
 *  into the title's links and into a read-only strip (the strip is made
 *  only then, so thousands of cards cost no more than the ones in sight). */
export async function drawCardImages(root, task) {
  let images;
  try {
    images = await listItemImages(task.id);
  } catch (e) {
    return;
  }
  if (!root.isConnected || !Array.isArray(images)) return;
  // Followed from now on: an image another device adds to a card without
  // any brings its strip.
  followImages(root, task.id, [], (list) => drawCardImageList(root, task, list));
  showImages(root, images);
}

function drawCardImageList(root, task, images) {
  const title = root.querySelector(':scope > .ttitle');
  if (title) title.replaceChildren(linkify(task.title, images, task.id));
  if (images.length === 0 || root.querySelector(':scope > .img-strip')) return;
  // Loaded here at once: a strip that starts empty is not displayed, so
  // it would never see itself come near the screen.
  const strip = itemImageStrip(task.id);
  root.insertBefore(strip.root, root.querySelector(':scope > .hk-menu-wrap'));
  strip.reload();
}

/** The card of a task in board mode; returns its record {root, task, column, title}. */
export function taskCard(view, task, column) {
  const root = el('article', 'tcard');
  if (SAFE_CLASS.test(column.id)) root.classList.add(column.id);
  root.dataset.taskId = task.id;
  const due = dueState(task.due_on, view.today);
  if (due === 'overdue') root.classList.add('due-overdue');
  else if (due === 'today') root.classList.add('due-today');

  const card = { root, task, column, title: titleElement(task) };
  const parts = [card.title];
  if (column.id === 'done' && task.done_at) {
    parts.push(el('div', 'done-at', translate('board.doneAt', { day: dayLabel(task.done_at) })));
  }

  card.chips = taskTimeChips(task, view.today, () => view.refresh(), (text) => view.showOpErr(text));
  card.chipRow = card.chips.root;
  const noted = notedOnChip(view.space, task.born_device);
  if (noted) card.chipRow.append(noted);
  const badge = commentBadge(view.space, task.id, () => view.refresh('focus'));
  if (badge) card.chipRow.append(badge);
  card.chipRow.hidden = !task.due_on && !task.priority && !noted && !badge;
  parts.push(card.chipRow);

  card.tagRow = el('div', 'task-meta task-topic');
  card.tagSlot = el('span', 'topic-slot');
  card.tagRow.append(card.tagSlot);
  drawTopics(view, card);
  parts.push(card.tagRow);

  card.acts = el('div', 'acts');
  drawActs(view, card);
  parts.push(card.acts);

  const suspended = () => root.classList.contains('editing') || root.classList.contains('asking');
  const { menu, forget } = view.hotkeys.register(root, () => cardActions(view, card), suspended, {
    onActive: () => view.drawAhead(task.id),
  });
  card.forget = forget;
  parts.push(menu());
  root.append(...parts);

  wireCardDrag(view, root, task, column.id);
  root.addEventListener('dblclick', (event) => {
    const target = event.target;
    if (target instanceof Element && target.closest(NO_EDIT_TARGETS)) return;
    if (suspended()) return;
    openTitleEditor(view, card);
  });
  card.openEditor = () => openTitleEditor(view, card);
  return card;
}
