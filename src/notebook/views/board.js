// The board view: the tasks of the current space in their columns, moved
// by drag and drop or by keys, filtered, edited in place, tagged, archived
// and deleted; and its two other modes, the trash and the sealed book.
//
// Module state (the filter and its time range, the locate request, the
// opening mode, the compose helper) outlives each mount; everything else
// belongs to one mount. Refreshes may overlap: each takes a number and only
// the newest renders; a focus refresh whose inputs did not change leaves
// the page alone. A focus refresh asks the space's change stamp first:
// while it and what the board itself chose (mode, filter, time range,
// today) are those of the last full read, and no located task or asked
// editor waits, nothing can have changed and no list is read again. The
// three task lists (the board's cards, the trash, the sealed book) are
// kept between reads and mounts (kit/held-list.js): the shell answers only
// what changed in them. One reorder runs at a time.
import {
  copyButton, currentSpace, invokeScoped, listSpaces, spaceLabels, translate,
} from '/theme-mode/theme-mode.js';
import { cardHotkeys } from '../kit/card-hotkeys.js';
import {
  changeStamp, forgetRead, markAsked, markDrawn, markRead, newStampMark, unchangedSince,
} from '../kit/change-stamp.js';
import { viewHotkeys } from '../kit/closers.js';
import { movableColumns, shownColumns, taskColumnNames } from '../kit/columns.js';
import { afterRefresh, closeComments, commentCountsSignature, refreshCommentCounts } from '../kit/comments.js';
import { composeHelper } from '../kit/compose.js';
import { todayText } from '../kit/dates.js';
import { loadAliases, signature as aliasSignature } from '../kit/device-alias.js';
import {
  applyFilter, chosenTopicNames, dropVanishedTopics, filterRow, inTimeBucketOf, keepKindConsistent, kindPills,
  newFilter, soleTopic, textFilter, timePills, topicPills,
} from '../kit/filter-bar.js';
import { showLocated } from '../kit/locate.js';
import { readingPlace, returnToPlace } from '../kit/reading-place.js';
import { forgetTaskLists, taskLists } from '../kit/task-lists.js';
import { redrawRun, windowedList } from '../kit/windowed.js';
import { actButton, askInHost, cancelConfirm } from './board-actions.js';
import { drawCardImages, taskCard } from './board-card.js';
import { closeColumnManager, openColumnManager } from './board-columns.js';
import { composeBox } from './board-compose.js';
import { bodyIds, endCardDrag, wireArchiveZone, wireColumnDrop, wireTopicPills } from './board-drag.js';
import { sealedList, trashList } from './board-lists.js';
import { boardMarkdown, columnMarkdown } from './board-markdown.js';
import { el } from '/shared/dom.js';

const state = {
  filter: null,
  bucket: 'all',
  locate: null,
  openingMode: null,
};


let helper = null;
// The compose text area of the mounted board, if one is mounted.
let liveInput = null;
// Made on first use: the page's one compose helper of the board.
function compose() {
  if (!helper) helper = composeHelper({ draftKey: 'quorvel.board-draft', imagesKey: 'quorvel.board-images' });
  return helper;
}
function filter() {
  if (!state.filter) state.filter = newFilter();
  return state.filter;
}

// Cards drawn on either side of the active one.
const DRAWN_AROUND = 5;

const errorText = (error) => (error && error.message ? error.message : String(error));

/** The next refresh highlights this task (and clears the filter when it is on the board). */
export function setBoardLocate(taskId) {
  state.locate = taskId;
}

/** The next mount opens in this mode ("trash" or "sealed"). */
export function setBoardOpeningMode(mode) {
  state.openingMode = mode === 'trash' || mode === 'sealed' ? mode : null;
}

/** True when the compose box holds unsaved text or pending images. */
export function boardHasStashedDraft() {
  if (liveInput && liveInput.value.trim() !== '') return true;
  return Boolean(helper && helper.hasStashedDraft);
}

