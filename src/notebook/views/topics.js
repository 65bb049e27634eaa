// The topics view: every topic of the current space as a tree of parents
// and children, each opening into the ideas and tasks that carry it; new
// topics, reordering by drag, colour, kind, rename, delete and merging.
//
// Module state (the column names, the expanded topics, the collapsed
// parents and the list's scroll position) outlives each mount; everything
// else belongs to one mount. Refreshes may overlap: each takes a sequence
// number and only the newest draws, so a slow old reply never overwrites a
// newer one; a focus refresh whose data did not change leaves the DOM alone.
// A focus refresh asks the space's change stamp first: while it and today's
// date are those of the last full read, nothing can have changed and no
// list is read again. The topics (with their ideas) and the live tasks are
// held lists (kit/held-list.js): a read after one change carries what
// changed, not every topic and idea again.
import { currentSpace, invokeScoped, translate } from '/theme-mode/theme-mode.js';
import {
  changeStamp, forgetRead, markAsked, markDrawn, markRead, newStampMark, unchangedSince,
} from '../kit/change-stamp.js';
import { viewHotkeys } from '../kit/closers.js';
import { taskColumnNames } from '../kit/columns.js';
import { todayText } from '../kit/dates.js';
import { heldList } from '../kit/held-list.js';
import { taskLists } from '../kit/task-lists.js';
import { topicDragging } from './topics-drag.js';
import { mergeMode } from './topics-merge.js';
import { topicSection } from './topics-section.js';
import { topicTree } from './topics-tree.js';
import { redrawRun, windowedList } from '../kit/windowed.js';
import { el } from '/shared/dom.js';

const kept = {
  columnNames: new Map(),
  expanded: new Set(),
  collapsed: new Set(),
  scrollTop: 0,
  // The run of top-level topics drawn when the view was left.
  span: null,
};

// The space's topics, each with its ideas, kept for the current space.
const topicList = heldList('list_topics_full', 'topics');

const errorText = (error) => (error && error.message ? error.message : String(error));

function headerButton(id, label, key) {
  const button = el('button', 'hbtn');
  button.type = 'button';
  button.id = id;
  const text = el('span', 'lbl', label);
  button.append(text, el('kbd', 'k', key));
  return { button, text };
}

function markup() {
  const root = el('div', 'v-topics view');
  const header = el('header');
  header.dataset.dragRegion = '';
  const newToggle = headerButton('new-toggle', translate('topics.newTag'), 'N');
  const mergeToggle = headerButton('merge-toggle', translate('topics.mergeTags'), 'M');
  header.append(el('h1', '', translate('topics.header')), newToggle.button, mergeToggle.button);

  const form = el('div', 'newform');
  form.id = 'newform';
  form.hidden = true;
  const title = el('input', 'nt-title');
  title.id = 'nt-title';
  title.type = 'text';
  title.placeholder = translate('topics.namePlaceholder');
  title.spellcheck = false;
  title.autocomplete = 'off';
  const create = el('button', 'do', translate('topics.create'));
  create.id = 'nt-create';
  create.type = 'button';
  const cancelNew = el('button', 'no', translate('topics.cancel'));
  cancelNew.id = 'nt-cancel';
  cancelNew.type = 'button';
  const err = el('span', 'err-line');
  err.id = 'nt-err';
  form.append(title, create, cancelNew, err);

  const list = el('main');
  list.id = 'list';

  const bar = el('div', 'mergebar');
  bar.id = 'mergebar';
  bar.hidden = true;
  const hint = el('div', 'mb-hint');
  hint.id = 'mb-hint';
  const chips = el('div', 'mb-chips');
  chips.id = 'mb-chips';
  const rename = el('input', 'mb-rename');
  rename.id = 'mb-rename';
  rename.type = 'text';
  rename.placeholder = translate('topics.mergeRenamePlaceholder');
  rename.hidden = true;
  rename.spellcheck = false;
  const merge = el('button', 'mb-btn go', translate('topics.merge'));
  merge.id = 'mb-merge';
  merge.type = 'button';
  merge.disabled = true;
  const cancel = el('button', 'mb-btn', translate('topics.cancel'));
  cancel.id = 'mb-cancel';
  cancel.type = 'button';
  bar.append(hint, chips, rename, merge, cancel);

  root.append(header, form, list, bar);
  return {
    root, newToggle: newToggle.button, mergeToggle: mergeToggle.button, mergeLabel: mergeToggle.text,
    form, title, create, cancelNew, err, list, bar, hint, chips, rename, merge, cancel,
  };
}

