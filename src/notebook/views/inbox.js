// The inbox view: the ideas of the current space by day, with the compose
// box, the filter bar, and the trash tab.
//
// Module state (the tab, the locate request, the compose helper, the filter,
// the time bucket, the scroll position and the edit drafts of inbox-edit.js)
// outlives each mount; everything else belongs to one mount. Refreshes may
// overlap: each takes a sequence number and only the newest renders (a
// quiet one asked while another runs waits for it instead), and a
// quiet refresh whose data did not change leaves the DOM alone. A quiet
// refresh asks the space's change stamp first: while it and what the page
// itself chose (tab, filter, bucket, today) are those of the last drawing,
// nothing can have changed and no list is read again.
//
// The cards are drawn in a window (inbox-window.js): a long list costs the
// cards near the view, and a new drawing keeps the run the last one had
// drawn, so the scroll position and the active card stay. The idea list is
// kept between reads (inbox-ideas.js), and the shell answers only what
// changed in it; when nothing else a card shows changed (the filter, the
// topics, comment counts, device names), the drawing stays and its window
// takes the new list, drawing only the new and changed cards.
import {
  currentSpace, invokePinned, invokeScoped, listSpaces, repasteHint, spaceLabels, translate,
} from '/theme-mode/theme-mode.js';
import { autosize } from '../kit/autosize.js';
import { cardHotkeys } from '../kit/card-hotkeys.js';
import {
  changeStamp, forgetRead, markAsked, markDrawn, markRead, newStampMark, unchangedSince,
} from '../kit/change-stamp.js';
import { typingTarget, viewHotkeys } from '../kit/closers.js';
import { afterRefresh, closeComments, commentCountsSignature, refreshCommentCounts } from '../kit/comments.js';
import { composeHelper } from '../kit/compose.js';
import { todayText, weekStart } from '../kit/dates.js';
import { loadAliases, signature as aliasSignature } from '../kit/device-alias.js';
import {
  applyFilter, chosenTopicNames, dropVanishedTopics, filterRow, inTimeBucketOf, keepKindConsistent, kindPills,
  newFilter, soleTopic, textFilter, timePills, topicPills,
} from '../kit/filter-bar.js';
import { showLocated } from '../kit/locate.js';
import { returnToPlace } from '../kit/reading-place.js';
import { fadeOut, ideaCard } from './inbox-card.js';
import { dropEditDraft, editDraftOf, hasEditDrafts, startEdit } from './inbox-edit.js';
import { trashBar } from './inbox-forms.js';
import { forgetIdeas, ideaCounts, readIdeas } from './inbox-ideas.js';
import { WINDOW_BATCH, cardWindow } from './inbox-window.js';
import { el } from '/shared/dom.js';

const state = {
  tab: 'ideas',
  locate: null,
  filter: null,
  bucket: 'all',
  scrollTop: 0,
  // Where the last mount was read, when its window had let go of the cards
  // at the top (its scroll position then no longer says): its tab and
  // first card in view, as reading-place.js keeps a place.
  place: null,
};

let helper = null;
// Made on first use: the page's one compose helper of the inbox.
function compose() {
  if (!helper) helper = composeHelper({ draftKey: 'quorvel.inbox-draft', imagesKey: 'quorvel.inbox-images' });
  return helper;
}
function filter() {
  if (!state.filter) state.filter = newFilter();
  return state.filter;
}
// The compose helper's fields may be plain values or getters of functions.
const read = (value) => (typeof value === 'function' ? value() : value);

// Where the search view and deep links send the user next.
export function setInboxLocate(itemId, tab) {
  state.locate = { id: itemId, tab: tab === 'archived' ? 'archived' : 'ideas', space: currentSpace() };
}

// Unsaved input the view keeps while unmounted: the compose draft and its
// images, and any edit left open in an editor.
export function inboxHasStashedDraft() {
  return Boolean(helper && read(helper.hasStashedDraft)) || hasEditDrafts();
}

// Whether an item is among those a drawing shows (asked only while a
// comments panel is open).
const shownIn = (items) => (id) => items.some((item) => item.id === id);

function message(title, hint) {
  const box = el('div', 'center');
  box.append(el('div', 'big', title), el('div', '', hint));
  return box;
}