/** True when the board shows only part of its tasks. */
function boardFiltered(f, bucket) {
  return bucket !== 'all' || f.kind !== 'all' || f.topics.length > 0 || f.text.trim() !== '';
}

function message(title, hint) {
  const box = el('div', 'center');
  box.append(el('div', 'big', title), el('div', '', hint));
  return box;
}

function headButton(id, { lead, label, title, key, count }) {
  const button = el('button', 'hbtn');
  button.type = 'button';
  button.id = id;
  button.title = title;
  if (lead) button.append(document.createTextNode(lead));
  const lbl = el('span', 'lbl', label);
  button.append(lbl);
  let n = null;
  if (count) {
    n = el('span', 'tn');
    n.id = count;
    button.append(n);
  }
  if (key) button.append(el('span', 'k', key));
  return { button, lbl, n };
}

function markup() {
  const root = el('div', 'v-board view');
  const header = el('header');
  header.dataset.dragRegion = '';
  const add = headButton('add-task', { lead: '+ ', label: translate('board.newTask'), title: translate('board.newTask'), key: 'N' });
  const copySlot = el('span', 'copy-slot');
  copySlot.id = 'copy-slot';
  const tools = el('div', 'head-tools');
  const cols = headButton('manage-cols', { lead: '≡ ', label: translate('board.manageCols'), title: translate('board.manageColsTitle') });
  const seal = headButton('seal-toggle', { label: translate('board.sealLbl'), title: translate('board.sealTitle'), key: 'G', count: 'seal-n' });
  const trash = headButton('trash-toggle', { label: translate('board.trashLbl'), title: translate('board.trashTitle'), key: 'R', count: 'trash-n' });
  tools.append(cols.button, seal.button, trash.button);
  header.append(el('h1', '', translate('board.title')), add.button, el('span', 'spacer'), copySlot, tools);

  const { row, kind, time, topics, text } = filterRow(
    { row: 'filter-row', kind: 'kind-filter', time: 'time-filter', topics: 'topic-filter', text: 'board-filter' },
    'board.filterPlaceholder');

  const opErr = el('div', 'op-err');
  opErr.id = 'op-err';
  opErr.hidden = true;
  const opMsg = el('span', 'op-err-msg');
  opMsg.id = 'op-err-msg';
  const opX = el('button', 'no', translate('board.gotIt'));
  opX.type = 'button';
  opX.id = 'op-err-x';
  opErr.append(opMsg, opX);

  const board = el('main');
  board.id = 'board';
  return { root, header, add, copySlot, cols, seal, trash, row, kind, time, topics, text, opErr, opMsg, opX, board };
}

