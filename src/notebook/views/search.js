// The search view: ideas and tasks of the current space that contain a
// bit of text (earlier versions and the trash included), the query
// highlighted in each hit, and a jump to the view that holds a hit.
//
// The back end does the matching ("search_notes"); this view debounces the
// field, draws the replies of the query it shows and navigates. The last
// query is module state: it outlives unmounts and space switches and runs
// again at the next mount. Everything else belongs to one mount.
import { currentSpace, invokeScoped, translate } from '/theme-mode/theme-mode.js';
import { changeStamp, forgetRead, markRead, newStampMark, unchangedSince } from '../kit/change-stamp.js';
import { fullTimestamp } from '../kit/dates.js';
import { setInboxLocate } from './inbox.js';
import { board } from '../shell/view-modules.js';
import { renderHighlighted } from './search-highlight.js';
import { redrawRun, windowedList } from '../kit/windowed.js';
import { el } from '/shared/dom.js';

// Hits drawn on either side of the focused one, so that Tab finds the next.
const AROUND_FOCUS = 10;

// Typing runs the query this long after the last keystroke.
const TYPING_PAUSE_MS = 150;

// Badge text per hit status. "processed" ideas live in the inbox like new ones.
const STATUS_BADGE = {
  inbox: 'search.statusIdeas',
  processed: 'search.statusIdeas',
  archived: 'search.statusTrash',
  task: 'search.statusTask',
  sealed: 'search.statusSealed',
};

// The trimmed text of the last query run or typed, in any mount.
let lastQuery = '';

// The magnifier of the field: a ring and a handle, stroked in the text colour.
function magnifier() {
  const ns = 'http://www.w3.org/2000/svg';
  const svg = document.createElementNS(ns, 'svg');
  svg.setAttribute('viewBox', '0 0 14 14');
  svg.setAttribute('width', '14');
  svg.setAttribute('height', '14');
  svg.setAttribute('aria-hidden', 'true');
  const ring = document.createElementNS(ns, 'circle');
  ring.setAttribute('cx', '6');
  ring.setAttribute('cy', '6');
  ring.setAttribute('r', '4.5');
  const handle = document.createElementNS(ns, 'path');
  handle.setAttribute('d', 'M9.4 9.4 L12.8 12.8');
  svg.append(ring, handle);
  const mag = el('span', 'mag');
  mag.appendChild(svg);
  return mag;
}

function buildMarkup() {
  const root = el('div', 'v-search view');
  const header = el('header');
  header.setAttribute('data-drag-region', '');
  header.appendChild(el('h1', '', translate('search.title')));

  const bar = el('div', 'searchbar');
  const field = el('div', 'field');
  const input = el('input');
  input.id = 'q';
  input.type = 'text';
  input.placeholder = translate('search.inputPlaceholder');
  input.autocomplete = 'off';
  input.spellcheck = false;
  const clear = el('button', 'clear', '✕');
  clear.id = 'clear';
  clear.type = 'button';
  clear.title = translate('search.clear');
  clear.setAttribute('aria-label', translate('search.clear'));
  clear.hidden = true;
  field.append(magnifier(), input, clear);
  bar.appendChild(field);

  const list = el('main');
  list.id = 'list';
  root.append(header, bar, list);
  return { root, input, clear, list };
}

// An empty-state block: a title and lines below it.
function centerMessage(title, ...lines) {
  const box = el('div', 'center');
  box.appendChild(el('div', 'big', title));
  for (const line of lines) box.appendChild(line);
  return box;
}

function failureMessage(error) {
  return centerMessage(translate('search.failed'), el('div', 'err-box', String(error)));
}

function hitCard(hit, query, open) {
  const card = el('article', 'hit');
  card.tabIndex = 0;
  card.dataset.id = hit.id;
  card.dataset.status = hit.status;

  const text = el('p', 'hit-text');
  renderHighlighted(text, String(hit.content ?? ''), query);

  const meta = el('div', 'hit-meta');
  const badgeKey = STATUS_BADGE[hit.status];
  const badge = el('span', `badge ${hit.status}`, badgeKey ? translate(badgeKey) : String(hit.status));
  meta.appendChild(badge);
  for (const title of hit.topics || []) meta.appendChild(el('span', 'chip', title));
  const time = el('time', 'hit-time', fullTimestamp(hit.created_at));
  time.dateTime = hit.created_at;
  meta.appendChild(time);

  card.append(text, meta);
  card.addEventListener('click', () => open(hit));
  card.addEventListener('keydown', (event) => {
    if (event.target !== card) return;
    if (event.key === 'Enter' || event.key === ' ') {
      // Space would scroll the list otherwise.
      event.preventDefault();
      open(hit);
    }
  });
  return card;
}

/**
 * Mounts the search view into `container`; `navigator.navigate(name)`
 * switches views. Returns { unmount, onFocus }.
 */