function markup() {
  const root = el('div', 'v-inbox view');
  const header = el('header');
  header.dataset.dragRegion = '';
  const stats = el('span', 'idea-stats');
  stats.id = 'idea-stats';
  header.append(el('h1', '', translate('inbox.title')), stats);

  const tabs = el('nav', 'tabs');
  const tab = (id, name, key, countId) => {
    const b = el('button', 'tab', translate(key) + ' ');
    b.type = 'button';
    b.id = id;
    b.dataset.tab = name;
    const n = el('span', 'tab-n');
    n.id = countId;
    b.append(n);
    return b;
  };
  tabs.append(tab('tab-ideas', 'ideas', 'inbox.tabIdeas', 'n-ideas'),
    tab('tab-archived', 'archived', 'inbox.tabTrash', 'n-archived'));

  const { row, kind, time, topics, text } = filterRow(
    { row: 'filter-row', kind: 'idea-kind-filter', time: 'idea-time-filter', topics: 'idea-topic-filter', text: 'idea-filter' },
    'inbox.filterPlaceholder');

  const list = el('main');
  list.id = 'list';
  root.append(header, tabs, row, list);
  return { root, stats, tabs, row, kind, time, topics, text, list };
}

export function mountInbox(container, navigator) {
  void navigator;
  const space = currentSpace();
  const c = compose();
  c.discardForeignDraft(space);
  const dom = markup();
  container.replaceChildren(dom.root);

  const view = {
    space,
    others: [],
    labels: new Map(),
    hotkeys: cardHotkeys(),
    editing: null,
    confirmClose: null,
    bornId: null,
    soleTopic: null,
    counts: { ideas: 0, archived: 0 },
    signature: null,
    // What the cards of the ideas tab show besides their ideas, as last
    // drawn, and the version of the idea list drawn.
    cardsDrawnFor: null,
    listDrawn: null,
    timeline: null,
    // The change stamp and choices of the last full read.
    lastRead: newStampMark(),
    window: null,
    windowTab: null,
    kept: null,
    seq: 0,
    unmounted: false,
    restoreScroll: true,
    firstRender: true,
    commitEditing() { if (view.editing) view.editing.commit(); },
    closeConfirm() { if (view.confirmClose) view.confirmClose(); },
    refresh: (quiet) => refresh(quiet),
    refreshIfSame() { if (!view.unmounted && currentSpace() === space) refresh(false); },
    removeCard,
  };

  c.restoreImagesOnce(() => {});
  listSpaces().then((spaces) => {
    if (!Array.isArray(spaces)) return;
    view.labels = spaceLabels(spaces);
    view.others = spaces.filter((s) => s && s.alive === true && s.id !== space);
  }, () => {});

  const removeTextFilter = textFilter(dom.text, filter(), () => refresh(false));
  for (const button of dom.tabs.querySelectorAll('.tab')) {
    button.addEventListener('click', () => {
      if (state.tab === button.dataset.tab) return;
      state.tab = button.dataset.tab;
      state.scrollTop = 0;
      state.place = null;
      view.restoreScroll = false;
      refresh(false);
    });
  }
  const removeViewHotkeys = viewHotkeys([{
    key: 'N',
    run: () => { const input = dom.list.querySelector('.compose-input'); if (input) input.focus(); },
  }]);
  c.setLiveReload(() => refresh(false));
  // Home and End go to the top and the end of the whole list, where the
  // browser's own would stop at the ends of the cards drawn so far. (A
  // list without cards, a message instead, keeps the window of the last
  // drawing that had them, which is no longer on the page.)
  const onListEnds = (event) => {
    if (event.key !== 'Home' && event.key !== 'End') return;
    if (event.ctrlKey || event.metaKey || event.altKey || event.shiftKey) return;
    if (!view.window || !dom.list.querySelector('article.note')) return;
    const focused = document.activeElement;
    if (typingTarget(focused) || (focused && focused !== document.body && !dom.list.contains(focused))) return;
    event.preventDefault();
    view.window.jumpTo(event.key === 'End');
  };
  document.addEventListener('keydown', onListEnds);

  function setCount(tab, n) {
    view.counts[tab] = n;
    dom.root.querySelector(tab === 'ideas' ? '#n-ideas' : '#n-archived').textContent = n > 0 ? String(n) : '';
  }

  function removeCard(card, joins) {
    const from = card.tab;
    card.root.classList.add('removing');
    view.hotkeys.reset();
    fadeOut(card.root, () => {
      setCount(from, Math.max(0, view.counts[from] - 1));
      if (joins) setCount(joins, view.counts[joins] + 1);
      if (view.unmounted) return;
      if (from === 'ideas') refresh(false);
      else if (!dom.list.querySelector('article.note') && view.counts.archived === 0) {
        dom.list.replaceChildren(message(translate('inbox.emptyTrashTitle'), translate('inbox.emptyTrashHint')));
      }
    });
  }

  function composeBox() {
    const box = el('div', 'compose');
    const input = el('textarea', 'compose-input');
    input.rows = 1;
    input.placeholder = translate('inbox.composePlaceholder');
    if (read(c.draftSpace) === space) input.value = c.takeDraftText() || '';
    const add = el('button', 'compose-add', translate('inbox.composeAdd'));
    add.type = 'button';
    const err = el('p', 'form-err');
    err.hidden = true;
    const notice = c.takeNotice(space);
    if (notice) {
      err.textContent = notice;
      err.hidden = false;
    }
    box.append(input, add, c.imgs.root, err);
    c.imgs.wire(input);
    input.addEventListener('input', () => {
      autosize(input);
      c.persistText(input.value, space);
    });

    const save = c.bindSave({
      space,
      input,
      errEl: err,
      liveErrSelector: '.v-inbox .compose .form-err',
      liveInputSelector: '.v-inbox .compose-input',
      isUnmounted: () => view.unmounted,
      command: 'capture_note',
      prepare(text) {
        if (!text.trim() && c.imgs.count() === 0) return null;
        return { payload: { content: text }, soleTopic: soleTopic(filter()) };
      },
      showErr(element, text) {
        element.textContent = String(text);
        element.hidden = false;
      },
      async afterCreate(id, notes) {
        const sole = soleTopic(filter());
        if (!sole) return null;
        try {
          await invokePinned(space, 'file_note_to_topic', { id, topicId: sole, newTitle: null });
        } catch (e) {
          notes.push(translate('inbox.savedTagFailed'));
        }
        return sole;
      },
      onSettled(notes, failed) {
        if (failed > 0) notes.push(translate('inbox.savedImagesFailed', { n: failed }) + repasteHint());
        if (notes.length > 0) c.postNotice(notes.join(';'), space);
      },
      onSaved(id) {
        const f = filter();
        if (f.text) {
          f.text = '';
          dom.text.value = '';
        }
        const chosen = f.topics;
        if (!soleTopic(f) && !(chosen.length === 1 && chosen[0] === 'none') && chosen.length > 0) f.topics = [];
        if (state.bucket !== 'all' && state.bucket !== '1d') state.bucket = 'all';
        view.bornId = id;
        refresh(false);
      },
    });
    add.addEventListener('click', () => save());
    input.addEventListener('keydown', (event) => {
      if (event.key === 'Enter' && !event.shiftKey && !event.isComposing) {
        event.preventDefault();
        save();
      }
    });
    return { box, input };
  }

  // The filter bar for the ideas, and the ideas it lets through. The
  // counts of the whole list are kept between reads; those of a part of
  // it (a time bucket or a kind chosen) are counted over that part.
  function filterIdeas(ideas, topics) {
    const f = filter();
    dom.row.hidden = ideas.length === 0;
    const inTime = inTimeBucketOf(ideas, (idea) => idea.created_at, state.bucket);
    if (ideas.length > 0) {
      const whole = ideaCounts(ideas, topics);
      const ofAll = state.bucket === 'all' ? whole : null;
      timePills(dom.time, ideas, (idea) => idea.created_at, state.bucket, (bucket) => {
        state.bucket = bucket;
        refresh(false);
      }, whole);
      kindPills(dom.kind, inTime, topics, f, () => refresh(false), ofAll);
      topicPills(dom.topics, inTime, topics, f, () => refresh(false), ofAll);
    }
    return applyFilter(inTime, f, (idea) => idea.content, topics);
  }

  function renderIdeas(ideas, topics) {
    const f = filter();
    const shown = filterIdeas(ideas, topics);
    view.soleTopic = soleTopic(f);
    const { box, input } = composeBox();
    const parts = [box];
    if (ideas.length === 0) {
      parts.push(message(translate('inbox.emptyIdeasTitle'), translate('inbox.emptyIdeasHint')));
    } else if (shown.length === 0) {
      const q = f.text.trim();
      if (q) parts.push(message(translate('inbox.filterNoMatch', { q }), translate('inbox.filterNoMatchHint')));
      else if (f.kind === 'all' && f.topics.length === 0 && state.bucket !== 'all') {
        parts.push(message(translate('inbox.filterEmptyTime'), translate('inbox.filterEmptyTimeHint')));
      } else {
        const tag = chosenTopicNames(f, topics).join('、');
        parts.push(message(translate('inbox.filterEmptyTag', { tag }), translate('inbox.filterEmptyTagHint')));
      }
    }
    let timeline = null;
    if (parts.length === 1) {
      timeline = el('div', 'timeline');
      parts.push(timeline);
    }
    dom.list.replaceChildren(...parts);
    const win = timeline ? openWindow('ideas', timeline, shown, true) : null;
    view.timeline = timeline;
    return { input, win, shown };
  }

  // The drawing of the ideas tab takes the new list in place; answers the
  // ideas shown, or null when it cannot (nothing drawn to keep, a message
  // instead of cards, or too much changed), and a full drawing follows.
  function updateIdeas(ideas, topics, changed) {
    const win = view.window;
    if (!win || view.windowTab !== 'ideas' || !view.timeline || !view.timeline.isConnected) return null;
    const shown = filterIdeas(ideas, topics);
    if (shown.length === 0) return null;
    if (!win.update(shown, changed)) return null;
    return shown;
  }

  function renderTrash(trash) {
    dom.row.hidden = true;
    view.timeline = null;
    let win = null;
    if (trash.length === 0) {
      dom.list.replaceChildren(message(translate('inbox.emptyTrashTitle'), translate('inbox.emptyTrashHint')));
    } else {
      dom.list.replaceChildren(trashBar(view, trash.length));
      win = openWindow('archived', dom.list, trash, false);
    }
    return { input: null, win, shown: trash };
  }

  // A new drawing on the same tab keeps the place the user reads: its
  // window opens around the first card that was in view, and when cards
  // above it are left undrawn the list scrolls to keep that card where it
  // was on the screen (drawn from the top, the list keeps its scroll
  // position as a full drawing would, and a new idea shows at the top).
  // The first drawing of a mount does the same with the place the last
  // mount left, when its scroll position no longer says where that was.
  function openWindow(tab, parent, ideas, dayGroups) {
    let from = 0;
    let to = WINDOW_BATCH;
    let kept = view.windowTab === tab ? view.kept : null;
    const returning = !kept && view.firstRender && view.restoreScroll && state.place && state.place.tab === tab;
    if (returning) kept = state.place;
    const at = kept ? ideas.findIndex((idea) => idea.id === kept.id) : -1;
    if (at >= 0) {
      // Coming back, the window starts at the card: the cards above it
      // come as they would scrolling up, each batch kept out of the way.
      from = returning ? at : Math.max(0, at - WINDOW_BATCH);
      to = Math.max(to, at + 2 * WINDOW_BATCH);
    }
    const win = cardWindow({
      scroller: dom.list, parent, ideas, dayGroups,
      card: (idea, first) => ideaCard(view, idea, tab, { first }),
    });
    win.open(from, to);
    if (returning && at >= 0) {
      // Held there while the cards around it take their real heights.
      returnToPlace(dom.list, kept, (id) => win.find(id)?.root ?? null, (top) => { dom.list.scrollTop = top; });
    } else if (from > 0) {
      const card = win.find(kept.id);
      if (card) dom.list.scrollTop += card.root.getBoundingClientRect().top - kept.top;
    }
    view.window = win;
    view.windowTab = tab;
    return win;
  }

  function stopWindow() {
    if (view.window) view.window.stop();
  }

  // A stashed edit of this space reopens on its card once it is drawn.
  function reopenEditDraft(ideas, trash, win) {
    const draft = editDraftOf(space);
    if (!draft) return;
    const card = win && state.tab === 'ideas' ? win.reach(draft.itemId) : null;
    if (card) {
      startEdit(view, card, draft.text);
    } else if (!ideas.some((idea) => idea.id === draft.itemId) && !trash.some((idea) => idea.id === draft.itemId)) {
      dropEditDraft(space, draft.itemId);
    }
  }

  // What the page itself chose, which a drawing shows besides the data.
  function choices() {
    const f = filter();
    return JSON.stringify([state.tab, f.kind, f.topics, state.bucket, f.text.trim().toLowerCase(), todayText()]);
  }

  // A quiet refresh asked while another refresh runs (the window's focus
  // right after the notice of a capture) waits for it, then asks the
  // stamp: starting at once would throw away a reading that is nearly
  // done and read everything again.
  let running = null;
  function refresh(quiet) {
    const start = () => {
      const done = refreshNow(quiet);
      running = done;
      const settled = () => { if (running === done) running = null; };
      done.then(settled, settled);
      return done;
    };
    return quiet && running ? running.then(start, start) : start();
  }

  async function refreshNow(quiet) {
    if (view.unmounted) return;
    if (!quiet) markAsked(view.lastRead);
    const seq = ++view.seq;
    let stamp = null;
    if (quiet && view.signature !== null && !state.locate) {
      stamp = await changeStamp();
      if (seq !== view.seq || view.unmounted) return;
      if (unchangedSince(view.lastRead, stamp, choices()) && !state.locate) return;
    }
    let ideas;
    let read;
    let trash;
    let stats;
    let topics;
    try {
      // The stamp is read before the lists: a write between them makes
      // the next quiet refresh read them again, never miss it.
      [stamp, read, trash, stats, topics] = await Promise.all([
        stamp === null ? changeStamp() : stamp,
        readIdeas(space),
        invokeScoped('list_archived', {}),
        invokeScoped('idea_stats', { weekStart: weekStart().toISOString() }),
        invokeScoped('list_topics', {}),
        refreshCommentCounts(space),
        loadAliases(space),
      ]);
    } catch (error) {
      if (seq !== view.seq || view.unmounted) return;
      showLoadError(error);
      return;
    }
    if (seq !== view.seq || view.unmounted) return;
    ideas = read.ideas;

    const f = filter();
    let locate = null;
    if (state.locate) {
      const request = state.locate;
      state.locate = null;
      if (request.space === space) locate = request;
    }
    let highlight = null;
    if (locate) {
      state.tab = locate.tab;
      if (locate.tab === 'ideas') {
        f.kind = 'all';
        f.topics = [];
        f.text = '';
        dom.text.value = '';
        state.bucket = 'all';
      }
      const list = locate.tab === 'ideas' ? ideas : trash;
      if (list.some((idea) => idea.id === locate.id)) highlight = locate.id;
      view.restoreScroll = false;
    }
    dropVanishedTopics(f, topics);
    keepKindConsistent(f, topics);

    // The ideas stand in the signature by the version of the kept list,
    // which moves whenever the list may have changed.
    const chosen = choices();
    const cardsFor = JSON.stringify([chosen, topics, commentCountsSignature(space), aliasSignature(space)]);
    const sig = JSON.stringify([read.version, trash, stats, cardsFor]);
    markRead(view.lastRead, stamp, chosen);
    if (quiet && sig === view.signature && !locate && !view.lastRead.owed) return;
    const cardsSame = cardsFor === view.cardsDrawnFor;
    view.signature = sig;
    view.cardsDrawnFor = cardsFor;
    const listBefore = view.listDrawn;
    view.listDrawn = read.version;
    markDrawn(view.lastRead);

    // Only a quiet refresh (a focus, a sync) or the compose box's own save
    // updates in place: a refresh asked for after an action on a card may
    // follow a change the list does not carry (a move's note dismissed),
    // and draws anew. The changes must be told against the list drawn: a
    // read dropped in between (a newer refresh overtook it) holds others.
    const inPlace = (quiet || view.bornId !== null) && cardsSame && read.changed !== null &&
      read.since === listBefore && state.tab === 'ideas' &&
      !locate && !view.firstRender && !view.editing && !view.confirmClose;
    const updated = inPlace ? updateIdeas(ideas, topics, read.changed) : null;
    if (updated) {
      setCount('ideas', ideas.length);
      setCount('archived', trash.length);
      showStats(stats);
      afterRefresh(space, shownIn(updated));
      view.bornId = null;
      return;
    }

    const old = dom.list.querySelector('.compose-input');
    const kept = old ? { value: old.value, start: old.selectionStart, end: old.selectionEnd,
      focused: document.activeElement === old } : null;
    view.kept = view.window ? view.window.anchor() : null;
    view.hotkeys.reset();
    view.closeConfirm();
    view.commitEditing();
    stopWindow();

    setCount('ideas', ideas.length);
    setCount('archived', trash.length);
    for (const button of dom.tabs.querySelectorAll('.tab')) {
      button.classList.toggle('active', button.dataset.tab === state.tab);
    }
    showStats(stats);

    const drawn = state.tab === 'ideas' ? renderIdeas(ideas, topics) : renderTrash(trash);
    afterRefresh(space, shownIn(drawn.shown));
    view.bornId = null;

    if (highlight && drawn.win) {
      const card = drawn.win.reach(highlight);
      if (card) showLocated(card.root);
    }

    const input = drawn.input;
    if (kept && kept.value && input) {
      input.value = kept.value;
      input.setSelectionRange(kept.start, kept.end);
      autosize(input);
    } else if (input && input.value) {
      autosize(input);
    } else if (kept && kept.value && !input) {
      c.stashDraft(kept.value, space);
    }
    // The focus goes back without moving the list: a redraw the user did
    // not ask for (a sync) keeps the scroll position they chose.
    if (kept && kept.focused && input) input.focus({ preventScroll: true });
    if (view.firstRender) {
      view.firstRender = false;
      // A place kept says where the reader was; the scroll position, only
      // of a list drawn from its top.
      if (view.restoreScroll && state.scrollTop > 0 && !state.place) {
        if (drawn.win) drawn.win.fill(state.scrollTop + dom.list.clientHeight);
        dom.list.scrollTop = state.scrollTop;
      }
      reopenEditDraft(ideas, trash, drawn.win);
    }
  }

  function showStats(stats) {
    dom.stats.textContent = stats.born_inbox > 0
      ? translate('inbox.weekStats', { n: stats.captured_week, pct: Math.round(stats.converted / stats.born_inbox * 100) })
      : translate('inbox.weekStatsNoRatio', { n: stats.captured_week });
  }

  function showLoadError(error) {
    forgetIdeas();
    view.signature = null;
    view.cardsDrawnFor = null;
    view.listDrawn = null;
    forgetRead(view.lastRead);
    stopWindow();
    view.window = null;
    view.closeConfirm();
    const box = el('div', 'center');
    const retry = el('button', 'no', translate('inbox.retry'));
    retry.type = 'button';
    retry.addEventListener('click', () => refresh(false));
    box.append(el('div', 'big', translate('inbox.loadFailed')), el('div', 'err-box', String(error)), retry);
    dom.list.replaceChildren(box);
  }

  refresh(false);

  return {
    unmount() {
      state.scrollTop = dom.list.scrollTop;
      const anchor = view.window && !view.window.fromTop() ? view.window.anchor() : null;
      state.place = anchor ? {
        tab: view.windowTab, id: anchor.id, offset: anchor.top - dom.list.getBoundingClientRect().top,
        scrollTop: dom.list.scrollTop,
      } : null;
      c.setLiveReload(null);
      if (view.editing) view.editing.stash();
      view.closeConfirm();
      const input = dom.list.querySelector('.compose-input');
      if (input) c.stashDraft(input.value, space);
      view.unmounted = true;
      view.seq += 1;
      stopWindow();
      closeComments();
      removeViewHotkeys();
      document.removeEventListener('keydown', onListEnds);
      if (typeof removeTextFilter === 'function') removeTextFilter();
      view.hotkeys.destroy();
      container.replaceChildren();
    },
    // The promise settles when the refresh is done (or skipped).
    onFocus() {
      return refresh(true);
    },
  };
}