export function mountBoard(container, navigator) {
  void navigator;
  const space = currentSpace();
  const c = compose();
  c.discardForeignDraft(space);
  const dom = markup();
  const f = filter();

  const view = {
    space,
    mode: state.openingMode || 'board',
    filter: f,
    state,
    unmounted: false,
    seq: 0,
    signature: null,
    // The change stamp and choices of the last full read.
    lastRead: newStampMark(),
    today: todayText(),
    topics: [],
    columns: [],
    movable: [],
    names: new Map(),
    tasksById: new Map(),
    listedById: new Map(),
    counts: new Map(),
    bodies: new Map(),
    // Where each column was read before the last redraw.
    places: new Map(),
    // The windowed cards of each column {list, index (task id → place)},
    // the cards drawn by task id, and the run each column had drawn before
    // the last redraw.
    windows: new Map(),
    cards: new Map(),
    drawnBefore: new Map(),
    // The windowed list of the trash or the sealed book, when shown,
    // {mode, span}: the run the last one had drawn, and {mode, place}:
    // where it was read before the last redraw.
    lists: null,
    listDrawn: null,
    listPlace: null,
    others: [],
    labels: new Map(),
    hotkeys: cardHotkeys(),
    confirm: null,
    editing: null,
    saveOnRefresh: null,
    editRequested: null,
    bornId: null,
    soleTopic: null,
    dragged: null,
    draggedTopic: null,
    reorderBusy: false,
    dropLine: el('div', 'drop-line'),
    wrap: null,
    refresh: (form) => refresh(form),
    showOpErr,
    hideOpErr,
    mutate,
    reorder,
    keyMove,
    adjustCount,
    // Ids of a column's tasks not drawn: those before the drawn cards and
    // those after them.
    undrawnIds(columnId) {
      const windowed = view.windows.get(columnId);
      return windowed ? windowed.list.undrawn((task) => task.id) : { above: [], below: [] };
    },
    // `before` null: after the column's last drawn card.
    moveCardTo(card, body, before) {
      const windowed = view.windows.get(body.dataset.col);
      body.insertBefore(card, before || (windowed && windowed.list.end) || null);
    },
    requestEdit(taskId) {
      view.editRequested = taskId;
      refresh();
    },
    setBorn(id) { view.bornId = id; },
    // An active card has the ones around it drawn, for the arrow keys to reach.
    drawAhead(taskId) { cardOf(taskId, DRAWN_AROUND); },
    // The run a list of this mode drew last, if it was the last list shown.
    listSpan(mode) {
      return view.listDrawn && view.listDrawn.mode === mode ? view.listDrawn.span : undefined;
    },
    area: dom.board,
    watchImages: (root) => cardImages.observe(root),
    unwatchImages: (root) => cardImages.unobserve(root),
  };
  state.openingMode = null;

  const box = composeBox(view, c, dom.add.button, dom.text);
  dom.root.append(dom.header, box.box, dom.row, dom.opErr, dom.board);
  container.replaceChildren(dom.root);
  box.resume();
  liveInput = box.input;

  listSpaces().then((spaces) => {
    if (!Array.isArray(spaces) || view.unmounted) return;
    view.labels = spaceLabels(spaces);
    view.others = spaces.filter((one) => one && one.alive === true && one.id !== space);
  }, () => {});

  const removeTextFilter = textFilter(dom.text, f, () => refresh());
  dom.opX.addEventListener('click', hideOpErr);
  dom.add.button.addEventListener('click', () => box.toggle());
  dom.cols.button.addEventListener('click', () => openColumnManager(() => refresh()));
  const toggleMode = (mode) => {
    view.mode = view.mode === mode ? 'board' : mode;
    refresh();
  };
  dom.seal.button.addEventListener('click', () => toggleMode('sealed'));
  dom.trash.button.addEventListener('click', () => toggleMode('trash'));
  const removeViewHotkeys = viewHotkeys([
    { key: 'N', run: () => { if (view.mode === 'board') box.open(); } },
    { key: 'R', run: () => toggleMode('trash') },
    { key: 'G', run: () => toggleMode('sealed') },
  ]);
  c.setLiveReload(() => refresh());

  function showOpErr(text) {
    dom.opMsg.textContent = String(text);
    dom.opErr.hidden = false;
  }
  function hideOpErr() {
    dom.opErr.hidden = true;
  }

  // A simple mutation: the command, then a refresh; a failure shows its text.
  async function mutate(name, args) {
    hideOpErr();
    try {
      await invokeScoped(name, args);
    } catch (error) {
      showOpErr(errorText(error));
    }
    await refresh();
  }

  function adjustCount(columnId, delta) {
    const count = view.counts.get(columnId);
    if (!count) return;
    count.n = Math.max(0, count.n + delta);
    count.el.textContent = String(count.n);
  }

  async function reorder(id, fromStatus, toStatus, base, ordered) {
    if (view.reorderBusy) return;
    view.reorderBusy = true;
    hideOpErr();
    const visible = boardFiltered(f, state.bucket);
    try {
      if (visible) {
        await invokeScoped('reorder_task_visible', { id, fromStatus, toStatus, baseVisibleIds: base, visibleAfter: ordered });
      } else {
        await invokeScoped('reorder_task', { id, fromStatus, toStatus, baseTargetIds: base, orderedIds: ordered });
      }
    } catch (error) {
      showOpErr(errorText(error));
    }
    try {
      await refresh();
    } finally {
      view.reorderBusy = false;
    }
  }

  // ] and [: the task goes to the end of the next or previous live column.
  function keyMove(card, step) {
    if (view.reorderBusy) return;
    const at = view.movable.findIndex((column) => column.id === card.column.id);
    const target = at < 0 ? null : view.movable[at + step];
    const body = target ? view.bodies.get(target.id) : null;
    if (!body) return;
    const { above, below } = view.undrawnIds(target.id);
    const base = above.concat(bodyIds(body), below);
    const ordered = base.concat([card.task.id]);
    // The end of a column whose cards are not all drawn is out of sight.
    if (below.length > 0) card.root.remove();
    else body.append(card.root);
    adjustCount(card.column.id, -1);
    adjustCount(target.id, 1);
    reorder(card.task.id, card.column.id, target.id, base, ordered);
  }

  // A card's images are asked for when it first comes near the screen.
  const cardImages = new IntersectionObserver((entries) => {
    for (const entry of entries) {
      if (!entry.isIntersecting) continue;
      cardImages.unobserve(entry.target);
      const task = view.listedById.get(entry.target.dataset.taskId);
      if (task) drawCardImages(entry.target, task);
    }
  }, { rootMargin: '600px 0px' });

  function drawHeader(trashed, sealed) {
    dom.trash.n.textContent = String(trashed.length);
    dom.seal.n.textContent = String(sealed.length);
    const inTrash = view.mode === 'trash';
    const inSealed = view.mode === 'sealed';
    dom.trash.button.classList.toggle('active', inTrash);
    dom.seal.button.classList.toggle('active', inSealed);
    dom.trash.lbl.textContent = translate(inTrash ? 'board.backToBoard' : 'board.trashLbl');
    dom.seal.lbl.textContent = translate(inSealed ? 'board.backToBoard' : 'board.sealLbl');
    const onBoard = view.mode === 'board';
    dom.add.button.hidden = !onBoard;
    dom.cols.button.hidden = !onBoard;
    if (!onBoard) box.close();
  }

  function noMatch() {
    const q = f.text.trim();
    if (q) return message(translate('board.noMatch', { q }), translate('board.noMatchHint'));
    if (state.bucket !== 'all' && f.kind === 'all' && f.topics.length === 0) {
      return message(translate('board.noTasksInTime'), translate('board.noTasksInTimeHint'));
    }
    const label = chosenTopicNames(f, view.topics).join(translate('board.listSeparator'));
    return message(translate('board.noTasksUnder', { label }), translate('board.noTasksUnderHint'));
  }

  function sealAllSlot(shownDone) {
    const slot = el('span', 'seal-all-slot');
    const idle = () => slot.replaceChildren(actButton('no', translate('board.sealAll'), () =>
      askInHost(view, { host: slot, restore: idle }, translate('board.sealAllQ', { n: shownDone }),
        translate('board.seal'), () => mutate('seal_done_tasks', {}))));
    idle();
    return slot;
  }

  // A column's cards are drawn in windows; a redraw draws as many as were
  // drawn before, so that its scroll position can come back, but no more
  // than its reading place needs: a column once scrolled to its end and
  // back is not drawn whole again at every refresh.
  function drawColumns(shown) {
    const byColumn = new Map(view.columns.map((column) => [column.id, []]));
    for (const task of shown) byColumn.get(task.status).push(task);
    const markdown = view.columns.map((column) => ({
      name: view.names.get(column.id), done: column.id === 'done', titles: byColumn.get(column.id).map((task) => task.title),
    }));
    // The Markdown is made when it is copied: it takes every title.
    dom.copySlot.replaceChildren(copyButton(() => boardMarkdown(markdown), 'hbtn', translate('board.copyBoard')));

    const row = el('div', 'cols');
    view.columns.forEach((column, i) => {
      const tasks = byColumn.get(column.id);
      const section = el('section', 'col');
      if (/^[A-Za-z][\w-]*$/.test(column.id)) section.classList.add(column.id);
      section.dataset.col = column.id;
      const readOnly = column.deleted === true;
      if (readOnly) section.classList.add('col-readonly');
      const head = el('div', 'col-head');
      const count = el('span', 'col-count', String(tasks.length));
      head.append(el('span', 'col-name', view.names.get(column.id)), count);
      if (readOnly) head.append(el('span', 'col-gone', translate('board.colDeleted')));
      if (tasks.length > 0) head.append(copyButton(() => columnMarkdown(markdown[i]), 'col-copy', translate('board.copy')));
      if (column.id === 'done' && tasks.length > 0) head.append(sealAllSlot(tasks.length));
      const body = el('div', 'col-body');
      body.dataset.col = column.id;
      const index = new Map(tasks.map((task, at) => [task.id, at]));
      const place = view.places.get(column.id);
      const placeAt = place && place.id ? index.get(place.id) : undefined;
      const run = redrawRun(view.drawnBefore.get(column.id), placeAt);
      const windowed = windowedList(body, tasks, (task) => {
        const card = taskCard(view, task, column);
        if (task.id === view.bornId) {
          card.root.classList.add('just-born');
          card.root.addEventListener('animationend', () => card.root.classList.remove('just-born'), { once: true });
        }
        view.cards.set(task.id, card);
        cardImages.observe(card.root);
        return card.root;
      }, { ...run, root: body, forget: forgetCard, held: heldCard });
      view.windows.set(column.id, { list: windowed, index });
      if (!readOnly) wireColumnDrop(view, body, column.id);
      view.counts.set(column.id, { el: count, n: tasks.length });
      view.bodies.set(column.id, body);
      section.append(head, body);
      row.append(section);
    });
    const zone = el('div', 'archive-zone', translate('board.archiveZoneHint'));
    wireArchiveZone(view, zone);
    dom.board.className = 'board-wrap';
    view.wrap = dom.board;
    dom.board.replaceChildren(row, zone);
    for (const [id, body] of view.bodies) {
      const windowed = view.windows.get(id).list;
      returnToPlace(body, view.places.get(id), (taskId) => {
        const card = cardOf(taskId);
        return card && card.root.parentNode === body ? card.root : null;
      }, (top) => windowed.reach(body, top));
    }
  }

  // A card taken off the page by its column's window.
  function forgetCard(task) {
    const card = view.cards.get(task.id);
    if (!card) return;
    view.cards.delete(task.id);
    cardImages.unobserve(card.root);
    if (card.forget) card.forget();
  }

  // A card being edited, asked about or dragged stays drawn.
  const heldCard = (node) => ['editing', 'asking', 'dragging'].some((name) => node.classList.contains(name));

  // The card of a task on the board, drawn first (with the cards `around`
  // places on either side) when its column's window does not hold it;
  // null when it is not shown.
  function cardOf(taskId, around = 0) {
    const task = view.tasksById.get(taskId);
    const windowed = task ? view.windows.get(task.status) : null;
    const at = windowed ? windowed.index.get(taskId) : undefined;
    if (at === undefined) return null;
    windowed.list.ensure(at, around);
    return view.cards.get(taskId) || null;
  }

  function drawBoard(boardTasks, located) {
    dom.row.hidden = boardTasks.length === 0;
    const inTime = inTimeBucketOf(boardTasks, (task) => task.created_at, state.bucket);
    if (boardTasks.length > 0) {
      timePills(dom.time, boardTasks, (task) => task.created_at, state.bucket, (bucket) => {
        state.bucket = bucket;
        refresh();
      });
      kindPills(dom.kind, inTime, view.topics, f, () => refresh());
      topicPills(dom.topics, inTime, view.topics, f, () => refresh());
      wireTopicPills(view, dom.topics);
    }
    const shown = applyFilter(inTime, f, (task) => task.title, view.topics);
    if (boardTasks.length === 0) {
      dom.board.className = 'centered';
      dom.board.replaceChildren(message(translate('board.empty'), translate('board.emptyHint')));
      return;
    }
    if (shown.length === 0) {
      dom.board.className = 'centered';
      dom.board.replaceChildren(noMatch());
      return;
    }
    drawColumns(shown);
    const target = located ? cardOf(located) : null;
    if (target) showLocated(target.root, { smooth: true });
  }

  // A redraw of the same list keeps the card it was read at where it was,
  // whatever came or went above it.
  function drawList(list, located) {
    dom.row.hidden = true;
    dom.copySlot.replaceChildren();
    dom.board.className = view.mode === 'trash' ? 'trash' : 'trash sealed-view';
    dom.board.replaceChildren(...list.nodes);
    view.lists = { ...list, mode: view.mode };
    const target = located ? list.cardOf(located) : null;
    if (target) {
      showLocated(target.root);
    } else if (view.listPlace && view.listPlace.mode === view.mode) {
      returnToPlace(dom.board, view.listPlace.place, (taskId) => {
        const card = list.cardOf(taskId);
        return card ? card.root : null;
      }, (top) => list.reach(dom.board, top));
    }
  }

  // Remembers how far each list was drawn and stops its batches.
  function stopWindows() {
    for (const [id, windowed] of view.windows) {
      view.drawnBefore.set(id, windowed.list.span());
      windowed.list.stop();
    }
    view.windows.clear();
    view.cards.clear();
    if (view.lists) {
      view.listDrawn = { mode: view.lists.mode, span: view.lists.span() };
      view.lists.stop();
    }
    view.lists = null;
  }

  function showLoadError(error) {
    forgetTaskLists();
    view.signature = null;
    forgetRead(view.lastRead);
    stopWindows();
    cancelConfirm(view);
    view.hotkeys.reset();
    view.wrap = null;
    view.bodies.clear();
    dom.row.hidden = true;
    dom.copySlot.replaceChildren();
    const boxEl = el('div', 'center');
    const retry = el('button', 'no', translate('board.retry'));
    retry.type = 'button';
    retry.addEventListener('click', () => refresh());
    boxEl.append(el('div', 'big', translate('board.loadFailed')), el('div', 'err-box', errorText(error)), retry);
    dom.board.className = 'centered';
    dom.board.replaceChildren(boxEl);
  }

  // What the board itself chose, which a drawing shows besides the data.
  function choices(today) {
    return JSON.stringify([view.mode, f.kind, f.topics, state.bucket, f.text.trim().toLowerCase(), today]);
  }

  // What a refresh must do even when nothing changed: draw a located task,
  // open an editor asked for. (An open editor is not: its draft is saved
  // only before a redraw, and nothing to redraw leaves it as it is.)
  const waiting = () => Boolean(state.locate || view.editRequested);

  // `form` "focus": redraw only when something changed.
  async function refresh(form) {
    if (view.unmounted) return;
    const quiet = form === 'focus';
    if (!quiet) markAsked(view.lastRead);
    const today = todayText();
    const seq = ++view.seq;
    let stamp = null;
    if (quiet && view.signature !== null && !waiting()) {
      stamp = await changeStamp();
      if (seq !== view.seq || view.unmounted) return;
      if (unchangedSince(view.lastRead, stamp, choices(today)) && !waiting()) return;
    }
    let live;
    let trash;
    let seal;
    let topics;
    let columns;
    try {
      // The stamp is read before the lists: a write between them makes
      // the next quiet refresh read them again, never miss it.
      [stamp, live, trash, seal, topics, columns] = await Promise.all([
        stamp === null ? changeStamp() : stamp,
        taskLists.live.read(space),
        taskLists.trashed.read(space),
        taskLists.sealed.read(space),
        invokeScoped('list_topics', {}),
        invokeScoped('list_board_columns', {}),
        refreshCommentCounts(space),
        loadAliases(space),
      ]);
    } catch (error) {
      if (seq === view.seq && !view.unmounted) showLoadError(error);
      return;
    }
    if (seq !== view.seq || view.unmounted) return;
    const tasks = live.list;
    const trashed = trash.list;
    const sealed = seal.list;

    try {
      const located = state.locate;
      state.locate = null;
      view.topics = Array.isArray(topics) ? topics : [];
      const shownCols = shownColumns(columns);
      const names = taskColumnNames(columns);
      dropVanishedTopics(f, view.topics);
      keepKindConsistent(f, view.topics);

      const shownIds = new Set(shownCols.map((column) => column.id));
      const boardTasks = tasks.filter((task) => shownIds.has(task.status));
      const locatedOnBoard = view.mode === 'board' && located && boardTasks.some((task) => task.id === located);
      if (locatedOnBoard) {
        f.kind = 'all';
        f.topics = [];
        f.text = '';
        dom.text.value = '';
        state.bucket = 'all';
      }

      // The lists stand in the signature by the versions of the kept
      // lists, which move whenever a list may have changed.
      const chosen = choices(today);
      const sig = JSON.stringify([chosen, live.version, trash.version, seal.version, view.topics, shownCols,
        commentCountsSignature(space), aliasSignature(space)]);
      markRead(view.lastRead, stamp, chosen);
      if (quiet && sig === view.signature && !view.editRequested && !located && !view.lastRead.owed) return;
      view.signature = sig;

      if (view.editing) {
        const save = view.saveOnRefresh;
        view.editing.detach();
        view.saveOnRefresh = null;
        if (save && await save()) {
          if (!view.unmounted && seq === view.seq) {
            if (located) state.locate = located;
            refresh();
          }
          return;
        }
        if (view.unmounted || seq !== view.seq) return;
      }
      markDrawn(view.lastRead);

      for (const [id, body] of view.bodies) view.places.set(id, readingPlace(body, body.querySelectorAll(':scope > .tcard')));
      if (view.lists) view.listPlace = { mode: view.lists.mode, place: readingPlace(dom.board, dom.board.querySelectorAll('.tcard')) };
      stopWindows();
      view.bodies.clear();
      view.counts.clear();
      view.hotkeys.reset();
      afterRefresh(space, (id) => [tasks, trashed, sealed].some((list) => list.some((task) => task.id === id)));
      cancelConfirm(view);
      dom.copySlot.replaceChildren();
      endCardDrag(view);

      view.today = today;
      view.columns = shownCols;
      view.movable = movableColumns(columns);
      view.names = names;
      view.tasksById = new Map(tasks.map((task) => [task.id, task]));
      view.listedById = new Map([...tasks, ...trashed, ...sealed].map((task) => [task.id, task]));
      view.soleTopic = soleTopic(f);
      drawHeader(trashed, sealed);
      cardImages.disconnect();

      if (view.mode === 'trash') {
        view.wrap = null;
        drawList(trashList(view, trashed), located);
      } else if (view.mode === 'sealed') {
        view.wrap = null;
        drawList(sealedList(view, sealed), located);
      } else {
        drawBoard(boardTasks, locatedOnBoard ? located : null);
        const wanted = view.editRequested;
        view.editRequested = null;
        const card = wanted ? cardOf(wanted) : null;
        if (card) card.openEditor();
      }
      view.bornId = null;
    } catch (error) {
      if (seq === view.seq && !view.unmounted) showLoadError(error);
    }
  }

  refresh();

  return {
    unmount() {
      view.unmounted = true;
      c.setLiveReload(null);
      view.seq += 1;
      cancelConfirm(view);
      if (view.editing) view.editing.detach();
      view.saveOnRefresh = null;
      closeComments();
      closeColumnManager();
      removeViewHotkeys();
      if (typeof removeTextFilter === 'function') removeTextFilter();
      view.hotkeys.destroy();
      cardImages.disconnect();
      stopWindows();
      c.stashDraft(box.input.value, space);
      if (liveInput === box.input) liveInput = null;
      container.replaceChildren();
    },
    // The promise settles when the refresh is done (or skipped).
    onFocus() {
      return refresh('focus');
    },
  };
}
