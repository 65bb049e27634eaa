// Edit mode of an idea card: the text area, the editable image strip, the
// history of earlier versions, and the drafts of edits that were still open
// when the view went away.
//
// Edit drafts live in module state, one per space ({itemId, text}): the
// page outlives every mount of the view, so a space switch, a deep link or a
// navigation that unmounts the view keeps the typed text, and the next mount
// in that space (or the next edit of that item) reopens the editor with it.
// One page thread: nothing here needs ordering beyond call order.
import {
  imagePasteHandler, invokeScoped, itemImageStrip, translate, uploadImage,
} from '/theme-mode/theme-mode.js';
import { autosize } from '../kit/autosize.js';
import { OVERLAY_SELECTOR, editorKeys } from '../kit/closers.js';
import { fullTimestamp } from '../kit/dates.js';
import { tint } from '../kit/tag-colors.js';

const editDrafts = new Map();

// Keeps the unsaved text of an open editor for its space.
export function stashEditDraft(space, itemId, text) {
  editDrafts.set(space, { itemId, text });
}

// The stashed edit draft of the space, or null.
export function editDraftOf(space) {
  return editDrafts.get(space) || null;
}

// The stashed text for this item of the space, or null.
export function editDraftFor(space, itemId) {
  const draft = editDrafts.get(space);
  return draft && draft.itemId === itemId ? draft.text : null;
}

export function dropEditDraft(space, itemId) {
  const draft = editDrafts.get(space);
  if (draft && (itemId === undefined || draft.itemId === itemId)) editDrafts.delete(space);
}

export function hasEditDrafts() {
  return editDrafts.size > 0;
}

function plainTags(topics) {
  const tags = document.createElement('div');
  tags.className = 'tags';
  for (const topic of topics) {
    const tag = document.createElement('span');
    tag.className = 'tag';
    const label = document.createElement('span');
    label.className = 'tag-label';
    label.textContent = topic.title;
    tag.append(label);
    tint(tag, topic.color);
    tags.append(tag);
  }
  return tags;
}

function historyItem(revision) {
  const item = document.createElement('div');
  item.className = 'hist-item';
  const text = document.createElement('p');
  text.className = 'hist-text';
  text.textContent = revision.content;
  const time = document.createElement('time');
  time.className = 'hist-time';
  time.textContent = translate('inbox.editedAt', { time: fullTimestamp(revision.archived_at) });
  item.append(text, time);
  return item;
}

async function fillHistory(box, itemId) {
  let revisions;
  try {
    revisions = await invokeScoped('list_note_history', { id: itemId });
  } catch (e) {
    return;
  }
  if (!Array.isArray(revisions) || revisions.length === 0 || !box.isConnected) return;
  const toggle = document.createElement('button');
  toggle.type = 'button';
  toggle.className = 'hist-toggle';
  toggle.textContent = translate('inbox.historyToggle', { n: revisions.length });
  const panel = document.createElement('div');
  panel.className = 'hist-panel';
  panel.hidden = true;
  panel.append(...revisions.map(historyItem));
  toggle.addEventListener('click', (event) => {
    event.stopPropagation();
    panel.hidden = !panel.hidden;
  });
  box.replaceChildren(toggle, panel);
}


// Puts the card into edit mode. `view` is the mount: {space, editing,
// commitEditing()}; `card` {root, body, idea, drawView, errLine}. The text
// starts as `startText` (a stashed draft) or the idea's content. Returns
// nothing; the mount's `editing` holds {itemId, area, commit, cancel}.
export function startEdit(view, card, startText) {
  view.commitEditing();
  const { root, body, idea } = card;
  const space = view.space;
  root.classList.add('editing');

  const area = document.createElement('textarea');
  area.className = 'edit-area';
  area.value = startText === null || startText === undefined ? idea.content : startText;
  area.addEventListener('input', () => autosize(area));

  const imgEditor = document.createElement('div');
  imgEditor.className = 'img-editor';
  const imgErr = document.createElement('p');
  imgErr.className = 'img-err';
  imgErr.hidden = true;
  // Images changed here show in the text's image buttons once the view
  // mode is drawn again; that draw fetches the list afresh.
  const strip = itemImageStrip(idea.id, { editable: true, onChange: () => { card.imagesChanged = true; } });
  imgEditor.append(strip.root, imgErr);

  const history = document.createElement('div');
  history.className = 'history';
  body.replaceChildren(area, plainTags(card.shownTopics), imgEditor, history);
  const err = card.errLine();
  err.hidden = true;

  area.addEventListener('paste', (event) => imagePasteHandler(event, async (blob) => {
    await uploadImage(idea.id, blob);
    imgErr.hidden = true;
    await strip.reload();
    card.imagesChanged = true;
  }, (error) => {
    imgErr.textContent = String(error);
    imgErr.hidden = false;
  }));

  let saving = false;
  let done = false;

  function leave() {
    if (done) return;
    done = true;
    document.removeEventListener('keydown', onKey, true);
    document.removeEventListener('mousedown', onPress, true);
    if (view.editing === editing) view.editing = null;
    root.classList.remove('editing');
    if (root.isConnected) card.drawView();
  }

  function cancel() {
    dropEditDraft(space, idea.id);
    leave();
  }

  async function commit() {
    if (done || saving) return;
    const text = area.value;
    if (!text.trim() || text === idea.content) {
      cancel();
      return;
    }
    saving = true;
    try {
      await invokeScoped('edit_note', { id: idea.id, content: text });
    } catch (error) {
      saving = false;
      err.textContent = String(error);
      err.hidden = false;
      return;
    }
    saving = false;
    idea.content = text;
    dropEditDraft(space, idea.id);
    leave();
  }

  const onKey = editorKeys(area, { commit, cancel });

  function onPress(event) {
    const target = event.target;
    if (!(target instanceof Element)) return;
    if (root.contains(target) || target.closest(OVERLAY_SELECTOR)) return;
    commit();
  }

  document.addEventListener('keydown', onKey, true);
  document.addEventListener('mousedown', onPress, true);

  const editing = {
    itemId: idea.id,
    area,
    commit,
    cancel,
    // Unmount: keep what was typed for the next mount, save nothing.
    stash() {
      if (area.value !== idea.content && area.value.trim()) stashEditDraft(space, idea.id, area.value);
      else dropEditDraft(space, idea.id);
      leave();
    },
  };
  view.editing = editing;
  area.focus();
  area.setSelectionRange(area.value.length, area.value.length);
  autosize(area);
  fillHistory(history, idea.id);
}
