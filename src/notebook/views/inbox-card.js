// One idea card of the inbox: its view mode, its actions (card hotkeys and
// the "⋯" menu), the tag picker, and its removal after an action took the
// idea out of the shown list. `view` is the mount (see inbox.js).
import {
  clearMovePartial, copyText, invokeScoped, linkify, listItemImages, itemImageStrip,
  readMovePartial, translate,
} from '/theme-mode/theme-mode.js';
import { followImages, showImages } from '/shared/image-follow.js';
import { outsideCloser } from '../kit/closers.js';
import { commentBadge, openComments } from '../kit/comments.js';
import { fullTimestamp } from '../kit/dates.js';
import { buildDeepLink } from '../kit/deep-link-forms.js';
import { notedOnChip } from '../kit/device-alias.js';
import { tint } from '../kit/tag-colors.js';
import { tagPicker } from '../kit/tag-picker.js';
import { editDraftFor, startEdit } from './inbox-edit.js';
import { openMoveForm, openPurgeConfirm } from './inbox-forms.js';

const REMOVE_AT_LATEST_MS = 260;
const NO_EDIT_TARGETS = 'a, button, input, textarea, .hk-menu-wrap, .img-strip';

const pad2 = (n) => String(n).padStart(2, '0');
function clockTime(time) {
  const date = new Date(time);
  return pad2(date.getHours()) + ':' + pad2(date.getMinutes());
}

function tagRow(view, card) {
  const tags = document.createElement('div');
  tags.className = 'tags';
  for (const topic of card.shownTopics) {
    const tag = document.createElement('span');
    tag.className = 'tag';
    const label = document.createElement('span');
    label.className = 'tag-label';
    label.textContent = topic.title;
    tag.append(label);
    if (card.tab === 'ideas') {
      const x = document.createElement('button');
      x.type = 'button';
      x.className = 'tag-x';
      x.textContent = '✕';
      x.title = translate('inbox.removeTagTitle');
      x.addEventListener('click', async (event) => {
        event.stopPropagation();
        try {
          await invokeScoped('remove_note_topic', { id: card.idea.id, topicId: topic.id });
        } catch (error) {
          card.showError(error);
          return;
        }
        view.refresh(false);
      });
      tag.append(x);
    }
    tint(tag, topic.color);
    tags.append(tag);
  }
  return tags;
}

function movePartialNote(view, itemId, text) {
  const box = document.createElement('div');
  box.className = 'move-partial';
  const p = document.createElement('p');
  p.className = 'form-err';
  p.textContent = text;
  const done = document.createElement('button');
  done.type = 'button';
  done.className = 'no';
  done.textContent = translate('inbox.movePartialDone');
  done.addEventListener('click', (event) => {
    event.stopPropagation();
    clearMovePartial(itemId, view.space);
    view.refresh(false);
  });
  box.append(p, done);
  return box;
}

function drawBody(view, card) {
  const { idea, tab } = card;
  const text = document.createElement('p');
  text.className = 'note-text';
  text.append(linkify(idea.content, []));
  // The image buttons of the text need the item's images; drawn after,
  // and again when the card's strip finds them changed by another device.
  followImages(text, idea.id, [], (images) => text.replaceChildren(linkify(idea.content, images, idea.id)), { active: false });
  listItemImages(idea.id).then((images) => {
    if (text.isConnected) showImages(text, images);
  }, () => {});

  const time = document.createElement('time');
  time.className = 'note-time';
  time.dateTime = idea.created_at;
  time.textContent = tab === 'ideas' ? clockTime(idea.created_at) : fullTimestamp(idea.created_at);
  const parts = [text, time];
  if (tab === 'ideas') {
    const chip = notedOnChip(view.space, idea.born_device);
    if (chip) parts.push(chip);
    const badge = commentBadge(view.space, idea.id, () => view.refresh(true));
    if (badge) parts.push(badge);
  }
  parts.push(tagRow(view, card), itemImageStrip(idea.id).root);
  if (tab === 'ideas') {
    const partial = readMovePartial(idea.id, view.space);
    if (partial !== null) parts.push(movePartialNote(view, idea.id, partial));
  }
  card.body.className = 'note-body';
  card.body.replaceChildren(...parts);
}

function openTags(view, card) {
  invokeScoped('list_topics', {}).then((topics) => {
    if (!card.root.isConnected) return;
    card.root.classList.add('editing');
    const box = document.createElement('div');
    box.className = 'topic-picker';
    let removeCloser = () => {};
    const close = () => {
      removeCloser();
      box.remove();
      card.root.classList.remove('editing');
    };
    const send = async (args) => {
      try {
        await invokeScoped('file_note_to_topic', { id: card.idea.id, ...args });
      } catch (error) {
        close();
        card.showError(error);
        return;
      }
      close();
      view.refresh(false);
    };
    card.root.append(box);
    tagPicker(box, {
      allTopics: topics,
      have: new Set(card.idea.topics.map((topic) => topic.id)),
      onPick: (topicId) => send({ topicId, newTitle: null }),
      onCreate: (title) => send({ topicId: null, newTitle: title }),
    });
    removeCloser = outsideCloser(box, close);
  }, (error) => card.showError(error));
}