export function mountSearch(container, navigator) {
  const { root, input, clear, list } = buildMarkup();
  container.replaceChildren(root);

  let unmounted = false;
  let shown = '';
  let runSeq = 0;
  let openSeq = 0;
  let typingTimer = null;

  const attached = () => !unmounted && root.isConnected;

  // The windowed hits drawn last, if any, and what they were drawn from.
  let shownList = null;
  let drawn = null;
  function stopList() {
    if (shownList) shownList.stop();
    shownList = null;
  }

  function showFailure(error) {
    stopList();
    drawn = null;
    list.replaceChildren(failureMessage(error));
  }

  function cancelTyping() {
    if (typingTimer !== null) clearTimeout(typingTimer);
    typingTimer = null;
  }

  // A reply like the one drawn (a refresh on focus) leaves the list alone;
  // a changed one for the same text keeps its scroll position.
  function showResults(query, hits) {
    const signature = JSON.stringify(hits);
    const again = drawn !== null && drawn.query === query;
    if (again && drawn.signature === signature) return;
    const before = again && shownList ? { top: list.scrollTop, span: shownList.span() } : null;
    stopList();
    drawn = { query, signature };
    if (!hits.length) {
      list.replaceChildren(centerMessage(translate('search.noMatch'),
        el('div', '', translate('search.noMatchDetail', { q: query }))));
      return;
    }
    const count = el('p', 'count', translate('search.matchCount', { n: hits.length }));
    list.replaceChildren(count);
    // The hits are drawn in windows as the list scrolls; a hit reached by
    // the keyboard has the hits around it drawn.
    let windowed = null;
    windowed = windowedList(list, hits, (hit, at) => {
      const card = hitCard(hit, query, openHit);
      card.addEventListener('focus', () => windowed.ensure(at, AROUND_FOCUS));
      return card;
    }, { ...redrawRun(before && before.span), root: list });
    shownList = windowed;
    if (before) list.scrollTop = before.top;
  }

  // The space's change stamp and the query of the last reply drawn: a run
  // on focus while both stand has nothing new to find and asks nothing.
  const lastRead = newStampMark();

  // Resolves when the reply is drawn, dropped or failed. A quiet run (on
  // focus) reads the stamp first and stops there while nothing changed.
  function runQuery(text, quiet = false) {
    const query = text.trim();
    shown = query;
    lastQuery = query;
    const seq = ++runSeq;
    if (!query) {
      stopList();
      drawn = null;
      list.replaceChildren(centerMessage(translate('search.idleTitle'),
        el('div', '', translate('search.idleHint'))));
      return Promise.resolve();
    }
    // Only the newest run draws: an older reply for the same text may
    // carry older data, one for another text is not what the field shows.
    const current = () => !unmounted && seq === runSeq && shown === query;
    const choices = JSON.stringify([currentSpace(), query]);
    // The stamp is asked before the hits: a write between the two makes
    // the next run on focus search again, never miss it.
    const stamp = changeStamp();
    const hits = quiet
      ? stamp.then((now) => (unchangedSince(lastRead, now, choices) ? null : invokeScoped('search_notes', { query })))
      : invokeScoped('search_notes', { query });
    return Promise.all([stamp, hits]).then(
      ([now, found]) => {
        if (found === null || !current()) return;
        markRead(lastRead, now, choices);
        showResults(query, Array.isArray(found) ? found : []);
      },
      (error) => {
        forgetRead(lastRead);
        if (current()) showFailure(error);
      });
  }

  function openHit(hit) {
    const seq = ++openSeq;
    if (hit.status === 'inbox' || hit.status === 'processed') {
      setInboxLocate(hit.id, 'ideas');
      navigator.navigate('inbox');
      return;
    }
    if (hit.status === 'task' || hit.status === 'sealed') {
      if (hit.status === 'sealed') board.setOpeningMode('sealed');
      board.setLocate(hit.id);
      navigator.navigate('board');
      return;
    }
    // A trashed item: the inbox's trash holds the ideas, the board's the tasks.
    const query = shown;
    const stillWanted = () => seq === openSeq && shown === query && attached();
    invokeScoped('list_archived', {}).then(
      (trashed) => {
        if (!stillWanted()) return;
        const isIdea = Array.isArray(trashed) && trashed.some((idea) => idea && idea.id === hit.id);
        if (isIdea) {
          setInboxLocate(hit.id, 'archived');
          navigator.navigate('inbox');
        } else {
          board.setOpeningMode('trash');
          board.setLocate(hit.id);
          navigator.navigate('board');
        }
      },
      (error) => { if (stillWanted()) showFailure(error); });
  }

  function emptyField() {
    cancelTyping();
    input.value = '';
    clear.hidden = true;
    runQuery('');
  }

  input.addEventListener('input', () => {
    clear.hidden = input.value === '';
    cancelTyping();
    typingTimer = setTimeout(() => {
      typingTimer = null;
      runQuery(input.value);
    }, TYPING_PAUSE_MS);
  });
  input.addEventListener('keydown', (event) => {
    if (event.isComposing || event.keyCode === 229) return;
    if (event.key === 'Enter') {
      event.preventDefault();
      cancelTyping();
      runQuery(input.value);
    } else if (event.key === 'Escape' && input.value !== '') {
      event.preventDefault();
      emptyField();
    }
  });
  clear.addEventListener('click', () => {
    emptyField();
    input.focus();
  });

  if (lastQuery) {
    input.value = lastQuery;
    clear.hidden = false;
  }
  runQuery(lastQuery);
  input.focus();

  return {
    unmount() {
      unmounted = true;
      // Text typed but not yet run (the view left within the typing pause)
      // is what the field showed: the next mount runs it.
      if (typingTimer !== null) lastQuery = input.value.trim();
      cancelTyping();
      stopList();
      container.replaceChildren();
    },
    // The promise settles when the run is drawn (or left alone).
    onFocus() {
      if (unmounted) return Promise.resolve();
      input.focus();
      return shown ? runQuery(shown, true) : Promise.resolve();
    },
  };
}
