// Comments on items: the count cache behind the count badges of cards, and
// the comments panel, an overlay above the mounted view.
//
// Page state: the counts of one space and at most one open panel. Each
// opening takes a new number; replies that come back for a panel that was
// closed or replaced are recognised by it and dropped. A panel is bound to
// the space it was opened for: its sends and deletes go there even after
// the page switched. Page thread only.
import { translate } from '../../shared/i18n.js';
import { invokePinned, invokeScoped } from '../../shared/spaces.js';
import { fullTimestamp } from './dates.js';
import { commentAuthorLabel } from './device-alias.js';
import { el } from '/shared/dom.js';

let counts = { space: null, byItem: new Map(), text: '' };
let openings = 0;
let panel = null; // {space, itemId, opening, close, reloadFirst, paged}

const errorText = (error) => (error && error.message ? error.message : String(error));

function button(className, text, title) {
  const element = el('button', className, text);
  element.type = 'button';
  if (title) element.title = title;
  return element;
}

/** Loads the comment counts of `space` (the current one); a failure rejects. */
export async function refreshCommentCounts(space) {
  const answer = await invokeScoped('item_comment_counts', {});
  counts = { space, byItem: new Map(Object.entries(answer || {})), text: JSON.stringify(answer || {}) };
}

/** A text that moves whenever a comment count of `space` does, for the
 *  signatures of drawings: it stands for every item with comments, so a
 *  view needs no pass over its own items to learn whether theirs moved. */
export function commentCountsSignature(space) {
  return counts.space === space ? counts.text : '';
}

/** The comment count of an item from the cache (0 for another space or an unknown item). */
export function commentCount(space, itemId) {
  if (counts.space !== space) return 0;
  return Number(counts.byItem.get(itemId)) || 0;
}

/** Button "cm-badge" with the item's count that opens the panel, else null (no comments). */
export function commentBadge(space, itemId, onChanged) {
  const n = commentCount(space, itemId);
  if (n === 0) return null;
  const badge = button('cm-badge', translate('comments.badge', { n }), translate('comments.badgeTitle'));
  badge.addEventListener('click', (event) => {
    event.stopPropagation();
    openComments(space, itemId, onChanged);
  });
  return badge;
}

/** Closes the open panel, if any (views call it on unmount). */
export function closeComments() {
  if (panel) panel.close();
}

/** After a view refresh (`shows(id)`: whether the view shows that item): close the panel of a
 *  vanished item, else reload its first page unless paged. */
export function afterRefresh(space, shows) {
  if (!panel || panel.space !== space) return;
  if (!shows(panel.itemId)) panel.close();
  else if (!panel.paged) panel.reloadFirst();
}