async function copyFeedback(text) {
  return translate((await copyText(text)) ? 'inbox.copied' : 'inbox.copyFailed');
}

async function copyLinkFeedback(itemId) {
  try {
    const link = await buildDeepLink(itemId);
    return translate((await copyText(link)) ? 'inbox.copiedLink' : 'inbox.copyFailed');
  } catch (e) {
    return translate('inbox.copyFailed');
  }
}

// Runs a command for the card; success takes the card out of its tab.
function removingAction(view, card, name, args, joins) {
  return async () => {
    try {
      await invokeScoped(name, args);
    } catch (error) {
      card.showError(error);
      return;
    }
    card.remove(joins);
  };
}

function ideaActions(view, card) {
  const { idea } = card;
  const actions = [
    { label: translate('inbox.actEdit'), key: 'E', run: () => card.edit() },
    { label: translate('inbox.actTask'), key: 'T',
      run: removingAction(view, card, 'promote_note_to_task', { id: idea.id, title: idea.content }, null) },
    { label: translate('inbox.actTag'), key: 'L', run: () => openTags(view, card) },
    { label: translate('inbox.actComments'), key: 'Y',
      run: () => openComments(view.space, idea.id, () => view.refresh(true)) },
    { label: translate('inbox.actCopy'), key: 'C', feedback: () => copyFeedback(idea.content) },
    { label: translate('inbox.actCopyLink'), key: 'K', feedback: () => copyLinkFeedback(idea.id) },
  ];
  if (view.others.length > 0 && readMovePartial(idea.id, view.space) === null) {
    actions.push({ label: translate('inbox.actMove'), key: 'M', run: () => openMoveForm(view, card) });
  }
  actions.push({ label: translate('inbox.actDelete'), key: 'D', danger: true,
    run: removingAction(view, card, 'archive_note', { id: idea.id }, 'archived') });
  return actions;
}

function trashActions(view, card) {
  const { idea } = card;
  return [
    { label: translate('inbox.actRestore'), key: 'R',
      run: removingAction(view, card, 'restore_note', { id: idea.id }, 'ideas') },
    { label: translate('inbox.actCopy'), key: 'C', feedback: () => copyFeedback(idea.content) },
    { label: translate('inbox.actCopyLink'), key: 'K', feedback: () => copyLinkFeedback(idea.id) },
    { label: translate('inbox.deleteForever'), key: 'D', danger: true, run: () => openPurgeConfirm(view, card) },
  ];
}

// The card of an idea on `tab` ("ideas" or "archived"); returns its record.
// `first`: the card is drawn above the cards drawn already.
export function ideaCard(view, idea, tab, { first = false } = {}) {
  const root = document.createElement('article');
  root.className = tab === 'archived' ? 'note archived' : 'note';
  root.dataset.id = idea.id;
  const body = document.createElement('div');
  const sole = tab === 'ideas' ? view.soleTopic : null;
  const card = {
    root,
    body,
    idea,
    tab,
    shownTopics: (idea.topics || []).filter((topic) => topic.id !== sole),
    imagesChanged: false,
    drawView: () => drawBody(view, card),
    errLine() {
      let p = root.querySelector(':scope > p.form-err');
      if (!p) {
        p = document.createElement('p');
        p.className = 'form-err';
        p.hidden = true;
        root.append(p);
      }
      return p;
    },
    showError(error) {
      const p = card.errLine();
      p.textContent = String(error);
      p.hidden = false;
    },
    edit() {
      if (tab !== 'ideas' || root.classList.contains('editing') || root.classList.contains('confirming')) return;
      startEdit(view, card, editDraftFor(view.space, idea.id));
    },
    remove: (joins) => view.removeCard(card, joins),
  };
  drawBody(view, card);

  const suspended = () => root.classList.contains('editing') || root.classList.contains('confirming');
  const actions = () => (tab === 'ideas' ? ideaActions(view, card) : trashActions(view, card));
  const { menu, forget } = view.hotkeys.register(root, actions, suspended, { first });
  card.forget = forget;
  root.append(body, menu());

  if (idea.id === view.bornId) {
    root.classList.add('just-born');
    root.addEventListener('animationend', (event) => {
      if (event.animationName === 'born-pulse') root.classList.remove('just-born');
    });
  }
  if (tab === 'ideas') {
    root.addEventListener('dblclick', (event) => {
      const target = event.target;
      if (target instanceof Element && target.closest(NO_EDIT_TARGETS)) return;
      card.edit();
    });
  }
  return card;
}

// Takes the card off the screen: it fades out, then goes at the end of its
// transition or after 260 ms, whichever comes first, exactly once.
export function fadeOut(root, done) {
  root.classList.add('removing');
  let finished = false;
  const finish = () => {
    if (finished) return;
    finished = true;
    root.remove();
    done();
  };
  root.addEventListener('transitionend', finish, { once: true });
  setTimeout(finish, REMOVE_AT_LATEST_MS);
}