function emptyState() {
  const box = el('div', 'center');
  box.append(el('div', 'big', translate('topics.emptyTitle')), el('div', '', translate('topics.emptyHint')));
  return box;
}

export function mountTopics(container, navigator) {
  void navigator;
  const dom = markup();
  container.replaceChildren(dom.root);

  const data = {
    topics: [],
    tasksByTopic: new Map(),
    titles: new Map(),
    sections: new Map(),
    signature: null,
    // The change stamp and choices of the last full read.
    lastRead: newStampMark(),
    // The windowed top-level list drawn last, if any.
    windowed: null,
  };
  let seq = 0;
  let unmounted = false;
  let firstLoad = true;
  let deleteCloser = null;

  const closeDelete = () => {
    if (deleteCloser) deleteCloser();
    deleteCloser = null;
  };

  const view = {
    merging: () => merge.on(),
    isExpanded: (id) => kept.expanded.has(id),
    toggleExpanded: (id) => {
      if (!kept.expanded.delete(id)) kept.expanded.add(id);
    },
    isCollapsed: (id) => kept.collapsed.has(id),
    toggleCollapsed: (id) => {
      if (!kept.collapsed.delete(id)) kept.collapsed.add(id);
    },
    tasksOf: (id) => data.tasksByTopic.get(id) || [],
    scroller: () => dom.list,
    columnNames: () => kept.columnNames,
    toggleSelected: (id) => merge.toggleSelected(id),
    drillFailed: (error) => showLoadError(error),
    refresh: () => refresh(false),
    closeDelete,
    setDeleteCloser: (close) => { deleteCloser = close; },
    titleOf: (id) => data.titles.get(id),
    sections: () => Array.from(data.sections.values()),
    redraw: () => drawList(),
    hideNewForm: () => showNewForm(false),
  };

  const merge = mergeMode(dom, view);
  const dragging = topicDragging(dom.list, {
    merging: () => merge.on(),
    refresh: () => refresh(false),
    // Top-level topics not drawn: those before the drawn ones and those after.
    undrawnIds: (container) => (container === dom.list && data.windowed
      ? data.windowed.undrawn((node) => node.topic.id) : { above: [], below: [] }),
  });

  // The top-level topics are drawn in windows (a parent with its children);
  // a redraw draws the run drawn before and keeps the scroll position.
  function drawList() {
    closeDelete();
    dragging.reset();
    const before = data.windowed ? { span: data.windowed.span(), top: dom.list.scrollTop }
      : firstLoad && kept.span ? { span: kept.span, top: kept.scrollTop } : null;
    stopWindow();
    data.sections = new Map();
    if (data.topics.length === 0) {
      merge.end();
      dom.list.replaceChildren(emptyState());
      return;
    }
    dom.list.replaceChildren();
    try {
      const tree = topicTree(data.topics);
      data.windowed = windowedList(dom.list, tree, nodeParts, {
        ...redrawRun(before && before.span),
        root: dom.list,
        onBatch: () => merge.update(),
        forget: forgetSections,
      });
    } catch (error) {
      showLoadError(error);
      return;
    }
    if (before) dom.list.scrollTop = before.top;
    merge.update();
  }

  function stopWindow() {
    if (data.windowed) data.windowed.stop();
    data.windowed = null;
  }

  // The sections of a top-level node taken off the page by the window.
  function forgetSections(node) {
    data.sections.delete(node.topic.id);
    for (const child of node.children) data.sections.delete(child.topic.id);
  }

  // A top-level node's section and, when it has children, theirs after it.
  function nodeParts(node) {
    const section = topicSection(view, node, false);
    data.sections.set(node.topic.id, section);
    if (node.children.length === 0) return section;
    const parts = document.createDocumentFragment();
    const kids = el('div', 'topic-kids');
    if (kept.collapsed.has(node.topic.id) && !merge.on()) kids.classList.add('collapsed');
    for (const childNode of node.children) {
      const child = topicSection(view, childNode, true);
      data.sections.set(childNode.topic.id, child);
      kids.append(child);
    }
    parts.append(section, kids);
    return parts;
  }

  function showNewForm(show) {
    dom.form.hidden = !show;
    dom.newToggle.classList.toggle('on', show);
    if (!show) return;
    dom.err.textContent = '';
    if (merge.on()) merge.set(false);
    dom.title.focus();
  }

  async function createTopic() {
    const title = dom.title.value;
    if (!title.trim()) {
      dom.err.textContent = translate('topics.nameRequired');
      return;
    }
    dom.err.textContent = '';
    try {
      await invokeScoped('create_topic', { title });
    } catch (error) {
      dom.err.textContent = errorText(error);
      return;
    }
    dom.title.value = '';
    showNewForm(false);
    refresh(false);
  }

  dom.newToggle.addEventListener('click', () => showNewForm(dom.form.hidden));
  dom.cancelNew.addEventListener('click', () => showNewForm(false));
  dom.create.addEventListener('click', createTopic);
  dom.title.addEventListener('keydown', (event) => {
    if (event.key === 'Enter' && !event.isComposing) {
      event.preventDefault();
      createTopic();
    } else if (event.key === 'Escape') {
      event.preventDefault();
      showNewForm(false);
    }
  });
  const removeKeys = viewHotkeys([
    { key: 'N', run: () => showNewForm(dom.form.hidden) },
    { key: 'M', run: () => merge.toggle() },
  ]);

  function showLoadError(error) {
    topicList.forget();
    taskLists.live.forget();
    data.signature = null;
    forgetRead(data.lastRead);
    stopWindow();
    closeDelete();
    data.sections = new Map();
    const box = el('div', 'center');
    const retry = el('button', 'no', translate('topics.retry'));
    retry.type = 'button';
    retry.addEventListener('click', () => refresh(false));
    box.append(el('div', 'big', translate('topics.loadFailed')), el('div', 'err-box', errorText(error)), retry);
    dom.list.replaceChildren(box);
  }

  // `focus`: the window came back or a sync landed; nothing is drawn when
  // the three lists are what was drawn last, and none is read while the
  // change stamp and today's date (the due chips' states) are those of the
  // last full read.
  async function refresh(focus) {
    if (unmounted) return;
    if (!focus) markAsked(data.lastRead);
    const mine = ++seq;
    let stamp = null;
    if (focus && data.signature !== null) {
      stamp = await changeStamp();
      if (mine !== seq || unmounted) return;
      if (unchangedSince(data.lastRead, stamp, todayText())) return;
    }
    let topicsRead;
    let tasksRead;
    let columns;
    try {
      // The stamp is read before the lists: a write between them makes
      // the next quiet refresh read them again, never miss it.
      const space = currentSpace();
      [stamp, topicsRead, tasksRead, columns] = await Promise.all([
        stamp === null ? changeStamp() : stamp,
        topicList.read(space),
        taskLists.live.read(space),
        invokeScoped('list_board_columns', {}),
      ]);
    } catch (error) {
      if (mine !== seq || unmounted) return;
      showLoadError(error);
      return;
    }
    if (mine !== seq || unmounted) return;
    const topics = topicsRead.list;
    const tasks = tasksRead.list;
    // Today's date is part of what is drawn (the due chips' states). The
    // lists stand in the signature by the versions of the held lists,
    // which move whenever a list may have changed.
    const today = todayText();
    const signature = JSON.stringify([topicsRead.version, tasksRead.version, columns, today]);
    markRead(data.lastRead, stamp, today);
    if (focus && signature === data.signature && !data.lastRead.owed) return;
    try {
      kept.columnNames = taskColumnNames(columns);
    } catch (error) {
      showLoadError(error);
      return;
    }
    data.signature = signature;
    markDrawn(data.lastRead);
    data.topics = Array.isArray(topics) ? topics : [];
    data.tasksByTopic = new Map();
    for (const task of Array.isArray(tasks) ? tasks : []) {
      for (const ref of Array.isArray(task.topics) ? task.topics : []) {
        const id = ref && typeof ref === 'object' ? ref.id : ref;
        if (!data.tasksByTopic.has(id)) data.tasksByTopic.set(id, []);
        data.tasksByTopic.get(id).push(task);
      }
    }
    const existing = new Set(data.topics.map((topic) => topic.id));
    for (const set of [kept.expanded, kept.collapsed]) {
      for (const id of Array.from(set)) if (!existing.has(id)) set.delete(id);
    }
    merge.forget(existing);
    data.titles = new Map(data.topics.map((topic) => [topic.id, String(topic.title)]));
    drawList();
    if (firstLoad) {
      firstLoad = false;
      if (data.windowed) data.windowed.reach(dom.list, kept.scrollTop);
      else dom.list.scrollTop = kept.scrollTop;
    }
  }

  refresh(false);

  return {
    unmount() {
      kept.scrollTop = dom.list.scrollTop;
      kept.span = data.windowed ? data.windowed.span() : null;
      stopWindow();
      closeDelete();
      removeKeys();
      unmounted = true;
      seq += 1;
      container.replaceChildren();
    },
    // The promise settles when the refresh is done (or skipped).
    onFocus() {
      return refresh(true);
    },
  };
}