/** Opens the comments panel of an item of `space`; onChanged runs after a send or a delete. */
export function openComments(space, itemId, onChanged) {
  closeComments();
  openings += 1;
  const opening = openings;
  const isOpen = () => panel !== null && panel.opening === opening;

  const overlay = el('div', 'cm-overlay');
  const box = el('div', 'cm-panel');
  const head = el('div', 'cm-head');
  const close = button('cm-close', '✕', translate('comments.closeTitle'));
  head.append(el('h3', 'cm-title', translate('comments.title')), close);
  const list = el('div', 'cm-list');
  const more = button('cm-more', translate('comments.loadMore'));
  more.hidden = true;
  const err = el('p', 'cm-err');
  err.hidden = true;
  const compose = el('div', 'cm-compose');
  const input = el('textarea', 'cm-input');
  input.rows = 2;
  input.placeholder = translate('comments.inputPlaceholder');
  const send = button('cm-send', translate('comments.send'));
  compose.append(input, send);
  box.append(head, list, more, err, compose);
  overlay.append(box);

  let cursor = null;
  let loading = false;
  let sending = false;

  const showError = (text) => {
    err.textContent = text;
    err.hidden = false;
  };
  const hideError = () => {
    err.hidden = true;
    err.textContent = '';
  };
  const showEmptyIfNone = () => {
    if (!list.querySelector('.cm-item')) list.replaceChildren(el('p', 'cm-empty', translate('comments.empty')));
  };

  function commentItem(row) {
    const article = el('article', 'cm-item');
    article.dataset.commentId = row.id;
    const meta = el('div', 'cm-meta');
    const drawMeta = () => {
      const time = el('time', 'cm-time', fullTimestamp(row.created_at));
      const parts = [time];
      const author = commentAuthorLabel(space, row.born_device);
      if (author) parts.push(el('span', 'cm-author', author));
      const del = button('cm-del', translate('comments.delete'), translate('comments.deleteTitle'));
      del.addEventListener('click', drawConfirm);
      parts.push(del);
      meta.replaceChildren(...parts);
    };
    const drawConfirm = () => {
      const destroy = button('cm-del danger', translate('comments.destroy'));
      const no = button('cm-no', translate('comments.cancel'));
      no.addEventListener('click', drawMeta);
      destroy.addEventListener('click', async () => {
        destroy.disabled = true;
        try {
          await invokePinned(space, 'delete_item_comment', { id: row.id });
        } catch (error) {
          if (!isOpen()) return;
          destroy.disabled = false;
          showError(errorText(error));
          return;
        }
        if (!isOpen()) return;
        article.remove();
        showEmptyIfNone();
        hideError();
        if (onChanged) onChanged();
      });
      meta.replaceChildren(el('time', 'cm-time', fullTimestamp(row.created_at)),
        el('span', 'cm-confirm', translate('comments.confirmDestroy')), destroy, no);
    };
    drawMeta();
    article.append(el('p', 'cm-text', row.content), meta);
    return article;
  }

  async function loadPage(first) {
    if (loading) return;
    loading = true;
    let page;
    try {
      page = await invokePinned(space, 'list_item_comments', { itemId, cursor: first ? null : cursor });
    } catch (error) {
      if (isOpen()) showError(errorText(error));
      return;
    } finally {
      loading = false;
    }
    if (!isOpen()) return;
    const rows = (page && Array.isArray(page.rows) ? page.rows : []).map(commentItem);
    if (first) list.replaceChildren(...rows);
    else {
      const empty = list.querySelector('.cm-empty');
      if (empty) empty.remove();
      list.append(...rows);
    }
    cursor = page ? page.next_cursor : null;
    more.hidden = !(page && page.has_more);
    showEmptyIfNone();
    hideError();
  }

  async function sendComment() {
    const content = input.value.trim();
    if (!content || sending) return;
    sending = true;
    send.disabled = true;
    try {
      await invokePinned(space, 'add_item_comment', { itemId, content });
    } catch (error) {
      if (isOpen()) showError(errorText(error));
      return;
    } finally {
      sending = false;
      send.disabled = false;
    }
    if (!isOpen()) return;
    input.value = '';
    hideError();
    cursor = null;
    panel.paged = false;
    loadPage(true);
    if (onChanged) onChanged();
  }

  const onEscape = (event) => {
    if (event.key !== 'Escape') return;
    event.preventDefault();
    event.stopImmediatePropagation();
    closePanel();
  };
  function closePanel() {
    if (!isOpen()) return;
    panel = null;
    window.removeEventListener('keydown', onEscape, true);
    overlay.remove();
  }

  close.addEventListener('click', closePanel);
  overlay.addEventListener('mousedown', (event) => {
    if (!box.contains(event.target)) closePanel();
  });
  more.addEventListener('click', () => {
    if (panel && panel.opening === opening) panel.paged = true;
    loadPage(false);
  });
  send.addEventListener('click', sendComment);
  input.addEventListener('keydown', (event) => {
    if (event.key !== 'Enter' || event.shiftKey || event.isComposing) return;
    event.preventDefault();
    sendComment();
  });

  panel = { space, itemId, opening, close: closePanel, reloadFirst: () => loadPage(true), paged: false };
  window.addEventListener('keydown', onEscape, true);
  document.body.append(overlay);
  loadPage(true);
  input.focus();
}
